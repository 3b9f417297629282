#pragma once
// The shared progress window for work of uncertain length that runs off the
// UI thread: it comes up only when the work is still running after a short
// delay (about 0.3 s), so a quick job leaves the screen as it was and a long
// one shows that the application is alive.
//
//   progress_ = std::make_unique<tools::DelayedProgress>(tk(), options);  // work starts
//   ... the result arrives on the UI thread:  progress_.reset();        // or finish()
//
// UI thread only. Destroying it (or finish) withdraws a window not shown yet
// and closes a shown one. A parent that has gone meanwhile simply means no
// window.
#include <memory>
#include <string>

#include "ui/themed/progress_window.hpp"

namespace kelvora::ui::tk {
class Tk;
class Scope;
}  // namespace kelvora::ui::tk
namespace kelvora::ui::themed {
class Widget;
}

namespace kelvora::tools {

class DelayedProgress {
 public:
  static constexpr int kDefaultDelayMs = 300;

  DelayedProgress(ui::tk::Tk& tk, ui::themed::ProgressWindowOptions options, int delay_ms = kDefaultDelayMs);
  ~DelayedProgress();
  DelayedProgress(const DelayedProgress&) = delete;
  DelayedProgress& operator=(const DelayedProgress&) = delete;

  void finish();
  bool window_open() const { return window_ && window_->is_open(); }
  // The shown window's Tk path ("" while none is shown).
  std::string window_path() const { return window_open() ? window_->path() : std::string(); }

 private:
  void show();

  ui::tk::Tk& tk_;
  ui::themed::ProgressWindowOptions options_;
  std::unique_ptr<ui::tk::Scope> scope_;  // the pending show
  std::unique_ptr<ui::themed::ProgressWindow> window_;
};

// A delayed progress window over the top-level window that holds `widget`;
// nullptr when the widget is gone or the window cannot be armed.
std::unique_ptr<DelayedProgress> progress_over(const ui::themed::Widget* widget,
                                               ui::themed::ProgressWindowOptions options,
                                               int delay_ms = DelayedProgress::kDefaultDelayMs);

}  // namespace kelvora::tools

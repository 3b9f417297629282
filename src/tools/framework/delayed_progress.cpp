/*
 * Holds back a progress window until the work has outlasted a delay. The constructor arms a timer
 * in a scope of its own, show() builds the window when the timer fires, and finish(), which the
 * destructor also runs, undoes whichever of the two has happened.
 */
#include "tools/framework/delayed_progress.hpp"

#include <algorithm>

#include "services/logging/logger.hpp"
#include "ui/themed/widget.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {

DelayedProgress::DelayedProgress(ui::tk::Tk& tk, ui::themed::ProgressWindowOptions options, int delay_ms)
    : tk_(tk), options_(std::move(options)), scope_(std::make_unique<ui::tk::Scope>(tk)) {
  // The scope is ours: its timer is withdrawn with it, so `this` stays valid.
  scope_->after(std::max(0, delay_ms), [this] { show(); });
}

DelayedProgress::~DelayedProgress() { finish(); }

void DelayedProgress::show() {
  if (window_) return;
  try {
    // The parent may have been destroyed during the delay, and a failed query counts as gone.
    // Empty text means no parent was asked for, so the test is skipped.
    if (!options_.transient_for.empty()) {
      auto exists = tk_.call({"winfo", "exists", options_.transient_for});
      if (!exists || *exists != "1") return;
    }
    window_ = std::make_unique<ui::themed::ProgressWindow>(tk_, options_);
  } catch (const std::exception& e) {
    // The work goes on without the window.
    services::warning(std::string("进度窗口创建失败: ") + e.what(), "进度窗口");
  }
}

void DelayedProgress::finish() {
  // The scope goes first so that no pending show() can open a window after this. A second call
  // finds both pointers empty and does nothing.
  scope_.reset();
  if (window_) window_->close();
  window_.reset();
}

std::unique_ptr<DelayedProgress> progress_over(const ui::themed::Widget* widget,
                                               ui::themed::ProgressWindowOptions options, int delay_ms) {
  if (!widget || !widget->alive()) return nullptr;
  try {
    auto& tk = widget->tk();
    options.transient_for = tk.run({"winfo", "toplevel", widget->path()});
    return std::make_unique<DelayedProgress>(tk, std::move(options), delay_ms);
  } catch (const std::exception& e) {
    services::warning(std::string("进度窗口创建失败: ") + e.what(), "进度窗口");
    return nullptr;
  }
}

}  // namespace kelvora::tools

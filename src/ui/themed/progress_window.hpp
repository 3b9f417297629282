#pragma once
// A modal progress window for work that runs off the UI thread: a themed
// top-level window of a fixed size (not resizable), transient for a parent,
// holding the input grab, showing a heading, a message, a running
// indeterminate progress bar and a note. The close box does nothing while it
// is open: the work decides when it ends, and whoever started it closes it.
//
//   ProgressWindow progress(tk, {.title = "智能抠图", .heading = "✂️ 正在智能抠图",
//                                .message = "正在处理...", .note = "请稍候",
//                                .transient_for = parent});
//   ... later, on the UI thread:  progress.close();
//
// UI thread only. The constructor throws when the window cannot be built
// (nothing is left on screen then); close() never throws.
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kelvora::ui::tk {
class Tk;
class Scope;
}  // namespace kelvora::ui::tk

namespace kelvora::ui::themed {

class Window;
class Toplevel;
class Label;
class ProgressBar;

struct ProgressWindowOptions {
  std::string title;
  std::string heading;  // bold, 20 points
  std::string message;  // 12 points (may hold line breaks)
  std::string note;     // 10 points, grey
  int width = 400, height = 200;
  std::string transient_for;  // a Tk window path, "" for none
  // Top-left corner on the screen; centred on the screen when not given.
  std::optional<std::pair<int, int>> position;
};

class ProgressWindow {
 public:
  ProgressWindow(tk::Tk& tk, const ProgressWindowOptions& options);
  ~ProgressWindow();
  ProgressWindow(const ProgressWindow&) = delete;
  ProgressWindow& operator=(const ProgressWindow&) = delete;

  // Releases the grab, stops the bar and destroys the window (once).
  void close();
  bool is_open() const { return open_; }
  // The Tk path of the window.
  const std::string& path() const { return path_; }
  ProgressBar* bar() const { return bar_; }

 private:
  tk::Tk& tk_;
  std::shared_ptr<Window> host_;
  std::unique_ptr<tk::Scope> scope_;
  Toplevel* window_ = nullptr;
  ProgressBar* bar_ = nullptr;
  std::string path_;
  bool open_ = false;
};

}  // namespace kelvora::ui::themed

/*
 * Builds a fixed-size modal window in the constructor and takes it apart in close(), which the
 * destructor and the constructor's own failure path share. The Toplevel hangs under a host wrapped
 * around the parent path, or "." when none is given, and window_ and bar_ are plain pointers that
 * close() nulls. The close-box command and the grab tries go through scope_, which is dropped
 * before the window is destroyed.
 */
#include "ui/themed/progress_window.hpp"

#include <exception>

#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/tk/modal.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

namespace {
// A failed Tk call and a reply std::stoi rejects both give the fallback, so an unreadable screen
// size does not stop the window from opening.
int number_of(tk::Tk& tk, std::initializer_list<tk::Word> words, int fallback) {
  auto r = tk.call(words);
  if (!r) return fallback;
  try {
    return std::stoi(*r);
  } catch (const std::exception&) {
    return fallback;
  }
}
}  // namespace

ProgressWindow::ProgressWindow(tk::Tk& tk, const ProgressWindowOptions& options)
    : tk_(tk), scope_(std::make_unique<tk::Scope>(tk)) {
  host_ = Window::wrap(tk, options.transient_for.empty() ? std::string(".") : options.transient_for);
  window_ = host_->add<Toplevel>({{"title", options.title}});
  path_ = window_->path();
  // Set before the try block: with open_ still false, close() in the handler would return at once
  // and leave the Toplevel behind.
  open_ = true;
  try {
    window_->title(options.title);
    tk.run({"wm", "resizable", path_, 0, 0});
    if (!options.transient_for.empty()) tk.run({"wm", "transient", path_, options.transient_for});
    std::pair<int, int> at;
    if (options.position) {
      at = *options.position;
    } else {
      const int sw = number_of(tk, {"winfo", "screenwidth", path_}, 1920);
      const int sh = number_of(tk, {"winfo", "screenheight", path_}, 1080);
      // A 1920 by 1080 screen and the default 400 by 200 window give 960 - 200 = 760 and 540 - 100
      // = 440.
      at = {sw / 2 - options.width / 2, sh / 2 - options.height / 2};
    }
    window_->geometry(std::to_string(options.width) + "x" + std::to_string(options.height) + "+" +
                      std::to_string(at.first) + "+" + std::to_string(at.second));
    auto* body = window_->add<Frame>({{"fg_color", "transparent"}});
    body->pack({"-fill", "both", "-expand", 1, "-padx", 20, "-pady", 16});
    body->add<Label>({{"text", options.heading}, {"font", Font{"", 20, "bold"}}})->pack({"-pady", tk::Word::list({"0", "8"})});
    body->add<Label>({{"text", options.message}, {"font", Font{"", 12}}, {"justify", "center"}})
        ->pack({"-pady", tk::Word::list({"0", "8"})});
    bar_ = body->add<ProgressBar>({{"mode", "indeterminate"}, {"width", options.width - 80}, {"height", 10}});
    bar_->pack({"-pady", tk::Word::list({"0", "8"})});
    bar_->start();
    body->add<Label>({{"text", options.note}, {"font", Font{"", 10}}, {"text_color", Color("gray50", "gray60")},
                      {"justify", "center"}})
        ->pack();
    // The work decides when the window goes: the close box is ignored.
    tk.run({"wm", "protocol", path_, "WM_DELETE_WINDOW", scope_->command([] {})});
    tk::grab_when_viewable(tk, *scope_, path_);
    tk.call({"raise", path_});
  } catch (...) {
    // A constructor that throws gets no destructor call, so the teardown has to happen here.
    close();
    throw;
  }
}

ProgressWindow::~ProgressWindow() { close(); }

void ProgressWindow::close() {
  if (!open_) return;
  open_ = false;
  try {
    scope_.reset();  // pending grab tries and the close-box command
    tk_.call({"grab", "release", path_});
    if (bar_ && bar_->alive()) bar_->stop();
    if (window_ && window_->alive()) window_->destroy();
  } catch (...) {
  }
  bar_ = nullptr;
  window_ = nullptr;
}

}  // namespace kelvora::ui::themed

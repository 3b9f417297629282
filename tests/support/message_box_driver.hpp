#pragma once
// Acts on the application's message box (ui/themed/message_box.hpp) the way
// a person would, from inside the box's own wait: armed before the call that
// shows a box, it waits until the next box is on screen with the focus on its
// default button, then runs the action (read the box, press a button, send
// keys). A box the action leaves open is closed after a while, and a box that
// never comes is given up, so a failing test ends instead of hanging.
// GUI tests only (the Tk bridge of the calling thread).
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ui/themed/message_box.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class MessageBoxDriver {
 public:
  using Action = std::function<void(ui::themed::MessageBox&)>;
  MessageBoxDriver(ui::tk::Tk& tk, Action act, double seconds = 20)
      : tk_(tk), scope_(tk), act_(std::move(act)) {
    // A driver made while a box is open (from inside another driver's action)
    // waits for the next box, never the one already shown.
    if (auto* open = ui::themed::MessageBox::innermost()) already_open_ = open->path();
    deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<int>(seconds * 1000));
    poll();
  }
  bool acted() const { return acted_; }

  // The captions of the box's buttons, left to right.
  static std::vector<std::string> captions(const ui::themed::MessageBox& box) {
    std::vector<std::string> out;
    for (const auto& caption : box.options().buttons)
      if (!box.button_path(caption).empty()) out.push_back(caption);
    return out;
  }
  // A click on a button of the box as the pointer makes it.
  static void click(ui::tk::Tk& tk, const std::string& path) {
    tk.run({"event", "generate", path, "<Enter>", "-x", 5, "-y", 5});
    tk.run({"event", "generate", path, "<Button-1>", "-x", 5, "-y", 5});
  }

 private:
  void poll() {
    ui::themed::MessageBox* box = ui::themed::MessageBox::innermost();
    if (box && box->path() == already_open_) box = nullptr;
    const bool ready = box && tk_.run({"winfo", "viewable", box->path()}) == "1" &&
                       tk_.run({"focus"}) == box->button_path(box->options().buttons[box->options().default_button]);
    if (ready) {
      acted_ = true;
      const std::string path = box->path();
      act_(*box);
      scope_.after(5000, [path] {
        if (auto* b = ui::themed::MessageBox::innermost(); b && b->path() == path) b->press(b->options().cancel_answer);
      });
      return;
    }
    if (std::chrono::steady_clock::now() > deadline_) {
      if (box) box->press(box->options().cancel_answer);
      return;
    }
    scope_.after(10, [this] { poll(); });
  }

  ui::tk::Tk& tk_;
  ui::tk::Scope scope_;
  Action act_;
  std::chrono::steady_clock::time_point deadline_;
  bool acted_ = false;
  std::string already_open_;
};

}  // namespace kelvora::testing

#pragma once
// The one message box of the application (UI thread only): information,
// warnings, errors and questions, in the themed layer's look in both
// appearances and with Chinese buttons whatever the system's language.
//
//   themed::MessageBoxOptions options{.title = "保存成功", .message = text, .icon = "ℹ️"};
//   std::string pressed = themed::MessageBox(tk, options).wait();   // "确定"
//
// The box belongs to its parent's window: transient for it while that window
// is shown, centred on it, raised above it and holding the input grab until
// it closes. It is a Tk child of that window's toplevel, so it goes when that
// window goes (closed while the box is up): wait() then gives the cancel answer. Its width follows the text up to about 60 % of the screen; a
// longer line (a file path, a sentence) is broken where a reader expects it
// (text_wrap.hpp) and the whole text is always shown. A text taller than the
// screen allows scrolls inside the box, whose buttons stay in view. The focus starts on
// the default button, which wears a ring in the text colour; Tab moves focus
// and ring, Return or Space presses the ringed button, Escape and the title
// bar's close button give the cancel answer.
//
// wait() runs a nested event loop: timers, posted calls and redraws keep
// running while the caller waits. Code that must act on a box while it is
// open (tests, the main window's bookkeeping) finds it with innermost().
#include <memory>
#include <string>
#include <vector>

#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

class Window;
class Button;
class Label;
class ScrollableFrame;

struct MessageBoxOptions {
  std::string title;
  std::string message;
  std::string icon = "ℹ️";                     // the picture beside the text ("" for none)
  std::vector<std::string> buttons = {"确定"};  // left to right
  size_t default_button = 0;                    // index into buttons: the focus at start
  std::string cancel_answer;                    // what Escape and the close button answer
  std::string parent = ".";                     // a Tk window of the owner ("" = ".")
  int min_width = 0, min_height = 0;            // the box is never smaller
};

class MessageBox {
 public:
  // Builds the box and puts it on screen (placed, raised, grabbing once viewable).
  MessageBox(tk::Tk& tk, MessageBoxOptions options);
  // Takes the box down when it is still open (the answer is then the cancel answer).
  ~MessageBox();
  MessageBox(const MessageBox&) = delete;
  MessageBox& operator=(const MessageBox&) = delete;

  // Handles events until the box is closed; the caption of the button
  // pressed, else the cancel answer.
  std::string wait();
  // Closes the box as a press of the button with this caption would.
  void press(const std::string& caption);
  bool open() const;

  const std::string& path() const { return path_; }
  const MessageBoxOptions& options() const { return options_; }
  // The Tk window of the button with this caption ("" when none).
  std::string button_path(const std::string& caption) const;
  // The message as it was given, before it was broken into lines.
  const std::string& message() const { return options_.message; }
  // The themed label that shows the message, and the message's lines as it shows them.
  Label* text_label() const { return text_; }
  // The frame that scrolls the message when it is taller than the screen allows (else nullptr).
  ScrollableFrame* text_scroller() const { return scroller_; }
  const std::vector<std::string>& lines() const { return lines_; }
  // The widest a line of the message may be (pixels).
  int text_width_limit() const { return limit_; }

  // The most recently opened box of this thread that is still open, or nullptr.
  static MessageBox* innermost();

 private:
  void build();
  void place();
  void when_viewable(int tries);
  void close_with(const std::string& answer);
  void set_ring(size_t index);
  void restore_grab_and_focus();
  std::string owner_toplevel() const;
  std::string parent_window() const;

  tk::Tk& tk_;
  MessageBoxOptions options_;
  std::string path_;
  std::unique_ptr<tk::Scope> scope_;
  std::shared_ptr<Window> window_;
  Label* text_ = nullptr;
  ScrollableFrame* scroller_ = nullptr;
  std::vector<std::pair<std::string, Button*>> buttons_;
  std::vector<std::string> lines_;
  int limit_ = 0;
  size_t ringed_ = 0;
  std::string answer_;
  bool answered_ = false;
  bool grabbed_ = false, focused_ = false;
  std::string previous_grab_, previous_focus_;
};

}  // namespace kelvora::ui::themed

// Message boxes, the question box and the unified dialog of the main window:
// themed top-level windows owned by it, transient for it, grabbing input,
// with the application icon, centred on it.
#include <exception>

#include "services/appearance/dpi_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_rules.hpp"
#include "ui/themed/message_box.hpp"
#include "ui/tk/modal.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using ui::tk::Word;

namespace {
constexpr const char* kTag = "主窗口";
Word pads(int a, int b) { return Word::list({std::to_string(a), std::to_string(b)}); }
// Reads the leading number of a Tk answer: "640" gives 640. Empty or non-numeric text and numbers
// outside the int range make stoi throw and give the fallback, so a failed winfo query turns into
// a usable default.
int to_int(const std::string& s, int fallback) {
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}
}  // namespace

// A dialog service passed in the options takes precedence over the shared one.
ui::DialogService& MainWindow::dialogs() { return opt_.dialogs ? *opt_.dialogs : ui::dialog_service(); }

std::string MainWindow::open_message_box() const {
  auto* box = message_box();
  return box ? box->path() : std::string();
}

// open_box_ points at a box on the stack of run_message_box, so it is handed out only while that
// box reports itself open; otherwise callers get null, and the two path queries an empty string.
th::MessageBox* MainWindow::message_box() const { return open_box_ && open_box_->open() ? open_box_ : nullptr; }

std::string MainWindow::message_box_button(const std::string& caption) const {
  auto* box = message_box();
  return box ? box->button_path(caption) : std::string();
}

// The themed layer's one message box: its width follows the text (a long
// path is broken at its separators and shown whole), its buttons and keys are
// those of every other box of the application.
std::string MainWindow::run_message_box(const std::string& title, const std::string& text,
                                        const std::string& icon_text, std::pair<int, int> min_size,
                                        const std::vector<std::string>& buttons) {
  th::MessageBoxOptions options;
  options.title = title;
  options.message = text;
  options.icon = icon_text;
  options.buttons = buttons;
  options.parent = ".";
  options.min_width = min_size.first;
  options.min_height = min_size.second;
  // The box lives on this stack frame, and wait() returns once there is an answer. Nothing may
  // keep a pointer to it beyond this call.
  th::MessageBox box(tk_, std::move(options));
  set_child_window_icon(box.path());
  // Boxes can nest: if B opens while A waits, open_box_ goes from A to B and back to A when B is
  // answered, so the queries above describe the innermost box.
  th::MessageBox* before = open_box_;
  open_box_ = &box;
  std::string answer = box.wait();
  open_box_ = before;
  return answer;
}

std::string MainWindow::show_custom_messagebox(const std::string& title, const std::string& text,
                                               const std::string& icon,
                                               const std::vector<std::string>& extra_buttons) {
  return show_custom_messagebox_sized(title, text, icon, std::nullopt, std::nullopt, extra_buttons);
}

// No wrap length is needed: the box breaks its text to fit itself.
std::string MainWindow::show_custom_messagebox_sized(const std::string& title, const std::string& text,
                                                     const std::string& icon,
                                                     std::optional<std::pair<int, int>> dialog_size,
                                                     std::optional<int> /*wraplength*/,
                                                     const std::vector<std::string>& extra_buttons) {
  // While the window closes no box is built, and the empty answer matches no button caption.
  if (destroyed_ || closing_.load()) return "";
  // Without a size of its own the box starts from 400 by 200; the base size also picks the size
  // class used for the scaling.
  const auto base = dialog_size.value_or(std::make_pair(400, 200));
  const auto size =
      services::get_adaptive_size(base.first, base.second, message_box_size_class(base.first, base.second));
  // The confirm button comes first and the caller's extra captions follow in their order. The
  // return value is the caption of the chosen button, so captions within one box should differ.
  std::vector<std::string> buttons = {"确定"};
  buttons.insert(buttons.end(), extra_buttons.begin(), extra_buttons.end());
  return run_message_box(title, text, message_box_icon(icon), size, buttons);
}

bool MainWindow::show_custom_question(const std::string& title, const std::string& text) {
  // A closing window answers like "no", so callers don't go ahead with what they asked about.
  if (destroyed_ || closing_.load()) return false;
  const auto size = services::get_adaptive_size(400, 200, "small");
  return run_message_box(title, text, "❓", size, {"是", "否"}) == "是";
}

void MainWindow::show_message(const std::string& title, const std::string& message, const std::string& msg_type) {
  // Types other than "warning" and "error" are shown as information; "success" from the feedback
  // form, for example, becomes "info".
  const std::string icon = (msg_type == "warning" || msg_type == "error") ? msg_type : "info";
  // If the themed box can't be built or shown, the text still reaches the user through the dialog
  // service, with the icon translated to that service's own kinds.
  try {
    show_custom_messagebox(title, message, icon);
  } catch (const std::exception& e) {
    say(std::string("显示消息失败: ") + e.what());
    ui::MessageRequest r{title, message,
                         icon == "error" ? ui::MessageIcon::Error
                                         : (icon == "warning" ? ui::MessageIcon::Warning : ui::MessageIcon::Info),
                         "."};
    (void)dialogs().show_message(r);
  }
}

// The Tk path doubles as the dialog's identity: background answers compare it with the path they
// were started for. An empty string means that no dialog is open.
std::string MainWindow::active_dialog() const {
  if (!active_dialog_ || !active_dialog_->alive()) return "";
  return active_dialog_->path();
}

// Finds a button of the current dialog by the ref_attr it was declared with. Null covers both an
// unknown name and a button already destroyed, so callers have to test the result.
ui::themed::Button* MainWindow::dialog_button(const std::string& ref_attr) const {
  auto it = dialog_buttons_.find(ref_attr);
  if (it == dialog_buttons_.end() || !it->second || !it->second->alive()) return nullptr;
  return it->second;
}

// Gives up the input grab before destroying the dialog. The pointer and the button table are
// cleared even if Tk fails, because a stale entry would otherwise refer to widgets of a dialog
// that is gone.
void MainWindow::close_active_dialog() {
  try {
    if (active_dialog_ && active_dialog_->alive()) {
      tk_.call({"grab", "release", active_dialog_->path()});
      active_dialog_->destroy();
    }
  } catch (...) {
  }
  active_dialog_ = nullptr;
  dialog_buttons_.clear();
}

void MainWindow::open_unified_dialog(const std::string& title,
                                     const std::function<void(ui::themed::Widget& body)>& build_body,
                                     const std::vector<DialogButton>& extra_buttons, int width, int height) {
  // One dialog at a time: if one is still open it is raised and focused, and the new title, body
  // and buttons are ignored. A caller that wants to replace it must call close_active_dialog()
  // first.
  if (active_dialog_ && active_dialog_->alive() && tk_.run({"winfo", "exists", active_dialog_->path()}) == "1") {
    tk_.call({"raise", active_dialog_->path()});
    tk_.call({"focus", "-force", active_dialog_->path()});
    return;
  }
  active_dialog_ = nullptr;
  try {
    auto* dlg = root_->add<th::Toplevel>({{"title", title}});
    const std::string path = dlg->path();
    dlg->title(title);
    tk_.call({"wm", "resizable", path, 0, 0});
    tk_.call({"wm", "transient", path, "."});
    set_child_window_icon(path);
    // Pending layout work is done first, so that the width and height read next are current. Both
    // are kept at 1 or more for the size calculation.
    tk_.update_idletasks();
    const int mw = std::max(1, to_int(tk_.run({"winfo", "width", "."}), 1));
    const int mh = std::max(1, to_int(tk_.run({"winfo", "height", "."}), 1));
    const auto [dw, dh] = unified_dialog_size(mw, mh, width, height);
    tk_.run({"wm", "geometry", path, std::to_string(dw) + "x" + std::to_string(dh)});
    center_window(path);
    // Registered before the body is built, so active_dialog() and close_active_dialog() already
    // refer to this dialog while build_body runs. The button table is emptied because its entries
    // belong to the previous dialog.
    active_dialog_ = dlg;
    dialog_buttons_.clear();
    // The dialog's own scope: the command goes with the dialog, where the
    // window's scope would keep one for every dialog ever opened.
    tk_.call({"wm", "protocol", path, "WM_DELETE_WINDOW", dlg->scope().command([this] { close_active_dialog(); })});
    // Tk refuses a grab on a window that is not yet viewable, so the grab waits until the dialog
    // is on screen.
    ui::tk::grab_when_viewable(tk_, scope_, path);

    auto* container = dlg->add<th::Frame>({});
    container->pack({"-fill", "both", "-expand", 1, "-padx", 16, "-pady", 16});
    tk_.run({"grid", "columnconfigure", container->path(), 0, "-weight", 1});
    // Row 1, the scrollable body, takes all spare height; the header above and the footer below
    // keep their natural size.
    tk_.run({"grid", "rowconfigure", container->path(), 1, "-weight", 1});
    auto* header = container->add<th::Frame>({});
    header->grid({"-row", 0, "-column", 0, "-sticky", "ew", "-pady", pads(0, 10)});
    header->add<th::Label>({{"text", title}, {"font", th::default_font(18, "bold")}})
        ->pack({"-side", "left", "-padx", 10, "-pady", 10});
    auto* body = container->add<th::ScrollableFrame>({{"fg_color", "transparent"}});
    body->grid({"-row", 1, "-column", 0, "-sticky", "nsew"});
    auto* footer = container->add<th::Frame>({{"fg_color", "transparent"}});
    footer->grid({"-row", 2, "-column", 0, "-sticky", "ew", "-pady", pads(10, 0)});

    // A builder that throws leaves its error text in the body. The footer is still made, so the
    // user can close the dialog even when its content failed.
    if (build_body) {
      try {
        build_body(*body);
      } catch (const std::exception& e) {
        body->add<th::Label>({{"text", std::string("内容构建失败: ") + e.what()}, {"text_color", "red"}})
            ->pack({"-pady", 10});
      }
    }

    auto* buttons = footer->add<th::Frame>({{"fg_color", "transparent"}});
    buttons->pack({"-side", "right"});
    // Packing to the right puts the first button outermost: the close button sits at the right
    // edge and extra buttons A and B follow to its left, reading B, A, close.
    buttons
        ->add<th::Button>({{"text", "关闭"},
                           {"width", 110},
                           {"height", 36},
                           {"font", th::default_font(13)},
                           {"command", [this] { close_active_dialog(); }}})
        ->pack({"-side", "right", "-padx", pads(8, 0), "-pady", 6});
    for (const auto& e : extra_buttons) {
      // Each extra button has its own try block, so one that fails is left out without costing the
      // dialog the others.
      try {
        const th::Color fg = e.fg_color.value_or(tok::themed(tok::PRIMARY));
        const th::Color hover = e.hover_color.value_or(tok::themed(tok::PRIMARY_HOVER));
        th::Options o = {{"text", e.text},   {"width", 120},         {"height", 36},
                         {"font", th::default_font(13)}, {"fg_color", fg}, {"hover_color", hover}};
        if (e.command) o.push_back({"command", e.command});
        auto* b = buttons->add<th::Button>(o);
        add_button_hover_effect(b, {{"fg_color", fg}, {"hover_color", hover}});
        b->pack({"-side", "right", "-padx", 8, "-pady", 6});
        // Buttons without a ref_attr work as usual but can't be found through dialog_button().
        if (!e.ref_attr.empty()) dialog_buttons_[e.ref_attr] = b;
      } catch (...) {
      }
    }
    // Centred again now that the content exists, since the first pass measured an empty dialog.
    center_window(path);
    tk_.call({"raise", path});
    tk_.call({"focus", "-force", path});
  } catch (const std::exception& e) {
    show_message("弹窗错误", std::string("创建弹窗失败: ") + e.what(), "error");
  }
}

// Finds a window's size in three steps: the actual size, then the size in its geometry string,
// then the requested size but at least 400 by 300. A value of 1 or less counts as not laid out
// yet, as Tk reports 1 for a window that has not been mapped.
std::pair<int, int> MainWindow::child_size(const std::string& child) {
  try {
    tk_.update_idletasks();
    int w = to_int(tk_.run({"winfo", "width", child}), 0);
    int h = to_int(tk_.run({"winfo", "height", child}), 0);
    if (w <= 1 || h <= 1) {
      const std::string geo = tk_.run({"wm", "geometry", child});
      // For "640x480+10+20" the x is at 3 and the plus at 7, so the width is the text before
      // position 3 and the height the three characters from position 4: 640 and 480.
      const auto x = geo.find('x'), plus = geo.find('+');
      if (x != std::string::npos) {
        if (w <= 1) w = to_int(geo.substr(0, x), 0);
        if (h <= 1) h = to_int(geo.substr(x + 1, plus == std::string::npos ? std::string::npos : plus - x - 1), 0);
      }
    }
    if (w <= 1) w = std::max(to_int(tk_.run({"winfo", "reqwidth", child}), 0), 400);
    if (h <= 1) h = std::max(to_int(tk_.run({"winfo", "reqheight", child}), 0), 300);
    return {std::max(1, w), std::max(1, h)};
  } catch (...) {
    return {400, 300};
  }
}

void MainWindow::center_once(const std::string& child) {
  // The timers in center_window() may fire after the child was closed.
  if (tk_.run({"winfo", "exists", child}) != "1") return;
  auto on_screen = [&] {
    const auto [cw, ch] = child_size(child);
    const int sw = to_int(tk_.run({"winfo", "screenwidth", child}), cw);
    const int sh = to_int(tk_.run({"winfo", "screenheight", child}), ch);
    const auto [x, y] = centre_on_screen(sw, sh, cw, ch);
    tk_.run({"wm", "geometry", child, "+" + std::to_string(x) + "+" + std::to_string(y)});
    tk_.call({"raise", child});
  };
  try {
    tk_.update_idletasks();
    // A minimised main window has no visible place to centre on, so the screen is used instead.
    if (window_state() == "iconic") {
      on_screen();
      return;
    }
    const int mx = to_int(tk_.run({"winfo", "rootx", "."}), 0);
    const int my = to_int(tk_.run({"winfo", "rooty", "."}), 0);
    const int mw = std::max(1, to_int(tk_.run({"winfo", "width", "."}), 1));
    const int mh = std::max(1, to_int(tk_.run({"winfo", "height", "."}), 1));
    const auto [cw, ch] = child_size(child);
    const auto [x, y] = centre_on_window(mx, my, mw, mh, cw, ch);
    // call() reports a Tk error in its result; throwing here leads to the outer handler, which
    // falls back to the middle of the screen.
    auto r = tk_.call({"wm", "geometry", child, "+" + std::to_string(x) + "+" + std::to_string(y)});
    if (!r) throw std::runtime_error(r.error());
    tk_.call({"raise", child});
    try {
      // Topmost for 80 ms brings the child to the front without leaving it above other
      // applications for good. The child may close in between, hence the check in the timer.
      tk_.call({"wm", "attributes", child, "-topmost", 1});
      after(80, [this, child] {
        if (tk_.run({"winfo", "exists", child}) == "1") tk_.call({"wm", "attributes", child, "-topmost", 0});
      });
    } catch (...) {
    }
  } catch (...) {
    try {
      on_screen();
    } catch (const std::exception& e) {
      services::warning(std::string("窗口居中备用方案失败: ") + e.what(), kTag);
    }
  }
}

// Centres now and again after 80, 160 and 320 ms, because the size can still change while the
// content is laid out; each pass measures afresh. A timer that can't be set is skipped, as the
// first pass has already placed the window.
void MainWindow::center_window(const std::string& child) {
  center_once(child);
  for (int ms : {80, 160, 320}) {
    try {
      after(ms, [this, child] { center_once(child); });
    } catch (...) {
    }
  }
}

}  // namespace kelvora::shell

#include "ui/themed/message_box.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ui/themed/basic.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/font.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/text_wrap.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/modal.hpp"

namespace kelvora::ui::themed {

namespace {

// Open boxes of this thread, oldest first.
thread_local std::vector<MessageBox*> g_open;

int to_int(const std::string& s, int fallback = 0) {
  try {
    return std::stoi(s);
  } catch (...) {
    return fallback;
  }
}

tk::Word pads(int a, int b) { return tk::Word::list({std::to_string(a), std::to_string(b)}); }

// Pixels around the message inside the box: the card's and the inner
// frame's padding on both sides, and the label's own.
constexpr int kCardPad = 20, kInnerPad = 10, kIconPadLeft = 10, kIconPadRight = 20;
// The box takes at most this share of the screen's width, and of its
// height before its text scrolls.
constexpr double kScreenShare = 0.6, kScreenHeightShare = 0.85;
// Room beside a scrolled text for the scroll bar and the frame's padding.
constexpr int kScrollbarRoom = 24;

}  // namespace

namespace {
// Whether a window stands. Asked quietly: once the main window is closed with
// a box still open, Tk answers every question with "application has been
// destroyed", which only means that the box is gone too.
bool window_exists(tk::Tk& tk, const std::string& path) {
  auto answer = tk.call({"winfo", "exists", path});
  return answer && answer.value() == "1";
}
}  // namespace

MessageBox::MessageBox(tk::Tk& tk, MessageBoxOptions options)
    : tk_(tk), options_(std::move(options)), scope_(std::make_unique<tk::Scope>(tk)) {
  if (options_.parent.empty()) options_.parent = ".";
  if (options_.buttons.empty()) options_.buttons = {"确定"};
  if (options_.default_button >= options_.buttons.size()) options_.default_button = 0;
  static int counter = 0;
  // A box lives inside its owner's top-level window, so that Tk takes it
  // down with that window: a window closed while its box is up (through the
  // window manager, or with the application) leaves no box behind.
  path_ = owner_toplevel() + ".kvmessagebox" + std::to_string(++counter);
  if (path_.rfind("..", 0) == 0) path_.erase(0, 1);
  g_open.push_back(this);
  build();
  place();
}

MessageBox::~MessageBox() {
  if (tk::Tk::current() == &tk_ && open()) close_with(options_.cancel_answer);
  std::erase(g_open, this);
  scope_.reset();
  window_.reset();
}

MessageBox* MessageBox::innermost() {
  for (auto it = g_open.rbegin(); it != g_open.rend(); ++it)
    if ((*it)->open()) return *it;
  return nullptr;
}

bool MessageBox::open() const { return !answered_ && window_exists(tk_, path_); }

std::string MessageBox::button_path(const std::string& caption) const {
  for (const auto& [c, b] : buttons_)
    if (c == caption && b->alive()) return b->path();
  return {};
}

std::string MessageBox::owner_toplevel() const {
  if (!window_exists(tk_, options_.parent)) return ".";
  auto top = tk_.call({"winfo", "toplevel", options_.parent});
  return top && !top.value().empty() ? top.value() : std::string(".");
}

// The owner's top-level window while it is on screen. A box transient for a
// withdrawn or minimised window would be hidden with it, and its grab would
// then hold the application with nothing to click, so such an owner is none.
std::string MessageBox::parent_window() const {
  std::string p = options_.parent;
  if (tk_.run({"winfo", "exists", p}) != "1") p = ".";
  if (tk_.run({"winfo", "exists", p}) != "1") return {};
  const std::string top = tk_.run({"winfo", "toplevel", p});
  const std::string state = tk_.run({"wm", "state", top});
  if ((state != "normal" && state != "zoomed") || tk_.run({"winfo", "ismapped", top}) != "1") return {};
  return top;
}

void MessageBox::build() {
  tk_.run({"toplevel", path_});
  tk_.run({"wm", "withdraw", path_});
  tk_.run({"wm", "title", path_, options_.title});
  tk_.run({"wm", "resizable", path_, 0, 0});
  if (const std::string owner = parent_window(); !owner.empty()) tk_.run({"wm", "transient", path_, owner});
  tk_.run({"wm", "protocol", path_, "WM_DELETE_WINDOW", scope_->command([this] { close_with(options_.cancel_answer); })});

  window_ = Window::wrap(tk_, path_);
  // Taken down without an answer (its owner went): the cancel answer, and
  // the grab and focus go back to where they were, where that still stands.
  scope_->bind(path_, "<Destroy>", [this](const tk::Args& a) {
    if (a.empty() || a[0] != path_ || answered_) return;
    answered_ = true;
    answer_ = options_.cancel_answer;
    restore_grab_and_focus();
  }, {"%W"}, true);
  auto* card = window_->add<Frame>({});
  // The buttons are packed first, at the bottom: whatever height the box
  // ends up with, they keep theirs and the text gives way.
  auto* row = window_->add<Frame>({{"fg_color", "transparent"}});
  row->pack({"-side", "bottom", "-fill", "x", "-padx", kCardPad, "-pady", pads(0, 15)});
  auto* holder = row->add<Frame>({{"fg_color", "transparent"}});
  holder->pack({"-pady", 10});
  for (const auto& caption : options_.buttons) {
    auto* b = holder->add<Button>({{"text", caption},
                                   {"width", 120},
                                   {"height", 40},
                                   {"font", default_font(14)},
                                   {"command", [this, caption] { close_with(caption); }}});
    b->pack({"-side", "left", "-padx", 6});
    // Buttons take the keyboard focus (Tab moves it).
    tk_.run({b->path(), "configure", "-takefocus", 1});
    const size_t index = buttons_.size();
    scope_->bind(b->path(), "<FocusIn>", [this, index] { set_ring(index); }, {}, true);
    scope_->bind(b->path(), "<space>", [this, caption] { close_with(caption); });
    buttons_.emplace_back(caption, b);
  }
  card->pack({"-side", "top", "-fill", "both", "-expand", 1, "-padx", kCardPad, "-pady", kCardPad});
  auto* inner = card->add<Frame>({{"fg_color", "transparent"}});
  inner->pack({"-fill", "both", "-expand", 1, "-padx", kInnerPad, "-pady", kInnerPad});
  int icon_w = 0;
  if (!options_.icon.empty()) {
    auto* icon = inner->add<Label>({{"text", options_.icon}, {"font", default_font(32)}});
    icon->pack({"-side", "left", "-padx", pads(kIconPadLeft, kIconPadRight)});
    icon_w = icon->drawn_size().first + kIconPadLeft + kIconPadRight;
  }

  // The widest line the screen allows; the text is broken to it by the font
  // that shows it, so Tk never breaks (or cuts) a line itself.
  const Font font = default_font(13);
  const std::string tk_font_name = tk_font(tk_, font);
  const int screen_w = to_int(tk_.run({"winfo", "screenwidth", path_}), 1366);
  const int screen_h = to_int(tk_.run({"winfo", "screenheight", path_}), 768);
  const int em = to_int(tk_.run({"font", "measure", tk_font_name, "中"}), 13);
  const int chrome = 2 * (kCardPad + kInnerPad) + icon_w + em + kScrollbarRoom;
  limit_ = std::max(10 * em, static_cast<int>(screen_w * kScreenShare) - chrome);
  auto measure = [this, &tk_font_name](std::string_view s) {
    if (s.empty()) return 0;
    return to_int(tk_.run({"font", "measure", tk_font_name, emoji::text_for_tk(tk_, s, tk_font_name)}));
  };
  lines_ = wrap_text(options_.message, limit_, measure);
  std::string shown;
  int widest = 0;
  for (size_t i = 0; i < lines_.size(); ++i) {
    shown += (i ? "\n" : "") + lines_[i];
    widest = std::max(widest, measure(lines_[i]));
  }

  // The text's height as the font sets it, against what the screen leaves
  // once the buttons, the paddings and the title bar have their room.
  tk_.update_idletasks();
  const int line_h = std::max(1, to_int(tk_.run({"font", "metrics", tk_font_name, "-linespace"}), em));
  const int text_h = static_cast<int>(lines_.size()) * line_h;
  const int row_h = to_int(tk_.run({"winfo", "reqheight", row->path()}), 90) + 15;
  const int room = static_cast<int>(screen_h * kScreenHeightShare) - row_h - 2 * (kCardPad + kInnerPad);
  // Sizes given to a widget are scaled by it; these are pixels already.
  auto unscaled = [](int px) { return static_cast<int>(std::ceil(px / std::max(0.1, widget_scaling()))); };
  Widget* text_parent = inner;
  if (text_h > room) {
    scroller_ = inner->add<ScrollableFrame>(
        {{"fg_color", "transparent"}, {"corner_radius", 0}, {"border_width", 0},
         {"width", unscaled(widest + kScrollbarRoom)}, {"height", unscaled(std::max(3 * line_h, room))}});
    scroller_->pack({"-side", "left", "-fill", "both", "-expand", 1});
    text_parent = scroller_;
  }
  text_ = text_parent->add<Label>({{"text", shown}, {"font", font}, {"anchor", "w"}, {"justify", "left"}});
  text_->pack({"-side", "left", "-fill", "both", "-expand", 1});
  // The scrolled text's frame is as wide as the label it carries, with room for the bar.
  if (scroller_) scroller_->configure({{"width", unscaled(text_->drawn_size().first + kScrollbarRoom)}});

  set_ring(options_.default_button);
  auto press_focused = [this] { close_with(buttons_[ringed_].first); };
  scope_->bind(path_, "<Return>", press_focused);
  scope_->bind(path_, "<KP_Enter>", press_focused);
  scope_->bind(path_, "<Escape>", [this] { close_with(options_.cancel_answer); });
}

// Centred on the owner (on the screen without one), kept on the screen,
// raised; the grab and the focus follow once the window is viewable.
void MessageBox::place() {
  tk_.update_idletasks();
  const int sw = to_int(tk_.run({"winfo", "screenwidth", path_}), 1366);
  const int sh = to_int(tk_.run({"winfo", "screenheight", path_}), 768);
  // A minimum size the caller asked for never pushes the box off the screen.
  const int min_w = std::min(options_.min_width, sw), min_h = std::min(options_.min_height, sh);
  int w = std::max(to_int(tk_.run({"winfo", "reqwidth", path_})), min_w);
  int h = std::max(to_int(tk_.run({"winfo", "reqheight", path_})), min_h);
  int x = (sw - w) / 2, y = (sh - h) / 2;
  if (const std::string owner = parent_window(); !owner.empty()) {
    const int ox = to_int(tk_.run({"winfo", "rootx", owner})), oy = to_int(tk_.run({"winfo", "rooty", owner}));
    const int ow = to_int(tk_.run({"winfo", "width", owner})), oh = to_int(tk_.run({"winfo", "height", owner}));
    x = ox + (ow - w) / 2;
    y = oy + (oh - h) / 2;
  }
  x = std::clamp(x, 0, std::max(0, sw - w));
  y = std::clamp(y, 0, std::max(0, sh - h));
  std::string geometry = "+" + std::to_string(x) + "+" + std::to_string(y);
  if (min_w > 0 || min_h > 0) {
    tk_.run({"wm", "minsize", path_, w, h});
    geometry = std::to_string(w) + "x" + std::to_string(h) + geometry;
  }
  tk_.run({"wm", "geometry", path_, geometry});
  // The grab and focus another box (or a window) holds now come back when this one closes.
  previous_grab_ = tk_.run({"grab", "current"});
  previous_focus_ = tk_.run({"focus"});
  tk_.run({"wm", "deiconify", path_});
  tk_.run({"raise", path_});
  when_viewable(80);
}

void MessageBox::when_viewable(int tries) {
  if (!open()) return;
  const bool viewable = tk_.run({"winfo", "viewable", path_}) == "1";
  if (viewable && !grabbed_) grabbed_ = static_cast<bool>(tk_.call({"grab", "set", path_}));
  if (viewable && !focused_) {
    focused_ = true;
    tk_.run({"raise", path_});
    tk_.call({"focus", "-force", buttons_[options_.default_button].second->path()});
  }
  if ((!viewable || !grabbed_) && tries > 0) scope_->after(25, [this, tries] { when_viewable(tries - 1); });
}

void MessageBox::press(const std::string& caption) { close_with(caption); }

// The ring marks the button Return presses: the default one at first, then
// the one the keyboard focus last went to. Without a window manager Tk moves
// the focus with the pointer, so the ring does not follow focus-out events.
void MessageBox::set_ring(size_t index) {
  if (index >= buttons_.size()) return;
  ringed_ = index;
  for (size_t i = 0; i < buttons_.size(); ++i) {
    Button* b = buttons_[i].second;
    if (!b->alive()) continue;
    if (i == index)
      b->configure({{"border_width", 2}, {"border_color", theme_color("Label", "text_color")}});
    else
      b->configure({{"border_width", 0}});
  }
}

void MessageBox::close_with(const std::string& answer) {
  if (answered_) return;
  answered_ = true;
  answer_ = answer;
  tk_.call({"grab", "release", path_});
  tk_.call({"destroy", path_});
  restore_grab_and_focus();
}

void MessageBox::restore_grab_and_focus() {
  if (!previous_grab_.empty() && previous_grab_ != path_ && window_exists(tk_, previous_grab_))
    tk_.call({"grab", "set", previous_grab_});
  if (!previous_focus_.empty() && window_exists(tk_, previous_focus_))
    tk_.call({"focus", previous_focus_});
}

std::string MessageBox::wait() {
  tk::wait_window(tk_, path_);
  std::erase(g_open, this);
  return answered_ ? answer_ : options_.cancel_answer;
}

}  // namespace kelvora::ui::themed

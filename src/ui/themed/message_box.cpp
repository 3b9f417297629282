#include "ui/themed/message_box.hpp"

#include <algorithm>
#include <utility>

#include "ui/themed/basic.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/font.hpp"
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
// The box takes at most this share of the screen's width.
constexpr double kScreenShare = 0.6;

}  // namespace

MessageBox::MessageBox(tk::Tk& tk, MessageBoxOptions options)
    : tk_(tk), options_(std::move(options)), scope_(std::make_unique<tk::Scope>(tk)) {
  if (options_.parent.empty()) options_.parent = ".";
  if (options_.buttons.empty()) options_.buttons = {"确定"};
  if (options_.default_button >= options_.buttons.size()) options_.default_button = 0;
  static int counter = 0;
  path_ = ".kvmessagebox" + std::to_string(++counter);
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

bool MessageBox::open() const { return !answered_ && tk_.run({"winfo", "exists", path_}) == "1"; }

std::string MessageBox::button_path(const std::string& caption) const {
  for (const auto& [c, b] : buttons_)
    if (c == caption && b->alive()) return b->path();
  return {};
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
  auto* card = window_->add<Frame>({});
  card->pack({"-fill", "both", "-expand", 1, "-padx", kCardPad, "-pady", kCardPad});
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
  const int em = to_int(tk_.run({"font", "measure", tk_font_name, "中"}), 13);
  const int chrome = 2 * (kCardPad + kInnerPad) + icon_w + em;
  limit_ = std::max(10 * em, static_cast<int>(screen_w * kScreenShare) - chrome);
  auto measure = [this, &tk_font_name](std::string_view s) {
    if (s.empty()) return 0;
    return to_int(tk_.run({"font", "measure", tk_font_name, emoji::text_for_tk(tk_, s, tk_font_name)}));
  };
  lines_ = wrap_text(options_.message, limit_, measure);
  std::string shown;
  for (size_t i = 0; i < lines_.size(); ++i) shown += (i ? "\n" : "") + lines_[i];
  text_ = inner->add<Label>({{"text", shown}, {"font", font}, {"anchor", "w"}, {"justify", "left"}});
  text_->pack({"-side", "left", "-fill", "both", "-expand", 1});

  auto* row = window_->add<Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", kCardPad, "-pady", pads(0, 15)});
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
  int w = std::max(to_int(tk_.run({"winfo", "reqwidth", path_})), options_.min_width);
  int h = std::max(to_int(tk_.run({"winfo", "reqheight", path_})), options_.min_height);
  const int sw = to_int(tk_.run({"winfo", "screenwidth", path_}), w);
  const int sh = to_int(tk_.run({"winfo", "screenheight", path_}), h);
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
  if (options_.min_width > 0 || options_.min_height > 0) {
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
  if (!previous_grab_.empty() && previous_grab_ != path_ && tk_.run({"winfo", "exists", previous_grab_}) == "1")
    tk_.call({"grab", "set", previous_grab_});
  if (!previous_focus_.empty() && tk_.run({"winfo", "exists", previous_focus_}) == "1")
    tk_.call({"focus", previous_focus_});
}

std::string MessageBox::wait() {
  tk::wait_window(tk_, path_);
  std::erase(g_open, this);
  return answered_ ? answer_ : options_.cancel_answer;
}

}  // namespace kelvora::ui::themed

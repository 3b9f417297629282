/*
 * Builds the entry, text box, option menu and combo box out of a canvas with ordinary Tk widgets
 * embedded where text is edited, and the popup list the two menus share. A constructor declares
 * its options, makes the canvas and any child widgets, and then applies the caller's options; the
 * children come first because option changes are passed on to them by path. Drawing clears the
 * canvas, rebuilds it from the current options and size, and ends by recording the size drawn. A
 * pick in the popup goes back to its menu through a callback, which closes the list, stores the
 * value and then runs the command.
 */
#include "ui/themed/inputs.hpp"

#include <algorithm>

#include "ui/themed/content.hpp"
#include "ui/themed/draw.hpp"
#include "ui/themed/hover.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::ui::themed {

namespace {

// A triangle pointing down, centred on (cx, cy). With size 4 at (50, 14) its corners are (46, 12),
// (54, 12) and (50, 16).
void arrow(tk::Tk& tk, const std::string& canvas, int cx, int cy, int size, const std::string& color) {
  tk.run({canvas, "create", "polygon", cx - size, cy - size / 2, cx + size, cy - size / 2, cx, cy + size / 2,
          "-fill", color, "-outline", color, "-tags", "arrow"});
}
}  // namespace

// ---------------------------------------------------------------- Entry

Entry::Entry(Widget& parent, const Options& options) : Widget(parent, "Entry") {
  declare("fg_color", themed::theme_color("Entry", "fg_color"));
  declare("border_color", themed::theme_color("Entry", "border_color"));
  declare("border_width", themed::theme_number("Entry", "border_width", 2));
  declare("corner_radius", themed::theme_number("Entry", "corner_radius", 6));
  declare("text_color", themed::theme_color("Entry", "text_color"));
  declare("text_color_disabled", themed::theme_color("Entry", "text_color_disabled"));
  declare("fg_color_disabled", themed::theme_color("Entry", "fg_color_disabled"));
  declare("placeholder_text", "");
  declare("placeholder_text_color", themed::theme_color("Entry", "placeholder_text_color"));
  declare("show", "");
  declare("font", default_font());
  declare("width", 140);
  declare("height", 28);
  declare("state", "normal");
  make_canvas();
  // The entry is a Tk child of the canvas, so destroying the canvas takes it along.
  entry_ = path() + ".e";
  tk().run({"entry", entry_, "-relief", "flat", "-borderwidth", 0, "-highlightthickness", 0});
  apply_initial(options);
  scope_->bind(entry_, "<FocusIn>", [this] { hide_placeholder(); }, {}, true);
  scope_->bind(entry_, "<FocusOut>", [this] { show_placeholder(); }, {}, true);
}

void Entry::option_changed(const std::string& name) {
  if (name == "placeholder_text") {
    // A placeholder already on show must go first, since show_placeholder() does nothing while the
    // flag is set and the old text would stay.
    if (placeholder_on_) hide_placeholder();
    show_placeholder();
  }
  if (name == "state") tk().run({entry_, "configure", "-state", text_opt("state")});
}

// The placeholder is real text inside the Tk entry; placeholder_on_ is all that tells it from the
// user's own. Whatever reads or edits the entry has to look at that flag first.
void Entry::show_placeholder() {
  const std::string ph = text_opt("placeholder_text");
  if (placeholder_on_ || ph.empty() || !tk().run({entry_, "get"}).empty()) return;
  // An entry with the keyboard focus stays empty for typing; the placeholder comes back on
  // <FocusOut>.
  if (tk().run({"focus"}) == entry_) return;
  placeholder_on_ = true;
  // The mask is lifted as well, or an entry with "show" set to "*" would display its hint as a row
  // of stars.
  tk().run({entry_, "configure", "-show", "", "-foreground",
            readable_text_color(color_opt("placeholder_text_color", "#888888"),
                                tk().run({entry_, "cget", "-background"}), detail::font_pixels(tk(), font_opt()))});
  tk().run({entry_, "insert", 0, ph});
}

void Entry::hide_placeholder() {
  if (!placeholder_on_) return;
  placeholder_on_ = false;
  // Clearing the whole entry loses nothing of the user's: insert() and <FocusIn> both come through
  // here before text is added, so what stands there is the placeholder.
  tk().run({entry_, "delete", 0, "end"});
  tk().run({entry_, "configure", "-show", text_opt("show"), "-foreground",
            readable_text_color(color_opt("text_color", "#000000"), tk().run({entry_, "cget", "-background"}),
                                detail::font_pixels(tk(), font_opt()))});
}

// A placeholder on show counts as an empty entry, so callers never get the hint as a value.
std::string Entry::get() const { return placeholder_on_ ? std::string() : tk().run({entry_, "get"}); }

void Entry::insert(const tk::Word& index, const std::string& text) {
  // Must come before the insertion, or the new text would land inside the placeholder and be
  // deleted with it.
  hide_placeholder();
  tk().run({entry_, "insert", index, text});
}

void Entry::delete_text(const tk::Word& first, const tk::Word& last) {
  if (placeholder_on_) return;
  tk().run({entry_, "delete", first, last});
  // Brings the placeholder back only if the deletion left the entry empty and the focus is
  // elsewhere.
  show_placeholder();
}

void Entry::draw() {
  request_size(want_w(), want_h());
  auto [w, h] = current_size();
  const std::string behind = behind_color();
  const std::string fill = state_color("fg_color", behind);
  set_background(behind);
  // This removes the canvas items, not the entry widget; the window item that places it is created
  // anew below.
  tk().run({path(), "delete", "all"});
  const int bw = scaled(num_opt("border_width"));
  const int radius = scaled(num_opt("corner_radius"));
  draw_box(tk(), path(), "box", make_box(0, 0, w, h, radius, fill, behind, bw, color_opt("border_color", fill)));
  const std::string fg = readable_text_color(
      color_opt(placeholder_on_ ? "placeholder_text_color" : "text_color", "#000000"), fill,
      detail::font_pixels(tk(), font_opt()));
  // Colours, font and mask are set again on each draw, so a change of theme or scaling reaches the
  // entry too. The mask stays off while the placeholder is on show, as in show_placeholder().
  tk().run({entry_, "configure", "-background", fill, "-foreground", fg, "-insertbackground",
            color_opt("text_color", "#000000"), "-disabledbackground", fill, "-readonlybackground", fill,
            "-disabledforeground", color_opt("text_color_disabled", fg),
            "-font", font_opt(), "-show", placeholder_on_ ? std::string() : text_opt("show")});
  // Keeps the square entry clear of the border and the rounded corners. Unscaled, with border 2,
  // radius 6 and a size of 140 by 28, pad is 6 and the entry gets 128 by 22. The floor of 1 below
  // keeps the size positive in a very small control.
  const int pad = std::max(bw + 4, std::min(radius, 10));
  tk().run({path(), "create", "window", pad, h / 2, "-window", entry_, "-anchor", "w", "-width",
            std::max(1, w - 2 * pad), "-height", std::max(1, h - 2 * bw - 2), "-tags", "entry"});
  set_drawn(w, h);
}

// ---------------------------------------------------------------- TextBox

TextBox::TextBox(Widget& parent, const Options& options) : Widget(parent, "TextBox") {
  declare("fg_color", themed::theme_color("TextBox", "fg_color"));
  declare("border_color", themed::theme_color("TextBox", "border_color"));
  declare("border_width", themed::theme_number("TextBox", "border_width", 0));
  declare("corner_radius", themed::theme_number("TextBox", "corner_radius", 6));
  declare("text_color", themed::theme_color("TextBox", "text_color"));
  declare("text_color_disabled", themed::theme_color("TextBox", "text_color_disabled"));
  declare("fg_color_disabled", themed::theme_color("TextBox", "fg_color_disabled"));
  declare("scrollbar_button_color", themed::theme_color("TextBox", "scrollbar_button_color"));
  declare("scrollbar_button_hover_color", themed::theme_color("TextBox", "scrollbar_button_hover_color"));
  declare("font", default_font());
  declare("wrap", "char");
  declare("width", 200);
  declare("height", 200);
  declare("state", "normal");
  make_canvas();
  text_ = path() + ".t";
  scrollbar_ = path() + ".s";
  // Text and scrollbar drive each other: the text reports its view through "set" and the scrollbar
  // moves it through "yview". The scrollbar may be named before it exists because the command is
  // only stored here. A -maxundo of -1 puts no limit on the undo stack.
  tk().run({"text", text_, "-relief", "flat", "-borderwidth", 0, "-highlightthickness", 0, "-undo", 1,
            "-autoseparators", 1, "-maxundo", -1, "-yscrollcommand", tk::Word::list({scrollbar_, "set"})});
  tk().run({"scrollbar", scrollbar_, "-orient", "vertical", "-command", tk::Word::list({text_, "yview"}),
            "-borderwidth", 0, "-highlightthickness", 0, "-width", 10, "-elementborderwidth", 0, "-relief",
            "flat"});
  apply_initial(options);
  scope_->bind(text_, "<<Modified>>", [this] {
    // Tk sends <<Modified>> when the flag is cleared as well as when it is set. The test drops the
    // event caused by the reset on the next line, and without that reset later edits would raise
    // no event.
    if (tk().run({text_, "edit", "modified"}) != "1") return;
    tk().run({text_, "edit", "modified", 0});
    // The hooks run from a copy, so one of them may change the list while the loop is running.
    auto hooks = modified_hooks_;
    for (auto& h : hooks)
      if (h) h();
  });
}

void TextBox::option_changed(const std::string& name) {
  if (name == "state") tk().run({text_, "configure", "-state", text_opt("state")});
  if (name == "wrap") tk().run({text_, "configure", "-wrap", text_opt("wrap")});
}

void TextBox::insert(const tk::Word& index, const std::string& text) {
  const bool was_disabled = disabled();
  // A disabled Tk text ignores insertions from code too, so it is opened for the call and closed
  // again afterwards.
  if (was_disabled) tk().run({text_, "configure", "-state", "normal"});
  tk().run({text_, "insert", index, text});
  if (was_disabled) tk().run({text_, "configure", "-state", "disabled"});
}

std::string TextBox::get(const tk::Word& first, const tk::Word& last) const {
  return tk().run({text_, "get", first, last});
}

void TextBox::delete_text(const tk::Word& first, const tk::Word& last) {
  const bool was_disabled = disabled();
  // Opened for the call for the same reason as in insert().
  if (was_disabled) tk().run({text_, "configure", "-state", "normal"});
  tk().run({text_, "delete", first, last});
  if (was_disabled) tk().run({text_, "configure", "-state", "disabled"});
}

// Tk reports an empty undo stack as an error, which becomes false here.
bool TextBox::edit_undo() { return static_cast<bool>(tk().call({text_, "edit", "undo"})); }
void TextBox::edit_separator() { tk().run({text_, "edit", "separator"}); }

void TextBox::draw() {
  request_size(want_w(), want_h());
  auto [w, h] = current_size();
  const std::string behind = behind_color();
  const std::string fill = state_color("fg_color", behind);
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const int bw = scaled(num_opt("border_width"));
  const int radius = scaled(num_opt("corner_radius"));
  draw_box(tk(), path(), "box", make_box(0, 0, w, h, radius, fill, behind, bw, color_opt("border_color", fill)));
  // A Tk text widget has no colours of its own for its disabled state.
  std::string fg = state_color("text_color", "#000000");
  // Only the enabled colour is adjusted for contrast; the disabled one stays as the theme has it.
  if (!disabled()) fg = readable_text_color(fg, fill, detail::font_pixels(tk(), font_opt()));
  tk().run({text_, "configure", "-background", fill, "-foreground", fg, "-insertbackground", fg, "-font",
            font_opt(), "-wrap", text_opt("wrap")});
  tk().run({scrollbar_, "configure", "-troughcolor", fill, "-background",
            color_opt("scrollbar_button_color", fill), "-activebackground",
            color_opt("scrollbar_button_hover_color", fill)});
  // With border 0, radius 6 and a width of 200, unscaled, pad is 6. The text then covers 6 to 182
  // and the scrollbar 184 to 194, which leaves a gap of 2 pixels between them.
  const int pad = std::max(bw + 3, std::min(radius, 8));
  const int sbw = scaled(10);
  tk().run({path(), "create", "window", pad, pad, "-window", text_, "-anchor", "nw", "-width",
            std::max(1, w - 2 * pad - sbw - 2), "-height", std::max(1, h - 2 * pad), "-tags", "text"});
  tk().run({path(), "create", "window", w - pad - sbw, pad, "-window", scrollbar_, "-anchor", "nw", "-width", sbw,
            "-height", std::max(1, h - 2 * pad), "-tags", "scrollbar"});
  set_drawn(w, h);
}

// ---------------------------------------------------------------- DropdownList

DropdownList::DropdownList(Widget& owner, const std::vector<std::string>& values, const std::string& current,
                           std::function<void(const std::string&)> on_pick, std::function<void()> on_close)
    : tk_(owner.tk()), scope_(std::make_unique<tk::Scope>(owner.tk())) {
  // The number is never reused. A closed list is freed a little later and its destructor destroys
  // its path once more, which would hit a newer list if that had the same name.
  static int counter = 0;
  path_ = ".kvdropdown" + std::to_string(++counter);
  // Colours and font are read from the owner once and copied into the row handlers, so a list
  // already open does not follow later changes.
  const std::string bg = resolve(owner.cget("dropdown_fg_color").color());
  const std::string hover = resolve(owner.cget("dropdown_hover_color").color());
  const std::string fg = resolve(owner.cget("dropdown_text_color").color());
  const std::string font = tk_font(tk_, owner.cget("dropdown_font").font());
  tk_.run({"toplevel", path_, "-background", bg, "-borderwidth", 1, "-relief", "solid"});
  // Hidden while it is filled and measured, so it first appears at its final place and size.
  tk_.run({"wm", "withdraw", path_});
  tk_.run({"wm", "overrideredirect", path_, 1});
  for (size_t i = 0; i < values.size(); ++i) {
    std::string row = path_ + ".r" + std::to_string(i);
    // Compared by text, so equal values are all marked as current.
    const bool cur = values[i] == current;
    // A row's background follows the pointer, so an emoji stays text here.
    tk_.run({"label", row, "-text", emoji::text_for_tk(tk_, values[i], font), "-anchor", "w", "-padx", 10, "-pady", 3, "-font", font,
             "-background", cur ? hover : bg, "-foreground", fg});
    tk_.run({"pack", row, "-fill", "x"});
    scope_->bind(row, "<Enter>", [this, row, hover] { tk_.run({row, "configure", "-background", hover}); });
    // The current row goes back to the hover colour, which is also its mark, and not to the plain
    // background.
    scope_->bind(row, "<Leave>", [this, row, bg, hover, cur] {
      tk_.run({row, "configure", "-background", cur ? hover : bg});
    });
    std::string value = values[i];
    // The pick may destroy this row, so "break" stops Tk from going on to further bindings for the
    // same event.
    scope_->bind(row, "<ButtonRelease-1>", [on_pick, value] {
      auto pick = on_pick;  // the list may be closed by the pick
      pick(value);
      return std::string("break");
    });
    rows_.push_back(row);
  }
  scope_->bind(path_, "<Escape>", [on_close] {
    auto close = on_close;
    close();
  });
  // Placement: under the owner, or above it when the screen ends first.
  const int x = std::stoi(tk_.run({"winfo", "rootx", owner.path()}));
  const int y = std::stoi(tk_.run({"winfo", "rooty", owner.path()}));
  const int oh = std::stoi(tk_.run({"winfo", "height", owner.path()}));
  const int ow = std::stoi(tk_.run({"winfo", "width", owner.path()}));
  // The rows are only packed so far; Tk has to work out the layout before the requested size below
  // takes them into account.
  tk_.run({"update", "idletasks"});
  const int lh = std::stoi(tk_.run({"winfo", "reqheight", path_}));
  // At least as wide as the owner, and wider when a row needs it.
  const int lw = std::max(ow, std::stoi(tk_.run({"winfo", "reqwidth", path_})));
  const int sh = std::stoi(tk_.run({"winfo", "screenheight", path_}));
  int top = y + oh + 2;
  // An owner at y 700, 28 high, with a list of 200 on a screen of 800: top starts at 730 and would
  // end at 930, past 794, so the list moves up to 498. If there is no room above either, it stays
  // below.
  if (top + lh > sh - 6 && y - lh - 2 >= 6) top = y - lh - 2;
  tk_.run({"wm", "geometry", path_, std::to_string(lw) + "x" + std::to_string(lh) + "+" + std::to_string(x) + "+" +
                                        std::to_string(top)});
  tk_.run({"wm", "deiconify", path_});
  tk_.run({"raise", path_});
  // <Escape> is bound on this window, so it needs the keyboard focus to hear the key.
  tk_.call({"focus", "-force", path_});
}

DropdownList::~DropdownList() {
  // The bindings go before the window, so its destruction cannot call back into a list that is
  // half gone.
  scope_.reset();
  if (tk::Tk::current() == &tk_) tk_.call({"destroy", path_});
}

std::string DropdownList::row_path(size_t i) const { return i < rows_.size() ? rows_[i] : std::string(); }

// ---------------------------------------------------------------- OptionMenu

OptionMenu::OptionMenu(Widget& parent, const Options& options) : OptionMenu(parent, options, "OptionMenu") {}

// `kind` names the theme section the colours are read from, so the combo box shares this
// constructor and still has its own look.
OptionMenu::OptionMenu(Widget& parent, const Options& options, const std::string& kind) : Widget(parent, kind) {
  declare("values", Value(std::vector<std::string>{}), false);
  declare("command", Value(), false);
  declare("fg_color", themed::theme_color(kind, "fg_color"));
  declare("button_color", themed::theme_color(kind, "button_color"));
  declare("button_hover_color", themed::theme_color(kind, "button_hover_color"));
  declare("text_color", themed::theme_color(kind, "text_color"));
  declare("text_color_disabled", themed::theme_color(kind, "text_color_disabled"));
  declare("fg_color_disabled", themed::theme_color(kind, "fg_color_disabled"));
  declare("button_color_disabled", themed::theme_color(kind, "button_color_disabled"));
  declare("dropdown_fg_color", themed::theme_color("DropdownMenu", "fg_color"), false);
  declare("dropdown_hover_color", themed::theme_color("DropdownMenu", "hover_color"), false);
  declare("dropdown_text_color", themed::theme_color("DropdownMenu", "text_color"), false);
  declare("font", default_font());
  declare("dropdown_font", default_font(), false);
  declare("corner_radius", themed::theme_number(kind, "corner_radius", 6));
  declare("anchor", "w");
  declare("width", 140);
  declare("height", 28);
  declare("state", "normal");
  make_canvas();
  apply_initial(options);
  // The combo box comes through here as well but binds its own clicks, so these handlers are for
  // the plain menu alone.
  if (kind == "OptionMenu") {
    scope_->bind(path(), "<Button-1>", [this] {
      if (dropdown_)
        close_dropdown();
      else
        open_dropdown();
    });
    bind_hover(tk(), *scope_, path(), [this](bool over) {
      hovered_ = over;
      redraw();
    });
  }
}

OptionMenu::~OptionMenu() = default;

// Stores and redraws without running the command; that is left to choose(), so setting a value
// from code does not look like a pick by the user.
void OptionMenu::set(const std::string& value) {
  if (value == value_) return;
  value_ = value;
  redraw();
}

void OptionMenu::open_dropdown() {
  if (disabled() || dropdown_) return;
  dropdown_ = std::make_unique<DropdownList>(
      *this, cget("values").list(), get(), [this](const std::string& v) { choose(v); },
      [this] { close_dropdown(); });
}

void OptionMenu::close_dropdown() {
  if (!dropdown_) return;
  // Freed after the running event, which may belong to the list itself.
  std::shared_ptr<DropdownList> dying(dropdown_.release());
  // release() has already emptied dropdown_, so the menu counts as closed from here on. The
  // handler does nothing itself: it only holds a reference that keeps the list alive until Tk is
  // idle.
  tk().global_scope().after_idle([dying] {});
  // The window disappears at once. When the destructor later destroys the same path, Tk finds no
  // such window and takes that without an error.
  tk().call({"destroy", dying->path()});
}

void OptionMenu::choose(const std::string& v) {
  close_dropdown();
  set(v);
  // Runs last, so the command finds the list closed and the new value in place, and may open the
  // list again.
  if (auto fn = cget("command").text_command()) fn(v);
}

void OptionMenu::draw() {
  // A menu without a value takes the first of its list when drawn, and the command is not run for
  // it.
  if (value_.empty()) {
    auto vals = cget("values").list();
    if (!vals.empty()) value_ = vals.front();
  }
  request_size(want_w(), want_h());
  auto [w, h] = current_size();
  const std::string behind = behind_color();
  const std::string fill = state_color("fg_color", behind);
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const int radius = scaled(num_opt("corner_radius"));
  draw_box(tk(), path(), "box", make_box(0, 0, w, h, radius, fill, behind));
  const std::string btn =
      hovered_ && !disabled() ? color_opt("button_hover_color", fill) : state_color("button_color", fill);
  // The arrow part is a square as high as the control, but never more than half its width: 28 for
  // 140 by 28, and 20 for 40 by 28.
  const int bwid = std::min(h, w / 2);
  draw_box(tk(), path(), "button", make_box(w - bwid, 0, bwid, h, radius, btn, behind));
  const std::string tc = color_opt(disabled() ? "text_color_disabled" : "text_color", "#000000");
  arrow(tk(), path(), w - bwid / 2, h / 2, std::max(3, h / 7), tc);
  detail::Content c;
  c.text = value_;
  c.font = font_opt();
  c.color = tc;
  c.background = fill;
  c.readable = !disabled();
  auto [cw, ch] = detail::create_content(tk(), path(), c);
  // The text gets what is left of the arrow part. At 140 by 28 with radius 6, pad is 6 and the
  // text has 140 - 28 - 12 = 100 pixels.
  const int pad = std::max(6, std::min(radius, 10));
  detail::place_content(tk(), path(), c, cw, ch, pad, 0, w - bwid - 2 * pad, h, text_opt("anchor"));
  set_drawn(w, h);
}

// ---------------------------------------------------------------- ComboBox

ComboBox::ComboBox(Widget& parent, const Options& options) : OptionMenu(parent, {}, "ComboBox") {
  declare("border_color", themed::theme_color("ComboBox", "border_color"));
  declare("border_width", themed::theme_number("ComboBox", "border_width", 2));
  entry_ = path() + ".e";
  tk().run({"entry", entry_, "-relief", "flat", "-borderwidth", 0, "-highlightthickness", 0});
  // The base constructor was given no options, because the border options and the entry did not
  // exist yet; the caller's are applied here instead.
  apply_initial(options);
  // Clicks on the arrow part (or anywhere when read-only) open the list.
  scope_->bind(path(), "<Button-1>", [this] {
    if (dropdown_)
      close_dropdown();
    else
      open_dropdown();
  });
  // In the normal state a click in the entry has to place the cursor, so it opens the list only
  // when the text cannot be edited.
  scope_->bind(entry_, "<Button-1>", [this] {
    if (text_opt("state") == "readonly") open_dropdown();
  });
  // Typing changes the Tk entry alone, so value_ is brought into step after each key.
  scope_->bind(entry_, "<KeyRelease>", [this] { value_ = tk().run({entry_, "get"}); });
}

void ComboBox::option_changed(const std::string& name) {
  // Only the entry is told. Clicks on the canvas still arrive in any state, and open_dropdown() is
  // what turns them away when the control is disabled.
  if (name == "state") tk().run({entry_, "configure", "-state", text_opt("state")});
}

std::string ComboBox::get() const { return tk().run({entry_, "get"}); }

// There is no early return for an equal value as in OptionMenu::set(), since the text in the entry
// may differ from value_.
void ComboBox::set(const std::string& value) {
  value_ = value;
  const std::string st = text_opt("state");
  // Tk ignores edits of a disabled or read-only entry even from code, so it is made normal for the
  // change and then put back.
  if (st != "normal") tk().run({entry_, "configure", "-state", "normal"});
  tk().run({entry_, "delete", 0, "end"});
  tk().run({entry_, "insert", 0, value});
  if (st != "normal") tk().run({entry_, "configure", "-state", st});
}

void ComboBox::draw() {
  if (value_.empty() && tk().run({entry_, "get"}).empty()) {
    auto vals = cget("values").list();
    // Goes through set() rather than value_ alone, because the text on show lives in the entry.
    if (!vals.empty()) set(vals.front());
  }
  request_size(want_w(), want_h());
  auto [w, h] = current_size();
  const std::string behind = behind_color();
  const std::string fill = state_color("fg_color", behind);
  set_background(behind);
  tk().run({path(), "delete", "all"});
  const int radius = scaled(num_opt("corner_radius"));
  const int bw = scaled(num_opt("border_width"));
  const std::string border = color_opt("border_color", fill);
  draw_box(tk(), path(), "box", make_box(0, 0, w, h, radius, fill, behind, bw, border));
  const int bwid = std::min(h, w / 2);
  const std::string btn =
      hovered_ && !disabled() ? color_opt("button_hover_color", fill) : state_color("button_color", fill);
  draw_box(tk(), path(), "button", make_box(w - bwid, 0, bwid, h, radius, btn, behind));
  std::string tc = color_opt(disabled() ? "text_color_disabled" : "text_color", "#000000");
  if (!disabled()) tc = readable_text_color(tc, fill, detail::font_pixels(tk(), font_opt()));
  arrow(tk(), path(), w - bwid / 2, h / 2, std::max(3, h / 7), tc);
  tk().run({entry_, "configure", "-background", fill, "-foreground", tc, "-insertbackground", tc,
            "-disabledforeground", tc,
            "-disabledbackground", fill, "-readonlybackground", fill, "-font", font_opt()});
  // With border 2, radius 6 and a width of 140, unscaled, the entry starts at 6 and is 104 wide.
  // It ends at 110, 2 pixels before the arrow part at 112.
  const int pad = std::max(bw + 4, std::min(radius, 10));
  tk().run({path(), "create", "window", pad, h / 2, "-window", entry_, "-anchor", "w", "-width",
            std::max(1, w - bwid - pad - 2), "-height", std::max(1, h - 2 * bw - 2), "-tags", "entry"});
  set_drawn(w, h);
}

}  // namespace kelvora::ui::themed

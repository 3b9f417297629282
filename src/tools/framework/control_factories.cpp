/*
 * Builds the titled cards and inputs of a tool's control panel and links them to the tool's
 * callbacks. A factory method makes a card, adds its widget and binds events; sliders, drop-downs
 * and multi-line text pass changes through arm(), which holds one pending timer per control in a
 * shared slot, and push_fast(), which marks a short fast period. The rest of the code replaces an
 * option menu's own list with a pop-up window, of which one at most is open, tracked in a static
 * record. Opening closes the previous list, and choosing, Escape, losing focus or clicking outside
 * the entries closes the current one.
 */
#include "services/ui/theme_colors.hpp"
#include "tools/framework/control_factories.hpp"

#include <cstdio>

#include "core/utf8.hpp"
#include "services/logging/logger.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/framework/control_helpers.hpp"
#include "tools/framework/legacy_preview.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::tools {

namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {


std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The first `n` characters of UTF-8 text.
std::string utf8_prefix(const std::string& s, size_t n) { return s.substr(0, utf8_prefix_size(s, n)); }

}  // namespace

ControlFactories::ControlFactories(FactoryContext ctx) : ctx_(std::move(ctx)) {
  // Without a control panel no scope exists, and the create functions use the panel unchecked, so
  // they need a context that has one.
  if (ctx_.control_panel) scope_ = std::make_unique<ui::tk::Scope>(ctx_.control_panel->tk());
}

ControlFactories::~ControlFactories() {
  // Dropped first, so a timer callback that still runs finds it expired and returns. The pending
  // timers are cancelled next, and the scope, whose handlers capture this object, goes last.
  alive_.reset();
  for (auto& slot : slots_)
    if (slot && !slot->empty() && ctx_.timers) ctx_.timers->after_cancel(*slot);
  scope_.reset();
}

void ControlFactories::push_fast(double seconds) {
  // The latest call decides the end of the period, even when that is earlier than the one set
  // before.
  fast_until_ = ctx_.clock->now() + seconds;
  if (ctx_.set_fast_until) ctx_.set_fast_until(fast_until_);
}

// Debounces a callback: each call cancels the timer named in the slot and starts over, so a burst
// of calls runs only the last function, `ms` after the last call. The timer holds the slot weakly
// and does not keep it alive.
void ControlFactories::arm(const std::shared_ptr<std::string>& slot, int ms, std::function<void()> fn) {
  if (!slot->empty() && ctx_.timers) ctx_.timers->after_cancel(*slot);
  slot->clear();
  std::string id;
  if (ctx_.timers) {
    std::weak_ptr<int> alive = alive_;
    std::weak_ptr<std::string> weak_slot = slot;
    id = ctx_.timers->after(ms, [alive, weak_slot, fn] {
      if (alive.expired()) return;
      // The slot is emptied before the callback runs, so a callback that arms the same slot again
      // does not try to cancel the timer now firing.
      if (auto s = weak_slot.lock()) s->clear();
      try {
        fn();
      } catch (...) {
        // A tool's callback failing on a timer changes nothing else.
      }
    });
  }
  // No timer host, or one that returned no id, means nothing would fire later, so the callback
  // runs at once instead of being lost.
  if (id.empty()) {
    try {
      fn();
    } catch (...) {
    }
    return;
  }
  *slot = id;
}

// Adds the bordered frame shared by the inputs, with the title at the left of its first row.
// Callers that want a counter or value beside the title pass `title_row` to receive that row.
th::Frame* ControlFactories::card(const std::string& title, const th::Color& title_color, th::Frame** title_row) {
  auto* c = ctx_.control_panel->add<th::Frame>(
      {{"corner_radius", 6}, {"border_width", 1}, {"border_color", th::Color("gray80", "gray30")}});
  c->pack({"-fill", "x", "-padx", 6, "-pady", 4});
  auto* row = c->add<th::Frame>({{"fg_color", th::Color::transparent()}});
  row->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"10", "6"})});
  row->add<th::Label>({{"text", title}, {"font", tok::themed_font(13, "bold")}, {"text_color", title_color}})
      ->pack({"-side", "left"});
  if (title_row) *title_row = row;
  return c;
}

void ControlFactories::create_section_header(const std::string& title) {
  auto* f = ctx_.control_panel->add<th::Frame>({{"fg_color", th::Color::transparent()}});
  f->pack({"-fill", "x", "-padx", 3, "-pady", ui::tk::Word::list({"6", "3"})});
  auto* sep = f->add<th::Frame>({{"height", 1}, {"fg_color", th::Color("gray70", "gray30")}, {"corner_radius", 0}});
  sep->pack({"-fill", "x", "-pady", ui::tk::Word::list({"0", "4"})});
  f->add<th::Label>({{"text", title}, {"text_color", th::Color("gray20", "gray80")}, {"anchor", "w"}})
      ->pack({"-anchor", "w", "-padx", 4});
}

// The default value serves twice, as the entry's first text and as the placeholder seen when it is
// empty. Each key release or loss of focus updates the counter, cuts text that is too long,
// colours the border by the validation result and then calls the callback, without a delay and
// even for invalid text.
th::Entry* ControlFactories::create_text_input(const std::string& title, const std::string& default_value,
                                               std::function<void()> callback, int max_length,
                                               std::function<bool(const std::string&)> validate) {
  th::Frame* title_row = nullptr;
  auto* c = card("✏️ " + title, tok::themed(tok::DANGER_HOVER), &title_row);
  auto* counter = title_row->add<th::Label>(
      {{"text", "0/" + std::to_string(max_length)}, {"font", tok::themed_font(10)}, {"text_color", tok::themed(tok::TEXT_MUTED)}});
  counter->pack({"-side", "right"});
  auto* entry = c->add<th::Entry>({{"height", 36},
                                   {"font", tok::themed_font(12)},
                                   {"corner_radius", 8},
                                   {"border_width", 2},
                                   {"border_color", tok::themed(tok::BORDER)},
                                   {"placeholder_text", default_value}});
  entry->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"0", "10"})});
  auto update_counter = [entry, counter, max_length] {
    counter->configure({{"text", std::to_string(utf8_count(entry->get())) + "/" + std::to_string(max_length)}});
  };
  if (!default_value.empty()) {
    // A negative limit is raised to 0 before the cast, since as a size_t it would become a huge
    // length.
    entry->insert(0, utf8_prefix(default_value, size_t(std::max(0, max_length))));
    update_counter();
  }
  if (callback || max_length > 0 || validate) {
    const std::string tag = ctx_.log_tag;
    auto check = [entry, counter, max_length, validate, callback, update_counter, tag] {
      try {
        update_counter();
        const std::string text = entry->get();
        if (max_length > 0 && utf8_count(text) > size_t(max_length)) {
          // Deletes from the character at the limit onwards: with a limit of 5, seven characters
          // lose those at index 5 and 6. The entry is read again below, so validation sees the
          // shortened text.
          entry->delete_text(int(max_length), "end");
          update_counter();
        }
        if (validate && !validate(entry->get())) {
          entry->configure({{"border_color", tok::themed(tok::DANGER)}});
          counter->configure({{"text_color", tok::themed(tok::DANGER)}});
        } else {
          entry->configure({{"border_color", tok::themed(tok::PRIMARY)}});
          counter->configure({{"text_color", tok::themed(tok::TEXT_MUTED)}});
        }
        if (callback) callback();
      } catch (const std::exception& e) {
        // Exceptions from the validator or the tool's callback end here as a log entry instead of
        // leaving the event handler.
        services::warning("文本输入验证失败", tag, {{"error", e.what()}});
      }
    };
    scope_->bind(entry->entry_path(), "<KeyRelease>", check, {}, true);
    scope_->bind(entry->entry_path(), "<FocusOut>", check, {}, true);
  }
  return entry;
}

// The callback runs at two speeds: key releases and the mouse wheel wait for a pause of 120 ms,
// while a click or loss of focus runs it immediately.
th::TextBox* ControlFactories::create_multiline_text_input(const std::string& title,
                                                           const std::string& default_value,
                                                           std::function<void()> callback, int height) {
  auto* c = card("📝 " + title, tok::themed(tok::NEUTRAL));
  auto* box = c->add<th::TextBox>({{"height", height},
                                   {"font", tok::themed_font(12)},
                                   {"corner_radius", 8},
                                   {"border_width", 2},
                                   {"border_color", tok::themed(tok::BORDER)},
                                   {"fg_color", th::Color("#f9fafb", "#1f2937")},
                                   {"text_color", th::Color("#374151", "#e5e7eb")},
                                   {"wrap", "word"},
                                   {"scrollbar_button_color", tok::themed(tok::NEUTRAL)},
                                   {"scrollbar_button_hover_color", tok::themed(tok::NEUTRAL_HOVER)}});
  box->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"0", "10"})});
  box->delete_text("1.0", "end");
  box->insert("1.0", default_value);
  // Inserting text leaves the cursor behind it, so the cursor and the view are moved back to the
  // start.
  box->tk().run({box->text_path(), "mark", "set", "insert", "1.0"});
  box->tk().run({box->text_path(), "see", "1.0"});
  if (callback) {
    auto slot = std::make_shared<std::string>();
    slots_.push_back(slot);
    auto later = [this, slot, callback] {
      arm(slot, 120, callback);
      push_fast(0.25);
    };
    auto now = [this, slot, callback] {
      // Cancels the delayed run first; otherwise typing and then leaving the box would call the
      // callback twice for one edit.
      if (!slot->empty() && ctx_.timers) ctx_.timers->after_cancel(*slot);
      slot->clear();
      push_fast(0.2);
      try {
        callback();
      } catch (...) {
      }
    };
    scope_->bind(box->text_path(), "<KeyRelease>", later, {}, true);
    scope_->bind(box->text_path(), "<MouseWheel>", later, {}, true);
    scope_->bind(box->text_path(), "<Button-1>", now, {}, true);
    scope_->bind(box->text_path(), "<FocusOut>", now, {}, true);
  }
  return box;
}

// Returns the slider with its title label. The label showing the number is not in the pair but is
// kept in last_value_label_, which the next slider overwrites.
std::pair<th::Slider*, th::Label*> ControlFactories::create_slider(const std::string& title, double min_val,
                                                                   double max_val, double default_val,
                                                                   std::function<void(double)> callback) {
  th::Frame* title_row = nullptr;
  auto* c = card("⚙️ " + title, tok::themed(tok::INFO), &title_row);
  th::Label* title_label = nullptr;
  // Has to run before the value label joins the same row: the loop keeps the last label it meets
  // and would otherwise pick that one.
  for (auto& child : title_row->children())
    if (auto* l = dynamic_cast<th::Label*>(child.get())) title_label = l;
  auto* value_label = title_row->add<th::Label>(
      {{"text", two_decimals(default_val)}, {"font", tok::themed_font(12, "bold")}, {"text_color", tok::themed(tok::PRIMARY)}, {"width", 60}});
  value_label->pack({"-side", "right"});
  last_value_label_ = value_label;
  auto* slider = c->add<th::Slider>({{"from_", min_val},
                                     {"to", max_val},
                                     {"height", 18},
                                     {"number_of_steps", factory_slider_steps(min_val, max_val)},
                                     {"progress_color", tok::themed(tok::PRIMARY)},
                                     {"button_color", tok::themed(tok::PRIMARY_HOVER)},
                                     {"button_hover_color", tok::themed(tok::PRIMARY_HOVER)}});
  // Set while no command is attached yet, so placing the default cannot reach the tool's callback.
  slider->set(default_val);
  slider->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"0", "10"})});
  auto slot = std::make_shared<std::string>();
  // Shared by the command, its timer and the release handler. The timer reads it when it fires,
  // not when it was armed, so the callback gets the newest value.
  auto remembered = std::make_shared<double>(default_val);
  slots_.push_back(slot);
  slider->configure({{"command", [this, value_label, slot, remembered, callback](double v) {
                        value_label->configure({{"text", two_decimals(v)}});
                        *remembered = v;
                        if (callback) {
                          // Short while dragging so the picture follows the hand.
                          arm(slot, drag_active_ ? 16 : 60, [remembered, callback] { callback(*remembered); });
                        }
                        if (drag_active_) push_fast(0.2);
                      }}});
  auto press = [this] {
    drag_active_ = true;
    push_fast(0.3);
  };
  // Motion with the button held uses the same handler as the press, so the 0.3 s fast period is
  // renewed for as long as the drag moves.
  scope_->bind(slider->path(), "<Button-1>", press, {}, true);
  scope_->bind(slider->path(), "<B1-Motion>", press, {}, true);
  // Ends the drag with one final callback. The pending timer is cancelled first so the same value
  // is not delivered again later, and if the slider cannot be read the last remembered value is
  // used.
  scope_->bind(slider->path(), "<ButtonRelease-1>", [this, slider, value_label, slot, remembered, callback] {
    drag_active_ = false;
    if (!callback) return;
    if (!slot->empty() && ctx_.timers) ctx_.timers->after_cancel(*slot);
    slot->clear();
    double v = *remembered;
    try {
      v = slider->get();
    } catch (...) {
    }
    value_label->configure({{"text", two_decimals(v)}});
    try {
      callback(v);
    } catch (...) {
    }
  }, {}, true);
  return {slider, title_label};
}

ControlFactories::OptionControl ControlFactories::create_option_menu(const std::string& title,
                                                                     const std::vector<std::string>& options,
                                                                     const std::string& default_value,
                                                                     std::function<void(const std::string&)> callback) {
  auto* c = card("🎛️ " + title, tok::themed(tok::NEUTRAL));
  // This title with 16 or more options gets the grid; with 15 it still gets the combo box. The
  // grid is owned by grids_, so the returned pointer is valid only as long as this object lives.
  if (title == "图案类型" && options.size() > 15) {
    grids_.push_back(std::make_unique<PatternGridSelector>(*c, options, default_value, callback));
    return grids_.back().get();
  }
  auto* row = c->add<th::Frame>({{"fg_color", th::Color::transparent()}});
  row->pack({"-fill", "x", "-padx", 12, "-pady", ui::tk::Word::list({"0", "10"})});
  auto slot = std::make_shared<std::string>();
  slots_.push_back(slot);
  auto* combo = row->add<th::ComboBox>({{"values", options},
                                        {"state", "readonly"},
                                        {"height", 36},
                                        {"font", tok::themed_font(12)},
                                        {"dropdown_font", tok::themed_font(11)},
                                        {"button_color", tok::themed(tok::NEUTRAL)},
                                        {"button_hover_color", tok::themed(tok::NEUTRAL_HOVER)},
                                        {"dropdown_hover_color", th::Color("#e0e7ff", "gray15")},
                                        {"corner_radius", 8},
                                        {"width", 220}});
  combo->pack({"-fill", "x"});
  combo->set(default_value);
  if (callback) {
    combo->configure({{"command", [this, slot, callback](const std::string& v) {
                         // The choice is copied into the timer callback. Two choices within 80 ms
                         // deliver only the second, because arm() drops the first.
                         arm(slot, drag_active_ ? 50 : 80, [callback, v] { callback(v); });
                         push_fast(0.2);
                       }}});
  }
  return combo;
}

// ---------------------------------------------------------------- drop-down

namespace {

// The one list that may be open. An empty path means none, and close_list() relies on that to
// return early.
struct OpenList {
  std::string path;
  std::shared_ptr<th::Window> root;
  std::unique_ptr<ui::tk::Scope> scope;
};
OpenList& open_list() {
  static OpenList l;
  return l;
}

void close_list() {
  OpenList& l = open_list();
  if (l.path.empty()) return;
  const std::string path = l.path;
  // The record is emptied before any Tk call. Releasing the grab or destroying the window can
  // raise a FocusOut that calls close_list() again, and that call must find nothing to do.
  l.path.clear();
  auto root = std::move(l.root);
  auto scope = std::move(l.scope);
  ui::tk::Tk* tk = ui::tk::Tk::current();
  if (tk) {
    tk->call({"grab", "release", path});
    // Freed after the running event, which may belong to the list.
    std::shared_ptr<ui::tk::Scope> dying_scope(scope.release());
    // The callback body is empty on purpose: its captures keep the themed root and the bindings
    // alive until Tk is idle.
    tk->global_scope().after_idle([root, dying_scope] {});
    if (root) root->destroy();
    tk->call({"destroy", path});
  }
}

// Builds the list hidden, fills it with one button per value, then places it, shows it and takes
// the grab. Any exception on the way closes whatever was built, so the caller sees no error. The
// menu is held by plain pointer and must outlive the open list.
void open_custom_list(th::OptionMenu* menu, const std::vector<std::string>& values) {
  try {
    close_list();
    auto& tk = menu->tk();
    // std::stoi throws when the reply is not a number, which leads to the handler at the end and
    // no list.
    const int sw = std::stoi(tk.run({"winfo", "screenwidth", menu->path()}));
    const int sh = std::stoi(tk.run({"winfo", "screenheight", menu->path()}));
    const int bx = std::stoi(tk.run({"winfo", "rootx", menu->path()}));
    const int by = std::stoi(tk.run({"winfo", "rooty", menu->path()}));
    const int bw = std::stoi(tk.run({"winfo", "width", menu->path()}));
    const int bh = std::stoi(tk.run({"winfo", "height", menu->path()}));
    const DropdownGeometry g = place_dropdown(int(values.size()), sw, sh, bx, by, bw, bh);
    static int counter = 0;
    // The counter gives each window a new name, so events of an earlier list do not match the path
    // compared in the handlers below.
    const std::string path = ".kvsafelist" + std::to_string(++counter);
    tk.run({"toplevel", path, "-background", "#2b2b2b"});
    // Kept withdrawn until it is filled and sized, so it does not appear first at a default place;
    // the window manager's frame is also turned off before the window is mapped.
    tk.run({"wm", "withdraw", path});
    tk.run({"wm", "overrideredirect", path, 1});
    tk.call({"wm", "attributes", path, "-topmost", 1});
    tk.call({"wm", "attributes", path, "-type", "utility"});  // tool-window style on X11
    // Recorded before the contents are built, so that close_list() in the exception handler can
    // destroy a half-built window.
    OpenList& l = open_list();
    l.path = path;
    l.scope = std::make_unique<ui::tk::Scope>(tk);
    l.root = th::Window::wrap(tk, path, {{"fg_color", "#2b2b2b"}});
    auto* list = l.root->add<th::ScrollableFrame>({{"width", std::max(1, g.width - 20)},
                                                   {"height", std::max(1, g.height - 20)},
                                                   {"fg_color", th::Color("#f0f0f0", "#2b2b2b")},
                                                   {"scrollbar_button_color", th::Color("#c0c0c0", "#4a4a4a")},
                                                   {"scrollbar_button_hover_color", th::Color("#a0a0a0", "#6a6a6a")}});
    list->pack({"-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5});
    const std::string current = menu->get();
    auto info = tok::themed(tok::INFO);
    for (const auto& value : values) {
      const bool cur = value == current;
      auto* b = list->add<th::Button>({{"text", value},
                                       {"height", 24},
                                       {"font", tok::themed_font(12)},
                                       {"anchor", "w"},
                                       {"corner_radius", 4},
                                       {"border_width", 0},
                                       {"hover_color", th::Color("#dbeafe", "#374151")},
                                       {"fg_color", cur ? info : th::Color::transparent()},
                                       {"text_color", cur ? th::Color("white") : th::Color("#1f2937", "#f9fafb")}});
      b->configure({{"command", [menu, value] {
                       // Chosen: the menu shows it and its command runs once.
                       close_list();
                       try {
                         menu->set(value);
                         if (auto fn = menu->cget("command").text_command()) fn(value);
                       } catch (...) {
                       }
                     }}});
      b->pack({"-fill", "x", "-pady", 1, "-padx", 2});
    }
    // Tk geometry has the form width x height + left + top, so a 200 by 150 list at (40, 300)
    // becomes "200x150+40+300".
    tk.run({"wm", "geometry", path,
            std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.left) + "+" +
                std::to_string(g.top)});
    tk.run({"wm", "deiconify", path});
    tk.run({"raise", path});
    tk.call({"focus", "-force", path});
    // Comes after the window is shown, as Tk refuses a grab on a window that is not viewable.
    tk.call({"grab", "set", path});
    l.scope->bind(path, "<Escape>", [] { close_list(); });
    // Tk also delivers events of the widgets inside a toplevel to the toplevel's bindings.
    // Comparing %W with the path ignores focus moving away from an inner widget.
    l.scope->bind(path, "<FocusOut>", [path](const ui::tk::Args& a) {
      if (!a.empty() && a[0] == path) close_list();
    }, {"%W"});
    // A click the window itself receives (outside every entry, or outside the
    // window while it holds the grab) closes it without a choice.
    l.scope->bind(path, "<Button-1>", [path](const ui::tk::Args& a) {
      if (!a.empty() && a[0] == path) close_list();
    }, {"%W"});
  } catch (...) {
    // Nothing opens.
    close_list();
  }
}

}  // namespace

// Empty while no list is open.
std::string open_dropdown_path() { return open_list().path; }

// The values are copied here, so later changes to the menu's own values do not reach this list
// until it is attached again.
void attach_optionmenu_dropdown_safety(th::OptionMenu& menu, const std::vector<std::string>& values) {
  auto& tk = menu.tk();
  th::OptionMenu* m = &menu;
  const std::string tag = "kvsafe" + menu.path();
  auto opener = [m, values, &tk](const ui::tk::Args& a) -> std::string {
    if (!a.empty()) tk.call({"focus", a[0]});
    // Opening waits 1 ms so that the click or key event is finished before the new window takes
    // focus and grab. "break" then keeps the event from the remaining bindtags.
    tk.global_scope().after(1, [m, values] { open_custom_list(m, values); });
    return "break";
  };
  // Our tag goes first in the bindtags of the menu and of every widget inside
  // it, so the menu's own list never opens.
  std::vector<std::string> paths{menu.path()};
  // A combo box has an inner entry that receives its own clicks and keys, so that widget needs the
  // tag as well.
  if (auto* combo = dynamic_cast<th::ComboBox*>(&menu)) paths.push_back(combo->entry_path());
  for (const auto& p : paths) {
    auto tags = tk.split_list(tk.run({"bindtags", p}));
    if (!tags) continue;
    std::vector<std::string> t = *tags;
    // Attaching twice leaves a single copy of the tag in the list.
    if (std::find(t.begin(), t.end(), tag) == t.end()) t.insert(t.begin(), tag);
    tk.run({"bindtags", p, ui::tk::Word::list(t)});
  }
  menu.scope().bind(tag, "<Button-1>", opener, {"%W"});
  menu.scope().bind(tag, "<Return>", opener, {"%W"});
  menu.scope().bind(tag, "<space>", opener, {"%W"});
  // The release is stopped as well, so the menu's own bindings do not see a release whose press
  // they missed.
  menu.scope().bind(tag, "<ButtonRelease-1>", [] { return std::string("break"); });
}

// Shows a value without reporting it as the user's choice: the command is taken off, the value set
// and the command put back. Use it when code, such as a loaded preset, changes the menu.
void safe_set_option_menu(th::OptionMenu* menu, const std::string& value) {
  if (!menu) return;
  try {
    const th::Value command = menu->cget("command");
    menu->configure({{"command", th::Value()}});
    menu->set(value);
    if (!command.empty()) menu->configure({{"command", command}});
  } catch (...) {
    menu->set(value);
  }
}

void safe_set_option_menu(PatternGridSelector* grid, const std::string& value) {
  // The grid's command is not detached here; the value goes straight to its own set().
  if (grid) grid->set(value);
}

}  // namespace kelvora::tools

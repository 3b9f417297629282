// Pattern picker (quick row, selector and its pop-up), the type switch, the
// pattern detail sliders with their fast-then-full preview, and the pattern
// master switch.
#include <algorithm>
#include <cmath>

#include "tools/designer/core/patterns/pattern_names.hpp"
#include "tools/designer/core/patterns/pattern_settings.hpp"
#include "tools/designer/core/patterns/zigzag_style_config.hpp"
#include "services/logging/logger.hpp"
#include "tools/designer/panel/designer_panel.hpp"
#include "tools/designer/panel/panel_internal.hpp"
#include "tools/designer/panel/panel_rules.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::designer {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using namespace detail;

namespace {
// Index order is shared with the slider arrays and the title array in the methods below, so a key
// may only move together with its slider and title.
const char* const kGeneralKeys[] = {"pattern_density", "pattern_intensity", "pattern_size"};
// create_zigzag_parameter_controls walks all four entries and gives index 3, the gap, its own
// default rule. update_ui_for_pattern_type reads the first three, so the gap must stay last.
const char* const kZigzagKeys[] = {"zigzag_density", "zigzag_height", "zigzag_width", "zigzag_gap"};
}  // namespace

// ---------------------------------------------------------------- block

void DesignerPanel::create_core_pattern_selection(th::Widget& parent) {
  // Builds the heading, the quick row and the selector button that opens the full list. Quick
  // buttons and pop-up entries both end in on_pattern_type_change, which does the actual switch.
  auto* block = parent.add<th::Frame>({{"fg_color", "transparent"}});
  block->pack({"-fill", "x", "-padx", 15, "-pady", pad2(0, 10)});
  block->add<th::Label>({{"text", "🎨 图案类型"}, {"font", font(13, true)}, {"text_color", kHeading}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-pady", pad2(0, 6)});
  auto* row = block->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-pady", pad2(0, 6)});
  // The list holds plain pointers for later recolouring, so entries from an earlier build are
  // dropped before new buttons are added.
  w_.pattern_buttons.clear();
  int col = 0;
  for (const auto& p : quick_patterns()) {
    // The command captures its own copy of the pattern name, so it does not depend on the loop
    // variable when the click comes.
    auto* b = row->add<th::Button>({{"text", p},
                                    {"height", 28},
                                    {"width", 80},
                                    {"font", font(10)},
                                    {"corner_radius", 6},
                                    {"command", [this, p] { on_quick_pattern_select(p); }}});
    b->grid({"-row", 0, "-column", col, "-sticky", "ew", "-padx", 1});
    // One shared uniform group keeps the columns equally wide, whatever the length of the names.
    parent_.tk().run({"grid", "columnconfigure", row->path(), col, "-weight", 1, "-uniform", "quick"});
    w_.pattern_buttons.push_back(b);
    ++col;
  }
  w_.pattern_selector_btn = block->add<th::Button>({{"text", pattern_type() + " ▼"},
                                                    {"height", 32},
                                                    {"font", font(11)},
                                                    {"corner_radius", 8},
                                                    {"anchor", "w"},
                                                    {"command", [this] { toggle_pattern_dropdown(); }}});
  w_.pattern_selector_btn->pack({"-fill", "x"});
  dropdown_visible_ = false;
}

void DesignerPanel::set_selector_text(const std::string& pattern) {
  // The selector may not be built yet or may already be destroyed; in both cases the text change
  // is skipped.
  if (w_.pattern_selector_btn && w_.pattern_selector_btn->alive())
    w_.pattern_selector_btn->configure({{"text", pattern + " ▼"}});
}

// Finds the chosen button by comparing its visible text with the pattern name, so the button texts
// must stay identical to the names. A pattern outside the quick row, such as "迷宫", matches none
// and turns them all grey.
void DesignerPanel::update_pattern_buttons(const std::string& selected) {
  for (auto* b : w_.pattern_buttons) {
    if (!b || !b->alive()) continue;
    const bool on = b->cget("text").text() == selected;
    // The patterns not chosen in a grey that stays clear of a disabled button's.
    b->configure({{"fg_color", on ? pair(tok::PRIMARY) : pair("gray65", "gray35")}});
  }
}

// ---------------------------------------------------------------- pop-up

std::string DesignerPanel::pattern_dropdown_path() const { return dropdown_ ? dropdown_->path() : std::string(); }

void DesignerPanel::toggle_pattern_dropdown() {
  if (dropdown_visible_)
    close_pattern_dropdown();
  else
    show_pattern_dropdown();
}

// Builds the list window hidden, measures the selector, fills a scrollable canvas with one button
// per pattern, and only then places and shows it. Everything made here is taken down again by
// close_pattern_dropdown.
void DesignerPanel::show_pattern_dropdown() {
  // Any earlier pop-up goes first, because the members set below would otherwise lose track of its
  // window and bindings.
  close_pattern_dropdown();
  auto& tk = parent_.tk();
  const auto& entries = picker_patterns();
  dropdown_ = w_.pattern_selector_btn->add<th::Toplevel>({{"fg_color", pair("gray90", "gray20")}});
  const std::string top = dropdown_->path();
  // Kept withdrawn until its geometry is set, so that it does not appear for a moment at a default
  // position.
  tk.run({"wm", "withdraw", top});
  // Overrideredirect removes the window manager's frame. With no title bar to close it by, the
  // pop-up relies on the outside press, a choice or the selector.
  tk.run({"wm", "overrideredirect", top, 1});
  // Pending layout work must be done before the winfo calls, or they could report an old position
  // or size for the selector.
  tk.update_idletasks();
  const std::string sel = w_.pattern_selector_btn->path();
  const int x = std::stoi(tk.run({"winfo", "rootx", sel}));
  const int y = std::stoi(tk.run({"winfo", "rooty", sel}));
  const int w = std::stoi(tk.run({"winfo", "width", sel}));
  const int h = std::stoi(tk.run({"winfo", "height", sel}));
  const int screen_h = std::stoi(tk.run({"winfo", "screenheight", sel}));
  const auto place = place_pattern_dropdown(x, y, w, h, screen_h, static_cast<int>(entries.size()));
  // Kept in screen coordinates, the same system as the %X and %Y values that the wheel and press
  // handlers compare with it.
  dropdown_rect_ = {place.x, place.y, place.width, place.height};

  auto* content = dropdown_->add<th::Frame>({{"fg_color", pair("gray90", "gray20")}, {"corner_radius", 0}});
  content->pack({"-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5});
  const std::string canvas = content->path() + ".list";
  const bool light = th::get_appearance_mode() == "Light";
  // The 30 pixels taken off leave room for the padding and the scroll bar; at the full width of
  // 180 the canvas gets 150. The lower limit of 1 keeps the width positive under a very narrow
  // selector. The scroll increment makes one wheel unit move the list by 60 pixels.
  tk.run({"canvas", canvas, "-highlightthickness", 0, "-width", std::max(1, place.width - 30), "-background",
          light ? "#dbdbdb" : "#2b2b2b", "-yscrollincrement", 60});
  const std::string bar = content->path() + ".bar";
  // The bar moves the canvas through yview, and the canvas reports its position back through set;
  // both halves are needed for the two to stay in step.
  tk.run({"scrollbar", bar, "-orient", "vertical", "-command", ui::tk::Word::list({canvas, "yview"})});
  tk.run({canvas, "configure", "-yscrollcommand", ui::tk::Word::list({bar, "set"})});
  // The bar is packed before the expanding canvas, so it keeps its strip on the right when space
  // is short.
  tk.run({"pack", bar, "-side", "right", "-fill", "y"});
  tk.run({"pack", canvas, "-side", "left", "-fill", "both", "-expand", 1});
  const std::string inner = canvas + ".entries";
  tk.run({"frame", inner, "-background", light ? "#dbdbdb" : "#2b2b2b"});
  // A canvas can only scroll a frame that it holds as a window item. The fixed width lets the
  // entries fill the visible column instead of shrinking to their texts.
  tk.run({canvas, "create", "window", 0, 0, "-anchor", "nw", "-window", inner, "-width", std::max(1, place.width - 30)});
  // The frame was made by a raw Tk command; wrapping it lets themed buttons be added to it as
  // children.
  dropdown_host_ = th::Window::wrap(tk, inner);

  // Takes the pointer's screen position and either a number or the words "up" and "down". It
  // scrolls only while the pop-up is open and the pointer is inside its rectangle; bad numbers or
  // a failed Tk call count as not handled.
  auto wheel = [this, canvas](const ui::tk::Args& a) -> std::string {
    try {
      if (!dropdown_visible_ || a.size() < 3) return "";
      const int px = std::stoi(a[0]), py = std::stoi(a[1]);
      const auto [rx, ry, rw, rh] = dropdown_rect_;
      if (px < rx || px > rx + rw || py < ry || py > ry + rh) return "";
      int delta = 0;
      if (a[2] == "up")
        delta = 1;
      else if (a[2] == "down")
        delta = -1;
      else
        delta = std::stoi(a[2]);
      // Only the sign of the movement counts: a delta of 120 and one of 240 both scroll by -1
      // unit, which is towards the top.
      parent_.tk().run({canvas, "yview", "scroll", delta > 0 ? -1 : 1, "units"});
      return "break";
    } catch (...) {
      return "";
    }
  };
  // Tk on X11 reports wheel turns as buttons 4 and 5 without a delta, so those two are translated
  // into "up" and "down" for the same handler. The lambda reads dropdown_scope_ when called, so
  // the scope has to exist before its first use.
  auto bind_wheel = [this, wheel](const std::string& path) {
    dropdown_scope_->bind(path, "<MouseWheel>", wheel, {"%X", "%Y", "%D"});
    dropdown_scope_->bind(path, "<Button-4>", [wheel](const ui::tk::Args& a) {
      return wheel({a.at(0), a.at(1), "up"});
    }, {"%X", "%Y"});
    dropdown_scope_->bind(path, "<Button-5>", [wheel](const ui::tk::Args& a) {
      return wheel({a.at(0), a.at(1), "down"});
    }, {"%X", "%Y"});
  };
  // This scope owns the pop-up's bindings and its timer, so resetting it removes them together.
  dropdown_scope_ = std::make_unique<ui::tk::Scope>(tk);
  bind_wheel(canvas);
  bind_wheel(inner);

  const std::string current = pattern_type();
  dropdown_entries_.clear();
  for (const auto& entry : entries) {
    auto* b = dropdown_host_->add<th::Button>(
        {{"text", entry},
         {"height", 28},
         {"font", font(10)},
         {"anchor", "w"},
         {"corner_radius", 4},
         {"hover_color", pair("gray60", "gray40")},
         {"text_color", pair("gray10", "gray90")},
         {"fg_color", entry == current ? th::Value(pair("gray70", "gray30")) : th::Value("transparent")},
         // The entry is destroyed with the pop-up, so the choice runs after its click.
         {"command", [this, entry] { defer_scope_->after_idle([this, entry] { select_pattern(entry); }); }}});
    b->pack({"-fill", "x", "-padx", 2, "-pady", 1});
    // Tk sends wheel events to the widget under the pointer, which is usually an entry, so binding
    // the canvas and the frame alone would not be enough.
    bind_wheel(b->path());
    dropdown_entries_.push_back(b);
  }
  // Sets the scrollable area from the size the frame asks for. Without it the canvas would not
  // know how far down the entries reach.
  auto region = [this, canvas, inner] {
    try {
      auto& t = parent_.tk();
      const int ih = std::stoi(t.run({"winfo", "reqheight", inner}));
      const int iw = std::stoi(t.run({"winfo", "reqwidth", inner}));
      t.run({canvas, "configure", "-scrollregion", ui::tk::Word::list({"0", "0", std::to_string(iw), std::to_string(ih)})});
    } catch (...) {
    }
  };
  // The frame's size settles only after layout, so the region follows each Configure event; the
  // direct call after it gives a first value at once.
  dropdown_scope_->bind(inner, "<Configure>", region);
  region();

  // Tk expects width x height + x + y, for example "180x320+100+134".
  tk.run({"wm", "geometry", top,
          std::to_string(place.width) + "x" + std::to_string(place.height) + "+" + std::to_string(place.x) + "+" +
              std::to_string(place.y)});
  tk.run({"wm", "deiconify", top});
  tk.run({"raise", top});
  dropdown_visible_ = true;

  // A press anywhere outside the pop-up closes it; installed a moment later so
  // that the press that opened it does not close it again.
  dropdown_click_timer_ = dropdown_scope_->after(100, [this] {
    // The timer has fired, so its stored id no longer names anything that is pending.
    dropdown_click_timer_.clear();
    dropdown_click_binding_ = "all";
    dropdown_scope_->bind("all", "<ButtonPress-1>", [this](const ui::tk::Args& a) {
      try {
        const int px = std::stoi(a.at(0)), py = std::stoi(a.at(1));
        const auto [rx, ry, rw, rh] = dropdown_rect_;
        // A press inside is left to the entry button or the scroll bar; closing here would destroy
        // the entry before its click completes.
        if (px >= rx && px <= rx + rw && py >= ry && py <= ry + rh) return;
        // Closing resets dropdown_scope_, which owns the handler now running, so it waits until
        // the event is over. It is queued on defer_scope_, which closing does not touch.
        defer_scope_->after_idle([this] { close_pattern_dropdown(); });
      } catch (...) {
      }
    }, {"%X", "%Y"}, true);
  });
}

// Can be called with nothing open, as show_pattern_dropdown does. Handlers and timer go first so
// that none runs against a half-destroyed window, then the plain entry pointers and the wrapper,
// and the window last.
void DesignerPanel::close_pattern_dropdown() {
  try {
    dropdown_scope_.reset();  // the outside-press and wheel handlers go with it
    dropdown_click_binding_.clear();
    dropdown_click_timer_.clear();
    dropdown_entries_.clear();
    dropdown_host_.reset();
    if (dropdown_ && dropdown_->alive()) dropdown_->destroy();
  } catch (...) {
  }
  // Set outside the try block, so the panel counts the pop-up as closed even when part of the
  // teardown throws.
  dropdown_ = nullptr;
  dropdown_visible_ = false;
}

// The name stays valid after the pop-up is destroyed, because the deferred call from the entry
// holds its own copy. The quick row is recoloured later, through on_pattern_type_change.
void DesignerPanel::select_pattern(const std::string& pattern) {
  set_selector_text(pattern);
  close_pattern_dropdown();
  on_pattern_type_change(pattern);
}

void DesignerPanel::on_quick_pattern_select(const std::string& pattern) {
  set_selector_text(pattern);
  update_pattern_buttons(pattern);
  on_pattern_type_change(pattern);
}

// ---------------------------------------------------------------- type switch

void DesignerPanel::on_pattern_type_change(const std::string& value) {
  // Choosing the current pattern again stops here, so it neither reapplies the preset over the
  // user's slider values nor starts a new render.
  if (value == pattern_type()) return;
  host_.cleanup_timers();
  // A full preview still waiting from a slider move belongs to the old pattern; it is cancelled
  // before the configuration changes.
  if (!full_preview_timer_.empty()) host_.timers().after_cancel(full_preview_timer_);
  full_preview_timer_.clear();
  config_["pattern_type"] = value;
  // A missing setting counts as on. A preset that fails is only logged, and the switch goes on
  // with the values already stored.
  if (!config_.contains("pattern_auto_optimal_on_switch") || is_truthy_value("pattern_auto_optimal_on_switch")) {
    try {
      host_.pattern_settings().apply_switch_pattern_preset(value);
    } catch (const std::exception& e) {
      services::warning(std::string("操作失败: ") + e.what(), kTag);
    }
  }
  // Zero is treated like a missing value. A stored zigzag_height of 0 becomes 60.0, while a stored
  // 25 is kept.
  auto missing_or_zero = [this](const char* key) {
    return !config_.contains(key) || num(config_, key, 0.0) == 0.0;
  };
  if (value == "锯齿条纹") {
    if (missing_or_zero("zigzag_density")) config_["zigzag_density"] = 0.5;
    if (missing_or_zero("zigzag_height")) config_["zigzag_height"] = 60.0;
    if (missing_or_zero("zigzag_width")) config_["zigzag_width"] = 8.9;
    // The lines above repair the top-level keys; this call does the same for the pattern's own
    // "_config" record.
    replace_zero_zigzag_values(value);
    current_pattern_type_ = "zigzag_stripes";
  } else {
    if (value == "斜线条纹" && missing_or_zero("stripe_width")) config_["stripe_width"] = 10.0;
    if ((value == "条纹" || value == "横纹") && missing_or_zero("stripe_thickness")) config_["stripe_thickness"] = 15.0;
    current_pattern_type_ = "other";
    try {
      const std::string key = value + "_config";
      // Makes sure the pattern has an object of its own, replacing a value of another kind, before
      // the sliders look into it.
      if (!config_.contains(key) || !config_[key].is_object()) config_[key] = raster::Config::object();
      update_sliders_for_pattern_type(value);
    } catch (const std::exception& e) {
      services::debug(std::string("更新图案控件失败: ") + e.what(), "UI交互");
    }
  }
  try {
    // The cached image shows the old pattern, so it is dropped before the new preview is
    // scheduled.
    host_.clear_image_cache();
    host_.schedule_debounced_preview(30);
  } catch (const std::exception& e) {
    services::warning(std::string("操作失败: ") + e.what(), kTag);
  }
  // Has its own try block, so a preview that could not be scheduled does not keep the controls on
  // the old pattern.
  try {
    update_ui_for_pattern_type(value);
  } catch (const std::exception& e) {
    services::debug(std::string("更新图案界面失败: ") + e.what(), kTag);
  }
}

bool DesignerPanel::is_truthy_value(const std::string& key) const { return flag(config_, key, true); }

// Used where a plain number is needed; a stored value that does not read as a number gives the
// fallback.
double DesignerPanel::pattern_value(const std::string& key, double fallback) {
  auto v = raster::as_number(host_.pattern_settings().get_pattern_specific_config(key, fallback));
  return v ? *v : fallback;
}

// Each slider takes the pattern's own record first, then the resolved default, then 50. If the
// record holds only a density of 30, density shows 30 and the other two show their defaults.
void DesignerPanel::update_sliders_for_pattern_type(const std::string& pattern_type) {
  const raster::Config defaults = designer::resolve_pattern_defaults(config_, pattern_type);
  const std::string key = pattern_type + "_config";
  const CompactSlider* rows[] = {&w_.pattern_density, &w_.pattern_intensity, &w_.pattern_size};
  // The earlier flag value is restored instead of plain false, because update_ui_for_pattern_type
  // calls this with the flag already set.
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  for (int i = 0; i < 3; ++i) {
    const std::string k = kGeneralKeys[i];
    raster::Config v = raster::get_or(defaults, k, 50.0);
    if (config_.contains(key) && config_[key].is_object() && config_[key].contains(k)) v = config_[key][k];
    auto n = raster::as_number(v);
    sync_slider_display_value(*rows[i], n ? *n : 50.0, std::nullopt, v.is_number_integer());
  }
  updating_sliders_ = was;
}

// Shows the slider set that fits the pattern, hides the other and loads its values. The
// updating_sliders_ flag is set meanwhile, because the slider callbacks would otherwise take these
// moves for user input and save them.
void DesignerPanel::update_ui_for_pattern_type(const std::string& pattern_type) {
  update_pattern_buttons(pattern_type);
  const bool zigzag = designer::is_zigzag_pattern_family(pattern_type);
  const CompactSlider* general[] = {&w_.pattern_density, &w_.pattern_intensity, &w_.pattern_size};
  const bool was = updating_sliders_;
  updating_sliders_ = true;
  if (zigzag) {
    try {
      for (auto* r : general)
        if (r->row) r->row->pack_forget();
      if (w_.zigzag_param_container)
        w_.zigzag_param_container->pack({"-fill", "x", "-pady", pad2(4, 0)});
      const raster::Config defaults = get_zigzag_defaults(pattern_type);
      const CompactSlider* rows[] = {&w_.zigzag_density, &w_.zigzag_height, &w_.zigzag_width};
      for (int i = 0; i < 3; ++i) {
        const double def = raster::as_number(defaults.at(kZigzagKeys[i])).value_or(1.0);
        sync_slider_display_value(*rows[i], pattern_value(kZigzagKeys[i], def),
                                  get_zigzag_param_spec(kZigzagKeys[i]).decimals);
      }
    } catch (const std::exception& e) {
      services::warning(std::string("操作失败: ") + e.what(), kTag);
    }
  } else {
    try {
      if (w_.zigzag_param_container) w_.zigzag_param_container->pack_forget();
      // Packing in this order puts them back as density, intensity, size.
      for (auto* r : general)
        if (r->row) {
          // Tk leaves a row that is still packed at its present place, so each one is taken out
          // first to make the order certain.
          r->row->pack_forget();
          r->row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
        }
      update_sliders_for_pattern_type(pattern_type);
    } catch (const std::exception& e) {
      services::debug(std::string("更新图案控件失败: ") + e.what(), "UI交互");
    }
  }
  updating_sliders_ = was;
  sync_current_pattern_color_ui();
}

void DesignerPanel::sync_current_pattern_color_ui() {
  // The colour swatch is only a display, so a failure here must not disturb the pattern switch
  // that called it.
  try {
    if (w_.pattern_color_preview)
      update_color_preview(w_.pattern_color_preview, host_.pattern_settings().get_current_pattern_color());
  } catch (...) {
  }
}

// ---------------------------------------------------------------- detail sliders

void DesignerPanel::create_pattern_parameter_controls() {
  w_.pattern_param_frame = w_.param_container->add<th::Frame>({{"corner_radius", 8}});
  w_.pattern_param_frame->pack({"-fill", "x", "-pady", pad2(0, 8)});
  w_.pattern_param_frame->add<th::Label>(
      {{"text", "🎨 图案细节"}, {"font", font(12, true)}, {"text_color", pair(tok::TEXT_MUTED)}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  const std::string type = pattern_type();
  // The preset is applied before the values are read below, so the sliders start from it.
  if (is_truthy_value("pattern_auto_optimal_on_switch")) {
    try {
      host_.pattern_settings().apply_switch_pattern_preset(type);
    } catch (const std::exception& e) {
      services::warning(std::string("操作失败: ") + e.what(), kTag);
    }
  }
  const raster::Config defaults = designer::resolve_pattern_defaults(config_, type);
  const char* titles[] = {"图案密度", "图案强度", "图案大小"};
  CompactSlider* rows[] = {&w_.pattern_density, &w_.pattern_intensity, &w_.pattern_size};
  for (int i = 0; i < 3; ++i) {
    const std::string key = kGeneralKeys[i];
    const raster::Config def = raster::get_or(defaults, key, 50.0);
    const raster::Config stored = host_.pattern_settings().get_pattern_specific_config(key, def);
    // The last field records whether the stored number is an integer, so that a whole value can be
    // shown without a decimal.
    SliderSpec slider_def{titles[i], 0, 100, raster::as_number(stored).value_or(50.0), 0.1, std::nullopt, false,
                    stored.is_number_integer()};
    *rows[i] = create_compact_slider(*w_.pattern_param_frame, slider_def,
                                     [this, key](double v) { on_pattern_slider(key, v); });
  }
  // The zigzag rows must exist before update_ui_for_pattern_type runs, since it packs or hides
  // their container and writes to its sliders.
  create_zigzag_parameter_controls();
  update_ui_for_pattern_type(type);
}

// The sliders and the render read the type's own record, so the rule that
// puts back a default for a zero value must reach the record too; a zero
// there comes from an earlier run's remembered settings or an edited file,
// and would otherwise show 0.0 beside a slider that cannot go below 5.0.
void DesignerPanel::replace_zero_zigzag_values(const std::string& type) {
  if (!designer::is_zigzag_pattern_family(type)) return;
  const std::string key = type + "_config";
  if (!config_.contains(key) || !config_[key].is_object()) return;
  raster::Config& record = config_[key];
  const raster::Config defaults = get_zigzag_defaults(type);
  for (const char* name : {"zigzag_density", "zigzag_height", "zigzag_width"}) {
    // An absent key stays absent, because readers already fall back to the default; only a stored
    // zero is overwritten.
    if (!record.contains(name)) continue;
    const auto v = raster::as_number(record[name]);
    if (v && *v == 0.0) record[name] = defaults.at(name);
  }
}

void DesignerPanel::create_zigzag_parameter_controls() {
  w_.zigzag_param_container = w_.pattern_param_frame->add<th::Frame>({{"fg_color", "transparent"}});
  const std::string type = pattern_type();
  // Runs before the loop reads pattern_value, so a stored zero does not become a slider's starting
  // position.
  replace_zero_zigzag_values(type);
  const raster::Config defaults = get_zigzag_defaults(type);
  const char* titles[] = {"锯齿密度", "锯齿高度", "锯齿宽度", "锯齿间距"};
  CompactSlider* rows[] = {&w_.zigzag_density, &w_.zigzag_height, &w_.zigzag_width, &w_.zigzag_gap};
  for (int i = 0; i < 4; ++i) {
    const std::string key = kZigzagKeys[i];
    const auto param_range = get_zigzag_param_spec(key);
    double def = raster::as_number(raster::get_or(defaults, key, nullptr)).value_or(0);
    // A gap with no default, or a default of 0, starts from the width's default: with a width of
    // 8.9 and a gap of 0 it becomes 8.9. Without a width default it is 6.4.
    if (i == 3 && def == 0) def = raster::as_number(raster::get_or(defaults, "zigzag_width", 6.4)).value_or(6.4);
    SliderSpec slider_def{titles[i], param_range.min, param_range.max, pattern_value(key, def),
                          param_range.step, param_range.decimals};
    *rows[i] = create_compact_slider(*w_.zigzag_param_container, slider_def,
                                     [this, key](double v) { on_zigzag_slider(key, v); });
  }
  if (designer::is_zigzag_pattern_family(type)) w_.zigzag_param_container->pack({"-fill", "x", "-pady", pad2(4, 0)});
}

void DesignerPanel::on_pattern_slider(const std::string& key, double value) {
  // The slider is being set by the panel, not by the user, so nothing is saved, logged or
  // rendered.
  if (updating_sliders_) return;
  // Read before the save below, since the change log needs the previous value.
  const double old = pattern_value(key, 0);
  const double q = quantize_pattern_value(value);
  host_.pattern_settings().save_pattern_specific_config(key, q);
  services::log_config_change(key, one_decimal(old), one_decimal(q), kTag);
  services::log_ui_event("slider_change", key + "_slider", "值: " + one_decimal(q), kTag);
  schedule_pattern_slider_preview();
}

// While the slider moves, a fast preview follows closely. Each move cancels the waiting full
// preview and starts its delay again, so the full render comes once the slider has rested.
void DesignerPanel::schedule_pattern_slider_preview() {
  try {
    host_.set_fast_preview(true);
    host_.clear_pattern_cache();
    if (!full_preview_timer_.empty()) host_.timers().after_cancel(full_preview_timer_);
    host_.schedule_debounced_preview(28);
    // The timer lives in the host and may fire after the panel is gone. The weak pointer is
    // captured by value and checked before anything is read through this.
    std::weak_ptr<int> alive = alive_;
    full_preview_timer_ = host_.timers().after(260, [this, alive] {
      if (alive.expired()) return;
      full_preview_timer_.clear();
      host_.trigger_full_preview();
    });
  } catch (...) {
    // If the two-stage preview cannot be set up, a single debounced one still shows the new value.
    host_.clear_pattern_cache();
    host_.schedule_debounced_preview(40);
  }
}

void DesignerPanel::on_zigzag_slider(const std::string& key, double value) {
  if (updating_sliders_) return;
  const std::string type = pattern_type();
  try {
    const raster::Config defaults = get_zigzag_defaults(type);
    const raster::Config fallback = raster::get_or(defaults, key, nullptr);
    // The default is passed along only when there is one, so a null never reaches the clamp as if
    // it were a value.
    const double snapped = clamp_zigzag_param(
        key, value, fallback.is_null() ? std::nullopt : std::optional<raster::Config>(fallback));
    host_.pattern_settings().save_pattern_specific_config(key, snapped);
  } catch (...) {
    // When clamping or saving throws, the default is stored in place of the slider's value, or 1.0
    // if there is no numeric default.
    const raster::Config defaults = get_zigzag_defaults(type);
    host_.pattern_settings().save_pattern_specific_config(
        key, raster::as_number(raster::get_or(defaults, key, 1.0)).value_or(1.0));
  }
  host_.clear_pattern_cache();
  host_.schedule_debounced_preview(60);
}

// ---------------------------------------------------------------- master switch

void DesignerPanel::create_pattern_master_controls() {
  auto* frame = w_.advanced_container->add<th::Frame>({{"corner_radius", 8}});
  frame->pack({"-fill", "x", "-pady", pad2(0, 8)});
  frame->add<th::Label>({{"text", "🎛️ 图案显示控制"}, {"font", font(12, true)}, {"text_color", pair(tok::WARNING)},
                         {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  auto* row = frame->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
  row->add<th::Label>({{"text", "显示所有干扰图案:"}, {"font", font(11, true)}, {"text_color", pair(tok::WARNING)}})
      ->pack({"-side", "left"});
  w_.pattern_master_switch = row->add<th::Switch>({{"text", ""},
                                                   {"switch_width", 40},
                                                   {"switch_height", 20},
                                                   {"width", 40},
                                                   {"command", [this] {
                                                      // The member is read at click time, so the lambda
                                                      // may refer to the switch although the pointer is
                                                      // assigned only after add returns.
                                                      config_["pattern_enabled"] = w_.pattern_master_switch->is_on();
                                                      host_.update_preview();
                                                    }}});
  // A configuration without this key starts with the patterns shown.
  if (flag(config_, "pattern_enabled", true)) w_.pattern_master_switch->select();
  w_.pattern_master_switch->pack({"-side", "right"});
  frame->add<th::Label>({{"text",
                          "💡 关闭后只显示背景色+文字，所有干扰图案(条纹、网格、抖动等)都会隐藏\n"
                          "🎨 这是高级模式功能，可以让你看到纯净的文字效果"},
                         {"font", font(10)},
                         {"text_color", kGrey},
                         {"justify", "left"},
                         {"anchor", "w"},
                         {"wraplength", 230}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(2, 8)});
}

}  // namespace kelvora::designer

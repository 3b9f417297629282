// The card "🧩 文字错觉拼接效果" and the card "🔧 高级设置": per-line text
// sizes, text deformation, the pattern master switch and the text background.
#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/service_console.hpp"
#include "tools/designer/panel/designer_panel.hpp"
#include "tools/designer/panel/panel_internal.hpp"
#include "tools/designer/panel/panel_rules.hpp"

namespace kelvora::designer {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using namespace detail;

namespace {

// Both cards put this button in their title row. The caller keeps the returned pointer because the
// toggle methods rewrite its text, so the text passed here has to match the state the card starts
// in.
th::Button* collapse_button(th::Widget& parent, const std::string& text, const th::Color& face, const th::Color& hover,
                            std::function<void()> fn) {
  auto* b = parent.add<th::Button>({{"text", text},
                                    {"width", 80},
                                    {"height", 26},
                                    {"font", font(10, true)},
                                    {"corner_radius", 6},
                                    {"fg_color", face},
                                    {"hover_color", hover},
                                    {"command", std::move(fn)}});
  b->pack({"-side", "right"});
  return b;
}

}  // namespace

// ---------------------------------------------------------------- fragmentation card

void DesignerPanel::create_text_fragmentation_controls() {
  w_.fragmentation_card =
      parent_.add<th::Frame>({{"corner_radius", 6}, {"border_width", 2}, {"border_color", pair(tok::DANGER)}});
  w_.fragmentation_card->pack({"-fill", "x", "-padx", 6, "-pady", pad2(0, 8)});
  auto* title = w_.fragmentation_card->add<th::Frame>({{"fg_color", "transparent"}});
  title->pack({"-fill", "x", "-padx", 12, "-pady", pad2(12, 8)});
  title->add<th::Label>({{"text", "🧩 文字错觉拼接效果"}, {"font", font(15, true)}, {"text_color", pair(tok::DANGER)}})
      ->pack({"-side", "left"});
  w_.fragmentation_collapse_button = collapse_button(*title, "展开 ▼", pair(tok::DANGER), pair(tok::DANGER_HOVER),
                                                     [this] { toggle_fragmentation_controls(); });
  // Created but not packed, so the card opens as a bare title row, in line with the collapsed flag
  // and the "展开 ▼" text. The controls inside are still built now; toggle_fragmentation_controls()
  // only packs and unpacks this frame.
  w_.fragmentation_container = w_.fragmentation_card->add<th::Frame>({{"fg_color", "transparent"}});
  fragmentation_collapsed_ = true;

  auto* c = w_.fragmentation_container;
  auto* row1 = c->add<th::Frame>({{"fg_color", "transparent"}});
  row1->pack({"-fill", "x", "-padx", 12, "-pady", 4});
  row1->add<th::Label>({{"text", "启用碎片拼接效果:"}, {"font", font(12, true)}})->pack({"-side", "left"});
  w_.fragmentation_enabled_switch = row1->add<th::Switch>({{"text", ""},
                                                           {"switch_width", 50},
                                                           {"switch_height", 24},
                                                           {"command", [this] {
                                                              // The lambda reaches the switch through w_ when it
                                                              // runs, not when it is created, because the member
                                                              // is assigned only after add() returns.
                                                              config_["text_fragmentation_enabled"] =
                                                                  w_.fragmentation_enabled_switch->is_on();
                                                              host_.schedule_debounced_preview(100);
                                                            }}});
  if (flag(config_, "text_fragmentation_enabled")) w_.fragmentation_enabled_switch->select();
  w_.fragmentation_enabled_switch->pack({"-side", "right"});
  auto* row2 = c->add<th::Frame>({{"fg_color", "transparent"}});
  row2->pack({"-fill", "x", "-padx", 12, "-pady", 4});
  row2->add<th::Label>({{"text", "碎片类型:"}, {"font", font(12)}})->pack({"-side", "left"});
  w_.fragmentation_type_menu = row2->add<th::OptionMenu>(
      {{"values", std::vector<std::string>{"随机碎片", "规则网格", "有机形状", "条状碎片"}},
       {"width", 120},
       {"height", 28},
       {"font", font(11)},
       {"command", [this](const std::string& v) {
          config_["fragmentation_type"] = v;
          host_.schedule_debounced_preview(100);
        }}});
  // The menu labels are themselves the stored values, so renaming an entry would also change what
  // the configuration holds.
  w_.fragmentation_type_menu->set(text(config_, "fragmentation_type", "随机碎片"));
  w_.fragmentation_type_menu->pack({"-side", "right"});

  struct Def {
    const char* title;
    const char* key;
    double min, max, def, step;
    CompactSlider* row;
  };
  // After the key come minimum, maximum, default and step size. Scatter, for example, runs from 0
  // to 1 in steps of 0.01 and starts at 0.45 when the configuration has no value. The last member
  // points at the slot in w_ that receives the finished slider.
  const Def defs[] = {{"碎片大小", "fragment_size", 3.0, 20.0, 12.0, 0.1, &w_.fragment_size},
                      {"碎片间距", "fragment_spacing", 0.5, 10.0, 2.0, 0.1, &w_.fragment_spacing},
                      {"旋转角度", "fragment_rotation", 0.0, 45.0, 25.0, 1.0, &w_.fragment_rotation},
                      {"散布程度", "fragment_scatter", 0.0, 1.0, 0.45, 0.01, &w_.fragment_scatter}};
  for (const auto& d : defs) {
    // Copied into a string that the lambda captures by value: the callback outlives both the loop
    // variable and the local table.
    const std::string key = d.key;
    *d.row = create_compact_slider(*c, {d.title, d.min, d.max, num(config_, key, d.def), d.step},
                                   [this, key](double v) {
                                     config_[key] = v;
                                     // A drag calls this many times, so each move stores its value
                                     // at once but only schedules the preview instead of drawing
                                     // it.
                                     host_.schedule_debounced_preview(80);
                                   });
  }
}

void DesignerPanel::toggle_fragmentation_controls() {
  // Before the card has been built there is nothing to show or hide, and the collapsed flag must
  // not flip either.
  if (!w_.fragmentation_container) return;
  fragmentation_collapsed_ = !fragmentation_collapsed_;
  if (fragmentation_collapsed_) {
    w_.fragmentation_container->pack_forget();
    w_.fragmentation_collapse_button->configure({{"text", "展开 ▼"}});
  } else {
    // Tk forgets the packing options on pack_forget, so they are given in full each time. The
    // title row is the only other child this card packs, so the container lands below it.
    w_.fragmentation_container->pack({"-fill", "x", "-pady", pad2(0, 10)});
    w_.fragmentation_collapse_button->configure({{"text", "折叠 ▲"}});
  }
}

// ---------------------------------------------------------------- advanced card

void DesignerPanel::create_advanced_controls() {
  w_.advanced_card =
      parent_.add<th::Frame>({{"corner_radius", 6}, {"border_width", 2}, {"border_color", pair(tok::NEUTRAL)}});
  w_.advanced_card->pack({"-fill", "x", "-padx", 6, "-pady", pad2(0, 8)});
  auto* title = w_.advanced_card->add<th::Frame>({{"fg_color", "transparent"}});
  title->pack({"-fill", "x", "-padx", 12, "-pady", pad2(12, 8)});
  title->add<th::Label>({{"text", "🔧 高级设置"}, {"font", font(15, true)}, {"text_color", pair(tok::NEUTRAL)}})
      ->pack({"-side", "left"});
  w_.advanced_collapse_button = collapse_button(*title, "展开 ▼", pair(tok::NEUTRAL), pair(tok::NEUTRAL),
                                                [this] { toggle_advanced_controls(); });
  // Has to exist before the builders below run, since they add their groups to it. It stays
  // unpacked until toggle_advanced_controls() opens the card.
  w_.advanced_container = w_.advanced_card->add<th::Frame>({{"fg_color", "transparent"}});
  advanced_collapsed_ = true;
  // With the flag already true, a call creates the card and its container but none of the groups.
  // Whoever rebuilds the panel must therefore have cleared advanced_built_ first.
  if (!advanced_built_) {
    advanced_built_ = true;
    // Each group is packed as it is built, so the order of these calls is the order from top to
    // bottom in the card.
    create_multi_line_text_controls();
    create_text_deformation_controls_advanced();
    create_pattern_master_controls();
    create_text_advanced_controls();
  }
}

void DesignerPanel::toggle_advanced_controls() {
  if (!w_.advanced_container) return;
  advanced_collapsed_ = !advanced_collapsed_;
  if (advanced_collapsed_) {
    w_.advanced_container->pack_forget();
    w_.advanced_collapse_button->configure({{"text", "展开 ▼"}});
  } else {
    w_.advanced_container->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});
    w_.advanced_collapse_button->configure({{"text", "折叠 ▲"}});
  }
}

// ---------------------------------------------------------------- line sizes

void DesignerPanel::create_multi_line_text_controls() {
  w_.multi_line_text_frame = w_.advanced_container->add<th::Frame>({{"corner_radius", 8}});
  w_.multi_line_text_frame->pack({"-fill", "x", "-pady", pad2(0, 8)});
  auto* title = w_.multi_line_text_frame->add<th::Frame>({{"fg_color", "transparent"}});
  title->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  title->add<th::Label>({{"text", "📝 多行文字大小"}, {"font", font(12, true)}, {"text_color", pair(tok::TEXT_MUTED)}})
      ->pack({"-side", "left"});
  // The command passes no argument, which makes on_multi_line_sizes_change() read the new state
  // from the switch itself.
  w_.multi_line_sizes_switch = title->add<th::Switch>(
      {{"text", "启用"}, {"width", 50}, {"height", 20}, {"command", [this] { on_multi_line_sizes_change(); }}});
  if (flag(config_, "multi_line_sizes")) w_.multi_line_sizes_switch->select();
  w_.multi_line_sizes_switch->pack({"-side", "right"});
  w_.multi_line_sliders_frame = w_.multi_line_text_frame->add<th::Frame>({{"fg_color", "transparent"}});
  // Only the frame's visibility depends on the setting. The rows inside are built either way, so
  // switching on later just has to pack the frame.
  if (flag(config_, "multi_line_sizes")) w_.multi_line_sliders_frame->pack({"-fill", "x"});
  w_.line_size_rows.clear();
  // A fixed start of three rows, whatever the text holds; update_line_controls_for_text() later
  // fits the number to the text.
  create_line_size_controls(3);
}

void DesignerPanel::create_line_size_controls(int n) {
  // At least one row and at most ten: a request for 0 gives 1, a request for 14 gives 10.
  n = std::clamp(n, 1, 10);
  // Going from three rows to two destroys row 3 but leaves "line3_size" in the configuration, so
  // the line gets its former size back when it returns.
  for (auto it = w_.line_size_rows.begin(); it != w_.line_size_rows.end();) {
    if (it->first > n) {
      // The row may already be gone together with its parent, hence the alive() test before
      // destroying it.
      if (it->second.row && it->second.row->alive()) it->second.row->destroy();
      it = w_.line_size_rows.erase(it);
    } else {
      ++it;
    }
  }
  for (int i = 1; i <= n; ++i) {
    // Rows that remain are left untouched, so their slider positions survive a change in the
    // number of lines.
    if (w_.line_size_rows.count(i)) continue;
    const std::string key = "line" + std::to_string(i) + "_size";
    // A line without a size of its own starts from the common text size, and from 200 if that is
    // missing too.
    const double start = num(config_, key, num(config_, "text_size", 200.0));
    // Written at once, so each line that gets a row has a stored size before its slider is ever
    // moved. From then on this line no longer falls back to "text_size".
    config_[key] = start;
    auto* frame = w_.multi_line_sliders_frame->add<th::Frame>({{"fg_color", "transparent"}});
    frame->pack({"-fill", "x"});
    SliderSpec slider_def{"第" + std::to_string(i) + "行大小", 20.0, 250.0, start, std::nullopt, std::nullopt,
                          true};
    CompactSlider row = create_compact_slider(*frame, slider_def, [this, i](double v) { on_line_size_change(i, v); });
    row.row = frame;  // removing the line removes its whole row
    w_.line_size_rows[i] = row;
  }
}

void DesignerPanel::update_line_controls_for_text() {
  // While per-line sizes are off the rows may lag behind the text; on_multi_line_sizes_change()
  // catches up when they are switched on.
  if (!w_.text_entry || !flag(config_, "multi_line_sizes")) return;
  try {
    create_line_size_controls(line_rows_for_text(text_box_content()));
  } catch (const std::exception& e) {
    // The failure is reported on the console and stops here, so the text change or switch click
    // that led to it carries on.
    services::console_print(std::string("更新行数控制失败: ") + e.what());
  }
}

void DesignerPanel::on_multi_line_sizes_change(std::optional<bool> value) {
  // A given value wins over the switch and does not move it; without one, a missing switch counts
  // as off.
  const bool on = value ? *value : (w_.multi_line_sizes_switch && w_.multi_line_sizes_switch->is_on());
  // Stored before the rows are updated, because update_line_controls_for_text() returns early
  // unless the configuration already says on.
  config_["multi_line_sizes"] = on;
  if (w_.multi_line_sliders_frame) {
    if (on) {
      w_.multi_line_sliders_frame->pack({"-fill", "x"});
      update_line_controls_for_text();
    } else {
      w_.multi_line_sliders_frame->pack_forget();
    }
  }
  // The cache is emptied before the preview is requested, so the redraw does not start from images
  // made under the previous setting.
  host_.clear_image_cache();
  host_.update_preview();
}

void DesignerPanel::on_line_size_change(int line, double value) {
  // Only a change made outside a programmatic slider update marks the text size as manually
  // adjusted; the value itself is stored in both cases.
  if (!updating_sliders_) text_size_manually_adjusted_ = true;
  config_["line" + std::to_string(line) + "_size"] = value;
  auto it = w_.line_size_rows.find(line);
  // The label drops the fraction while the configuration keeps it: 87.9 is stored as 87.9 and
  // shown as "87". A line without a row still has its size stored.
  if (it != w_.line_size_rows.end())
    set_slider_label(it->second, std::to_string(static_cast<long long>(std::trunc(value))));
  host_.smart_cache_clear();
  host_.schedule_debounced_preview(100);
}

// ---------------------------------------------------------------- deformation

void DesignerPanel::create_text_deformation_controls_advanced() {
  w_.text_deformation_frame = w_.advanced_container->add<th::Frame>({{"corner_radius", 8}});
  auto* f = w_.text_deformation_frame;
  f->pack({"-fill", "x", "-pady", pad2(0, 8)});
  f->add<th::Label>({{"text", "🌊 文字变形效果"}, {"font", font(12, true)}, {"text_color", pair(tok::TEXT_MUTED)},
                     {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  auto* sw_row = f->add<th::Frame>({{"fg_color", "transparent"}});
  sw_row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
  sw_row->add<th::Label>({{"text", "启用变形"}, {"font", font(11)}})->pack({"-side", "left"});
  w_.text_deformation_switch = sw_row->add<th::Switch>({{"text", ""}, {"width", 50}, {"command", [this] {
                                                          config_["text_deformation_enabled"] =
                                                              w_.text_deformation_switch->is_on();
                                                          // Reads the configuration, not the switch, so the
                                                          // assignment above has to come first.
                                                          update_deformation_params_visibility();
                                                          host_.schedule_debounced_preview(100);
                                                        }}});
  if (flag(config_, "text_deformation_enabled")) w_.text_deformation_switch->select();
  w_.text_deformation_switch->pack({"-side", "right"});
  w_.deformation_params_frame = f->add<th::Frame>({{"fg_color", "transparent"}});
  auto* p = w_.deformation_params_frame;
  // Adds one labelled row and packs it right away. The fixed label width lines up the controls;
  // the returned frame lets a row be hidden later.
  auto row = [&](const char* label) {
    auto* r = p->add<th::Frame>({{"fg_color", "transparent"}});
    r->pack({"-fill", "x", "-padx", 12, "-pady", 2});
    r->add<th::Label>({{"text", label}, {"font", font(11)}, {"width", 70}, {"anchor", "w"}})->pack({"-side", "left"});
    return r;
  };
  auto* type_row = row("变形类型:");
  w_.deformation_type_menu = type_row->add<th::OptionMenu>(
      {{"values", std::vector<std::string>{"拱形", "波浪", "旋转", "扇形", "鱼眼", "扭曲"}},
       {"width", 100},
       {"height", 26},
       {"font", font(10)},
       {"command", [this](const std::string& v) {
          config_["deformation_type"] = v;
          update_deformation_params_visibility();
          host_.schedule_debounced_preview(100);
        }}});
  // The fallback must equal the one in update_deformation_params_visibility(), or the menu would
  // name one type while the rows shown belong to another.
  w_.deformation_type_menu->set(text(config_, "deformation_type", "拱形"));
  w_.deformation_type_menu->pack({"-side", "left"});

  // Takes a number of steps, not a step size: strength covers 0 to 2 in 200 steps of 0.01, wave
  // frequency 0.5 to 5 in 45 steps of 0.1, rotation 90 steps of one degree. The format function
  // should show at least that precision.
  auto slider = [&](th::Frame* r, const char* key, double from, double to, int steps, double def,
                    std::function<std::string(double)> fmt, th::Slider** out, th::Label** label) {
    const double v = num(config_, key, def);
    *out = r->add<th::Slider>({{"from_", from}, {"to", to}, {"number_of_steps", steps}, {"height", 16}});
    *label = r->add<th::Label>({{"text", fmt(v)}, {"font", font(10)}, {"width", 40}});
    (*label)->pack({"-side", "right"});
    (*out)->pack({"-side", "left", "-fill", "x", "-expand", 1});
    (*out)->set(v);
    // The command is attached only after the start value is set, so building the slider neither
    // writes the configuration nor schedules a preview.
    const std::string k = key;
    // The label pointer is copied because the lambda outlives this helper's parameters.
    th::Label* l = *label;
    (*out)->configure({{"command", [this, k, l, fmt](double x) {
                          config_[k] = x;
                          l->configure({{"text", fmt(x)}});
                          host_.schedule_debounced_preview(80);
                        }}});
  };
  slider(row("变形强度:"), "deformation_strength", 0.0, 2.0, 200, 0.3, two_decimals, &w_.deformation_strength_slider,
         &w_.deformation_strength_value);
  w_.direction_frame = row("变形方向:");
  w_.deformation_direction_menu = w_.direction_frame->add<th::OptionMenu>(
      {{"values", std::vector<std::string>{"向上", "向下", "向左", "向右"}},
       {"width", 80},
       {"height", 26},
       {"font", font(10)},
       {"command", [this](const std::string& v) {
          config_["deformation_direction"] = v;
          host_.schedule_debounced_preview(80);
        }}});
  w_.deformation_direction_menu->set(text(config_, "deformation_direction", "向上"));
  w_.deformation_direction_menu->pack({"-side", "left"});
  w_.wave_frame = row("波浪频率:");
  slider(w_.wave_frame, "wave_frequency", 0.5, 5.0, 45, 2.0, one_decimal, &w_.wave_frequency_slider,
         &w_.wave_frequency_value);
  w_.rotation_frame = row("旋转角度:");
  slider(w_.rotation_frame, "rotation_angle", -45.0, 45.0, 90, 15.0,
         [](double v) { return one_decimal(v) + "°"; }, &w_.rotation_angle_slider, &w_.rotation_angle_value);
  // Has to come last: it uses the direction, wave and rotation frames without checking them for
  // null.
  update_deformation_params_visibility();
}

void DesignerPanel::update_deformation_params_visibility() {
  if (!w_.deformation_params_frame) return;
  // Hiding the outer frame is enough. The rows inside keep their packing until the effect is
  // switched on and they are sorted out again.
  if (!flag(config_, "text_deformation_enabled")) {
    w_.deformation_params_frame->pack_forget();
    return;
  }
  w_.deformation_params_frame->pack({"-fill", "x", "-pady", pad2(0, 6)});
  // These strings must match the menu entries exactly. "波浪" shows direction and frequency, "拱形"
  // direction only, "旋转" the angle only; "扇形", "鱼眼" and "扭曲" leave just type and strength.
  const std::string type = text(config_, "deformation_type", "拱形");
  // Re-packing in row order keeps type, strength, direction, wave, rotation.
  const std::pair<th::Frame*, bool> rows[] = {{w_.direction_frame, type == "拱形" || type == "波浪"},
                                              {w_.wave_frame, type == "波浪"},
                                              {w_.rotation_frame, type == "旋转"}};
  // All three are removed before any is packed, since pack() appends at the end. Going from "旋转"
  // to "波浪" takes the angle row away, then adds direction and frequency below strength.
  for (const auto& [frame, shown] : rows) frame->pack_forget();
  for (const auto& [frame, shown] : rows)
    if (shown) frame->pack({"-fill", "x", "-padx", 12, "-pady", 2});
}

// ---------------------------------------------------------------- text background

void DesignerPanel::create_text_advanced_controls() {
  auto* f = w_.advanced_container->add<th::Frame>({{"corner_radius", 8}});
  f->pack({"-fill", "x", "-pady", pad2(0, 8)});
  f->add<th::Label>({{"text", "✏️ 文字高级设置"}, {"font", font(12, true)}, {"text_color", pair(tok::TEXT_MUTED)},
                     {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(8, 4)});
  auto* row = f->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
  w_.text_bg_switch_label = row->add<th::Label>({{"text", "文字背景色:"}, {"font", font(11)}});
  w_.text_bg_switch_label->pack({"-side", "left"});
  w_.text_bg_switch = row->add<th::Switch>({{"text", ""}, {"switch_width", 40}, {"switch_height", 20}, {"command", [this] {
                                              const bool on = w_.text_bg_switch->is_on();
                                              config_["text_bg_enabled"] = on;
                                              // This colour row is created by another builder and
                                              // may not exist yet. It is unpacked first in either
                                              // case, and packed again at the end of its parent
                                              // only when the switch is on.
                                              if (w_.text_bg_color_container) {
                                                w_.text_bg_color_container->pack_forget();
                                                if (on)
                                                  w_.text_bg_color_container->pack(
                                                      {"-fill", "x", "-padx", 12, "-pady", 2});
                                              }
                                              host_.update_preview();
                                            }}});
  if (flag(config_, "text_bg_enabled")) w_.text_bg_switch->select();
  w_.text_bg_switch->pack({"-side", "right"});
  // Left unpacked here, unlike the label and switch above.
  w_.text_bg_scope_hint = f->add<th::Label>(
      {{"text", "同纹理文字下不生效（该模式的文字融入纹理，只有常规/描边会画文字底色）"},
       {"font", font(10)},
       {"text_color", pair(tok::TEXT_MUTED)},
       {"wraplength", 200},
       {"justify", "left"},
       {"anchor", "w"}});
  // Called once the label, switch and hint all exist, so that the group's state can be set on
  // complete controls.
  update_text_bg_controls_state();
}

}  // namespace kelvora::designer

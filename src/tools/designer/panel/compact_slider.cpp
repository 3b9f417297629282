/*
 * Builds the compact slider row, with a title, a value label and a slider, and returns plain
 * pointers to the parts that change later. A drag enters through the slider's command, which
 * writes the label first and the owner's callback second, so the callback can replace the text.
 * Changes made by code go through the sync function, which sets the slider and writes the label in
 * two separate steps.
 */
#include "tools/designer/panel/compact_slider.hpp"

#include "services/appearance/ui_theme.hpp"
#include "tools/designer/panel/panel_rules.hpp"

namespace kelvora::designer {

namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {
th::Value pair(const tok::ColorPair& p) { return th::Color(std::string(p.light), std::string(p.dark)); }
}  // namespace

CompactSlider create_compact_slider(th::Widget& parent, const SliderSpec& slider_def,
                                    std::function<void(double)> callback) {
  CompactSlider out;
  out.decimals = slider_def.decimals;
  out.row = parent.add<th::Frame>({{"fg_color", "transparent"}});
  out.row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
  auto* head = out.row->add<th::Frame>({{"fg_color", "transparent"}});
  head->pack({"-fill", "x"});
  auto* title = head->add<th::Label>(
      {{"text", slider_def.title + ":"}, {"font", th::Font{"", 11}}, {"width", 70}, {"anchor", "w"}});
  title->pack({"-side", "left"});
  out.value_label = head->add<th::Label>(
      {{"text", format_slider_value(slider_def.value, slider_def.decimals, slider_def.whole_default)},
       {"font", th::Font{"", 10, "bold"}},
       {"text_color", pair(tok::PRIMARY)},
       {"width", 40},
       {"anchor", "e"}});
  out.value_label->pack({"-side", "right"});
  const int positions = compact_slider_positions(slider_def.min, slider_def.max, slider_def.step, slider_def.real_max);
  // The command outlives this call, so it copies the label pointer, the decimals and the callback
  // instead of referring to `slider_def` or `out`.
  th::Label* label = out.value_label;
  const auto decimals = slider_def.decimals;
  out.slider = out.row->add<th::Slider>({{"from_", slider_def.min},
                                         {"to", slider_def.max},
                                         {"number_of_steps", positions},
                                         {"height", 16},
                                         {"fg_color", pair(tok::DIVIDER)},
                                         {"progress_color", pair(tok::INFO)},
                                         {"button_color", pair(tok::INFO)},
                                         {"button_hover_color", pair(tok::INFO)},
                                         {"command", [label, decimals, callback](double v) {
                                            label->configure({{"text", format_slider_value(v, decimals)}});
                                            if (callback) callback(v);
                                          }}});
  out.slider->set(slider_def.value);
  out.slider->pack({"-fill", "x", "-pady", 2});
  return out;
}

// An explicit `decimals` wins over the one stored in the row: with 0 stored, passing 1 formats
// with 1 and passing nothing formats with 0. The two try blocks are separate so that a failing
// slider does not keep the label from being written.
void sync_slider_display_value(const CompactSlider& row, double value, std::optional<int> decimals, bool whole) {
  try {
    if (row.slider && row.slider->alive()) row.slider->set(value);
  } catch (...) {
  }
  try {
    if (row.value_label && row.value_label->alive())
      row.value_label->configure({{"text", format_slider_value(value, decimals ? decimals : row.decimals, whole)}});
  } catch (...) {
  }
}

// Unlike the sync function, this lets an exception from `configure` reach the caller.
void set_slider_label(const CompactSlider& row, const std::string& text) {
  if (row.value_label && row.value_label->alive()) row.value_label->configure({{"text", text}});
}

}  // namespace kelvora::designer

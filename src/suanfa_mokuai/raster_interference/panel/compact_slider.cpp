/*
 * Builds one slider row of the designer panel, with a title and the current value on a head line
 * and the slider below, and updates such a row from code. When the user moves the slider, its
 * command rewrites the value label and then hands the number to the caller's callback. In the
 * other direction, sync_slider_display_value() writes a known value into both widgets, and
 * set_slider_label() replaces only the text. The returned row holds plain pointers to widgets
 * added under the parent, so the later functions test that these still exist.
 */
#include "suanfa_mokuai/raster_interference/panel/compact_slider.hpp"

#include "gongju_mokuai/ui_theme.hpp"
#include "suanfa_mokuai/raster_interference/panel/panel_rules.hpp"

namespace kelvora::designer {

namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {
th::Value pair(const tok::ColorPair& p) { return th::Color(std::string(p.light), std::string(p.dark)); }
}  // namespace

CompactSlider create_compact_slider(th::Widget& parent, const SliderSpec& spec, std::function<void(double)> callback) {
  CompactSlider out;
  out.decimals = spec.decimals;
  out.row = parent.add<th::Frame>({{"fg_color", "transparent"}});
  out.row->pack({"-fill", "x", "-padx", 12, "-pady", 2});
  auto* head = out.row->add<th::Frame>({{"fg_color", "transparent"}});
  head->pack({"-fill", "x"});
  auto* title = head->add<th::Label>(
      {{"text", spec.title + ":"}, {"font", th::Font{"", 11}}, {"width", 70}, {"anchor", "w"}});
  title->pack({"-side", "left"});
  // The first text honours whole_default; the texts written while sliding are formatted without
  // that flag.
  out.value_label = head->add<th::Label>(
      {{"text", format_slider_value(spec.value, spec.decimals, spec.whole_default)},
       {"font", th::Font{"", 10, "bold"}},
       {"text_color", pair(tok::PRIMARY)},
       {"width", 40},
       {"anchor", "e"}});
  out.value_label->pack({"-side", "right"});
  const int positions = compact_slider_positions(spec.min, spec.max, spec.step, spec.real_max);
  // The command runs long after this function has returned, so it captures copies of the label
  // pointer, the decimals and the callback, and no reference to spec or out.
  th::Label* label = out.value_label;
  const auto decimals = spec.decimals;
  out.slider = out.row->add<th::Slider>({{"from_", spec.min},
                                         {"to", spec.max},
                                         {"number_of_steps", positions},
                                         {"height", 16},
                                         {"fg_color", pair(tok::DIVIDER)},
                                         {"progress_color", pair(tok::INFO)},
                                         {"button_color", pair(tok::INFO)},
                                         {"button_hover_color", pair(tok::INFO)},
                                         {"command", [label, decimals, callback](double v) {
                                            // The label is written before the callback runs, so a
                                            // callback that sets its own wording with
                                            // set_slider_label() has the last word. An empty
                                            // callback is allowed.
                                            label->configure({{"text", format_slider_value(v, decimals)}});
                                            if (callback) callback(v);
                                          }}});
  out.slider->set(spec.value);
  out.slider->pack({"-fill", "x", "-pady", 2});
  return out;
}

// Slider and label are updated in separate try blocks, so a failure in one does not keep the other
// from being updated. Without explicit decimals the row's own setting applies: a row built with 2
// keeps 2 unless the caller passes, say, 0.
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

// Exceptions from the label reach the caller here, unlike in the function above.
void set_slider_label(const CompactSlider& row, const std::string& text) {
  if (row.value_label && row.value_label->alive()) row.value_label->configure({{"text", text}});
}

}  // namespace kelvora::designer

#pragma once
// The compact slider row of the designer panel: a title with its value label
// above a slider. A move writes the label, then runs the row's callback;
// setting the row by program runs no callback and writes the label itself.
#include <functional>
#include <optional>
#include <string>

#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"

namespace kelvora::designer {

struct SliderSpec {
  std::string title;
  double min = 0, max = 100;
  double value = 0;
  std::optional<double> step;    // none: the position count of the row rule
  std::optional<int> decimals;   // none: the label rule of real values
  bool real_max = true;          // a maximum given as a real number (250.0)
  bool whole_default = false;    // the start value is a whole-number setting (50)
};

struct CompactSlider {
  ui::themed::Frame* row = nullptr;
  ui::themed::Slider* slider = nullptr;
  ui::themed::Label* value_label = nullptr;
  std::optional<int> decimals;
  explicit operator bool() const { return slider != nullptr; }
};

// Builds and packs the row into `parent`.
CompactSlider create_compact_slider(ui::themed::Widget& parent, const SliderSpec& slider_def,
                                    std::function<void(double)> callback);
// Sets the slider and its label by program (no callback); failures ignored.
void sync_slider_display_value(const CompactSlider& row, double value, std::optional<int> decimals = std::nullopt,
                               bool whole = false);
// Writes the label only.
void set_slider_label(const CompactSlider& row, const std::string& text);

}  // namespace kelvora::designer

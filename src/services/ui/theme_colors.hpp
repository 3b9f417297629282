#pragma once
// Theme tokens as themed-widget values: a (light, dark) token pair as a
// themed colour, and a font of the themed layer's family at a size.
#include <string>

#include "services/appearance/ui_theme.hpp"
#include "ui/themed/color.hpp"
#include "ui/themed/font.hpp"

namespace kelvora::services::ui_theme {

inline ui::themed::Color themed(const ColorPair& p) {
  return ui::themed::Color(std::string(p.light), std::string(p.dark));
}

inline ui::themed::Font themed_font(int size, const char* weight = "normal") {
  return ui::themed::Font{"", size, weight};
}

}  // namespace kelvora::services::ui_theme

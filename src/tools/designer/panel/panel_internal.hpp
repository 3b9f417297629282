/*
 * Builds the colours, fonts and padding words used for widgets and reads single values out of a
 * raster configuration. The readers return the caller's default when the configuration is not an
 * object or lacks the key, so a partly filled configuration can be read without checks at the call
 * site.
 */
#pragma once
// Small helpers shared by the panel's source files.
#include <string>

#include "raster/pattern_config.hpp"
#include "services/appearance/ui_theme.hpp"
#include "ui/themed/color.hpp"
#include "ui/themed/font.hpp"
#include "ui/themed/widget.hpp"

namespace kelvora::designer::detail {

inline constexpr const char* kTag = "光栅化干扰";

inline ui::themed::Color pair(const services::ui_theme::ColorPair& p) {
  return ui::themed::Color(std::string(p.light), std::string(p.dark));
}
inline ui::themed::Color pair(const char* light, const char* dark) { return ui::themed::Color(light, dark); }
inline ui::themed::Font font(int size, bool bold = false) { return ui::themed::Font{"", size, bold ? "bold" : "normal"}; }

inline const ui::themed::Color kHeading{"#374151", "#d1d5db"};
inline const ui::themed::Color kGrey{"gray60", "gray40"};

// A value that is present but that `as_number` cannot turn into a number also gives `def`.
inline double num(const raster::Config& c, const std::string& key, double def) {
  if (!c.is_object() || !c.contains(key)) return def;
  auto v = raster::as_number(c.at(key));
  return v ? *v : def;
}
// The default stands in only for a missing key; a present value of another type is judged by
// `is_truthy`.
inline bool flag(const raster::Config& c, const std::string& key, bool def = false) {
  if (!c.is_object() || !c.contains(key)) return def;
  return raster::is_truthy(c.at(key));
}
inline std::string text(const raster::Config& c, const std::string& key, const std::string& def) {
  if (!c.is_object() || !c.contains(key) || !c.at(key).is_string()) return def;
  return c.at(key).get<std::string>();
}

}  // namespace kelvora::designer::detail

namespace kelvora::designer::detail {
// A Tk padding pair such as "-pady {6 10}".
inline ui::tk::Word pad2(int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); }
}  // namespace kelvora::designer::detail

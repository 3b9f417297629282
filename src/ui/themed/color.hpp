#pragma once
// Colours of the themed layer: a single value or a (light, dark) pair.
//
//   Color("#10B981")                 same colour in both appearances
//   Color("#10B981", "#059669")      light value, dark value
//   Color::transparent()             "no fill": the parent's colour shows
//
// Values are "#RRGGBB"/"#RGB" or Tk colour names ("gray80"); the layer
// resolves them for the current appearance.
#include <string>

#include "ui/tk/photo.hpp"

namespace kelvora::ui::themed {

enum class Appearance { Light, Dark };

class Color {
 public:
  Color() = default;  // transparent
  Color(const char* both) : light_(both ? both : ""), dark_(light_) {}
  Color(std::string both) : light_(std::move(both)), dark_(light_) {}
  Color(std::string light, std::string dark) : light_(std::move(light)), dark_(std::move(dark)) {}
  static Color transparent() { return Color(); }

  bool is_transparent() const { return light_.empty() || light_ == "transparent"; }
  bool is_pair() const { return light_ != dark_; }
  const std::string& light() const { return light_; }
  const std::string& dark() const { return dark_; }
  // The value for an appearance ("" when transparent).
  const std::string& pick(Appearance a) const { return a == Appearance::Dark ? dark_ : light_; }
  bool operator==(const Color&) const = default;

 private:
  std::string light_;
  std::string dark_;
};

// "#RRGGBB"/"#RGB" or a Tk colour name -> RGB. Names are asked of Tk once and
// remembered; unknown text fails.
Result<tk::Rgb> to_rgb(const std::string& colour);

}  // namespace kelvora::ui::themed

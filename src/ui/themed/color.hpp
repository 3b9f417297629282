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

// Readable text. The contrast ratio of two colours as the web's accessibility
// guidelines define it: (L1 + 0.05) / (L2 + 0.05) of their relative
// luminances, from 1 (same) to 21 (black on white).
double relative_luminance(tk::Rgb c);
double contrast_ratio(tk::Rgb a, tk::Rgb b);
// Text reads at 4.5:1 against what it is drawn on; text of 18 px and more at 3:1.
inline constexpr int kLargeTextPixels = 18;
double required_contrast(int font_pixels);
// A hover look lasts as long as the pointer rests on the control: a control
// may keep the text colour its caller gave while hovered (white on a
// darkened fill, say) unless it nearly vanishes (a button's
// hover_text_contrast).
inline constexpr double kHoverTextContrast = 2.0;
// `text` when it reaches `min_ratio` against `background`; else the least
// change of it towards white or black (keeping its hue as far as it can)
// that does, or the more readable of white and black when neither does.
tk::Rgb readable_on(tk::Rgb text, tk::Rgb background, double min_ratio);
// The same on colour texts ("#rrggbb" or Tk names). A text that cannot be
// read as a colour, or an empty background, is returned unchanged.
std::string readable_text_color(const std::string& text, const std::string& background, int font_pixels);

}  // namespace kelvora::ui::themed

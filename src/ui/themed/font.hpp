#pragma once
// Fonts of the themed layer: family, size (pixels before scaling) and weight.
// The family is resolved through fontconfig (the best installed match), and
// each distinct font becomes one Tk named font, shared by all widgets.
#include <string>

namespace kelvora::ui::tk {
class Tk;
}

namespace kelvora::ui::themed {

struct Font {
  std::string family;           // "" = the theme's family
  int size = 0;                 // pixels; 0 = the theme's size
  std::string weight = "normal";  // "normal" or "bold"
  std::string slant = "roman";    // "roman" or "italic"
  bool operator==(const Font&) const = default;
};

// The installed family fontconfig picks for `family` (itself when installed).
std::string resolve_font_family(const std::string& family);

// The theme's default font with the given size/weight overrides.
Font default_font(int size = 0, const std::string& weight = "normal");

// A Tk font name for `f` at the current scaling (created on first use).
std::string tk_font(tk::Tk& tk, const Font& f);

}  // namespace kelvora::ui::themed

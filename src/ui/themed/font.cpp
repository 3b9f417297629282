#include "ui/themed/font.hpp"

#include <fontconfig/fontconfig.h>

#include <cmath>
#include <map>

#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

std::string resolve_font_family(const std::string& family) {
  static thread_local std::map<std::string, std::string> cache;
  if (auto it = cache.find(family); it != cache.end()) return it->second;
  std::string out = family;
  if (FcInit()) {
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(family.c_str()));
    if (pat) {
      FcConfigSubstitute(nullptr, pat, FcMatchPattern);
      FcDefaultSubstitute(pat);
      FcResult res;
      FcPattern* match = FcFontMatch(nullptr, pat, &res);
      if (match) {
        FcChar8* name = nullptr;
        if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name)
          out = reinterpret_cast<const char*>(name);
        FcPatternDestroy(match);
      }
      FcPatternDestroy(pat);
    }
  }
  cache[family] = out;
  return out;
}

Font default_font(int size, const std::string& weight) {
  Font f;
  f.family = theme_text("Font", "family", "Noto Sans CJK SC");
  f.size = size > 0 ? size : static_cast<int>(theme_number("Font", "size", 13));
  f.weight = weight;
  return f;
}

std::string tk_font(tk::Tk& tk, const Font& in) {
  Font f = in;
  if (f.family.empty()) f.family = theme_text("Font", "family", "Noto Sans CJK SC");
  if (f.size <= 0) f.size = static_cast<int>(theme_number("Font", "size", 13));
  const std::string family = resolve_font_family(f.family);
  const int px = std::max(1, scaled(f.size));
  const std::string weight = f.weight == "bold" ? "bold" : "normal";
  const std::string slant = f.slant == "italic" ? "italic" : "roman";
  // The name encodes the resolved font, so it is stable and shared.
  std::string name = "kv_font_" + std::to_string(px) + "_" + weight + "_" + slant + "_" + family;
  for (char& ch : name)
    if (ch == ' ') ch = '_';
  auto exists = tk.call({"font", "configure", name, "-size"});
  if (!exists) {
    tk.run({"font", "create", name, "-family", family, "-size", -px, "-weight", weight, "-slant", slant});
    // Tk loads a font's faces (the CJK fallbacks among them, one round trip
    // to the X server each) when a widget first uses it, and drops them when
    // the last user goes: a dialog of its own fonts would load them again
    // every time it opens. A text item on a canvas that is never shown (so
    // never made a window on the server) keeps every font in use until Tk
    // itself goes.
    static const char* const keeper = ".kv_font_keeper";
    if (tk.run({"winfo", "exists", keeper}) != "1") tk.run({"canvas", keeper});
    tk.run({keeper, "create", "text", 0, 0, "-font", name});
  }
  return name;
}

}  // namespace kelvora::ui::themed

/*
 * Resolves colour texts to RGB and shifts a text colour until it reads on its background. Hex
 * values are parsed directly, while names go to Tk and are remembered per thread.
 * readable_text_color() ties the steps together: it resolves both colours, takes the ratio for the
 * font size, and lets readable_on() search for a colour.
 */
#include "ui/themed/color.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

Result<tk::Rgb> to_rgb(const std::string& colour) {
  if (!colour.empty() && colour[0] == '#') return tk::parse_hex_colour(colour);
  static thread_local std::map<std::string, tk::Rgb> named;
  if (auto it = named.find(colour); it != named.end()) return Result<tk::Rgb>::ok(it->second);
  tk::Tk* t = tk::Tk::current();
  if (!t) return Result<tk::Rgb>::fail("no Tk to resolve colour " + colour);
  auto r = t->call({"winfo", "rgb", ".", colour});
  if (!r) return Result<tk::Rgb>::fail(r.error());
  auto parts = t->split_list(r.value());
  if (!parts || parts->size() != 3) return Result<tk::Rgb>::fail("bad colour " + colour);
  // Tk reports 16-bit channels, so the high byte is kept: 65535 >> 8 gives 255. Failures return
  // before the cache is written, so an unknown name is asked again next time.
  tk::Rgb c{static_cast<uint8_t>(std::stoi((*parts)[0]) >> 8), static_cast<uint8_t>(std::stoi((*parts)[1]) >> 8),
            static_cast<uint8_t>(std::stoi((*parts)[2]) >> 8)};
  named[colour] = c;
  return Result<tk::Rgb>::ok(c);
}

double relative_luminance(tk::Rgb c) {
  auto lin = [](uint8_t v) {
    const double s = v / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
}

double contrast_ratio(tk::Rgb a, tk::Rgb b) {
  const double la = relative_luminance(a), lb = relative_luminance(b);
  // The lighter colour goes on top, so the order of the arguments does not matter.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

double required_contrast(int font_pixels) { return font_pixels >= kLargeTextPixels ? 3.0 : 4.5; }

tk::Rgb readable_on(tk::Rgb text, tk::Rgb background, double min_ratio) {
  if (contrast_ratio(text, background) >= min_ratio) return text;
  auto toward = [&](tk::Rgb end, double t) {
    auto m = [t](uint8_t a, uint8_t b) { return static_cast<uint8_t>(std::lround(a + (b - a) * t)); };
    return tk::Rgb{m(text.r, end.r), m(text.g, end.g), m(text.b, end.b)};
  };
  // The smallest mix towards white or towards black that reads. The ratio
  // need not grow steadily on the way (a light text mixed towards black on a
  // mid-tone passes the background's own lightness), so the way is walked.
  constexpr int kSteps = 128;
  // White is tried before black at each step, so it wins when both read at the same distance. Step
  // 128 is the pure end colour.
  for (int i = 1; i <= kSteps; ++i)
    for (tk::Rgb end : {tk::Rgb{255, 255, 255}, tk::Rgb{0, 0, 0}}) {
      const tk::Rgb c = toward(end, double(i) / kSteps);
      if (contrast_ratio(c, background) >= min_ratio) return c;
    }
  // Reached only when neither pure white nor pure black meets min_ratio.
  return contrast_ratio(tk::Rgb{255, 255, 255}, background) >= contrast_ratio(tk::Rgb{0, 0, 0}, background)
             ? tk::Rgb{255, 255, 255}
             : tk::Rgb{0, 0, 0};
}

std::string readable_text_color(const std::string& text, const std::string& background, int font_pixels) {
  if (text.empty() || background.empty()) return text;
  auto t = to_rgb(text);
  auto b = to_rgb(background);
  if (!t || !b) return text;
  const tk::Rgb shown = readable_on(t.value(), b.value(), required_contrast(font_pixels));
  // An unchanged colour keeps its original spelling, so a Tk name stays a name.
  if (shown == t.value()) return text;
  std::string computed = tk::hex_colour(shown);
  // Kept like the theme's colours (see resolve); the bridge caps how many.
  if (tk::Tk* tk = tk::Tk::current()) tk->keep_colour(computed);
  return computed;
}

}  // namespace kelvora::ui::themed

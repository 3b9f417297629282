/*
 * Measures the configured lines, makes a transparent picture just large enough for their ink plus
 * padding, draws them in and scales the result. Measuring and drawing split the text the same way
 * and use the same pitch, so the box found first tells where to put the origin. When a font or a
 * drawing step fails, the exception is caught and a simpler picture takes over. No state is kept
 * here; fonts come from the cache the caller passes in.
 */
#include "tools/text_fragment/core/glyph_image.hpp"

#include <algorithm>
#include <cmath>

#include "imaging/resample.hpp"
#include "raster/compositor/text_mask.hpp"

namespace kelvora::text_fragment {

namespace {

// Ink box of the lines drawn at the origin with lines `pitch` apart (blank
// lines take their place but add no ink); false when nothing has ink.
bool multiline_box(const services::TextFont& font, std::string_view text, int pitch, int box[4]) {
  bool any = false;
  const auto lines = raster::split_lines(std::string(text));
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto ink = raster::measure_text(font, lines[i]);
    if (!ink) continue;
    const int dy = static_cast<int>(i) * pitch;
    // The first line with ink seeds the box. Growing it from zeros would pull the origin in, so a
    // left edge of 12 would come out as 0.
    if (!any) {
      box[0] = ink->left, box[1] = ink->top + dy, box[2] = ink->right, box[3] = ink->bottom + dy;
      any = true;
    } else {
      box[0] = std::min(box[0], ink->left), box[1] = std::min(box[1], ink->top + dy);
      box[2] = std::max(box[2], ink->right), box[3] = std::max(box[3], ink->bottom + dy);
    }
  }
  return any;
}

// Line pitch as the imaging library lays out multi-line text: the bottom of
// an "A" below the ascender line, plus the spacing between lines.
int line_pitch(const services::TextFont& font, int spacing) {
  const auto a = raster::measure_text(font, "A");
  // Without ink for the "A" the nominal pixel size stands in, so lines still advance.
  return (a ? a->bottom : font.pixel_size()) + spacing;
}

}  // namespace

std::string glyph_text(const Config& config) {
  std::string t = text(config, "text", kDefaultText);
  return t.empty() ? std::string(kDefaultText) : t;
}

void draw_lines(imaging::Image& image, const services::TextFont& font, std::string_view text, int x, int y,
                int pitch, std::array<uint8_t, 3> rgb) {
  const auto lines = raster::split_lines(std::string(text));
  const int w = image.width(), h = image.height();
  for (size_t i = 0; i < lines.size(); ++i) {
    raster::draw_text(font, lines[i], x, y + static_cast<int>(i) * pitch, [&](int px, int py, uint8_t a) {
      // The fixed-size fallback pictures do not grow with the text, so pixels past an edge are
      // dropped before a row pointer is formed.
      if (px < 0 || py < 0 || px >= w || py >= h) return;
      // Four bytes per pixel are assumed; another mode would be written at wrong offsets.
      uint8_t* d = image.mat.ptr<uint8_t>(py) + 4 * px;
      // The colour is stored in full even at faint edges; only alpha carries the smoothing.
      d[0] = rgb[0], d[1] = rgb[1], d[2] = rgb[2];
      d[3] = std::max(d[3], a);
    });
  }
}

imaging::Image default_glyph(const Config& config, FontCache& fonts) {
  const std::array<uint8_t, 3> orange = parse_color(kDefaultTextColor);
  try {
    std::string t = text(config, "text", "");
    // Text of blanks alone is replaced here too, whereas glyph_text replaces only an empty string.
    if (t.find_first_not_of(" \t\r\n") == std::string::npos) t = kDefaultText;
    auto font = fonts.default_font(16);
    if (!font) throw std::runtime_error("no default font");
    imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, 300, 80);
    draw_lines(img, *font, t, 10, 10, line_pitch(*font, 4), orange);
    return img;
  } catch (...) {
    return imaging::Image::create(imaging::Mode::RGBA, 200, 50, cv::Scalar(orange[0], orange[1], orange[2], 200));
  }
}

imaging::Image generate_text_image(const Config& config, bool quad_in_use, FontCache& fonts) {
  const std::string t = glyph_text(config);
  const std::array<uint8_t, 3> rgb = parse_color(text(config, "text_color", kDefaultTextColor));
  try {
    // A text_size of 100 gives 0.5.
    const double scale = quad_in_use ? 1.0 : num(config, "text_size", 200.0) / kGlyphDrawSize;
    auto font = fonts.font(text(config, "text_font", ""), kGlyphDrawSize, t);
    if (!font) throw std::runtime_error("no font");
    const int spacing = std::max(4, static_cast<int>(kGlyphDrawSize * 0.25));
    const int pitch = line_pitch(*font, spacing);
    int box[4] = {0, 0, 0, 0};
    int width = 0, height = 0;
    if (multiline_box(*font, t, pitch, box)) width = box[2] - box[0], height = box[3] - box[1];
    // Without ink the size becomes 200 x 50, which padding makes 240 x 90.
    if (width <= 0 || height <= 0) {
      width = 200, height = 50;
      box[0] = box[1] = 0;
    }
    imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, width + 2 * kGlyphPadding, height + 2 * kGlyphPadding);
    // Subtracting the box origin cancels the ink's own offset: with a left edge of 12 the text is
    // drawn at x = 8, and its ink starts at 20.
    draw_lines(img, *font, t, kGlyphPadding - box[0], kGlyphPadding - box[1], pitch, rgb);
    // Padding shrinks or grows with the text. A scale within 0.01 of 1, such as 201 / 200, skips
    // the resampling.
    if (std::fabs(scale - 1.0) > 0.01) {
      const int nw = std::max(1, static_cast<int>(img.width() * scale));
      const int nh = std::max(1, static_cast<int>(img.height() * scale));
      img = imaging::resize(img, nw, nh, imaging::Filter::Lanczos);
    }
    return img;
  } catch (...) {
  }
  try {
    const std::string shown = t.find_first_not_of(" \t\r\n") == std::string::npos ? kDefaultText : t;
    auto font = fonts.default_font(16);
    if (!font) throw std::runtime_error("no default font");
    imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, 400, 100);
    draw_lines(img, *font, shown, 20, 20, line_pitch(*font, 4), parse_color(kDefaultTextColor));
    return img;
  } catch (...) {
  }
  // This last picture is RGB, so code that reads alpha must convert it or test the mode, as
  // alpha_of and measure_text_bounds do.
  try {
    return imaging::Image::create(imaging::Mode::RGB, 200, 50, cv::Scalar(255, 107, 53));
  } catch (...) {
    return {};
  }
}

}  // namespace kelvora::text_fragment

#pragma once
// The watermark text of one render: the text mask (where text counts as
// present), the coloured text image and the glyph mask, laid out with the
// font library's FreeType metrics, then deformed and fragmented alike.
#include "core/random.hpp"
#include "imaging/image.hpp"
#include "raster/pattern_config.hpp"
#include "services/fonts/text_font.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::raster {

using FontSource = std::function<services::TextFontPtr(int size)>;

struct TextLayers {
  imaging::Image mask;        // L: 255 = text area
  imaging::Image text_image;  // RGBA: box and glyphs in colour, transparent elsewhere
  imaging::Image glyph_mask;  // L: glyph coverage only
};

// Ink box of a line drawn at (0, 0), relative to the top-left of its layout
// box (the top of the layout box is the font's ascender line).
struct InkBox {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};

// Nothing when the line has no ink (blank) or the font fails.
std::optional<InkBox> measure_text(const services::TextFont& font, std::string_view utf8);
// A line's ink: its box (as measure_text gives it) and the coverage of its
// glyphs merged over that box (the larger coverage wins where glyphs
// overlap), from one pass over the glyphs. Nothing when the line has no ink.
struct LineInk {
  InkBox box;
  cv::Mat coverage;  // CV_8UC1, box-sized
};
std::optional<LineInk> render_line(const services::TextFont& font, std::string_view utf8);
// Draws a line with the top-left of its layout box at (x, y): every covered
// pixel gets plot(x, y, coverage 1..255).
void draw_text(const services::TextFont& font, std::string_view utf8, int x, int y,
               const std::function<void(int, int, uint8_t)>& plot);

// Empty layers of width x height (transparent text image, zero masks).
TextLayers empty_text_layers(int width, int height);

// The three layers of the configuration's text at width x height, with
// deformation and fragmentation applied when switched on. Fragmentation draws
// from `standard_random` (the thread's standard source of the render).
TextLayers generate_text_mask(const Config& config, int width, int height, const FontSource& font,
                              Random& standard_random);

// ---- Deformations: (mask, text image) in, deformed pair out ----------------

using MaskAndText = std::pair<imaging::Image, imaging::Image>;

MaskAndText apply_text_deformation_effect(const imaging::Image& mask, const imaging::Image& text_image, int width,
                                          int height, const Config& config);
MaskAndText apply_arch_deformation(const imaging::Image& mask, const imaging::Image& text_image, int width, int height,
                                   double strength, const std::string& direction);
MaskAndText apply_wave_deformation(const imaging::Image& mask, const imaging::Image& text_image, int width, int height,
                                   double strength, const std::string& direction, double frequency);
MaskAndText apply_rotation_deformation(const imaging::Image& mask, const imaging::Image& text_image, int width,
                                       int height, double angle_degrees);
MaskAndText apply_fan_deformation(const imaging::Image& mask, const imaging::Image& text_image, int width, int height,
                                  double strength);
MaskAndText apply_fisheye_deformation(const imaging::Image& mask, const imaging::Image& text_image, int width,
                                      int height, double strength);
MaskAndText apply_twist_deformation(const imaging::Image& mask, const imaging::Image& text_image, int width,
                                    int height, double strength);

// Lines as the renderer counts them: split at every "\n", empty ones included.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace kelvora::raster

#pragma once
// Text carried by the pattern: line embedding (the text drawn with the
// pattern's own lines), text in the gaps with five blend modes, the glyph
// outline ring, and the background-cut variant for photos. Pure functions of
// the configuration and their arrays; float arrays are CV_32FC(n).
#include "imaging/image.hpp"
#include "raster/draw_utils.hpp"
#include "raster/pattern_config.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <utility>

namespace kelvora::designer {

// What line embedding derives from the text alone (not from the pattern).
struct LineEmbedPrep {
  cv::Rect blur_box;            // where the glyph blur is not zero; empty without glyphs
  cv::Mat blur;                 // CV_8UC1 of the picture's size: the glyph blur, zero outside blur_box
  double blur_max = 0.0;
  std::optional<cv::Mat> ring;  // the outline ring, when the outline is on and there are glyphs
};
// `line_mask_u8` is the glyph mask (or the text mask without glyphs).
LineEmbedPrep prepare_line_embed(const cv::Mat& line_mask_u8, const raster::Config& config);

// What the blend derives from the text layers alone; the same for every
// pattern blended with these layers under the same configuration.
struct BlendTextPrep {
  bool has_text_area = false;                // the text mask has a pixel of 255
  std::optional<LineEmbedPrep> line_embed;   // when the text is carried by the lines
};

struct BlendInputs;
BlendTextPrep prepare_blend_text(const imaging::Image& text_mask, const BlendInputs& in);

// What the blend reads beside the configuration.
struct BlendInputs {
  const raster::Config& config;
  std::string pattern_color;         // the current pattern colour (get_current_pattern_color)
  const imaging::Image* photo = nullptr;  // the loaded photo (background-cut polarity)
  const imaging::Image* text_image = nullptr;  // the render's coloured text image, if any
  const imaging::Image* glyph_mask = nullptr;  // the render's glyph mask, if any
  // Worked out earlier for these text layers (prepare_blend_text), if at all.
  const BlendTextPrep* text_prep = nullptr;
};

double color_luma(const raster::Rgb& c);

// A float array clipped to 0..255 and truncated (not rounded) to 8 bits.
cv::Mat truncate_to_u8(const cv::Mat& f32);

// The pattern with the text blended in (RGB, or RGBA for an RGBA pattern);
// the pattern itself when the text mask has no pixel of 255.
imaging::Image blend_pattern_and_text(const imaging::Image& pattern, const imaging::Image& text_mask,
                                      const BlendInputs& in);

// CV_8UC1 of 0/255: the pattern's lines.
cv::Mat pattern_foreground_mask(const cv::Mat& pattern_f32, const raster::Config& config);
// `mode` over the float pattern with text T (array) or a single colour.
cv::Mat apply_blend_mode(const cv::Mat& pattern_f32, const cv::Mat& text_f32, double h, const std::string& mode);
cv::Mat line_embed_soft_alpha(const cv::Mat& line_mask_u8, const raster::Config& config);

struct LinePolarity {
  bool light = false;
  raster::Rgb background{255, 255, 255};
  raster::Rgb pattern{0, 0, 0};
};
LinePolarity line_embed_polarity(const BlendInputs& in);

cv::Mat apply_pattern_line_embed_effect(const cv::Mat& pattern_f32, const cv::Mat& line_mask_u8,
                                        const BlendInputs& in);
cv::Mat apply_bg_texture_line_embed_effect(const cv::Mat& array_f32, const cv::Mat& line_mask_u8,
                                           const BlendInputs& in);
// The outline ring (CV_8UC1 0/255), or nothing when off or without glyphs.
std::optional<cv::Mat> text_outline_mask(const cv::Mat& line_mask_u8, const raster::Config& config);
cv::Mat apply_line_embed_text_outline(const cv::Mat& array_f32, const cv::Mat& line_mask_u8, const raster::Config& config);

double get_pattern_line_embed_gray_percent(const raster::Config& config);
// (clamped percent, "#GGGGGG"); the caller stores the text in `pattern_line_embed_color`.
std::pair<double, std::string> pattern_line_embed_gray_for_percent(double percent);

}  // namespace kelvora::designer

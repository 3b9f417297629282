#pragma once
// From the configured text to the flat point set that the solid is extruded
// from: the text drawn into a grey mask (supersampled by the quality), softened,
// thinned so that holes inside letters stay open, thresholded, and every ink
// pixel turned into a point in font units (one unit is one pixel at
// `font_size`, whatever the supersampling), centred on the mask's centre.
//
// One call loads its own font faces; nothing is shared between calls, so
// two renders may run on two threads.
#include <opencv2/core.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "services/fonts/text_font.hpp"
#include "tools/text_3d/core/render_config.hpp"

namespace kelvora::text_3d {

// Three coordinate arrays of equal length (z is 0 everywhere).
struct PointSet {
  std::vector<double> x, y, z;
  size_t size() const { return x.size(); }
  bool empty() const { return x.empty(); }
};

// What the mask step decided, for the log and for tests.
struct GlyphMaskFacts {
  double mask_ssaa = 1.0;     // after the area cap
  int font_pixel_size = 0;    // the size the glyphs were drawn at
  int width = 0, height = 0;  // of the mask
  int threshold = 140;
  std::filesystem::path font_file;
  bool area_capped = false;
};

// Mask supersampling by quality: "高清" 2.5, "快速" 1.0, anything else 1.4.
double mask_supersampling(const std::string& render_quality);

// The glyph font: `font_path` when it loads; else the system font that draws
// every character of `text` (shared look-up); else the font shipped with the
// program. Nothing only when no font file loads at all.
services::TextFontPtr load_glyph_font(const std::string& font_path, const std::string& text, int pixel_size,
                                      std::filesystem::path* chosen = nullptr);

// The point set of the configured text; empty for a blank text or when no
// mask pixel reaches the threshold. The mask's area cap applies to the
// measured size before anything is drawn, so a long text never allocates a
// giant mask. `facts` (optional) receives what was decided.
PointSet create_text_3d_data_worker(const RenderSettings& settings, GlyphMaskFacts* facts = nullptr);

// The mask's ink pixels (value >= threshold) as points, thinned by a whole
// stride to at most `max_points`, in font units around the mask's centre.
PointSet points_from_mask(const cv::Mat& mask, int threshold, double mask_ssaa, size_t max_points = 1'000'000);

}  // namespace kelvora::text_3d

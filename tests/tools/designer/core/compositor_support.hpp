/*
 * Supplies the inputs and the image comparison that render tests share. A test takes the default
 * configuration by value, overrides a few entries and renders with it, either passing the font
 * source along directly or bundling both in a RenderContext. The comparison is exact, with no
 * tolerance for rounding. The one piece of state that outlives a call is the font cache, which a
 * mutex guards.
 */
#pragma once
// Fixtures of the compositor tests: the designer's full default
// configuration, a font source on the shipped font, small image helpers.
#include "tools/designer/core/compositor/compositor.hpp"
#include "support/temp_dir.hpp"

#include <map>
#include <mutex>

namespace kelvora::designer::testing {

// Some tests hard-code results of these values. With text_size 200.0 the one-line box test expects
// a box 2 x ((200 + 60) / 2) + 1 = 261 rows high, and the white text_bg_color is read back as a
// pixel, so changing an entry here can break expectations elsewhere.
inline raster::Config default_designer_config() {
  return raster::Config{{"text", "Kelvora"},
                {"pattern_type", "锯齿条纹"},
                {"hide_strength", 1.0},
                {"pattern_density", 25},
                {"pattern_intensity", 100},
                {"pattern_size", 50},
                {"pattern_complexity", 40},
                {"pattern_randomness", 60},
                {"text_size", 200.0},
                {"text_font", "微软雅黑"},
                {"text_bg_enabled", true},
                {"bg_enabled", false},
                {"pattern_enabled", true},
                {"multi_line_sizes", false},
                {"line1_size", 200.0},
                {"line2_size", 200.0},
                {"line3_size", 200.0},
                {"text_color", "#000000"},
                {"pattern_color", "#000000"},
                {"bg_color", "#F7F7F7"},
                {"text_bg_color", "#FFFFFF"},
                {"custom_bg_color", "#F7F7F7"},
                {"canvas_width", 1200},
                {"canvas_height", 800},
                {"use_uploaded_image", false},
                {"stripe_thickness", 15.0},
                {"zigzag_density", 0.5},
                {"zigzag_height", 60.0},
                {"zigzag_width", 8.9},
                {"zigzag_gap", 6.4},
                {"stripe_width", 10.0},
                {"contrast", 0.5},
                {"blend_mode", "对比度调制"},
                {"blend_strength", 1.0},
                {"corner_radius", 1},
                {"pattern_line_embed_enabled", true},
                {"pattern_line_embed_strength", 1.0},
                {"pattern_line_embed_darken", 0.25},
                {"pattern_line_embed_color_mode", "跟随图案"},
                {"pattern_line_embed_color", "#D8D8D8"},
                {"bg_texture_embed_enabled", false},
                {"bg_cut_brightness", 100.0},
                {"overlay_blend_mode", "正常"},
                {"edge_fade_radius", 0},
                {"outline_enabled", false},
                {"outline_color", "#FFFFFF"},
                {"outline_width", 3},
                {"text_fragmentation_enabled", false},
                {"fragmentation_type", "随机碎片"},
                {"fragment_size", 12.0},
                {"fragment_spacing", 2.0},
                {"text_deformation_enabled", false},
                {"deformation_type", "拱形"},
                {"deformation_strength", 0.3},
                {"deformation_direction", "向上"},
                {"wave_frequency", 2.0},
                {"rotation_angle", 15.0},
                {"fragment_rotation", 25.0},
                {"fragment_scatter", 0.45}};
}

// The shipped font, one face per size, shared by every render of the test.
inline raster::FontSource shipped_font() {
  // The statics belong to the lambda's body, so separate shipped_font() calls still share one
  // cache. Only the size picks the face; the text_font entry of a configuration plays no part.
  return [](int size) -> services::TextFontPtr {
    static std::mutex mu;
    static std::map<int, services::TextFontPtr> cache;
    // Held across the load as well, so two threads asking for the same new size cannot both load
    // it. It protects the map, not later use of the face.
    std::lock_guard lk(mu);
    // A new size inserts an empty entry first; if the load yields nothing, the entry stays empty
    // and the next request tries again.
    auto& f = cache[size];
    if (!f) f = services::TextFont::load(kelvora::testing::source_dir() / "ziyuan_wenjian/fonts/DejaVuSans.ttf", size,
                                         nullptr);
    return f;
  };
}

inline RenderContext standalone_context(raster::Config config = default_designer_config()) {
  RenderContext ctx;
  ctx.config = std::move(config);
  ctx.hooks.font = shipped_font();
  return ctx;
}

inline bool same_image(const imaging::Image& a, const imaging::Image& b) {
  // Must come first: cv::compare needs arrays of equal size, and reshape(1) would hide a
  // difference in channel count behind a different width.
  if (a.mode != b.mode || a.mat.size() != b.mat.size()) return false;
  if (a.empty()) return true;
  cv::Mat d;
  // countNonZero takes a single channel, so the channels are laid side by side: a 300 px wide RGBA
  // image becomes 1200 columns, and one differing channel is enough to fail.
  cv::compare(a.mat.reshape(1), b.mat.reshape(1), d, cv::CMP_NE);
  return cv::countNonZero(d) == 0;
}

}  // namespace kelvora::designer::testing

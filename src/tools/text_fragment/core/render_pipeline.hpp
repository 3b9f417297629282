#pragma once
// The render road of the text fragment tool: background, text layer (glyph
// image through the render mode), warp, placement on a canvas-sized layer and
// the blend over the background with brightness and fusion.
//
// A render reads only its RenderInput, frozen on the UI thread when it was
// asked for (configuration, text position, corner quad, backdrop and the two
// cache entries). What it makes for the UI thread (cache entries, drag
// records, text bounds, a first corner quad) comes back in RenderProducts
// beside the picture; the UI thread decides whether to adopt them. Nothing
// here touches Tk; any thread.
#include <array>
#include <memory>
#include <optional>
#include <string>

#include <opencv2/core.hpp>

#include "core/random.hpp"
#include "imaging/image.hpp"
#include "tools/text_fragment/core/font_cache.hpp"
#include "tools/text_fragment/core/text_fragment_config.hpp"

namespace kelvora::text_fragment {

// Four corners in image pixels: top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<cv::Point2d, 4>;
// (left, top, right, bottom) in image pixels.
using Bounds = std::array<int, 4>;

// One cached picture under the key it was made for.
struct CachedImage {
  std::string key;
  std::shared_ptr<const imaging::Image> image;
};

struct RenderInput {
  Config config = default_config();
  double text_x = 0.5, text_y = 0.5;  // the text's centre as fractions of the canvas
  bool show_handles = true;
  std::optional<Quad> quad;
  std::shared_ptr<const imaging::Image> backdrop;  // RGBA, within the memory budget
  std::shared_ptr<const CachedImage> background_cache;
  std::shared_ptr<const CachedImage> text_layer_cache;
  std::string preview_quality = "normal";
  // The corner quad is in force: shown handles and a quad.
  bool quad_in_use() const { return show_handles && quad.has_value(); }
};

// What a preview render hands back for the UI thread.
struct RenderProducts {
  std::shared_ptr<const CachedImage> background;  // set when newly built
  std::shared_ptr<const CachedImage> text_layer;  // set when newly built
  std::optional<Bounds> text_bounds;
  // Drag-overlay records: the layer before the warp with the corners of its
  // visible box, the warped layer and whether the quad warped it.
  std::shared_ptr<const imaging::Image> prewarp_text;
  Quad prewarp_src_points{};
  std::shared_ptr<const imaging::Image> last_text_layer;
  bool last_text_is_advanced = false;
  // The quad fitted around the text when none existed and the handles are shown.
  std::optional<Quad> first_quad;
};

struct PreviewResult {
  std::shared_ptr<imaging::Image> image;  // RGB of the canvas size
  bool force_pattern_preview = false;     // the micro-text modes: sample nearest-neighbour
  RenderProducts products;
};

// Canvas size from the configuration (at least 1 x 1).
std::pair<int, int> canvas_size(const Config& config);

// The background key: (use_uploaded_image, render_mode, width, height).
std::string background_key(const Config& config, int width, int height);
// The text-layer key: the 42 configuration values that feed the layer, then
// the preview quality, as JSON text (reals, integers and booleans kept apart).
std::string text_layer_key(const Config& config, const std::string& preview_quality);

// Checkerboard of 20 px squares, (240, 240, 240, 100) where column + row is
// even, (220, 220, 220, 100) where odd; edge squares cut.
imaging::Image create_grid_background(int width, int height);
// The backdrop, white (texture-mapping and tonal modes), transparency
// (export) or the grid (preview), first match wins. RGBA.
imaging::Image build_base_canvas(const Config& config, const imaging::Image* backdrop, int width, int height,
                                 bool for_export);
// R, G and B times the factor, truncated and clamped; alpha untouched.
imaging::Image adjust_rgba_brightness(const imaging::Image& image, double factor);
// The overlay blended over the background (both RGBA, one size) by
// blend_mode, fusion_brightness and fusion_strength.
imaging::Image composite_with_mode(const imaging::Image& background, const imaging::Image& overlay,
                                   const Config& config);

// The glyph image through the render mode: a micro-text mode, or the
// fragment mode (the fragment dispatcher when fragment_enabled).
imaging::Image apply_render_mode_effect(const imaging::Image& glyph, const Config& config, FontCache& fonts,
                                        Random& rng);

// The quad 10 px outside `bounds` on every side, clipped to the image.
Quad quad_around(const Bounds& bounds, int width, int height);

// The preview: RGB, with products. Never throws: a failure gives the error
// picture ("图像生成出错").
PreviewResult render_preview(const RenderInput& input, FontCache& fonts, Random& rng);
// The clean render for export and batch items: the background built afresh
// for export, the text layer always new (under the configured "fast_preview",
// as the preview draws it), nothing recorded; RGBA. Throws on failure.
std::shared_ptr<imaging::Image> render_export(const RenderInput& input, FontCache& fonts, Random& rng);

// The picture shown when a render fails: (240, 240, 240) with the message centred.
imaging::Image error_picture(int width, int height, FontCache& fonts);

}  // namespace kelvora::text_fragment

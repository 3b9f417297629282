/*
 * Builds the tool's picture in a fixed order: base canvas, text layer, warp, placement on a
 * canvas-sized layer, blend. The preview and the export share these steps but treat the ends
 * differently. render_preview takes the canvas and the text layer from the caches in its input
 * when their keys match, hands newly built ones back as products and turns an exception into an
 * error picture. render_export reads no cache, starts from a transparent canvas where the preview
 * shows a grid, and lets exceptions reach its caller.
 */
#include "tools/text_fragment/core/render_pipeline.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "imaging/filter.hpp"
#include "raster/compositor/edge_fade.hpp"
#include "tools/text_fragment/core/fragment_effect.hpp"
#include "tools/text_fragment/core/glyph_image.hpp"
#include "tools/text_fragment/core/micro_text_modes.hpp"
#include "tools/text_fragment/core/perspective_quad.hpp"
#include "tools/text_fragment/core/perspective_warp.hpp"

namespace kelvora::text_fragment {

namespace {

using imaging::Image;
using imaging::Mode;

constexpr int kGridSquare = 20;

cv::Mat alpha_of(const Image& rgba) {
  cv::Mat a;
  cv::extractChannel(rgba.mat, a, 3);
  return a;
}

// The corners of the layer's visible box (the whole layer when nothing shows).
Quad visible_corners(const Image& layer) {
  // The order is clockwise from the top left, which the warp relies on when it reads corners 0 and
  // 2 as opposite ends of the box.
  double x1 = 0, y1 = 0, x2 = layer.width(), y2 = layer.height();
  if (auto box = raster::get_effect_content_bbox(layer)) x1 = box->x1, y1 = box->y1, x2 = box->x2, y2 = box->y2;
  return {cv::Point2d(x1, y1), cv::Point2d(x2, y1), cv::Point2d(x2, y2), cv::Point2d(x1, y2)};
}

// Takes the extremes over all four corners, so a turned or crossed quad still gets an upright box.
// The casts truncate toward zero: -3.7 becomes -3.
Bounds quad_bounds(const Quad& q) {
  double l = q[0].x, t = q[0].y, r = q[0].x, b = q[0].y;
  for (const auto& p : q) l = std::min(l, p.x), t = std::min(t, p.y), r = std::max(r, p.x), b = std::max(b, p.y);
  return {static_cast<int>(l), static_cast<int>(t), static_cast<int>(r), static_cast<int>(b)};
}

// The bounds are in canvas pixels and may reach past the canvas edges, since nothing clips them.
struct Placed {
  Image layer;  // RGBA of the canvas size
  Bounds bounds{};
};

// The warped layer on a transparent canvas-sized layer, through its own alpha.
Placed place(const WarpedLayer& warped, const RenderInput& input, int width, int height) {
  Placed p{Image::create(Mode::RGBA, width, height), {}};
  const Image& layer = warped.image;
  // An empty layer leaves the canvas transparent and the bounds at zero.
  if (layer.empty()) return p;
  if (warped.through_quad) {
    // The quad warp returns a canvas-sized layer with the text already in position, so it is
    // pasted at the origin; centring it would move the text a second time.
    if (layer.width() == width && layer.height() == height)
      imaging::masked_paste(p.layer, layer, 0, 0);
    else
      imaging::masked_paste(p.layer, layer, static_cast<int>(input.text_x * width - layer.width() * 0.5),
                            static_cast<int>(input.text_y * height - layer.height() * 0.5));
    // Reading the quad is valid here because through_quad is set solely when a quad pointer was
    // passed to the warp, and both renders take that pointer from input.quad.
    p.bounds = quad_bounds(*input.quad);
    return p;
  }
  // The text position is the layer's centre: with text_x 0.5, a width of 1200 and a layer 300
  // wide, x is 450 and the bounds run from 450 to 750. A layer wider than the canvas can get a
  // negative x.
  const int x = static_cast<int>(input.text_x * width - layer.width() * 0.5);
  const int y = static_cast<int>(input.text_y * height - layer.height() * 0.5);
  imaging::masked_paste(p.layer, layer, x, y);
  p.bounds = {x, y, x + layer.width(), y + layer.height()};
  return p;
}

// Draws the glyph picture, swaps in the default glyph when nothing came out, and applies the
// render mode. The RGBA conversion has to come before the effect, and alpha_of and the placement
// later depend on a fourth channel.
Image text_layer_for(const RenderInput& input, FontCache& fonts, Random& rng) {
  Image glyph = generate_text_image(input.config, input.quad_in_use(), fonts);
  if (glyph.empty()) glyph = default_glyph(input.config, fonts);
  if (glyph.mode != Mode::RGBA) glyph = imaging::convert(glyph, Mode::RGBA);
  return apply_render_mode_effect(glyph, input.config, fonts, rng);
}

}  // namespace

// A size below 1 is raised to 1, so later steps do not meet a zero or negative canvas.
std::pair<int, int> canvas_size(const Config& config) {
  return {std::max(1, static_cast<int>(num(config, "canvas_width", 1200))),
          std::max(1, static_cast<int>(num(config, "canvas_height", 800)))};
}

// The mode is part of the key because two modes start from white instead of the grid. The
// backdrop's pixels are not in it, so whoever holds the cached image has to drop it when the
// backdrop changes.
std::string background_key(const Config& config, int width, int height) {
  return Config::array({flag(config, "use_uploaded_image", false), text(config, "render_mode", kModeFragments), width,
                        height})
      .dump();
}

// Lists the settings the unwarped text layer depends on. Position, rotation and blending are left
// out because they act after this layer, so dragging or turning the text keeps the cached one. A
// new setting that alters the layer must be added here, or a stale layer would still match.
std::string text_layer_key(const Config& config, const std::string& preview_quality) {
  enum Kind { Text, Real, Int, Bool };
  static const std::pair<const char*, Kind> keys[] = {
      {"text", Text},
      {"text_size", Real},
      {"text_font", Text},
      {"text_color", Text},
      {"render_mode", Text},
      {"micro_text", Text},
      {"micro_text_size", Real},
      {"micro_text_spacing", Real},
      {"mapping_strength", Real},
      {"fragment_enabled", Bool},
      {"fragment_type", Text},
      {"fragment_size", Real},
      {"fragment_spacing", Real},
      {"fragment_randomness", Real},
      {"enhance_enabled", Bool},
      {"enhance_flow_strength", Real},
      {"enhance_rot_jitter", Real},
      {"enhance_shadow_intensity", Int},
      {"enhance_shadow_blur", Real},
      {"enhance_light_dir_deg", Real},
      {"enhance_occlusion_rate", Real},
      {"enhance_occlusion_size", Int},
      {"enhance_occlusion_alpha", Int},
      {"multiscale_enabled", Bool},
      {"multiscale_micro_size", Real},
      {"multiscale_micro_density", Real},
      {"multiscale_alpha", Int},
      {"interference_enabled", Bool},
      {"interference_line_density", Real},
      {"interference_line_width", Real},
      {"interference_alpha", Int},
      {"shuffle_enabled", Bool},
      {"shuffle_ratio", Real},
      {"shuffle_radius", Int},
      {"motion_enabled", Bool},
      {"motion_rate", Real},
      {"motion_length", Int},
      {"motion_angle", Real},
      {"chroma_enabled", Bool},
      {"chroma_shift", Int},
      {"erosion_enabled", Bool},
      {"erosion_pixels", Int},
  };
  // Built once and then only read. A name in the table needs a default of the matching type, since
  // def is read with a typed get.
  static const Config defaults = default_config();
  Config key = Config::array();
  for (const auto& [name, kind] : keys) {
    const Config& def = defaults[name];
    switch (kind) {
      // Values pass through the typed readers, so a missing setting and one set to its default
      // produce the same key.
      case Text: key.push_back(text(config, name, def.get<std::string>())); break;
      case Real: key.push_back(num(config, name, def.get<double>())); break;
      // Truncation makes 12 and 12.7 share a key.
      case Int: key.push_back(static_cast<long long>(num(config, name, def.get<double>()))); break;
      case Bool: key.push_back(flag(config, name, def.get<bool>())); break;
    }
  }
  key.push_back(preview_quality);
  return key.dump();
}

Image create_grid_background(int width, int height) {
  Image grid = Image::create(Mode::RGBA, std::max(1, width), std::max(1, height));
  for (int y = 0; y < grid.height(); ++y) {
    uint8_t* d = grid.mat.ptr<uint8_t>(y);
    const int row = y / kGridSquare;
    for (int x = 0; x < grid.width(); ++x) {
      // Square column plus square row decides the shade: pixel (25, 5) has 1 + 0, odd, and gets
      // 220; pixel (25, 25) has 1 + 1, even, and gets 240.
      const uint8_t v = ((x / kGridSquare + row) % 2 == 0) ? 240 : 220;
      d[4 * x] = d[4 * x + 1] = d[4 * x + 2] = v;
      d[4 * x + 3] = 100;
    }
  }
  return grid;
}

// The order of the tests matters: a usable backdrop wins over the mode, and the two white modes
// win over for_export. The backdrop keeps its own size; width and height apply to the generated
// canvases.
Image build_base_canvas(const Config& config, const Image* backdrop, int width, int height, bool for_export) {
  if (flag(config, "use_uploaded_image", false) && backdrop && !backdrop->empty())
    return backdrop->mode == Mode::RGBA ? backdrop->clone() : imaging::convert(*backdrop, Mode::RGBA);
  const std::string mode = text(config, "render_mode", kModeFragments);
  if (mode == kModeTextureMapping || mode == kModeTonalWord)
    return Image::create(Mode::RGBA, width, height, cv::Scalar(255, 255, 255, 255));
  // Keeps the preview's grid out of the exported picture.
  if (for_export) return Image::create(Mode::RGBA, width, height);
  return create_grid_background(width, height);
}

Image adjust_rgba_brightness(const Image& image, double factor) {
  Image out = image.mode == Mode::RGBA ? image.clone() : imaging::convert(image, Mode::RGBA);
  uint8_t lut[256];
  // One table serves the three colour channels, and alpha is left as it was. With factor 1.5 a
  // value of 100 becomes 150 and 200 is clamped from 300 to 255; a negative factor gives 0.
  for (int v = 0; v < 256; ++v) lut[v] = static_cast<uint8_t>(std::clamp(static_cast<int>(v * factor), 0, 255));
  for (int y = 0; y < out.height(); ++y) {
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < out.width(); ++x)
      for (int c = 0; c < 3; ++c) d[4 * x + c] = lut[d[4 * x + c]];
  }
  return out;
}

// Brightens the overlay, blends it onto the background, then fades and softens the result by
// fusion_strength. The optional steps have their own handlers, so a failure in one keeps the
// picture reached so far instead of losing the whole blend.
Image composite_with_mode(const Image& background, const Image& overlay, const Config& config) {
  try {
    const double brightness = num(config, "fusion_brightness", 1.0);
    Image o = overlay.mode == Mode::RGBA ? overlay : imaging::convert(overlay, Mode::RGBA);
    // Acts on the overlay alone; the background keeps its brightness.
    if (std::fabs(brightness - 1.0) > 0.001) {
      try {
        o = adjust_rgba_brightness(o, brightness);
      } catch (...) {
      }
    }
    const Image b = background.mode == Mode::RGBA ? background : imaging::convert(background, Mode::RGBA);
    Image r;
    if (text(config, "blend_mode", "正常") == "正片叠底") {
      cv::Mat b_rgb, o_rgb;
      cv::cvtColor(b.mat, b_rgb, cv::COLOR_RGBA2RGB);
      cv::cvtColor(o.mat, o_rgb, cv::COLOR_RGBA2RGB);
      const cv::Mat product = imaging::multiply_truncating(b_rgb, o_rgb);
      // The product has three channels, so split fills planes 0 to 2 and leaves the last free for
      // the overlay's alpha. With that alpha the composite leaves the background untouched where
      // the overlay is transparent.
      cv::Mat planes[4];
      cv::split(product, planes);
      planes[3] = alpha_of(o);
      cv::Mat merged;
      cv::merge(planes, 4, merged);
      r = imaging::alpha_composite(b, Image::wrap(Mode::RGBA, merged));
    } else {
      r = imaging::alpha_composite(b, o);
    }
    // Clamped so that the mask product below stays within a byte; the default of 0 skips both
    // fusion steps.
    const double s = std::clamp(num(config, "fusion_strength", 0.0), 0.0, 1.0);
    if (s > 0.0001) {
      const cv::Mat a = alpha_of(o);
      try {
        // Pastes the background back over the text in proportion to the strength: alpha 200 at
        // strength 0.5 gives a mask of 100, so a larger strength makes the text fainter.
        cv::Mat m(a.size(), CV_8UC1);
        for (int y = 0; y < a.rows; ++y)
          for (int x = 0; x < a.cols; ++x) m.at<uint8_t>(y, x) = static_cast<uint8_t>(a.at<uint8_t>(y, x) * s);
        imaging::masked_paste(r, b, m, 0, 0);
      } catch (...) {
      }
      try {
        // Both blur sizes grow with the strength: 0.5 gives 2 for the mask and 3 for the picture,
        // 1 gives 3 and 5. The softened mask confines the blur to the text and its rim.
        const cv::Mat soft = imaging::gaussian_blur(a, std::max(1, static_cast<int>(1 + 2 * s)));
        const Image blurred = imaging::gaussian_blur(r, static_cast<int>(1 + 4 * s));
        // The paste goes into a copy that replaces r at the end, so an exception halfway leaves r
        // whole.
        Image mixed = r.clone();
        imaging::masked_paste(mixed, blurred, soft, 0, 0);
        r = std::move(mixed);
      } catch (...) {
      }
    }
    return r;
  } catch (...) {
    // Last resort: a plain composite without brightness, blend mode or fusion. An exception from
    // it reaches the caller.
    return imaging::alpha_composite(background, overlay);
  }
}

// The three micro-text modes are tested first, so fragment_enabled has no say in them. The random
// source is used by the fragment effect alone.
Image apply_render_mode_effect(const Image& glyph, const Config& config, FontCache& fonts, Random& rng) {
  if (glyph.empty()) return glyph;
  const std::string mode = text(config, "render_mode", kModeFragments);
  if (mode == kModeTextureMapping) return create_hidden_mapping_text_image(glyph, config, fonts);
  if (mode == kModeTonalWord) return create_tonal_hidden_mapping_text_image(glyph, config, fonts);
  if (mode == kModeStrokeFill) return create_microtext_fill_text_image(glyph, config, fonts);
  if (!flag(config, "fragment_enabled", true)) return glyph;
  return apply_fragment_effect(glyph, config, rng);
}

// Bounds from 450 to 750 give a quad from 440 to 760 unless the canvas edge cuts it.
Quad quad_around(const Bounds& b, int width, int height) {
  if (auto q = quad_from_bounds(b, 10, width, height)) return *q;
  return default_quad(width, height);
}

// Falls back in steps: the message, then a grey bar if the font or the drawing fails, then a plain
// picture of fixed size that ignores the canvas. That last creation has no handler around it.
Image error_picture(int width, int height, FontCache& fonts) {
  try {
    Image img = Image::create(Mode::RGB, width, height, cv::Scalar(240, 240, 240));
    const std::string message = "图像生成出错";
    auto font = fonts.font("", 16, message);
    if (!font) throw std::runtime_error("no font");
    Image ink = Image::create(Mode::RGBA, width, height);
    const auto box = font->render_text(message);
    // Half the measured text size is taken off the canvas centre, which gives the top-left
    // position for the text.
    draw_lines(ink, *font, message, width / 2 - box.width() / 2, height / 2 - box.height() / 2, 0, {128, 128, 128});
    return imaging::convert(imaging::alpha_composite(imaging::convert(img, Mode::RGBA), ink), Mode::RGB);
  } catch (...) {
  }
  try {
    Image img = Image::create(Mode::RGB, width, height, cv::Scalar(240, 240, 240));
    cv::rectangle(img.mat, cv::Point(width / 4, height / 2 - 25), cv::Point(3 * width / 4, height / 2 + 25),
                  cv::Scalar(200, 200, 200), cv::FILLED);
    return img;
  } catch (...) {
  }
  return Image::create(Mode::RGB, 800, 600, cv::Scalar(245, 245, 245));
}

PreviewResult render_preview(const RenderInput& input, FontCache& fonts, Random& rng) {
  PreviewResult result;
  const auto [width, height] = canvas_size(input.config);
  try {
    // Background: the cached one when its key matches.
    std::shared_ptr<const Image> background;
    const std::string bg_key = background_key(input.config, width, height);
    if (input.background_cache && input.background_cache->key == bg_key && input.background_cache->image)
      background = input.background_cache->image;
    if (!background) {
      background = std::make_shared<const Image>(
          build_base_canvas(input.config, input.backdrop.get(), width, height, false));
      // Filled only when the canvas was built here, so a cache hit leaves this product null.
      result.products.background = std::make_shared<const CachedImage>(CachedImage{bg_key, background});
    }
    // Text layer: the cached one when its key matches.
    std::shared_ptr<const Image> layer;
    // A hit also keeps the random fragment pattern as it was; a rebuild draws from rng again.
    const std::string layer_key = text_layer_key(input.config, input.preview_quality);
    if (input.text_layer_cache && input.text_layer_cache->key == layer_key && input.text_layer_cache->image)
      layer = input.text_layer_cache->image;
    if (!layer) {
      layer = std::make_shared<const Image>(text_layer_for(input, fonts, rng));
      result.products.text_layer = std::make_shared<const CachedImage>(CachedImage{layer_key, layer});
    }
    const Quad source = visible_corners(*layer);
    // The unwarped layer is shared, not copied, and travels with the corners it was warped from,
    // so the two must be used as a pair.
    result.products.prewarp_text = layer;
    result.products.prewarp_src_points = source;

    const bool through_quad = input.quad_in_use();
    const WarpedLayer warped = apply_perspective_transform(*layer, source, through_quad ? &*input.quad : nullptr,
                                                           width, height, input.config);
    // Stored before placement, so its size depends on the path taken: canvas-sized through the
    // quad, the layer's own size otherwise. The flag beside it tells which.
    result.products.last_text_layer = std::make_shared<const Image>(warped.image);
    result.products.last_text_is_advanced = warped.through_quad;

    const Placed placed = place(warped, input, width, height);
    result.products.text_bounds = placed.bounds;
    const Image blended = composite_with_mode(*background, placed.layer, input.config);
    // Offered only when there is no quad yet and handles are wanted. It surrounds the text as
    // placed, after the simple transform has changed its size.
    if (!input.quad && input.show_handles) result.products.first_quad = quad_around(placed.bounds, width, height);
    result.image = std::make_shared<Image>(imaging::convert(blended, Mode::RGB));
    result.force_pattern_preview = is_microtext_render_mode(text(input.config, "render_mode", kModeFragments));
    return result;
  } catch (...) {
  }
  // A fresh result, so products gathered before the exception are not handed to the caller.
  PreviewResult failed;
  failed.image = std::make_shared<Image>(error_picture(width, height, fonts));
  return failed;
}

// Rebuilds the canvas and the text layer even if the input carries matching caches, and returns
// the blend without the preview's conversion to RGB.
std::shared_ptr<Image> render_export(const RenderInput& input, FontCache& fonts, Random& rng) {
  // "fast_preview" is the user's setting for every render of this tool, not a
  // preview-only saving: the export leaves out the layers the preview leaves
  // out, so the file is the picture the user looked at.
  const auto [width, height] = canvas_size(input.config);
  const Image background = build_base_canvas(input.config, input.backdrop.get(), width, height, true);
  const Image layer = text_layer_for(input, fonts, rng);
  const bool through_quad = input.quad_in_use();
  const WarpedLayer warped = apply_perspective_transform(layer, visible_corners(layer),
                                                         through_quad ? &*input.quad : nullptr, width, height,
                                                         input.config);
  const Placed placed = place(warped, input, width, height);
  return std::make_shared<Image>(composite_with_mode(background, placed.layer, input.config));
}

}  // namespace kelvora::text_fragment

/*
 * Renders a design by drawing a pattern and a text mask and blending them, either on a canvas of
 * their own or into the user's photo. render_preview builds one Compositor for a render, and
 * generate_image picks the standalone, embedded or background texture layout; export takes the
 * same path with the clean flag set. Making a text mask fills layers_, which the blending step
 * reads, so the mask has to come first. Values for the caller to keep travel back in effects_,
 * while the context is only read. A layout that returns no image is reported as superseded.
 */
#include "tools/designer/core/compositor/compositor.hpp"

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "raster/compositor/edge_fade.hpp"
#include "tools/designer/core/compositor/text_blend.hpp"
#include "raster/draw_utils.hpp"
#include "services/fonts/font_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace kelvora::designer {
namespace {

using imaging::Image;
using imaging::Mode;

// A value that as_integer cannot read gives def, so a setting of the wrong type acts like a
// missing one.
long long config_int(const raster::Config& c, const char* key, long long def) {
  return raster::as_integer(raster::get_or(c, key, def)).value_or(def);
}
double config_double(const raster::Config& c, const char* key, double def) {
  return raster::as_number(raster::get_or(c, key, def)).value_or(def);
}
bool config_flag(const raster::Config& c, const char* key, bool def) { return raster::is_truthy(raster::get_or(c, key, def)); }
// Only real strings are taken; a number or flag under this key gives def and is not turned into
// text.
std::string config_text(const raster::Config& c, const char* key, const std::string& def) {
  const raster::Config& v = raster::get_or(c, key, def);
  return v.is_string() ? v.get<std::string>() : def;
}

// Returned by the photo layouts when there is no photo, so that the render yields a picture and
// does not count as superseded.
Image placeholder_without_photo() { return Image::create(Mode::RGB, 100, 100, cv::Scalar(247, 247, 247)); }

// Photos come as RGB, RGBA or L; other modes are read as RGB, or RGBA when
// they carry transparency.
Image normalised_photo(const Image& photo) {
  switch (photo.mode) {
    case Mode::RGB:
    case Mode::RGBA:
    case Mode::L:
      return photo.clone();
    case Mode::LA:
      return imaging::convert(photo, Mode::RGBA);
    case Mode::P:
      return imaging::convert(photo, photo.transparency >= 0 ? Mode::RGBA : Mode::RGB);
  }
  return imaging::convert(photo, Mode::RGB);
}

// The rectangle must lie inside the image, because OpenCV raises an error otherwise. The clone
// detaches the result from the larger image's buffer.
Image crop(const Image& img, int x, int y, int w, int h) {
  Image out;
  out.mode = img.mode;
  out.mat = img.mat(cv::Rect(x, y, w, h)).clone();
  return out;
}

}  // namespace

// ---- pure helpers -----------------------------------------------------------------

EmbeddedPadding get_embedded_content_padding(long long width, long long height) {
  // Without a usable size there is no padding, and the inner size is raised to at least 1 so that
  // it can still be drawn.
  if (width <= 0 || height <= 0) {
    return {0, 0, static_cast<int>(std::max<long long>(1, width)), static_cast<int>(std::max<long long>(1, height))};
  }
  const double ratio = EMBEDDED_CONTENT_PADDING_RATIO;
  const long long rx = numeric::round_half_even_int(static_cast<double>(width) * ratio);
  const long long ry = numeric::round_half_even_int(static_cast<double>(height) * ratio);
  // The cap of (width - 32) / 2 aims to leave 32 px inside, but the minimum of 8 wins over it. For
  // width 40 the cap is 4, so pad_x becomes 8 and the inner width 24; for width 10 the inner width
  // is held at 1.
  const long long pad_x = std::max<long long>(8, std::min({rx, 48LL, std::max<long long>(0, (width - 32) / 2)}));
  const long long pad_y = std::max<long long>(8, std::min({ry, 40LL, std::max<long long>(0, (height - 32) / 2)}));
  EmbeddedPadding p;
  p.pad_x = static_cast<int>(pad_x);
  p.pad_y = static_cast<int>(pad_y);
  p.inner_width = static_cast<int>(std::max<long long>(1, width - 2 * pad_x));
  p.inner_height = static_cast<int>(std::max<long long>(1, height - 2 * pad_y));
  return p;
}

Image compose_embedded_pattern_with_padding(const Image& inner, int outer_width, int outer_height, int pad_x,
                                            int pad_y) {
  // Starts fully transparent, so the padding around inner lets the photo show through; an empty
  // inner gives a wholly transparent picture.
  Image out = Image::create(Mode::RGBA, std::max(1, outer_width), std::max(1, outer_height), cv::Scalar::all(0));
  if (!inner.empty()) imaging::alpha_composite_at(out, imaging::convert(inner, Mode::RGBA), pad_x, pad_y);
  return out;
}

// Blends layer into base at (x, y) with weight layer alpha × s. The result is RGBA if the layer is
// RGBA and RGB otherwise, whatever mode the base came in.
Image apply_pattern_blending(const Image& base_in, const Image& layer_in, int x, int y, double s,
                             const std::string& mode) {
  // Any other mode name, known or not, is blended as a plain overlay.
  const bool multiply = mode == "正片叠底";
  const bool rgba = layer_in.mode == Mode::RGBA;
  Image base = imaging::convert(base_in, rgba ? Mode::RGBA : Mode::RGB);
  const Image layer = rgba ? layer_in : imaging::convert(layer_in, Mode::RGB);
  // Cuts the layer to the base, so x and y may be negative or the layer may overhang; without it
  // the row pointers would run outside the buffers.
  const cv::Rect area = cv::Rect(x, y, layer.width(), layer.height()) & cv::Rect(0, 0, base.width(), base.height());
  if (area.empty()) return base;
  const float sf = static_cast<float>(s);
  const int bc = base.channels();
  for (int r = 0; r < area.height; ++r) {
    uint8_t* b = base.mat.ptr<uint8_t>(area.y + r) + static_cast<size_t>(area.x) * bc;
    // Skips the part of the layer that was cut off: at x = -5 the area starts at base column 0 and
    // layer column 5.
    const uint8_t* p = layer.mat.ptr<uint8_t>(area.y - y + r) + static_cast<size_t>(area.x - x) * layer.channels();
    for (int c = 0; c < area.width; ++c, b += bc, p += layer.channels()) {
      const float a = rgba ? p[3] / 255.0f : 1.0f;
      const float w = a * sf;
      // Only the three colours are mixed; a fourth channel of the base keeps its value. With base
      // 200, layer 100, alpha 1 and s 0.5, the plain mode gives 150, while multiply first forms
      // 200 × 100 / 255, about 78, and gives about 139.
      for (int k = 0; k < 3; ++k) {
        const float bv = b[k];
        const float pv = multiply ? bv * p[k] / 255.0f : static_cast<float>(p[k]);
        b[k] = numeric::to_u8(bv * (1.0f - w) + pv * w);
      }
    }
  }
  return base;
}

Image apply_pattern_blending(const Image& base, const Image& layer, int x, int y, const raster::Config& config) {
  return apply_pattern_blending(base, layer, x, y, config_double(config, "blend_strength", 1.0),
                                config_text(config, "overlay_blend_mode", "正常"));
}

Image create_error_image(const std::string& message, int width, int height, const raster::FontSource& font) {
  const int W = std::max(1, width), H = std::max(1, height);
  Image img = Image::create(Mode::RGB, W, H, cv::Scalar(255, 255, 255));
  // A font that cannot be loaded leaves f null and the text is skipped, so this still returns a
  // white picture instead of throwing while an error is being shown.
  services::TextFontPtr f;
  try {
    f = font ? font(20) : services::FontManager::instance().get_font(20);
  } catch (const std::exception&) {
    f = nullptr;
  }
  const std::string lines[] = {"⚠️ 模块加载错误", "", message, "", "请尝试重新启动程序"};
  // Five lines at a step of 30 px take 150 px, so the first starts 75 px above the middle: at
  // height 300 they lie at 75, 105, 135, 165 and 195.
  int y = H / 2 - 5 * 15;
  for (const std::string& line : lines) {
    if (!line.empty() && f) {
      int tw = 0;
      if (auto box = raster::measure_text(*f, line)) {
        tw = box->right - box->left;
      } else {
        // A rough width when measuring fails: 10 px for each byte, not for each character, so
        // non-ASCII text is rated wider.
        tw = static_cast<int>(line.size()) * 10;
      }
      const int x = static_cast<int>(numeric::floor_div(W - tw, 2));
      raster::draw_text(*f, line, x, y, [&](int px, int py, uint8_t cov) {
        // Text wider than the picture starts at a negative x, so pixels outside have to be dropped
        // before the pointer is formed.
        if (px < 0 || py < 0 || px >= W || py >= H) return;
        auto* p = img.mat.ptr<uint8_t>(py) + px * 3;
        const float a = cov / 255.0f;
        // Mixes towards pure red by coverage: full coverage gives 255, 0, 0 whatever was there,
        // and partial coverage smooths the glyph edges.
        p[0] = numeric::to_u8(p[0] * (1 - a) + 255.0f * a);
        p[1] = numeric::to_u8(p[1] * (1 - a));
        p[2] = numeric::to_u8(p[2] * (1 - a));
      });
    }
    y += 30;
  }
  return img;
}

namespace {
// Holds the smaller picture for as long as the picture lives; found again
// through the picture's own control block.
struct PictureSource {
  std::shared_ptr<const Image> source;
  // A custom deleter replaces the default one, so it has to free the picture itself.
  void operator()(const Image* picture) const { delete picture; }
};
}  // namespace

// Ties source to the picture without a field in Image. The link belongs to the shared pointer and
// its copies; an Image copied out of it carries no source.
imaging::ImagePtr picture_with_source(Image picture, std::shared_ptr<const Image> source) {
  if (!source) return std::make_shared<const Image>(std::move(picture));
  return imaging::ImagePtr(new Image(std::move(picture)), PictureSource{std::move(source)});
}

const Image* picture_source(const imaging::ImagePtr& picture) {
  // get_deleter gives null for a pointer made with another deleter, so pictures without a source
  // are told apart here. The pointer returned is not an owner: keep the picture alive while using
  // it.
  const PictureSource* s = picture ? std::get_deleter<PictureSource>(picture) : nullptr;
  return s ? s->source.get() : nullptr;
}

// ---- one render -------------------------------------------------------------------

Compositor::Compositor(const RenderContext& ctx)
    : ctx_(ctx), engine_(std::make_unique<PatternEngine>(ctx.config, ctx.engine)) {}

Compositor::~Compositor() = default;

raster::FontSource Compositor::font_source() const {
  // A font hook in the context takes precedence over the shared FontManager.
  if (ctx_.hooks.font) return ctx_.hooks.font;
  return [](int size) { return services::FontManager::instance().get_font(size); };
}

std::string Compositor::current_pattern_color() { return engine_->get_current_pattern_color(); }

Image Compositor::generate_pattern(int width, int height) { return engine_->generate_pattern(width, height); }

Image Compositor::generate_text_mask(int width, int height) {
  // The memo describes the layers about to be replaced, so it is dropped before new ones are
  // drawn; blending then derives its data afresh.
  layers_memo_.reset();
  layers_ = raster::generate_text_mask(config(), width, height, font_source(), thread_standard_random());
  return layers_.mask;
}

namespace {
// The suffix has seven characters, so a key that is nothing but "_config" does not count, nor does
// a matching key whose value is not an object.
bool pattern_sub_configuration(const std::string& name, const raster::Config& value) {
  return value.is_object() && name.size() > 7 && name.ends_with("_config");
}
}  // namespace

// Leaves out the nested pattern settings, so that a change in one of them does not make the kept
// text layers look outdated.
raster::Config text_layer_settings(const raster::Config& config) {
  if (!config.is_object()) return config;
  raster::Config out = raster::Config::object();
  for (auto it = config.begin(); it != config.end(); ++it)
    if (!pattern_sub_configuration(it.key(), it.value())) out[it.key()] = it.value();
  return out;
}

// Gives the answer of comparing with text_layer_settings(config), but without building that copy.
// Both objects are walked in step, skipping nested pattern settings in config: keys a, x_config, b
// match kept keys a, b if x_config holds an object. The walk relies on both listing their keys in
// the same order.
bool same_text_layer_settings(const raster::Config& config, const raster::Config& settings) {
  if (!config.is_object() || !settings.is_object()) return config == settings;
  auto kept = settings.begin();
  for (auto it = config.begin(); it != config.end(); ++it) {
    if (pattern_sub_configuration(it.key(), it.value())) continue;
    if (kept == settings.end() || kept.key() != it.key() || kept.value() != it.value()) return false;
    ++kept;
  }
  // Kept keys left over mean that a setting has since been removed from config.
  return kept == settings.end();
}

// Returns the mask from the context's memo when size, text settings and fonts are unchanged;
// otherwise draws it and records a new memo. Either way layers_ and layers_memo_ end up describing
// the same layers, which blend_pattern_and_text depends on.
Image Compositor::quick_text_mask(int width, int height) {
  // Fragments draw from the render's random source: such text is drawn
  // every time, so that the source moves on as it always does.
  if (config_flag(config(), "text_fragmentation_enabled", false)) return generate_text_mask(width, height);
  const raster::FontSource fonts = font_source();
  if (const auto& kept = ctx_.text_memo;
      kept && kept->width == width && kept->height == height && same_text_layer_settings(config(), kept->settings)) {
    bool same_fonts = true;
    // Asks again for each recorded size, because the same settings can lead to a different font
    // once the font source changes.
    for (const auto& [size, font] : kept->fonts) same_fonts = same_fonts && fonts && fonts(size) == font;
    if (same_fonts) {
      layers_ = kept->layers;
      layers_memo_ = kept;
      return layers_.mask;
    }
  }
  auto memo = std::make_shared<TextLayerMemo>();
  memo->settings = text_layer_settings(config());
  memo->width = width;
  memo->height = height;
  raster::FontSource recording;
  if (fonts) {
    // Notes each font the drawing asks for, as that list is what a later render checks. The lambda
    // holds references to locals, so it must not be kept beyond this call.
    recording = [&fonts, &memo](int size) {
      services::TextFontPtr f = fonts(size);
      memo->fonts.emplace_back(size, f);
      return f;
    };
  }
  memo->layers = raster::generate_text_mask(config(), width, height, recording, thread_standard_random());
  layers_ = memo->layers;
  BlendInputs in{config(), current_pattern_color(), ctx_.photo.get(),
                 layers_.text_image.empty() ? nullptr : &layers_.text_image,
                 layers_.glyph_mask.empty() ? nullptr : &layers_.glyph_mask};
  // Prepared from layers_, which therefore has to be set first. Keeping it in the memo spares
  // later renders with the same text this work.
  memo->blend = prepare_blend_text(layers_.mask, in);
  layers_memo_ = memo;
  // Handed out through effects_, since the context is not written to. Reuse happens only when a
  // later context carries this memo as text_memo. The move comes last because it empties the local
  // pointer.
  effects_.text_memo = std::shared_ptr<const TextLayerMemo>(std::move(memo));
  return layers_.mask;
}

// The text image and glyph mask come from layers_, not from the arguments, so text_mask should
// belong to the latest mask call and the same size.
Image Compositor::blend_pattern_and_text(const Image& pattern, const Image& text_mask) {
  BlendInputs in{config(), current_pattern_color(), ctx_.photo.get(),
                 layers_.text_image.empty() ? nullptr : &layers_.text_image,
                 layers_.glyph_mask.empty() ? nullptr : &layers_.glyph_mask};
  // What was derived from kept layers holds only for those very layers.
  if (layers_memo_ && text_mask.mat.data == layers_memo_->layers.mask.mat.data &&
      layers_.glyph_mask.mat.data == layers_memo_->layers.glyph_mask.mat.data)
    in.text_prep = &layers_memo_->blend;
  return designer::blend_pattern_and_text(pattern, text_mask, in);
}

std::optional<Image> Compositor::generate_image() {
  // Clears what an earlier call left, so the accessors cannot return pictures of another render.
  without_handles_.reset();
  display_source_.reset();
  if (config_flag(config(), "use_uploaded_image", false)) return create_embedded_layout();
  return create_standalone_layout();
}

std::optional<Image> Compositor::create_standalone_layout() {
  const int W = static_cast<int>(std::max<long long>(1, config_int(config(), "canvas_width", 1200)));
  const int H = static_cast<int>(std::max<long long>(1, config_int(config(), "canvas_height", 800)));
  const double r = ctx_.half_scale() ? 0.5 : 1.0;
  // A 1200 × 800 canvas at half scale is drawn at 600 × 400. The lower bound matters for a 1 px
  // canvas, which would otherwise be halved to 0.
  const int gw = std::max(1, static_cast<int>(W * r));
  const int gh = std::max(1, static_cast<int>(H * r));
  // Asked before each costly step, so that a render that is no longer wanted stops early.
  if (should_abort_generation()) return std::nullopt;
  Image pattern = generate_pattern(gw, gh);
  if (should_abort_generation()) return std::nullopt;
  const bool quick = r != 1.0 && ctx_.quick_picture();
  Image mask = quick ? quick_text_mask(gw, gh) : generate_text_mask(gw, gh);
  if (quick) {
    // Blended at half size; the full-size picture repeats its pixels (what
    // the canvas shows is scaled from the half-size one, see picture_source).
    auto small = std::make_shared<const Image>(blend_pattern_and_text(pattern, mask));
    Image out = imaging::resize(*small, W, H, imaging::Filter::Nearest);
    display_source_ = std::move(small);
    without_handles_ = out;
    return out;
  }
  if (r != 1.0) {
    try {
      pattern = imaging::resize(pattern, W, H, imaging::Filter::Bilinear);
      // Nearest keeps the mask to values it already had, where bilinear would add in-between ones.
      // The text image and glyph mask are enlarged the same way because the blend reads them
      // together with the mask and pattern.
      mask = imaging::resize(mask, W, H, imaging::Filter::Nearest);
      if (!layers_.text_image.empty())
        layers_.text_image = imaging::resize(layers_.text_image, W, H, imaging::Filter::Nearest);
      if (!layers_.glyph_mask.empty())
        layers_.glyph_mask = imaging::resize(layers_.glyph_mask, W, H, imaging::Filter::Nearest);
      layers_.mask = mask;
    } catch (const std::exception&) {
      // A failed enlargement is ignored: the blend works on what it has.
    }
  }
  Image out = blend_pattern_and_text(pattern, mask);
  without_handles_ = out;
  return out;
}

// Draws pattern and text at scale_ratio, brings the blend to the inner size and sets it within the
// padding. An inner size of 400 × 300 at ratio 0.5 is drawn at 200 × 150 and then enlarged.
std::optional<Image> Compositor::generate_embedded_pattern_with_text(int outer_width, int outer_height,
                                                                     double scale_ratio) {
  const int OW = std::max(1, outer_width), OH = std::max(1, outer_height);
  EmbeddedPadding pad{0, 0, OW, OH};
  // In perspective mode the layer fills the whole outer size, without a transparent border.
  if (!ctx_.geometry.perspective_mode) pad = get_embedded_content_padding(OW, OH);
  // Zero and NaN mean no scaling, as they would give no usable drawing size.
  const double s = scale_ratio == 0.0 || std::isnan(scale_ratio) ? 1.0 : scale_ratio;
  Image inner;
  if (std::abs(s - 1.0) > 0.001) {
    const int gw = static_cast<int>(std::max<long long>(1, numeric::round_half_even_int(pad.inner_width * s)));
    const int gh = static_cast<int>(std::max<long long>(1, numeric::round_half_even_int(pad.inner_height * s)));
    if (should_abort_generation()) return std::nullopt;
    Image pattern = generate_pattern(gw, gh);
    if (should_abort_generation()) return std::nullopt;
    Image mask = generate_text_mask(gw, gh);
    // Blended before scaling, so one picture is resized instead of each layer; if that fails, the
    // error is logged and the small picture is placed as it is.
    inner = blend_pattern_and_text(pattern, mask);
    try {
      inner = imaging::resize(inner, pad.inner_width, pad.inner_height, imaging::Filter::Bilinear);
    } catch (const std::exception& e) {
      services::log_silent_failure(e, KELVORA_SILENT_CONTEXT());
    }
  } else {
    if (should_abort_generation()) return std::nullopt;
    Image pattern = generate_pattern(pad.inner_width, pad.inner_height);
    if (should_abort_generation()) return std::nullopt;
    Image mask = generate_text_mask(pad.inner_width, pad.inner_height);
    inner = blend_pattern_and_text(pattern, mask);
  }
  return compose_embedded_pattern_with_padding(inner, OW, OH, pad.pad_x, pad.pad_y);
}

std::optional<Image> Compositor::create_embedded_layout() {
  if (!ctx_.photo || ctx_.photo->empty()) return placeholder_without_photo();
  // This layout covers the whole photo, so it branches off before any pattern rectangle is worked
  // out.
  if (config_flag(config(), "bg_texture_embed_enabled", false)) return create_bg_texture_embed_layout();
  const Image base = normalised_photo(*ctx_.photo);
  const int IW = base.width(), IH = base.height();
  const bool perspective = ctx_.geometry.perspective_mode;

  PatternRect rect;
  if (ctx_.geometry.pattern_rect) {
    rect = *ctx_.geometry.pattern_rect;
    if (!perspective) {
      const long long cw = config_int(config(), "canvas_width", rect.width);
      const long long ch = config_int(config(), "canvas_height", rect.height);
      // Canvas size settings win over the stored rectangle outside perspective mode: the new size
      // is cut to the photo, centred, and reported through effects_. With a 1000 × 800 photo and a
      // 400 × 1000 canvas, the rectangle becomes 400 × 800 at (300, 0).
      if (cw != rect.width || ch != rect.height) {
        rect.width = static_cast<int>(std::min<long long>(cw, IW));
        rect.height = static_cast<int>(std::min<long long>(ch, IH));
        rect.x = static_cast<int>(std::max<long long>(0, numeric::floor_div(IW - rect.width, 2)));
        rect.y = static_cast<int>(std::max<long long>(0, numeric::floor_div(IH - rect.height, 2)));
        effects_.pattern_rect = rect;
      }
    }
  } else {
    // Without a rectangle the pattern takes 60 % of each side, centred: 600 × 480 at (200, 160) on
    // a 1000 × 800 photo. Outside perspective mode the canvas settings replace these sizes if
    // present.
    long long w = static_cast<long long>(IW * 0.6), h = static_cast<long long>(IH * 0.6);
    if (!perspective) {
      w = std::min<long long>(config_int(config(), "canvas_width", w), IW);
      h = std::min<long long>(config_int(config(), "canvas_height", h), IH);
    }
    rect = {static_cast<int>(numeric::floor_div(IW - w, 2)), static_cast<int>(numeric::floor_div(IH - h, 2)),
            static_cast<int>(w), static_cast<int>(h)};
  }
  if (should_abort_generation()) return std::nullopt;

  const bool drag_mode = !ctx_.flags.clean && ctx_.flags.drag_mode;
  std::optional<Image> layer;
  std::string cache_key;
  // The key is asked for with the settings and size but not the position, so a layer being dragged
  // can be reused while only x and y change.
  if (ctx_.hooks.pattern_cache_key) cache_key = ctx_.hooks.pattern_cache_key(config(), rect.width, rect.height);
  if (drag_mode && ctx_.drag_cache && ctx_.drag_cache->layer && ctx_.hooks.pattern_cache_key &&
      ctx_.drag_cache->key == cache_key) {
    // Cloned so that the steps below work on their own pixels and the cached layer stays as it
    // was.
    layer = ctx_.drag_cache->layer->clone();
  } else {
    layer = generate_embedded_pattern_with_text(rect.width, rect.height, ctx_.half_scale() ? 0.5 : 1.0);
    if (!layer) return std::nullopt;
    // A clean render leaves the drag cache alone. Otherwise an update is always sent; outside drag
    // mode it carries no layer.
    if (!ctx_.flags.clean) {
      DragCacheUpdate upd;
      if (drag_mode && ctx_.hooks.pattern_cache_key) {
        upd.layer = std::make_shared<const Image>(layer->clone());
        upd.key = cache_key;
      }
      effects_.drag_cache = std::move(upd);
    }
  }
  try {
    // Runs after the cache was filled, so cached layers are unrounded and get their corners here
    // on each render. A failure is logged and the square layer is used.
    layer = raster::apply_corner_radius(*layer, config(), ctx_.fast_preview());
  } catch (const std::exception& e) {
    services::warning(std::string("操作失败: ") + e.what(), kDesignerLogTag);
  }
  Image result = overlay_pattern_at_position(base, *layer, rect.x, rect.y);
  // Taken before the handles are drawn, so that a picture without them is at hand; if the overlay
  // hook throws, this same result is returned.
  without_handles_ = result;
  if (ctx_.draws_handles() && ctx_.hooks.edit_overlay) {
    try {
      return ctx_.hooks.edit_overlay(result, rect, ctx_);
    } catch (const std::exception& e) {
      services::warning(std::string("绘制编辑手柄失败（不影响出图）: ") + e.what(), kDesignerLogTag);
    }
  }
  return result;
}

// Tries the warps from the most to the least specific and falls back to straight placement. The
// arc hook is tried only if an edge bend exceeds 0.01 or the bulge 0.001; if it gives nothing, the
// perspective hook follows, as it does for a flat quad.
Image Compositor::overlay_pattern_at_position(const Image& base, const Image& layer_in, int x, int y) {
  const WarpGeometry& g = ctx_.geometry;
  if (g.perspective_mode && !g.perspective_points.empty()) {
    const bool arcs = g.arc_enabled && std::any_of(g.arc_strength.begin(), g.arc_strength.end(),
                                                   [](double v) { return std::abs(v) > 0.01; });
    const bool bulge = g.concave_convex_enabled && std::abs(g.concave_convex_strength) > 0.001;
    // Makes a missing hook, a thrown error and an empty result look alike, so that each leads on
    // to the next way of placing the layer.
    auto attempt = [&](const WarpHook& hook) -> std::optional<Image> {
      if (!hook) return std::nullopt;
      try {
        return hook(base, layer_in, ctx_, effects_);
      } catch (const std::exception& e) {
        services::warning(std::string("操作失败: ") + e.what(), kDesignerLogTag);
        return std::nullopt;
      }
    };
    if (arcs || bulge) {
      if (auto r = attempt(ctx_.hooks.arc)) return std::move(*r);
    }
    if (auto r = attempt(ctx_.hooks.perspective)) return std::move(*r);
    // No warp available: straight placement below.
  }
  const int IW = base.width(), IH = base.height();
  // A negative position is moved to 0, not cut, while overhang on the right or bottom is cut: a
  // 300 px layer at x 900 on a 1000 px photo keeps its first 100 columns. At x 1000 nothing is
  // left and the photo is returned unchanged.
  x = std::clamp(x, 0, IW);
  y = std::clamp(y, 0, IH);
  const int pw = std::min(layer_in.width(), IW - x);
  const int ph = std::min(layer_in.height(), IH - y);
  if (pw <= 0 || ph <= 0) return base.clone();
  Image layer = (pw < layer_in.width() || ph < layer_in.height()) ? crop(layer_in, 0, 0, pw, ph) : layer_in;
  // Applied after the cut, so the fade works on the part that will be visible.
  layer = raster::apply_edge_fade(layer, config());
  return apply_pattern_blending(base, layer, x, y, config());
}

// Shows the photo through the pattern's foreground and the background colour elsewhere, then works
// the text into that. Pixels stay in float until all line effects are done, so that rounding does
// not add up between steps.
std::optional<Image> Compositor::create_bg_texture_embed_layout() {
  if (!ctx_.photo || ctx_.photo->empty()) return placeholder_without_photo();
  const Image photo = normalised_photo(*ctx_.photo);
  const int W = photo.width(), H = photo.height();
  if (should_abort_generation()) return std::nullopt;
  const Image pattern = generate_pattern(W, H);
  if (pattern.empty() || should_abort_generation()) return std::nullopt;

  cv::Mat P;
  pattern.mat.convertTo(P, CV_32F);
  // A grey pattern is repeated to three channels before the foreground test.
  if (P.channels() == 1) cv::merge(std::vector<cv::Mat>{P, P, P}, P);
  const cv::Mat fg = pattern_foreground_mask(P, config());

  cv::Mat photo_f;
  photo.mat.convertTo(photo_f, CV_32F);
  std::vector<cv::Mat> pch;
  cv::split(photo_f, pch);
  // Grey photos get three equal channels; an alpha channel stays behind in pch and is joined on
  // again later, so brightness does not touch it.
  if (pch.size() == 1) pch = {pch[0], pch[0], pch[0]};
  cv::Mat colour;
  cv::merge(std::vector<cv::Mat>{pch[0], pch[1], pch[2]}, colour);
  try {
    // The setting is a percentage: 150 gives 1.5, so a channel of 200 becomes 300 and is cut to
    // 255. Negative values act as 0, which makes the photo black.
    const double brightness = std::max(0.0, config_double(config(), "bg_cut_brightness", 100.0)) / 100.0;
    if (std::abs(brightness - 1.0) > 0.001) {
      cv::Mat scaled = colour * brightness;
      cv::min(scaled, 255.0, scaled);
      cv::max(scaled, 0.0, scaled);
      colour = scaled;
    }
  } catch (const std::exception&) {
    // The photo's own brightness stays.
  }
  const raster::Rgb bg = raster::hex_to_rgb(config_text(config(), "bg_color", "#FFFFFF")).value_or(raster::Rgb{255, 255, 255});
  cv::Mat result(H, W, CV_32FC3, cv::Scalar(bg[0], bg[1], bg[2]));
  // Copies only where fg is nonzero; the background colour filled in above remains everywhere
  // else.
  colour.copyTo(result, fg);
  if (pch.size() == 4) {
    cv::Mat with_alpha;
    std::vector<cv::Mat> rc;
    cv::split(result, rc);
    rc.push_back(pch[3]);
    cv::merge(rc, with_alpha);
    result = with_alpha;
  }

  const Image mask = generate_text_mask(W, H);
  if (should_abort_generation()) return std::nullopt;
  // The glyph mask is preferred where there is one, with the full text mask as the fallback.
  const cv::Mat line_mask = layers_.glyph_mask.empty() ? mask.mat : layers_.glyph_mask.mat;
  BlendInputs in{config(), current_pattern_color(), ctx_.photo.get(), nullptr, nullptr};
  result = apply_pattern_line_embed_effect(result, line_mask, in);
  result = apply_line_embed_text_outline(result, line_mask, config());
  cv::Mat out8 = truncate_to_u8(result);

  // With line embedding switched off, the glyphs are painted over the picture in the text colour,
  // with hide_strength as opacity; at 0.01 or less nothing is painted.
  if (!config_flag(config(), "pattern_line_embed_enabled", true) && cv::countNonZero(line_mask) > 0) {
    try {
      const double h = std::clamp(config_double(config(), "hide_strength", 1.0), 0.0, 1.0);
      const raster::Rgb T = raster::hex_to_rgb(config_text(config(), "text_color", "#000000")).value_or(raster::Rgb{0, 0, 0});
      if (h > 0.01) {
        const cv::Mat glyph = layers_.glyph_mask.empty() ? cv::Mat::zeros(H, W, CV_8UC1) : layers_.glyph_mask.mat;
        const int n = out8.channels();
        for (int r = 0; r < H; ++r) {
          const uint8_t* g = glyph.ptr<uint8_t>(r);
          uint8_t* d = out8.ptr<uint8_t>(r);
          for (int c = 0; c < W; ++c) {
            if (!g[c]) continue;
            for (int k = 0; k < 3; ++k) {
              uint8_t& v = d[c * n + k];
              // From 0.99 the exact text colour is written. Below that it is a mix: strength 0.5
              // with black text turns 200 into 100. The alpha channel is not touched.
              v = h >= 0.99 ? static_cast<uint8_t>(T[k])
                            : numeric::to_u8(static_cast<float>(v) * static_cast<float>(1.0 - h) +
                                             static_cast<float>(T[k]) * static_cast<float>(h));
            }
          }
        }
      }
    } catch (const std::exception&) {
      // The picture stays as it was before the text painting.
    }
  }
  Image img = Image::wrap(out8.channels() == 4 ? Mode::RGBA : Mode::RGB, out8);
  try {
    img = raster::apply_corner_radius(img, config(), ctx_.fast_preview());
  } catch (const std::exception&) {
    // Unrounded.
  }
  without_handles_ = img;
  return img;
}

// ---- entry points -----------------------------------------------------------------

RenderOutcome render_preview(const RenderContext& ctx) {
  RenderOutcome out;
  try {
    Compositor c(ctx);
    std::optional<Image> img = c.generate_image();
    // Taken before the check for an image, so that a superseded render still hands back what it
    // had gathered, such as a new text memo.
    out.effects = std::move(c.effects());
    if (!img) {
      out.superseded = true;
      return out;
    }
    out.image = picture_with_source(std::move(*img), c.display_source());
    // Equal buffer addresses mean that no handles were drawn, and then both fields share one
    // picture.
    if (c.image_without_handles() && c.image_without_handles()->mat.data != out.image->mat.data) {
      out.image_without_handles = std::make_shared<const Image>(*c.image_without_handles());
    } else {
      out.image_without_handles = out.image;
    }
  } catch (const std::exception& e) {
    // Drops anything already set, so that an error is not accompanied by a picture.
    out.image.reset();
    out.image_without_handles.reset();
    out.error = e.what();
  }
  return out;
}

RenderOutcome render_export_image(const RenderContext& ctx) {
  // The flag is set on a copy, leaving the caller's context as it was. It turns off drag mode and
  // the drag cache update.
  RenderContext clean = ctx;
  clean.flags.clean = true;
  RenderOutcome out = render_preview(clean);
  // A superseded render has no error text and is passed on without a warning.
  if (!out.image && !out.error.empty()) {
    services::warning("导出图渲染失败，将回退到屏幕预览图: " + out.error, kDesignerLogTag);
  }
  return out;
}

ExportOutcome prepare_export_image(const RenderContext& ctx, imaging::ImagePtr preview_without_handles) {
  ExportOutcome out;
  // Tries twice in a row; a superseded render counts as a failed try just like an error. Only then
  // is the preview picture considered.
  for (int attempt = 0; attempt < 2; ++attempt) {
    RenderOutcome r = render_export_image(ctx);
    if (r.image) {
      out.image = r.image_without_handles ? r.image_without_handles : r.image;
      out.effects = std::move(r.effects);
      return out;
    }
  }
  // With no preview to fall back on, the outcome has a message for the user and no image, so
  // callers must check image.
  if (!preview_without_handles || preview_without_handles->empty()) {
    out.user_message = kExportFailedMessage;
    return out;
  }
  services::warning(kExportUsedPreviewMessage, kDesignerLogTag);
  // Cloned so that the export has its own pixels, apart from the preview; used_preview tells the
  // caller that this is not a fresh render.
  out.image = std::make_shared<const Image>(preview_without_handles->clone());
  out.used_preview = true;
  out.user_message = kExportUsedPreviewMessage;
  return out;
}

}  // namespace kelvora::designer

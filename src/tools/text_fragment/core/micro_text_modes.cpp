/*
 * Turns one glyph image into three kinds of picture by using its alpha as a mask over rows of
 * small repeated text. The two mapping modes first take a plan of colours and alphas from the
 * configuration; the fill mode uses the text colour directly. Each mode then asks
 * micro_pattern_layer for layers of the glyph's size and joins them by masking, compositing or
 * blending pixel by pixel. One strength value sets the contrast of both mapping modes, and the
 * fill mode does not read it.
 */
#include "tools/text_fragment/core/micro_text_modes.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/filter.hpp"
#include "tools/text_fragment/core/text_micro_layout.hpp"

namespace kelvora::text_fragment {

namespace {

using imaging::Image;
using imaging::Mode;

// The clamp bounds the plan formulas: the base alpha, for one, stays within 180 to 229.
double strength(const Config& config) { return std::clamp(num(config, "mapping_strength", 0.72), 0.1, 1.0); }

// Converting first gives the RGB picture that generate_text_image can end with a channel 3 to
// extract.
cv::Mat alpha_of(const Image& image) {
  const Image rgba = image.mode == Mode::RGBA ? image : imaging::convert(image, Mode::RGBA);
  cv::Mat a;
  cv::extractChannel(rgba.mat, a, 3);
  return a;
}

// Every value v becomes int(v · k).
cv::Mat scaled(const cv::Mat& mask, double k) {
  cv::Mat out(mask.size(), CV_8UC1);
  for (int y = 0; y < mask.rows; ++y) {
    const uint8_t* s = mask.ptr<uint8_t>(y);
    uint8_t* d = out.ptr<uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) d[x] = numeric::to_u8(s[x] * k);
  }
  return out;
}

// The image with its alpha replaced by `alpha`.
Image with_alpha(const Image& image, const cv::Mat& alpha) {
  // insertChannel writes in place and copies of a cv::Mat share pixels, so the clone keeps the
  // caller's glyph unchanged.
  Image out = image.mode == Mode::RGBA ? image.clone() : imaging::convert(image, Mode::RGBA);
  cv::insertChannel(alpha, out.mat, 3);
  return out;
}

// Moved right and down with wrap-around.
Image rolled(const Image& image, int right, int down) {
  const int w = image.width(), h = image.height();
  Image out = Image::create(image.mode, w, h);
  const int px = image.channels();
  for (int y = 0; y < h; ++y) {
    // A plain % would give a negative row here. With y = 0, down = 3 and h = 10, floor_mod picks
    // row 7.
    const uint8_t* s = image.mat.ptr<uint8_t>(numeric::floor_mod(y - down, h));
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      const int sx = static_cast<int>(numeric::floor_mod(x - right, w));
      std::copy(s + px * sx, s + px * (sx + 1), d + px * x);
    }
  }
  return out;
}

// Moves each channel from `from` towards `to` by the share a: 200 to 100 at 0.25 gives 175.
std::array<uint8_t, 3> mix(std::array<uint8_t, 3> from, std::array<uint8_t, 3> to, double a) {
  a = std::clamp(a, 0.0, 1.0);
  std::array<uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i)
    out[i] = static_cast<uint8_t>(
        std::clamp<double>(numeric::round_half_even(from[i] * (1.0 - a) + to[i] * a), 0.0, 255.0));
  return out;
}

// (hi · m + lo · (255 − m)) / 255, rounded.
inline uint8_t lerp_mask(int lo, int hi, int m) {
  // Adding 128 and folding the high byte back in divides by 255 without a division. For lo 100, hi
  // 200 and m 51 the sum is 30600, and the result is 120. All inputs must lie in 0..255.
  const uint32_t t = uint32_t(hi * m + lo * (255 - m) + 128);
  return uint8_t((t + (t >> 8)) >> 8);
}

}  // namespace

Image micro_pattern_layer(const Config& config, FontCache& fonts, int width, int height, std::array<uint8_t, 4> fill,
                          int shift, double font_scale) {
  // A size of 14 at scale 0.82 gives 11; at 0.5 it would give 7 and is raised to 8.
  const int size = std::max(8, static_cast<int>(num(config, "micro_text_size", 14.0) * font_scale));
  const int spacing = std::max(0, static_cast<int>(num(config, "micro_text_spacing", 2.0)));
  const std::string source = normalize_micro_text(text(config, "micro_text", ""), text(config, "text", kDefaultText));
  // The font lookup gets Latin letters and a Chinese character besides the source, so both scripts
  // count even when the source has only one.
  auto font = fonts.font(text(config, "text_font", ""), size, source + "Ag国");
  return build_repeated_text_pattern(width, height, source, font, fonts, fill, spacing, shift);
}

TextureMappingPlan texture_mapping_plan(const Config& config) {
  TextureMappingPlan p;
  const double s = strength(config);
  const double ms = num(config, "micro_text_size", 14.0);
  const auto c = parse_color(text(config, "text_color", kDefaultTextColor));
  // A channel of 0 gives 46 and is raised to 58, and one of 255 gives 91, so the lower layers stay
  // dim even for a bright text colour.
  for (int i = 0; i < 3; ++i) p.base[i] = static_cast<uint8_t>(std::clamp(static_cast<int>(c[i] * 0.18 + 46), 58, 150));
  const int a0 = static_cast<int>(180 + (1.0 - s) * 55);
  // At strength 0.72 these are 195, 159, 113 and 225: each lower layer is fainter than the last,
  // and the highlight is strongest.
  p.alphas = {a0, static_cast<int>(a0 * 0.82), static_cast<int>(a0 * 0.58), static_cast<int>(150 + s * 105)};
  // create_hidden_mapping_text_image passes these same factors itself instead of reading
  // font_sizes, so both places must change together.
  const double scales[4] = {1.0, 0.9, 0.82, 1.0 + 0.12 * s};
  for (int i = 0; i < 4; ++i) p.font_sizes[i] = std::max(8, static_cast<int>(ms * scales[i]));
  // For size 14 the secondary layer moves (6, 2) and the tertiary (2, 7), one mostly sideways and
  // the other mostly down, so their letters fall into different gaps.
  p.secondary_offset = {std::max(1, static_cast<int>(ms * 0.45)), std::max(1, static_cast<int>(ms * 0.2))};
  p.tertiary_offset = {std::max(1, static_cast<int>(ms * 0.18)), std::max(1, static_cast<int>(ms * 0.5))};
  return p;
}

TonalPlan tonal_plan(const Config& config) {
  TonalPlan p;
  const double s = strength(config);
  const auto c = parse_color(text(config, "text_color", kDefaultTextColor));
  // More strength takes less white into the base and more near-black into the hidden colour. White
  // text at 0.72 keeps a base of 255 while its hidden red channel drops to 57.
  p.base = mix(c, {255, 255, 255}, 0.46 + (1.0 - s) * 0.08);
  p.hidden = mix(c, {6, 8, 12}, 0.68 + s * 0.16);
  p.alpha_inside = static_cast<int>(236 + 18 * s);
  p.alpha_outside = static_cast<int>(182 + 16 * (1.0 - s));
  p.softness = std::max(1, static_cast<int>(num(config, "micro_text_size", 14.0) * 0.28));
  return p;
}

Image create_hidden_mapping_text_image(const Image& glyph, const Config& config, FontCache& fonts) {
  const int w = glyph.width(), h = glyph.height();
  const double s = strength(config);
  const auto p = texture_mapping_plan(config);
  const auto c = parse_color(text(config, "text_color", kDefaultTextColor));
  const cv::Mat m = alpha_of(glyph);
  auto fill = [](std::array<uint8_t, 3> rgb, int a) {
    return std::array<uint8_t, 4>{rgb[0], rgb[1], rgb[2], static_cast<uint8_t>(std::clamp(a, 0, 255))};
  };
  // The differing character shifts 1, 5, 9 and 3 keep the same letters from lining up across
  // layers.
  const Image base = micro_pattern_layer(config, fonts, w, h, fill(p.base, p.alphas[0]), 1, 1.0);
  const Image secondary = rolled(micro_pattern_layer(config, fonts, w, h, fill(p.base, p.alphas[1]), 5, 0.9),
                                 p.secondary_offset[0], p.secondary_offset[1]);
  const Image tertiary = rolled(micro_pattern_layer(config, fonts, w, h, fill(p.base, p.alphas[2]), 9, 0.82),
                                p.tertiary_offset[0], p.tertiary_offset[1]);
  // Masking by the glyph's alpha confines the bright layer to the strokes; the three dim layers
  // cover the whole rectangle.
  const Image highlight =
      apply_alpha_mask(micro_pattern_layer(config, fonts, w, h, fill(c, p.alphas[3]), 3, 1.0 + 0.12 * s), m);
  Image out = imaging::alpha_composite(imaging::alpha_composite(imaging::alpha_composite(base, secondary), tertiary),
                                       highlight);
  // A faint copy of the word goes on top to tint the gaps between small letters. At strength 0.72
  // a solid stroke gets alpha 29.
  return imaging::alpha_composite(out, with_alpha(glyph, scaled(m, 0.16 * s)));
}

Image create_tonal_hidden_mapping_text_image(const Image& glyph, const Config& config, FontCache& fonts) {
  const int w = glyph.width(), h = glyph.height();
  const double s = strength(config);
  const auto p = tonal_plan(config);
  const cv::Mat m = alpha_of(glyph);
  // Only the coverage of these letters is used, so their white colour never shows.
  const cv::Mat letters = alpha_of(micro_pattern_layer(config, fonts, w, h, {255, 255, 255, 255}, 2, 1.0));
  const cv::Mat core = scaled(m, 0.8 + 0.16 * s);
  const cv::Mat soft = scaled(imaging::gaussian_blur(m, p.softness), 0.5 + 0.4 * s);
  cv::Mat tone;
  // The larger value keeps the strokes firm where the core wins, while the blurred copy adds a
  // soft edge outside them.
  cv::max(core, soft, tone);
  Image out = Image::create(Mode::RGBA, w, h);
  for (int y = 0; y < h; ++y) {
    const uint8_t* t = tone.ptr<uint8_t>(y);
    const uint8_t* l = letters.ptr<uint8_t>(y);
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      for (int i = 0; i < 3; ++i) d[4 * x + i] = lerp_mask(p.base[i], p.hidden[i], t[x]);
      const uint8_t plane = lerp_mask(p.alpha_outside, p.alpha_inside, t[x]);
      // Letter coverage cuts the picture out: gaps become fully transparent, and coverage 128 on a
      // plane of 248 gives 124.
      d[4 * x + 3] = static_cast<uint8_t>(uint32_t(l[x]) * plane / 255u);
    }
  }
  return out;
}

Image create_microtext_fill_text_image(const Image& glyph, const Config& config, FontCache& fonts) {
  const int w = glyph.width(), h = glyph.height();
  const auto c = parse_color(text(config, "text_color", kDefaultTextColor));
  const cv::Mat m = alpha_of(glyph);
  const Image filled = apply_alpha_mask(micro_pattern_layer(config, fonts, w, h, {c[0], c[1], c[2], 255}, 2, 1.0), m);
  // The faint glyph, alpha 30 on a solid stroke, keeps the word's outline readable between the
  // small letters.
  return imaging::alpha_composite(filled, with_alpha(glyph, scaled(m, 0.12)));
}

}  // namespace kelvora::text_fragment

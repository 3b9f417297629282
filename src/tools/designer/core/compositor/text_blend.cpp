/*
 * Blends the text mask into a pattern picture, either by embedding the glyphs into the pattern's
 * lines or by mixing a text layer into the gaps between them. blend_pattern_and_text chooses the
 * route: an 8-bit single pass for RGB and RGBA patterns with line embedding on and background
 * texture embedding off, float matrices for the rest. What depends on the text and not on the
 * pattern (glyph blur, outline ring) can be made beforehand by prepare_blend_text and handed in
 * through BlendInputs::text_prep. The float effect and the 8-bit pass use the same constants and
 * formulas, so a change to one has to be repeated in the other.
 */
#include "tools/designer/core/compositor/text_blend.hpp"

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/filter.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kelvora::designer {
namespace {

using imaging::Image;
using imaging::Mode;

// A value that cannot be read as a number gives the default, just as a missing key does.
double num(const raster::Config& c, const char* key, double def) { return raster::as_number(raster::get_or(c, key, def)).value_or(def); }
// A missing key and a value that is not a string both give nothing, which the colour readers turn
// into their fallback.
std::optional<std::string> text_of(const raster::Config& c, const char* key) {
  const raster::Config& v = raster::get_or(c, key, nullptr);
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}
raster::Rgb colour_or(const raster::Config& c, const char* key, raster::Rgb fallback) { return raster::hex_to_rgb(text_of(c, key)).value_or(fallback); }

// np.roll: out(y, x) = in((y - dy) mod H, (x - dx) mod W).
cv::Mat roll(const cv::Mat& m, int dy, int dx) {
  cv::Mat out(m.size(), m.type());
  const int H = m.rows, W = m.cols;
  const size_t es = m.elemSize();
  for (int y = 0; y < H; ++y) {
    // floor_mod keeps the source index inside the picture for negative differences: with H = 5 and
    // dy = 1, row 0 reads row 4.
    const int sy = static_cast<int>(numeric::floor_mod(y - dy, H));
    const uint8_t* s = m.ptr<uint8_t>(sy);
    uint8_t* d = out.ptr<uint8_t>(y);
    for (int x = 0; x < W; ++x) {
      const int sx = static_cast<int>(numeric::floor_mod(x - dx, W));
      std::memcpy(d + x * es, s + sx * es, es);
    }
  }
  return out;
}

// The values keep their 0..255 scale; the thresholds in this code (127, 2, 96) and the final
// conversion back to 8 bits rely on that.
cv::Mat to_float(const cv::Mat& m) {
  cv::Mat f;
  m.convertTo(f, CV_32F);
  return f;
}

}  // namespace

// The result runs from 0 for black to 255 for white. Pure red gives about 76, so it counts as dark
// against the limit of 96 used for the polarity.
double color_luma(const raster::Rgb& c) { return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]; }

// Each row is handled as cols * channels independent samples, so one loop serves grey, RGB and
// RGBA.
cv::Mat truncate_to_u8(const cv::Mat& f32) {
  const int n = f32.channels();
  cv::Mat out(f32.rows, f32.cols, CV_8UC(n));
  for (int r = 0; r < f32.rows; ++r) {
    const float* s = f32.ptr<float>(r);
    uint8_t* d = out.ptr<uint8_t>(r);
    for (int i = 0; i < f32.cols * n; ++i) d[i] = numeric::to_u8(s[i]);
  }
  return out;
}

// Marks the pattern's lines with 255 and its gaps with 0. A one-channel pattern is split at 127
// and ignores bg_color; a colour pattern counts as a gap where all three channels lie within 2 of
// bg_color. With a white background, 253 on each channel is still a gap and 252 on one channel
// makes a line.
cv::Mat pattern_foreground_mask(const cv::Mat& p, const raster::Config& config) {
  cv::Mat fg(p.size(), CV_8UC1);
  const int n = p.channels();
  if (n == 1) {
    for (int y = 0; y < p.rows; ++y) {
      const float* s = p.ptr<float>(y);
      uint8_t* d = fg.ptr<uint8_t>(y);
      for (int x = 0; x < p.cols; ++x) d[x] = s[x] > 127.0f ? 255 : 0;
    }
    return fg;
  }
  const raster::Rgb g = colour_or(config, "bg_color", {255, 255, 255});
  for (int y = 0; y < p.rows; ++y) {
    const float* s = p.ptr<float>(y);
    uint8_t* d = fg.ptr<uint8_t>(y);
    for (int x = 0; x < p.cols; ++x, s += n) {
      const bool background =
          std::abs(s[0] - g[0]) <= 2.0f && std::abs(s[1] - g[1]) <= 2.0f && std::abs(s[2] - g[2]) <= 2.0f;
      bool on = !background;
      // A fully transparent pixel is no line whatever colour it stores, so transparent margins do
      // not count as pattern.
      if (n == 4 && s[3] <= 0.0f) on = false;
      d[x] = on ? 255 : 0;
    }
  }
  return fg;
}

// Mixes the text T into the pattern P pixel by pixel, both float pictures of the same size. It
// works on the whole picture; the caller limits the result to the text area. A mode name that
// matches none of the five gives a plain copy of P.
cv::Mat apply_blend_mode(const cv::Mat& P, const cv::Mat& T, double h_in, const std::string& mode) {
  const float h = static_cast<float>(h_in);
  const int n = P.channels();
  const int tn = T.channels();
  enum { Contrast, Luma, Saturation, Invert, Colour, None } kind = None;
  if (mode == "对比度调制") kind = Contrast;
  else if (mode == "亮度调制") kind = Luma;
  else if (mode == "饱和度调制") kind = Saturation;
  else if (mode == "颜色反转") kind = Invert;
  else if (mode == "彩色文字叠加") kind = Colour;
  if (kind == None) return P.clone();
  cv::Mat out(P.size(), P.type());
  for (int y = 0; y < P.rows; ++y) {
    const float* p = P.ptr<float>(y);
    const float* t = T.ptr<float>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < P.cols; ++x, p += n, t += tn, o += n) {
      float tv[4];
      for (int k = 0; k < n; ++k) {
        // One-channel text is tinted in the colour mode: a text value of 200 becomes 200, 160, 120
        // across the first three channels.
        if (tn == 1 && kind == Colour) {
          static const float f[4] = {1.0f, 0.8f, 0.6f, 1.0f};
          tv[k] = t[0] * f[k];
        } else {
          // When the text has fewer channels than the pattern, its last channel is repeated, which
          // keeps the index inside the text pixel.
          tv[k] = t[std::min(k, tn - 1)];
        }
      }
      float g = 0.0f;
      // The text's own brightness scales the mixing weight. White RGB text with h = 0.8 gives g =
      // 0.8, while black RGB text gives g = 0 and leaves the pattern as it was.
      if (kind == Luma) {
        float sum = 0.0f;
        for (int k = 0; k < tn; ++k) sum += t[k];
        g = sum / tn / 255.0f * h;
      }
      for (int k = 0; k < n; ++k) {
        switch (kind) {
          case Contrast:
          case Colour:
            o[k] = p[k] * (1 - h) + tv[k] * h;
            break;
          case Luma:
            o[k] = p[k] * (1 - g) + tv[k] * g;
            break;
          case Saturation:
            // Each channel is spread around 128 by half as much again before the mix: 200 becomes
            // 236, and 20 would become -34 and is clamped to 0.
            o[k] = std::clamp((p[k] - 128.0f) * 1.5f + 128.0f, 0.0f, 255.0f) * (1 - h) + tv[k] * h;
            break;
          case Invert:
            o[k] = (255.0f - p[k]) * (1 - h) + tv[k] * h;
            break;
          case None:
            break;
        }
      }
    }
  }
  return out;
}

// Turns the glyph mask into a soft weight from 0 to 1. The strength sets the blur radius, from
// 1.78 at 0.1 to 3.4 at 1.0. prepare_line_embed repeats this radius formula, so both have to
// change together.
cv::Mat line_embed_soft_alpha(const cv::Mat& line_mask, const raster::Config& config) {
  const double s = std::clamp(num(config, "pattern_line_embed_strength", 1.0), 0.1, 1.0);
  const double radius = std::max(1.2, 1.6 + 1.8 * s);
  const cv::Mat blurred = imaging::gaussian_blur(line_mask, radius);
  cv::Mat S;
  blurred.convertTo(S, CV_32F, 1.0 / 255.0);
  return S;
}

// Decides whether the glyphs are brought out by lightening or by darkening. With background
// texture embedding the mean colour of the photo stands for both background and pattern; without a
// photo that mean is white, which selects darkening.
LinePolarity line_embed_polarity(const BlendInputs& in) {
  LinePolarity p;
  if (raster::is_truthy(raster::get_or(in.config, "bg_texture_embed_enabled", false))) {
    raster::Rgb mean{255, 255, 255};
    if (in.photo && !in.photo->empty()) {
      try {
        const Image rgb = imaging::convert(*in.photo, Mode::RGB);
        const cv::Scalar m = cv::mean(rgb.mat);
        for (int k = 0; k < 3; ++k) mean[k] = static_cast<int>(numeric::round_half_even_int(m[k]));
      } catch (const std::exception&) {
        // The conversion or the averaging may throw; white then puts the polarity back to
        // darkening instead of failing the render.
        mean = {255, 255, 255};
      }
    }
    p.light = color_luma(mean) < 96.0;
    p.background = mean;
    p.pattern = mean;
    return p;
  }
  p.background = colour_or(in.config, "bg_color", {255, 255, 255});
  p.pattern = raster::hex_to_rgb(in.pattern_color).value_or(raster::Rgb{0, 0, 0});
  // Lightening needs a dark background and a pattern at least as bright as it. Grey 200 lines on
  // black qualify; any pattern on white does not, because 255 is not below 96.
  p.light = color_luma(p.background) < 96.0 && color_luma(p.pattern) >= color_luma(p.background);
  return p;
}

// Gives the effect at full weight in a new matrix; the mix with the plain pattern by hide_strength
// is left to the caller. Background texture embedding has its own effect and is passed on at once.
cv::Mat apply_pattern_line_embed_effect(const cv::Mat& P, const cv::Mat& line_mask, const BlendInputs& in) {
  if (raster::is_truthy(raster::get_or(in.config, "bg_texture_embed_enabled", false)))
    return apply_bg_texture_line_embed_effect(P, line_mask, in);
  const float s = static_cast<float>(std::clamp(num(in.config, "pattern_line_embed_strength", 1.0), 0.1, 1.0));
  const float d = static_cast<float>(std::clamp(num(in.config, "pattern_line_embed_darken", 0.25), 0.0, 1.0));
  // The exponent below 1 lifts middle strengths: 0.5 becomes about 0.58, while 1.0 stays 1.0.
  const float e = std::pow(s, 0.78f);
  const cv::Mat S = line_embed_soft_alpha(line_mask, in.config);
  double smax = 0;
  cv::minMaxLoc(S, nullptr, &smax);
  if (smax <= 0.0) return P.clone();

  const cv::Mat F = pattern_foreground_mask(P, in.config);
  cv::Mat N = F.clone();
  // Taking the maximum with four shifted copies grows the lines by one pixel up, down, left and
  // right, wrapping at the picture's edges. N without F is then the rim of gap pixels directly
  // beside a line.
  for (auto [dy, dx] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) cv::max(N, roll(F, dy, dx), N);

  const LinePolarity pol = line_embed_polarity(in);
  const raster::Rgb X = colour_or(in.config, "text_color", {0, 0, 0});
  const raster::Rgb Q = pol.pattern;
  // The glyph colour lies between the pattern colour and text_color. At full strength the share is
  // 0.88, so a black pattern with white text gives about 224 rather than 255.
  float C[3];
  for (int k = 0; k < 3; ++k)
    C[k] = std::clamp(static_cast<float>(Q[k] + (X[k] - Q[k]) * (0.28f + 0.6f * e)), 0.0f, 255.0f);

  const int n = P.channels();
  cv::Mat out = P.clone();
  for (int y = 0; y < P.rows; ++y) {
    const float* sp = S.ptr<float>(y);
    const uint8_t* fp = F.ptr<uint8_t>(y);
    const uint8_t* np_ = N.ptr<uint8_t>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < P.cols; ++x, o += n) {
      const float Sv = sp[x];
      if (Sv <= 0.0f) continue;  // every term below is a multiple of S
      const float f = fp[x] ? 1.0f : 0.0f;
      const float E = (np_[x] && !fp[x]) ? 1.0f : 0.0f;
      // The blur weight is split by where the pixel lies: la on a line, ea on the rim beside a
      // line, ga in a gap. For S = 1, full strength and a darken value of 0.25, lb is 0.88 on a
      // line and ga is 0.175 in an open gap.
      const float la = Sv * f;
      const float ea = Sv * E * (0.14f + 0.92f * e);
      const float ga = Sv * (1 - f) * d * (0.18f + 0.52f * e);
      const float lb = la * (0.1f + 0.78f * e);
      const float kk = std::clamp(la + 0.55f * ea, 0.0f, 1.0f) * d;
      // On a line or its rim keep is 1 and the effect replaces the pixel. In an open gap keep
      // equals ga, so the gaps take a faint trace and the glyph shows mainly through the lines.
      const float keep = std::clamp(f + E + ga, 0.0f, 1.0f);
      // Alpha is left out, so an RGBA pattern keeps its transparency through this effect.
      const int chans = std::min(n, 3);
      for (int k = 0; k < chans; ++k) {
        const float V = o[k];
        float m = V * (1 - lb) + C[k] * lb;
        m = m * (1 - ea) + C[k] * ea;
        if (pol.light) {
          m = m * (1 - 0.08f * kk) + C[k] * 0.76f * kk;
          m = m * (1 - 0.2f * ga) + C[k] * 0.84f * ga;
        } else {
          m = m * (1 - 0.96f * kk);
          m = m * (1 - 0.72f * ga) + C[k] * 0.18f * ga;
        }
        o[k] = n == 1 ? m : V * (1 - keep) + m * keep;
      }
    }
  }
  // The rim weight can reach 1.06, which pushes a value slightly past its target colour, so the
  // range is restored before the conversion to 8 bits.
  cv::min(out, 255.0, out);
  cv::max(out, 0.0, out);
  return out;
}

// Shifts the brightness of the pixels under the glyphs instead of mixing in a text colour. When
// the effect is off, the blur is empty or a step throws, it returns A itself: that matrix shares
// its pixels with the input, so a caller should not write into it.
cv::Mat apply_bg_texture_line_embed_effect(const cv::Mat& A, const cv::Mat& line_mask, const BlendInputs& in) {
  if (!raster::is_truthy(raster::get_or(in.config, "pattern_line_embed_enabled", true))) return A;
  try {
    const float s = static_cast<float>(std::clamp(num(in.config, "pattern_line_embed_strength", 1.0), 0.1, 1.0));
    const float e = std::pow(s, 0.78f);
    const cv::Mat S = line_embed_soft_alpha(line_mask, in.config);
    double smax = 0;
    cv::minMaxLoc(S, nullptr, &smax);
    if (smax <= 0.0) return A;
    const bool light = line_embed_polarity(in).light;
    // The shift runs up to 110 at full strength, added for a dark picture and subtracted for a
    // bright one. With S = 1 the first term then moves a channel by 110 * 0.75 = 82.5.
    const float shift = 14.0f + 96.0f * e;
    const float delta = light ? shift : -shift;
    // Shifting by one row and one column puts the upper and the left neighbour at the same index,
    // so the differences below measure how steeply the blur changes.
    const cv::Mat down = roll(S, 1, 0), right = roll(S, 0, 1);
    const int n = A.channels();
    cv::Mat out = A.clone();
    for (int y = 0; y < A.rows; ++y) {
      const float* sp = S.ptr<float>(y);
      const float* dp = down.ptr<float>(y);
      const float* rp = right.ptr<float>(y);
      float* o = out.ptr<float>(y);
      for (int x = 0; x < A.cols; ++x, o += n) {
        // The factor 8 saturates the edge weight early: differences adding up to 0.125 already
        // give 1, which stresses the glyph contours over their flat insides.
        const float Z = std::clamp((std::abs(sp[x] - dp[x]) + std::abs(sp[x] - rp[x])) * 8.0f, 0.0f, 1.0f);
        const float first = delta * sp[x] * (0.25f + 0.5f * e);
        if (n == 1) {
          o[0] = std::clamp(o[0] + first, 0.0f, 255.0f);
          continue;
        }
        const float second = 0.8f * delta * Z * (0.35f + 0.55f * e);
        for (int k = 0; k < 3; ++k) o[k] = std::clamp(o[k] + first + second, 0.0f, 255.0f);
      }
    }
    return out;
  } catch (const std::exception&) {
    return A;
  }
}

// Gives the band around the glyphs, or nothing when the outline is off or the mask is blank. The
// width is held to 1..12, and a value that is no integer counts as 3.
std::optional<cv::Mat> text_outline_mask(const cv::Mat& line_mask, const raster::Config& config) {
  if (!raster::is_truthy(raster::get_or(config, "outline_enabled", false))) return std::nullopt;
  const int w = static_cast<int>(std::clamp<long long>(raster::as_integer(raster::get_or(config, "outline_width", 3)).value_or(3), 1, 12));
  // Every nonzero mask value counts as glyph, so soft glyph edges belong to the glyph and the ring
  // starts outside them.
  cv::Mat glyph = line_mask > 0;
  if (cv::countNonZero(glyph) == 0) return std::nullopt;
  const cv::Mat grown = raster::dilate_bool_mask(glyph, w);
  cv::Mat ring = grown & ~glyph;
  return ring;
}

// Paints the ring in the plain outline colour over whatever is there; without a ring it returns A
// itself, sharing its pixels.
cv::Mat apply_line_embed_text_outline(const cv::Mat& A, const cv::Mat& line_mask, const raster::Config& config) {
  const auto ring = text_outline_mask(line_mask, config);
  if (!ring) return A;
  const raster::Rgb c = colour_or(config, "outline_color", {255, 255, 255});
  cv::Mat out = A.clone();
  const int n = A.channels();
  // A grey picture takes the average of the three channels, so a pure red outline becomes 85.
  const float grey = static_cast<float>(numeric::round_half_even((c[0] + c[1] + c[2]) / 3.0));
  for (int y = 0; y < A.rows; ++y) {
    const uint8_t* r = ring->ptr<uint8_t>(y);
    float* o = out.ptr<float>(y);
    for (int x = 0; x < A.cols; ++x, o += n) {
      if (!r[x]) continue;
      if (n == 1) {
        o[0] = grey;
        continue;
      }
      for (int k = 0; k < 3; ++k) o[k] = static_cast<float>(c[k]);
      // The ring becomes opaque, so that it also shows where the pattern is transparent.
      if (n == 4) o[3] = 255.0f;
    }
  }
  return out;
}

// Collects what line embedding needs from the text alone. It reads the mask, the embed strength
// and the outline settings but no pattern, so one result serves different patterns as long as
// those stay the same.
LineEmbedPrep prepare_line_embed(const cv::Mat& line_mask, const raster::Config& config) {
  LineEmbedPrep prep;
  const float s = static_cast<float>(std::clamp(num(config, "pattern_line_embed_strength", 1.0), 0.1, 1.0));
  const double radius = std::max(1.2, 1.6 + 1.8 * s);
  // GaussianBlur needs an odd kernel. Radius 3.4 gives ceil(10.2) = 11 and a kernel of 23,
  // reaching 11 pixels to each side; the smallest radius, 1.78, gives 13 and reaches 6.
  const int ksize = static_cast<int>(std::ceil(radius * 3.0)) * 2 + 1;
  const int W = line_mask.cols, H = line_mask.rows;
  const cv::Rect whole(0, 0, W, H);
  // The blur of the glyphs is zero beyond half a kernel from them: it is
  // worked out on that box only and is zero elsewhere. The box is blurred on
  // its own (isolated): its edges lie half a kernel from the glyphs, so the
  // replicated edge is the zero that lies beyond it, except at the picture's
  // edges, which are replicated as before. (A box blurred as a view of the
  // whole mask would take OpenCV's float path, which differs by rounding.)
  const cv::Rect glyphs = cv::boundingRect(line_mask);
  const int half = ksize / 2;
  // A blank mask needs its own case: widening an empty box would give a real box at the picture's
  // corner. Clipping to the picture keeps the views below within the matrix.
  prep.blur_box = glyphs.empty() ? cv::Rect()
                                 : cv::Rect(glyphs.x - half, glyphs.y - half, glyphs.width + 2 * half,
                                            glyphs.height + 2 * half) &
                                       whole;
  prep.blur = cv::Mat::zeros(H, W, CV_8UC1);
  if (!prep.blur_box.empty()) {
    // This is a view into prep.blur. Its size and type already match the result, so the blur
    // writes straight into the full-size matrix.
    cv::Mat blurred = prep.blur(prep.blur_box);
    cv::GaussianBlur(line_mask(prep.blur_box), blurred, cv::Size(ksize, ksize), radius, radius,
                     cv::BORDER_REPLICATE | cv::BORDER_ISOLATED);
    cv::minMaxLoc(blurred, nullptr, &prep.blur_max);
  }
  prep.ring = text_outline_mask(line_mask, config);
  return prep;
}

namespace {

// Prefers the separate glyph mask and falls back to the text mask. It returns a reference into one
// of the two, so both have to outlive its use.
const cv::Mat& line_mask_of(const Image& text_mask, const BlendInputs& in) {
  return in.glyph_mask && !in.glyph_mask->empty() ? in.glyph_mask->mat : text_mask.mat;
}

bool line_embed_on(const raster::Config& config) { return raster::is_truthy(raster::get_or(config, "pattern_line_embed_enabled", true)); }

// What line embedding makes of one pixel that is not on the outline ring: a
// function of the pixel's own colour, of the glyph blur there (1..255) and of
// whether the pixel is pattern or beside pattern. The pixels of a designer
// picture have few colours (lines and gaps), so each result is worked out
// once per (colour, blur, beside) and looked up for every other pixel of the
// same kind; the arithmetic is the same for each.
class LineEmbedPixels {
 public:
  // Works out once what is the same for every pixel: the strength terms, the polarity and the
  // glyph colour, by the formulas of apply_pattern_line_embed_effect.
  LineEmbedPixels(const raster::Config& cfg, const BlendInputs& in, double h_in, int channels) : n_(channels) {
    const float s = static_cast<float>(std::clamp(num(cfg, "pattern_line_embed_strength", 1.0), 0.1, 1.0));
    d_ = static_cast<float>(std::clamp(num(cfg, "pattern_line_embed_darken", 0.25), 0.0, 1.0));
    e_ = std::pow(s, 0.78f);
    h_ = static_cast<float>(h_in);
    g_ = colour_or(cfg, "bg_color", {255, 255, 255});
    const LinePolarity polarity = line_embed_polarity(in);
    light_ = polarity.light;
    const raster::Rgb pattern = polarity.pattern;
    const raster::Rgb X = colour_or(cfg, "text_color", {0, 0, 0});
    for (int k = 0; k < 3; ++k)
      C_[k] = std::clamp(static_cast<float>(pattern[k] + (X[k] - pattern[k]) * (0.28f + 0.6f * e_)), 0.0f, 255.0f);
  }

  // The pattern's lines: a pixel that is not the background colour (within
  // 2 on each channel) and, with alpha, not fully transparent.
  uint8_t foreground(const uint8_t* p) const {
    const bool background =
        std::abs(p[0] - g_[0]) <= 2 && std::abs(p[1] - g_[1]) <= 2 && std::abs(p[2] - g_[2]) <= 2;
    return (!background && !(n_ == 4 && p[3] == 0)) ? 1 : 0;
  }

  // Writes the pixel's result to o (n channels).
  void apply(const uint8_t* p, uint8_t blur, bool on_line, bool beside, uint8_t* o) {
    const uint32_t colour = pack(p);
    Slot& slot = slot_for(colour);
    // The index joins the rim flag and the blur: a rim pixel with blur 200 uses entry 456. on_line
    // is not part of it because it follows from the colour, so callers must pass what foreground()
    // says for this very pixel.
    const int index = (beside ? 256 : 0) + blur;
    uint32_t& v = slot.result[index];
    // One bit per entry tells whether it has been computed: entry 456 is bit 8 of word 7.
    if (!(slot.known[index >> 6] >> (index & 63) & 1)) {
      v = compute(p, blur, on_line, beside);
      slot.known[index >> 6] |= uint64_t(1) << (index & 63);
    }
    for (int k = 0; k < n_; ++k) o[k] = static_cast<uint8_t>(v >> (8 * k));
  }

 private:
  struct Slot {
    uint32_t colour = 0;
    bool used = false;
    // An entry of result has meaning only where its bit is set here, so result needs no initial
    // values and clearing these eight words empties the slot.
    uint64_t known[8] = {};
    uint32_t result[512];
  };

  uint32_t pack(const uint8_t* p) const {
    uint32_t c = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    if (n_ == 4) c |= uint32_t(p[3]) << 24;
    return c;
  }

  // Two slots suit a picture whose lines and gaps have one colour each. A third colour pushes out
  // the one used less recently, which costs repeated work but does not change the result.
  Slot& slot_for(uint32_t colour) {
    if (slots_[last_].used && slots_[last_].colour == colour) return slots_[last_];
    const int other = 1 - last_;
    if (slots_[other].used && slots_[other].colour == colour) {
      last_ = other;
      return slots_[other];
    }
    // A new colour takes the slot not used last.
    Slot& s = slots_[other];
    s.colour = colour;
    s.used = true;
    std::fill(std::begin(s.known), std::end(s.known), 0);
    last_ = other;
    return s;
  }

  // Repeats the per-pixel arithmetic of the float effect, then mixes with the plain pixel by h and
  // packs the channels into one integer, lowest byte first. Alpha enters R unchanged and so comes
  // out unchanged.
  uint32_t compute(const uint8_t* p, uint8_t blur, bool on_line, bool beside) const {
    const float Sv = blur / 255.0f;
    const float f = on_line ? 1.0f : 0.0f;
    const float E = beside ? 1.0f : 0.0f;
    const float e = e_, d = d_, h = h_;
    const float la = Sv * f;
    const float ea = Sv * E * (0.14f + 0.92f * e);
    const float ga = Sv * (1 - f) * d * (0.18f + 0.52f * e);
    const float lb = la * (0.1f + 0.78f * e);
    const float kk = std::clamp(la + 0.55f * ea, 0.0f, 1.0f) * d;
    const float keep = std::clamp(f + E + ga, 0.0f, 1.0f);
    uint8_t R[4] = {p[0], p[1], p[2], n_ == 4 ? p[3] : uint8_t(0)};
    for (int k = 0; k < 3; ++k) {
      const float V = p[k];
      float m = V * (1 - lb) + C_[k] * lb;
      m = m * (1 - ea) + C_[k] * ea;
      if (light_) {
        m = m * (1 - 0.08f * kk) + C_[k] * 0.76f * kk;
        m = m * (1 - 0.2f * ga) + C_[k] * 0.84f * ga;
      } else {
        m = m * (1 - 0.96f * kk);
        m = m * (1 - 0.72f * ga) + C_[k] * 0.18f * ga;
      }
      // The effect is cut to 8 bits before the mix by h, in the same order as the float route, so
      // that both round alike.
      R[k] = numeric::to_u8(V * (1 - keep) + m * keep);
    }
    uint32_t v = 0;
    for (int k = 0; k < n_; ++k) {
      // An unchanged channel skips the mix, because p * (1 - h) + p * h can land just below p in
      // float and would then be cut to one less.
      const uint8_t o = R[k] == p[k] ? p[k] : numeric::to_u8(p[k] * (1 - h) + R[k] * h);
      v |= uint32_t(o) << (8 * k);
    }
    return v;
  }

  int n_;
  float d_ = 0, e_ = 0, h_ = 0;
  raster::Rgb g_{255, 255, 255};
  bool light_ = false;
  float C_[3] = {0, 0, 0};
  Slot slots_[2];
  // Index of the slot used most recently; the other one is the next to be replaced.
  int last_ = 0;
};

// Line embedding of an 8-bit RGB or RGBA pattern in one pass: the effect of
// apply_pattern_line_embed_effect, the outline ring, the truncation of the
// effect to 8 bits and the mix with the plain pattern by h. Whole-size float
// temporaries would cost more in page faults than the arithmetic itself.
// Where the effect leaves a pixel as it was, the pixel is kept exactly.
Image blend_line_embed_u8(const Image& pattern, const LineEmbedPrep& prep, const BlendInputs& in, double h_in) {
  const raster::Config& cfg = in.config;
  const int W = pattern.width(), H = pattern.height();
  const cv::Rect whole(0, 0, W, H);
  const auto& ring = prep.ring;
  // With neither blur nor ring no pixel can change, so the pattern is handed back without a copy.
  if (prep.blur_max <= 0.0 && !ring) return pattern;

  const int n = pattern.channels();
  const float h = static_cast<float>(h_in);
  auto pixels = std::make_unique<LineEmbedPixels>(cfg, in, h_in, n);
  const raster::Rgb oc = colour_or(cfg, "outline_color", {255, 255, 255});

  // Only pixels under the blur or the outline ring can change; the rest of
  // the picture is the pattern as it is.
  const cv::Rect changed = ring ? whole : prep.blur_box;
  Image out = pattern.clone();
  if (changed.empty()) return out;
  // The foreground of the changed box and a one-pixel frame around it (the
  // four neighbours of a pixel wrap around the picture's edges).
  const int fw = changed.width + 2, fh = changed.height + 2;
  cv::Mat Fbox(fh, fw, CV_8UC1);
  auto wrap = [](int v, int n) { return v < 0 ? v + n : (v >= n ? v - n : v); };  // one step at most
  std::vector<int> columns(static_cast<size_t>(fw));
  // Byte offsets of the wrapped columns, worked out once for all rows. For a box starting at x = 0
  // in an RGB picture 100 wide, the first entry is column 99, offset 297.
  for (int i = 0; i < fw; ++i) columns[size_t(i)] = wrap(changed.x - 1 + i, W) * n;
  for (int j = 0; j < fh; ++j) {
    const uint8_t* row = pattern.mat.ptr<uint8_t>(wrap(changed.y - 1 + j, H));
    uint8_t* f = Fbox.ptr<uint8_t>(j);
    for (int i = 0; i < fw; ++i) f[i] = pixels->foreground(row + columns[size_t(i)]);
  }
  for (int y = changed.y; y < changed.y + changed.height; ++y) {
    const uint8_t* p = pattern.mat.ptr<uint8_t>(y) + static_cast<size_t>(changed.x) * n;
    uint8_t* o = out.mat.ptr<uint8_t>(y) + static_cast<size_t>(changed.x) * n;
    const uint8_t* sp = prep.blur.ptr<uint8_t>(y);
    const int j = y - changed.y + 1;
    // The extra 1 skips the frame column, so fp[i - 1] and fp[i + 1] stay inside the row at both
    // ends of the box.
    const uint8_t* fp = Fbox.ptr<uint8_t>(j) + 1;
    const uint8_t* fu = Fbox.ptr<uint8_t>(j - 1) + 1;
    const uint8_t* fd = Fbox.ptr<uint8_t>(j + 1) + 1;
    const uint8_t* rp = ring ? ring->ptr<uint8_t>(y) : nullptr;
    for (int x = changed.x, i = 0; x < changed.x + changed.width; ++x, ++i, p += n, o += n) {
      // The ring is tested before the blur because the two overlap: the blur spreads past the
      // glyphs, and the outline has to win there.
      if (rp && rp[x]) {
        const uint8_t R[4] = {static_cast<uint8_t>(oc[0]), static_cast<uint8_t>(oc[1]), static_cast<uint8_t>(oc[2]),
                              255};
        for (int k = 0; k < n; ++k) o[k] = R[k] == p[k] ? p[k] : numeric::to_u8(p[k] * (1 - h) + R[k] * h);
        continue;
      }
      if (!sp[x]) continue;  // the pixel stays the pattern's
      const bool on_line = fp[i] != 0;
      const bool beside = !on_line && (fu[i] || fd[i] || fp[i - 1] || fp[i + 1]);
      pixels->apply(p, sp[x], on_line, beside, o);
    }
  }
  return out;
}

}  // namespace

// Its result belongs to the mask and settings it was made from. line_embed is filled just for the
// settings under which the 8-bit pass can run; otherwise it stays empty and the other routes work
// without it.
BlendTextPrep prepare_blend_text(const Image& text_mask, const BlendInputs& in) {
  BlendTextPrep prep;
  prep.has_text_area = cv::countNonZero(text_mask.mat == 255) != 0;
  if (prep.has_text_area && line_embed_on(in.config) &&
      !raster::is_truthy(raster::get_or(in.config, "bg_texture_embed_enabled", false)))
    prep.line_embed = prepare_line_embed(line_mask_of(text_mask, in), in.config);
  return prep;
}

// Whoever supplies in.text_prep must have made it from this same mask and these text settings,
// since that is not checked here. A mask without a single pixel at 255 gives the pattern back as
// it is, even if it holds softer values.
Image blend_pattern_and_text(const Image& pattern, const Image& text_mask, const BlendInputs& in) {
  const bool has_text_area = in.text_prep ? in.text_prep->has_text_area : cv::countNonZero(text_mask.mat == 255) != 0;
  if (!has_text_area) return pattern;
  const double h = num(in.config, "hide_strength", 1.0);
  const int n = pattern.channels();
  // A grey result leaves as RGB, while RGBA keeps its alpha; the early return above passes the
  // pattern on in its own mode.
  auto finish = [&](const cv::Mat& f) {
    cv::Mat u8 = truncate_to_u8(f);
    if (n == 4) return Image::wrap(Mode::RGBA, u8);
    if (n == 1) return imaging::convert(Image::wrap(Mode::L, u8), Mode::RGB);
    return Image::wrap(Mode::RGB, u8);
  };

  if (line_embed_on(in.config)) {
    const cv::Mat& line = line_mask_of(text_mask, in);
    if ((pattern.mode == Mode::RGB || pattern.mode == Mode::RGBA) &&
        !raster::is_truthy(raster::get_or(in.config, "bg_texture_embed_enabled", false))) {
      if (in.text_prep && in.text_prep->line_embed) return blend_line_embed_u8(pattern, *in.text_prep->line_embed, in, h);
      return blend_line_embed_u8(pattern, prepare_line_embed(line, in.config), in, h);
    }
    const cv::Mat P = to_float(pattern.mat);
    cv::Mat R = apply_pattern_line_embed_effect(P, line, in);
    // The outline comes after the embedding so that it covers the soft glow around the glyphs.
    R = apply_line_embed_text_outline(R, line, in.config);
    R = to_float(truncate_to_u8(R));
    cv::Mat out;
    cv::addWeighted(P, 1.0 - h, R, h, 0.0, out);
    return finish(out);
  }

  const cv::Mat P = to_float(pattern.mat);
  const cv::Mat F = pattern_foreground_mask(P, in.config);
  // Text goes only where the mask is exactly 255 and the pattern has a gap; the lines stay on top
  // of the text and soft mask edges are left out.
  const cv::Mat apply = (text_mask.mat == 255) & ~F;
  cv::Mat T;
  if (in.text_image && !in.text_image->empty()) {
    Image t = *in.text_image;
    // The text picture is brought to the pattern's channel count first, so that each pattern
    // channel is mixed with its own text channel.
    if (n == 4 && t.channels() == 3) t = imaging::convert(t, Mode::RGBA);
    if (n == 3 && t.channels() == 4) t = imaging::convert(t, Mode::RGB);
    if (n == 1 && t.channels() != 1) t = imaging::convert(t, Mode::L);
    T = to_float(t.mat);
  } else {
    const raster::Rgb c = colour_or(in.config, "text_color", {0, 0, 0});
    T = cv::Mat(P.size(), CV_32FC(n), cv::Scalar(c[0], c[1], c[2], 255));
  }
  const std::string mode = [&] {
    // A value that is not a string becomes an empty mode name, which matches no mode and therefore
    // leaves the pattern unchanged.
    const raster::Config& v = raster::get_or(in.config, "blend_mode", "对比度调制");
    return v.is_string() ? v.get<std::string>() : std::string();
  }();
  const cv::Mat B = apply_blend_mode(P, T, h, mode);
  cv::Mat out = P.clone();
  B.copyTo(out, apply);
  return finish(out);
}

// Averages the three channels into a percentage of white: #808080 gives about 50.2. A missing or
// unreadable colour counts as 85.
double get_pattern_line_embed_gray_percent(const raster::Config& config) {
  const auto c = raster::hex_to_rgb(text_of(config, "pattern_line_embed_color"));
  if (!c) return 85.0;
  return std::clamp(((*c)[0] + (*c)[1] + (*c)[2]) / 3.0 / 255.0 * 100.0, 0.0, 100.0);
}

std::pair<double, std::string> pattern_line_embed_gray_for_percent(double percent) {
  const double p = std::clamp(percent, 0.0, 100.0);
  // Halves round to the even number: 50 percent is 127.5, which becomes 128 and the colour
  // #808080. The clamp above keeps each channel to two hex digits, so the text just fits the
  // buffer.
  const int v = static_cast<int>(numeric::round_half_even_int(p / 100.0 * 255.0));
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", v, v, v);
  return {p, buf};
}

}  // namespace kelvora::designer

/*
 * Turns colour texts and grey pattern masks into coloured pictures, optionally outlined, and can
 * rotate a picture or compare two colours. What counts as foreground is decided in mask_threshold
 * alone; the direct path of render_mask_with_colors and its path through binarize_mask both use
 * it, so they paint the same pixels. The outline path then erodes and dilates the binary mask and
 * paints the ring left outside the foreground. Nothing but a constant kernel is kept between
 * calls, and painting goes into new images, not the caller's.
 */
#include "raster/draw_utils.hpp"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "core/colour.hpp"

namespace kelvora::raster {

namespace {
// "transparent" in any case, blanks around.
bool is_transparent(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  std::string t = s.substr(a, b - a);
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t == "transparent";
}
}  // namespace

std::optional<Rgb> hex_to_rgb(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto rgb = parse_hex_colour(*text, kHexLoose);
  if (!rgb) return std::nullopt;
  return Rgb{(*rgb)[0], (*rgb)[1], (*rgb)[2]};
}

// A missing text is replaced by the default before anything else is looked at. A text that is
// present but not a colour falls through to parsing the default, and black is the last resort, so
// the result can always be used.
std::string normalize_hex_color(const std::optional<std::string>& text, const std::string& default_color) {
  const std::string& t = text ? *text : default_color;
  if (is_transparent(t)) return "transparent";
  if (const auto rgb = parse_hex_colour(t, kHexLoose)) return format_hex_colour(*rgb, HexCase::Upper);
  if (const auto rgb = parse_hex_colour(default_color, kHexLoose)) return format_hex_colour(*rgb, HexCase::Upper);
  return "#000000";
}

MaskThreshold mask_threshold(const cv::Mat& mask) {
  MaskThreshold t;
  if (mask.empty()) return t;
  cv::Mat m = mask;
  if (m.channels() > 1) cv::extractChannel(m, m, 0);
  // The conversion rounds and saturates without scaling: a float mask of 0.0 and 1.0 becomes 0 and
  // 1, which gives level 0 and still leaves the ones as foreground.
  if (m.depth() != CV_8U) {
    cv::Mat u8;
    m.convertTo(u8, CV_8U);
    m = u8;
  }
  double mn = 0, mx = 0;
  cv::minMaxLoc(m, &mn, &mx);
  t.grey = m;
  // With a minimum of 10 and a maximum of 201 the level is 105, and 106 is the first foreground
  // value. A constant mask needs its own case: at its midpoint no pixel would lie above the level,
  // whereas level 0 makes a mask of all 200 wholly foreground and one of all 0 wholly background.
  t.level = mn == mx ? 0 : (static_cast<int>(mn) + static_cast<int>(mx)) / 2;
  return t;
}

cv::Mat binarize_mask(const cv::Mat& mask) {
  if (mask.empty()) return cv::Mat(mask.rows, mask.cols, CV_8UC1);
  const MaskThreshold t = mask_threshold(mask);
  cv::Mat out;
  cv::threshold(t.grey, out, t.level, 255, cv::THRESH_BINARY);
  return out;
}

cv::Mat shift_bool_mask(const cv::Mat& mask, int dy, int dx) {
  cv::Mat out = cv::Mat::zeros(mask.size(), mask.type());
  const int h = mask.rows, w = mask.cols;
  // The target range is clipped to the picture and the source range is the same one moved back.
  // For a width of 10, dx = 3 fills columns 3 to 9 from 0 to 6, and dx = -3 fills 0 to 6 from 3 to
  // 9. A shift of a full width or more leaves no range and gives an empty mask.
  const int y0 = std::max(0, dy), y1 = std::min(h, h + dy);
  const int x0 = std::max(0, dx), x1 = std::min(w, w + dx);
  if (y1 > y0 && x1 > x0)
    mask(cv::Range(y0 - dy, y1 - dy), cv::Range(x0 - dx, x1 - dx)).copyTo(out(cv::Range(y0, y1), cv::Range(x0, x1)));
  return out;
}

namespace {
const cv::Mat& cross_kernel() {
  static const cv::Mat k = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
  return k;
}
}  // namespace

cv::Mat dilate_bool_mask(const cv::Mat& mask, int iterations) {
  cv::Mat out = mask.clone();
  for (int i = 0; i < iterations; ++i)
    cv::dilate(out, out, cross_kernel(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

// The explicit border value of 0 matters here: OpenCV's default border for erosion would never
// wear away pixels at the picture's rim. Zero or fewer iterations give a plain copy.
cv::Mat erode_bool_mask(const cv::Mat& mask, int iterations) {
  cv::Mat out = mask.clone();
  for (int i = 0; i < iterations; ++i)
    cv::erode(out, out, cross_kernel(), cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(0));
  return out;
}

cv::Mat compute_edge_mask_from_binary(const cv::Mat& mask, int width) {
  cv::Mat m = mask;
  if (m.channels() > 1) cv::extractChannel(m, m, 0);
  cv::Mat b;
  cv::compare(m, 0, b, cv::CMP_NE);
  cv::Mat inner = erode_bool_mask(b, 1);
  // The edge lies inside the shape, being what one erosion removes. Growing it then spreads both
  // inwards and outwards, so callers wanting just the outer part must mask out the shape
  // themselves.
  cv::Mat edge = b & ~inner;
  const int w = std::max(1, width);
  if (w > 1) edge = dilate_bool_mask(edge, w - 1);
  return edge;
}

imaging::Image apply_outline_to_image_array(const imaging::Image& image, const cv::Mat& mask,
                                            const std::optional<Rgb>& color) {
  const int ch = image.mat.channels();
  if (!color || (ch != 3 && ch != 4) || mask.rows != image.height() || mask.cols != image.width()) return image;
  imaging::Image out = image.clone();
  const cv::Scalar c = ch == 4 ? cv::Scalar((*color)[0], (*color)[1], (*color)[2], 255)
                               : cv::Scalar((*color)[0], (*color)[1], (*color)[2]);
  out.mat.setTo(c, mask);
  return out;
}

imaging::Image render_mask_with_colors(const cv::Mat& pattern_mask, const std::string& pattern_color_hex,
                                       const std::string& bg_color_hex, bool transparent, bool outline_enabled,
                                       int outline_width, const std::string& outline_color_hex) {
  const int h = pattern_mask.rows, w = pattern_mask.cols;
  const Rgb pc = hex_to_rgb(pattern_color_hex).value_or(Rgb{255, 255, 255});
  const auto oc = hex_to_rgb(outline_color_hex);
  // An outline colour that does not parse counts as no outline and also takes this path. An empty
  // mask goes to the general path below.
  if (!(outline_enabled && outline_width > 0 && oc) && !pattern_mask.empty()) {
    // Without an outline each pixel is one of two colours: one pass from the
    // grey straight into the picture, as filling and painting through the
    // binarised mask would give.
    const MaskThreshold t = mask_threshold(pattern_mask);
    const Rgb bg = transparent ? Rgb{0, 0, 0} : hex_to_rgb(bg_color_hex).value_or(Rgb{255, 255, 255});
    const int n = transparent ? 4 : 3;
    uint8_t on[4] = {static_cast<uint8_t>(pc[0]), static_cast<uint8_t>(pc[1]), static_cast<uint8_t>(pc[2]), 255};
    uint8_t off[4] = {static_cast<uint8_t>(bg[0]), static_cast<uint8_t>(bg[1]), static_cast<uint8_t>(bg[2]), 0};
    // Every pixel is written below: no fill first.
    imaging::Image img = imaging::Image::wrap(transparent ? imaging::Mode::RGBA : imaging::Mode::RGB,
                                              cv::Mat(h, w, transparent ? CV_8UC4 : CV_8UC3));
    // The level fits a byte: when minimum and maximum differ, their midpoint is at most 254.
    const uint8_t level = static_cast<uint8_t>(t.level);
    for (int y = 0; y < h; ++y) {
      const uint8_t* g = t.grey.ptr<uint8_t>(y);
      uint8_t* d = img.mat.ptr<uint8_t>(y);
      int x = 0;
#if CV_SIMD128
      // Sixteen pixels at a time: compare with the level, pick each channel's
      // value, store interleaved.
      const cv::v_uint8x16 lv = cv::v_setall_u8(level);
      cv::v_uint8x16 von[4], voff[4];
      for (int k = 0; k < 4; ++k) von[k] = cv::v_setall_u8(on[k]), voff[k] = cv::v_setall_u8(off[k]);
      // Only whole blocks are handled here, so neither the load nor the store runs past the row.
      // At a width of 35 two blocks cover 32 pixels and the scalar loop below does the last three;
      // without SIMD it does the whole row.
      for (; x + 16 <= w; x += 16) {
        const cv::v_uint8x16 fg = cv::v_load(g + x) > lv;
        if (n == 3)
          cv::v_store_interleave(d + 3 * x, cv::v_select(fg, von[0], voff[0]), cv::v_select(fg, von[1], voff[1]),
                                 cv::v_select(fg, von[2], voff[2]));
        else
          cv::v_store_interleave(d + 4 * x, cv::v_select(fg, von[0], voff[0]), cv::v_select(fg, von[1], voff[1]),
                                 cv::v_select(fg, von[2], voff[2]), cv::v_select(fg, von[3], voff[3]));
      }
#endif
      for (; x < w; ++x) {
        const uint8_t* c = g[x] > level ? on : off;
        for (int k = 0; k < n; ++k) d[n * x + k] = c[k];
      }
    }
    return img;
  }
  const cv::Mat fg = binarize_mask(pattern_mask);
  imaging::Image img;
  if (transparent) {
    img = imaging::Image::create(imaging::Mode::RGBA, w, h, cv::Scalar(0, 0, 0, 0));
    img.mat.setTo(cv::Scalar(pc[0], pc[1], pc[2], 255), fg);
  } else {
    const Rgb bg = hex_to_rgb(bg_color_hex).value_or(Rgb{255, 255, 255});
    img = imaging::Image::create(imaging::Mode::RGB, w, h, cv::Scalar(bg[0], bg[1], bg[2]));
    img.mat.setTo(cv::Scalar(pc[0], pc[1], pc[2]), fg);
  }
  if (outline_enabled && outline_width > 0 && oc) {
    // Cutting the foreground out of the edge keeps the pattern's own colour intact. With an
    // outline_width of 3 the inner edge is grown twice, which leaves a ring reaching two pixels
    // outside the shape.
    cv::Mat ring = compute_edge_mask_from_binary(fg, outline_width) & ~fg;
    img = apply_outline_to_image_array(img, ring, oc);
  }
  return img;
}

// Any angle other than 0 yields RGBA, since the corners uncovered by the turn need transparency,
// while angle 0 keeps the input's mode. Modes without a conversion below come back unrotated.
imaging::Image apply_pattern_rotation(const imaging::Image& image, double angle) {
  if (angle == 0.0 || image.empty()) return image;
  imaging::Image rgba;
  if (image.mode == imaging::Mode::RGBA) {
    rgba = image;
  } else {
    cv::Mat m;
    switch (image.mode) {
      case imaging::Mode::RGB: cv::cvtColor(image.mat, m, cv::COLOR_RGB2RGBA); break;
      case imaging::Mode::L: cv::cvtColor(image.mat, m, cv::COLOR_GRAY2RGBA); break;
      case imaging::Mode::LA: {
        std::vector<cv::Mat> ch;
        cv::split(image.mat, ch);
        // Grey is repeated for the three colours and the image's own alpha is carried over, where
        // the other conversions add an opaque one.
        cv::merge(std::vector<cv::Mat>{ch[0], ch[0], ch[0], ch[1]}, m);
        break;
      }
      default: return image;
    }
    rgba = imaging::Image::wrap(imaging::Mode::RGBA, m);
  }
  const cv::Point2f centre(image.width() / 2.0f, image.height() / 2.0f);
  const cv::Mat rot = cv::getRotationMatrix2D(centre, angle, 1.0);
  cv::Mat out;
  // Nearest sampling copies whole pixels, so no blended colours or half-transparent edges appear.
  cv::warpAffine(rgba.mat, out, rot, rgba.mat.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
  return imaging::Image::wrap(imaging::Mode::RGBA, out);
}

double calculate_color_contrast(const Rgb& a, const Rgb& b) {
  auto lum = [](const Rgb& c) {
    double l[3];
    for (int i = 0; i < 3; ++i) {
      const double v = c[i] / 255.0;
      l[i] = v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    }
    return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
  };
  const double la = lum(a), lb = lum(b);
  // The lighter colour goes on top, so the order of the arguments does not matter. White on black
  // gives 1.05 / 0.05 = 21, and equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace kelvora::raster

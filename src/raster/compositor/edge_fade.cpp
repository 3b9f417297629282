/*
 * Reshapes the alpha channel of a layer around the bounding box of its visible content. The fade
 * and the corner rounding follow the same path: the box comes from get_effect_content_bbox, an
 * 8-bit mask of the image's size is built from it, and the mask is then combined with the alpha of
 * the RGBA conversion. The fade multiplies alpha by its mask, while the rounding takes the smaller
 * of the two values. The fade's noise depends on the generator being seeded before the first draw.
 */
#include "raster/compositor/edge_fade.hpp"

#include "core/numeric.hpp"
#include "core/random.hpp"
#include "imaging/convert.hpp"
#include "imaging/filter.hpp"
#include "services/logging/logger.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kelvora::raster {
namespace {

using imaging::Image;
using imaging::Mode;

}  // namespace

std::optional<ContentBox> get_effect_content_bbox(const Image& image) {
  if (image.empty()) return std::nullopt;
  cv::Mat alpha;
  if (image.mode == Mode::RGBA || image.mode == Mode::LA) {
    cv::extractChannel(image.mat, alpha, image.channels() - 1);
  } else if (image.mode == Mode::P && image.transparency >= 0) {
    // A palette image marks transparency by an index, so there is no alpha channel to read until
    // it is converted.
    cv::extractChannel(imaging::convert(image, Mode::RGBA).mat, alpha, 3);
  } else {
    return ContentBox{0, 0, image.width(), image.height()};
  }
  // boundingRect treats the alpha as a non-zero mask, so a value of 1 already counts as content.
  // Content in columns 3 to 7 gives x 3 and width 5, hence x2 = 8.
  const cv::Rect r = cv::boundingRect(alpha);
  if (r.empty()) return std::nullopt;
  return ContentBox{r.x, r.y, r.x + r.width, r.y + r.height};
}

// The blur runs on an 8-bit copy: the field is stretched to 0..255, blurred and mapped back. A
// field from -6 to 6 therefore comes back in steps of 12/255, about 0.047.
cv::Mat smooth_noise(const cv::Mat& field, int scale) {
  try {
    double lo = 0, hi = 0;
    cv::minMaxLoc(field, &lo, &hi);
    // The small term keeps the division defined for a constant field, which becomes all 0 and
    // returns as lo.
    const double span = hi - lo + 1e-8;
    cv::Mat g(field.size(), CV_8UC1);
    for (int y = 0; y < field.rows; ++y) {
      const float* s = field.ptr<float>(y);
      uint8_t* d = g.ptr<uint8_t>(y);
      for (int x = 0; x < field.cols; ++x) d[x] = numeric::to_u8((s[x] - lo) / span * 255.0);
    }
    g = imaging::gaussian_blur(g, scale);
    cv::Mat out;
    g.convertTo(out, CV_32F, (hi - lo) / 255.0, lo);
    return out;
  } catch (const std::exception&) {
    // The unblurred field still serves as noise, so a failing blur does not stop the fade.
    return field;
  }
}

// A pixel's mask value follows from its distance to the nearest box side, after noise has shifted
// the sides. The mask is then softened by blurs that grow with the radius.
Image apply_edge_fade(const Image& layer, const Config& config, Random& rng) {
  const long long r = as_integer(get_or(config, "edge_fade_radius", 0)).value_or(0);
  if (r <= 0 || layer.empty()) return layer;
  Image out;
  try {
    out = imaging::convert(layer, Mode::RGBA);
    const auto box = get_effect_content_bbox(out);
    if (!box) return out;
    const int W = out.width(), H = out.height();

    const long long seed = as_integer(get_or(config, "random_seed", 42)).value_or(42);
    // The seed is cut to 32 bits, so -1 becomes 4294967295. Seeding also fixes what later users of
    // the same generator will draw.
    rng.seed(static_cast<uint32_t>(seed));
    // The noise spread is 6 pixels at radius 20 and stops growing at 15 from radius 50. The
    // smoothing scale below is radius / 10, so under radius 20 it is 1 and the noise stays
    // unsmoothed.
    const double sigma = std::min(0.3 * r, 15.0);
    const int c = static_cast<int>(std::max<long long>(1, r / 10));
    cv::Mat nx(H, W, CV_32FC1), ny(H, W, CV_32FC1);
    // The horizontal field is filled completely before the vertical one, row by row. Another order
    // would change the result for a given seed.
    for (cv::Mat* f : {&nx, &ny}) {
      for (int y = 0; y < H; ++y) {
        float* p = f->ptr<float>(y);
        for (int x = 0; x < W; ++x) p[x] = static_cast<float>(rng.normal(0.0, sigma));
      }
    }
    if (c > 1) {
      nx = smooth_noise(nx, c);
      ny = smooth_noise(ny, c);
    }
    cv::Mat mask(H, W, CV_8UC1);
    const float rf = static_cast<float>(r);
    for (int y = 0; y < H; ++y) {
      const float* px = nx.ptr<float>(y);
      const float* py = ny.ptr<float>(y);
      uint8_t* m = mask.ptr<uint8_t>(y);
      const float top = static_cast<float>(y - box->y1), bottom = static_cast<float>(box->y2 - 1 - y);
      for (int x = 0; x < W; ++x) {
        // The distance is 0 on the box's first and last column and negative outside, where the
        // clamp makes it 0. Noise is added on the left but subtracted on the right, so both sides
        // shift the same way and the width is kept.
        const float left = static_cast<float>(x - box->x1), right = static_cast<float>(box->x2 - 1 - x);
        const float d = std::min({std::max(0.0f, left + px[x]), std::max(0.0f, right - px[x]),
                                  std::max(0.0f, top + py[x]), std::max(0.0f, bottom - py[x])});
        if (d < rf) {
          // A smooth S-curve without a kink at either end: with radius 20, distance 5 gives t =
          // 0.25 and a mask value near 40, and distance 10 gives about half.
          const float t = std::clamp(d / rf, 0.0f, 1.0f);
          m[x] = numeric::to_u8(t * t * (3.0f - 2.0f * t) * 255.0f);
        } else {
          m[x] = 255;
        }
      }
    }
    if (r > 2) {
      // The blur is 2 at radius 10, 5 at radius 35 and at most 8, reached at radius 80.
      long long b = r <= 20 ? std::max<long long>(1, r / 5) : r <= 50 ? std::max<long long>(2, r / 7)
                                                                      : std::max<long long>(3, r / 10);
      b = std::min<long long>(b, 8);
      mask = imaging::gaussian_blur(mask, static_cast<double>(b));
      if (r > 10) {
        // Integer division gives 0 below radius 20, which skips the box blur. Radius 20 gives a
        // 3x3 window and radius 60 or more a 7x7 one.
        const int box_r = static_cast<int>(std::min<long long>(3, r / 20));
        if (box_r > 0) cv::blur(mask, mask, cv::Size(2 * box_r + 1, 2 * box_r + 1), cv::Point(-1, -1),
                                cv::BORDER_REPLICATE);
      }
    }
    for (int y = 0; y < H; ++y) {
      uint8_t* p = out.mat.ptr<uint8_t>(y);
      const uint8_t* m = mask.ptr<uint8_t>(y);
      for (int x = 0; x < W; ++x) p[4 * x + 3] = numeric::to_u8(p[4 * x + 3] * (m[x] / 255.0f));
    }
    return out;
  } catch (const std::exception& e) {
    services::warning(std::string("边缘淡化应用失败: ") + e.what(), "光栅化干扰");
    // The alpha is written in the last loop, so a failure before it returns the converted image
    // with its alpha unfaded.
    return out.empty() ? layer : out;
  }
}

// This seeds the thread's own source, so later draws from it on this thread continue the seeded
// sequence.
Image apply_edge_fade(const Image& layer, const Config& config) {
  return apply_edge_fade(layer, config, thread_array_random());
}

void fill_rounded_rectangle(cv::Mat& mask, int x1, int y1, int x2, int y2, int radius) {
  // Clipping comes before rounding, so a rectangle that runs past the mask gets its round corners
  // at the mask's edge.
  x1 = std::max(x1, 0), y1 = std::max(y1, 0);
  x2 = std::min(x2, mask.cols - 1), y2 = std::min(y2, mask.rows - 1);
  const int R = std::max(0, radius);
  // A pixel of a corner square belongs when it lies within the radius (plus
  // half a pixel) of that corner's centre.
  const double limit = (R + 0.5) * (R + 0.5);
  for (int y = y1; y <= y2; ++y) {
    uint8_t* m = mask.ptr<uint8_t>(y);
    // Distance past the row of the corner centres, 0 between them. With rows 0 to 99 and radius
    // 10, rows 10 to 89 give 0 and row 0 gives 10. For a corner pixel at (3, 3), 49 + 49 = 98 is
    // within the limit of 110.25, while (2, 3) gives 113 and stays out.
    const int dy = std::max({y1 + R - y, 0, y - (y2 - R)});
    for (int x = x1; x <= x2; ++x) {
      const int dx = std::max({x1 + R - x, 0, x - (x2 - R)});
      if (static_cast<double>(dx) * dx + static_cast<double>(dy) * dy <= limit) m[x] = 255;
    }
  }
}

// Maps 1..100 linearly onto 0 to half the shorter side, truncated. On a 200 by 80 box, 100 gives
// 40 and 25 gives 9.
int corner_radius_pixels(double v, const ContentBox& box) {
  const int side = std::min(std::max(1, box.x2 - box.x1), std::max(1, box.y2 - box.y1));
  return static_cast<int>((v - 1.0) / 99.0 * (side / 2));
}

Image apply_corner_radius(const Image& image, const Config& config, bool fast_preview) {
  double v = as_number(get_or(config, "corner_radius", 1)).value_or(1.0);
  if (v <= 1.0 || image.empty()) return image;
  if (fast_preview) v = std::min(v, 25.0);
  const auto box = get_effect_content_bbox(image);
  if (!box) return image;
  const int R = corner_radius_pixels(v, *box);
  // Small values can truncate to 0, as 3 does on an 80 pixel side; the image then keeps its own
  // mode.
  if (R <= 0) return image;
  cv::Mat mask = cv::Mat::zeros(image.height(), image.width(), CV_8UC1);
  // The box's far edges are exclusive but the fill includes them, hence the - 1.
  fill_rounded_rectangle(mask, box->x1, box->y1, box->x2 - 1, box->y2 - 1, R);
  Image out = imaging::convert(image, Mode::RGBA);
  for (int y = 0; y < out.height(); ++y) {
    uint8_t* p = out.mat.ptr<uint8_t>(y);
    const uint8_t* m = mask.ptr<uint8_t>(y);
    // The mask holds 0 or 255, so the minimum keeps partly transparent pixels inside the shape as
    // they are and clears those outside.
    for (int x = 0; x < out.width(); ++x) p[4 * x + 3] = std::min(p[4 * x + 3], m[x]);
  }
  return out;
}

}  // namespace kelvora::raster

/*
 * Draws ten line-and-lattice patterns, each as an 8-bit mask that draw passes to
 * create_pattern_image. Every draw reads its sliders first, turns them into pixel measures such as
 * spacing and line width, then lights pixels on a zero or fully overwritten mask. Most patterns
 * test each pixel on its own through gm::parallel_rows, where a row callback writes only its own
 * row and reads values fixed beforehand; diamonds, the plain grid and the ring lattice are stamped
 * serially. The fallback numbers in the param calls repeat those in get_default_config, so the two
 * must change together.
 */
#include "tools/designer/core/patterns/geometric_generator.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/generator_math.hpp"
#include "tools/designer/core/patterns/guarded_math.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvora::designer {

using gm::rint;
using numeric::floor_fmod;

namespace {
// Scales x + y and x - y to true pixel distance across a 45° line. Without it, diagonal lines
// would sit at about 0.71 of the requested spacing.
constexpr double kInvSqrt2 = 0.70710678118654752440;

// Intensity scaling of the geometric members: v -> trunc(v * i / 100).
uint8_t geometric_ink(double i) {
  // Truncates rather than rounds: intensity 75 gives 191.25 and so 191. Values above 100 stay at
  // 255 and negative ones at 0.
  const double f = i / 100.0;
  if (f == 1.0) return 255;
  return static_cast<uint8_t>(std::clamp(std::trunc(255.0 * f), 0.0, 255.0));
}

// Ink that starts at a floor of `base` and rises with intensity, reaching full white from `below`
// on. With (80, 0.6, 200), intensity 70 gives 255 * 0.95 = 242. There is no clamp, so the
// arguments must keep base + i / div within 0 to 1.
uint8_t dimmed(double i, double below, double base, double div) {
  return i < below ? static_cast<uint8_t>(std::trunc(255.0 * (base + i / div))) : 255;
}
}  // namespace

// ---- Chevron ---------------------------------------------------------------

Config ChevronPatternGenerator::get_default_config() const { return gm::defaults(30, 75, 40); }

// Stripes lean one way left of the middle column and the other way right of it, which forms the
// chevrons. The defaults give spacing 36.5 and line width 36.5 * 0.44 = 16.06, repeated every 73
// pixels.
imaging::Image ChevronPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 30), i = param("pattern_intensity", 75), s = param("pattern_size", 40);
  const double spacing = std::max(5.0, 50.0 - 0.45 * d);
  const double w = std::max(2.0, spacing * (0.2 + 0.6 * s / 100.0));
  const uint8_t ink = geometric_ink(i);
  const int half = width / 2;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const double u = x < half ? (x + y) * kInvSqrt2 : (x - y) * kInvSqrt2;
      // x - y goes negative on the right half, so the remainder has to be floored: -10 with period
      // 73 becomes 63 and stays dark, while std::fmod would return -10 and light every such pixel.
      if (floor_fmod(u, 2 * spacing) < w) row[x] = ink;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Herringbone -------------------------------------------------------------

Config HerringbonePatternGenerator::get_default_config() const { return gm::defaults(35, 70, 35); }

// Horizontal bands of height H alternate between the two diagonals. Lines and gaps are equally
// wide, so size changes the stripe scale and not the share of ink. The defaults give H = 27.4 and
// w = 8.3.
imaging::Image HerringbonePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 35), i = param("pattern_intensity", 70), s = param("pattern_size", 35);
  const double H = std::max(4.0, 40.0 - 0.36 * d);
  const double w = std::max(2.0, 2.0 + 0.18 * s);
  const uint8_t ink = geometric_ink(i);
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    // Band index parity picks the diagonal. With H = 27.4, rows 0 to 27 form band 0 and row 28
    // starts band 1; H need not be whole, so band heights can differ by a row.
    const bool even = static_cast<long long>(std::floor(y / H)) % 2 == 0;
    for (int x = 0; x < width; ++x) {
      const double u = even ? (x + y) * kInvSqrt2 : (x - y) * kInvSqrt2;
      if (floor_fmod(u, 2 * w) < w) row[x] = ink;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Diamonds ---------------------------------------------------------------

Config DiamondPatternGenerator::get_default_config() const { return gm::defaults(30, 50, 50); }

// Expects a single-channel 8-bit mask. Centres may lie outside it, since rows and columns are
// clipped before any write.
void DiamondPatternGenerator::draw_diamond_ultra_fast(cv::Mat& pattern, long long cx, long long cy, long long size) {
  const long long w = pattern.cols, h = pattern.rows;
  if (cx + size < 0 || cx - size >= w || cy + size < 0 || cy - size >= h) return;
  const long long y0 = std::max(0LL, cy - size), y1 = std::min(h - 1, cy + size);
  for (long long y = y0; y <= y1; ++y) {
    // The half-width shrinks by one for each row away from the centre: size 12 at five rows off
    // gives reach 7, hence 15 pixels. The row limits keep it from going negative.
    const long long reach = size - std::llabs(y - cy);
    const long long x0 = std::max(0LL, cx - reach), x1 = std::min(w - 1, cx + reach);
    uint8_t* row = pattern.ptr<uint8_t>(static_cast<int>(y));
    for (long long x = x0; x <= x1; ++x) row[x] = 255;
  }
}

// Diamonds of half-diagonal k sit 2k apart, so neighbours in a row share a tip pixel, and odd rows
// shift by k. Size 50 gives k = 12 and a pitch of 24.
imaging::Image DiamondPatternGenerator::draw(int width, int height) {
  param("pattern_density", 30);
  const double i = param("pattern_intensity", 50), s = param("pattern_size", 50);
  const long long k = std::max(6LL, static_cast<long long>(std::trunc(0.24 * s)));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  // Running past the right and bottom edges by up to one pitch brings in diamonds whose centres
  // lie outside but whose near halves show.
  for (long long y = 0; y < height + 2 * k; y += 2 * k) {
    const bool odd = (y / (2 * k)) % 2 == 1;
    for (long long x = 0; x < width + 2 * k; x += 2 * k) draw_diamond_ultra_fast(mask, odd ? x + k : x, y, k);
  }
  const uint8_t ink = geometric_ink(i);
  // The mask selects its own non-zero pixels, so the stamped 255s become the ink value and the
  // background stays 0.
  if (ink != 255) mask.setTo(ink, mask);
  return create_pattern_image(mask, width, height);
}

// ---- Cross-hatching -----------------------------------------------------------

Config CrosshatchPatternGenerator::get_default_config() const { return gm::defaults(30, 60, 40); }

// Both diagonal families share one spacing and width; the defaults give 38 and 2. Crossings are
// assigned the same ink, not added, so they are no brighter than the lines.
imaging::Image CrosshatchPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 30), i = param("pattern_intensity", 60), s = param("pattern_size", 40);
  const double spacing = std::max(5.0, 50.0 - 0.4 * d);
  const double w = std::max(1.0, 1.0 + std::floor(s / 25.0));
  const uint8_t ink = geometric_ink(i);
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      if (floor_fmod((x + y) * kInvSqrt2, spacing) < w || floor_fmod((x - y) * kInvSqrt2, spacing) < w) row[x] = ink;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Grid -----------------------------------------------------------------

Config GridPatternGenerator::get_default_config() const { return gm::defaults(64, 68, 34); }

imaging::Image GridPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 64);
  param("pattern_intensity", 68);
  const double s = param("pattern_size", 34);
  const long long spacing = std::max(5LL, 80 - static_cast<long long>(rint(d)));
  const long long w = std::max<long long>(1LL, 1 + numeric::floor_div(static_cast<long long>(rint(s)), 5));
  // The vertical lines make one row, copied to every row; the horizontal
  // lines then fill whole rows.
  cv::Mat mask(height, width, CV_8UC1);
  std::vector<uint8_t> line_row(static_cast<size_t>(std::max(0, width)), 0);
  for (long long x0 = 0; x0 < width; x0 += spacing)
    std::fill(line_row.begin() + x0, line_row.begin() + std::min<long long>(width, x0 + w), uint8_t{255});
  // The mask starts uninitialised, so both branches must write the full row.
  for (int y = 0; y < height; ++y) {
    const bool on = numeric::floor_mod(y, spacing) < w;
    if (on)
      std::fill_n(mask.ptr<uint8_t>(y), width, uint8_t{255});
    else
      std::copy(line_row.begin(), line_row.end(), mask.ptr<uint8_t>(y));
  }
  return create_pattern_image(mask, width, height);
}

// ---- Ring lattice -------------------------------------------------------------

Config HexagonPatternGenerator::get_default_config() const { return gm::defaults(64, 46, 60); }

// Plots dotted circles on staggered columns. Intensity sets the dot count and ring thickness, not
// brightness: 46 gives a dot every 8°, 45 per ring, and one pixel of thickness, while 100 gives 3°
// steps and four pixels.
imaging::Image HexagonPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 64), i = param("pattern_intensity", 46), s = param("pattern_size", 60);
  const long long dr = static_cast<long long>(rint(d)), ir = static_cast<long long>(rint(i));
  const double spacing = static_cast<double>(std::max(10LL, 80 - dr));
  const double R = std::max(3.0, 3.0 + 0.4 * s);
  const double col_step = std::sqrt(3.0) * spacing, row_step = 1.5 * spacing;
  const long long step = std::max<long long>(3LL, 12 - numeric::floor_div(ir, 10));
  const long long thickness = std::max<long long>(1LL, numeric::floor_div(ir, 25));
  std::vector<std::pair<double, double>> dirs;
  for (long long a = 0; a < 360; a += step) {
    const double rad = a * M_PI / 180.0;
    dirs.emplace_back(std::cos(rad), std::sin(rad));
  }
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  const long long rmax = static_cast<long long>(std::trunc(height / row_step)) + 2;
  const long long cmax = static_cast<long long>(std::trunc(width / col_step)) + 2;
  // Starting two steps outside the image lets rings with centres beyond the edge still reach into
  // it.
  for (long long r = -2; r <= rmax; ++r) {
    for (long long c = -2; c <= cmax; ++c) {
      const double cx = c * col_step;
      // Odd columns drop by half a row step. floor_mod keeps this right for negative columns,
      // where -1 % 2 is -1 and would miss the test.
      const double cy = r * row_step + (numeric::floor_mod(c, 2) == 1 ? 0.75 * spacing : 0.0);
      for (const auto& [co, si] : dirs) {
        for (long long t = 0; t < thickness; ++t) {
          const double rad = 0.9 * R + static_cast<double>(t);
          // Truncation goes toward zero, so a point between -1 and 0 lands on pixel 0 and passes
          // the bounds check.
          const long long px = static_cast<long long>(std::trunc(cx + rad * co));
          const long long py = static_cast<long long>(std::trunc(cy + rad * si));
          if (px >= 0 && px < width && py >= 0 && py < height) mask.at<uint8_t>(static_cast<int>(py), static_cast<int>(px)) = 255;
        }
      }
    }
  }
  return create_pattern_image(mask, width, height);
}

// ---- Warped grid --------------------------------------------------------------

Config WarpedGridPatternGenerator::get_default_config() const { return gm::defaults(35, 70, 40); }

// Intensity bends the lines instead of dimming them: the shift peaks at 2 * i / 50 pixels, 2.8 at
// the default 70.
imaging::Image WarpedGridPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 35), i = param("pattern_intensity", 70), s = param("pattern_size", 40);
  const double spacing = std::max(6.0, 60.0 - d);
  const double w = std::max(1.0, std::floor(spacing / 8.0));
  // One wave spans s + 1 pixels, 41 by default. The added 1 keeps size 0 finite; the wave then
  // repeats every pixel and the grid comes out practically straight.
  const double k = 2 * M_PI / (s + 1.0);
  std::vector<double> sx(width);
  for (int x = 0; x < width; ++x) sx[x] = std::sin(k * x);
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double sy = std::sin(k * y);
    for (int x = 0; x < width; ++x) {
      const double warp = (sx[x] + sy) * i / 50.0;
      if (floor_fmod(x + warp, spacing) < w || floor_fmod(y - warp, spacing) < w) row[x] = 255;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Rotating grid --------------------------------------------------------------

Config RotatingGridPatternGenerator::get_default_config() const { return gm::defaults(40, 70, 40); }

// Each pixel is tested against two line families turned 0.3 radians either side of its own
// direction from the centre, so the lines curve around it.
imaging::Image RotatingGridPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 40), i = param("pattern_intensity", 70), s = param("pattern_size", 40);
  const double spacing = std::max(6.0, 70.0 - d);
  // Larger sizes lower the divisor and widen the lines: size 40 gives 10 - 2 = 8 and floor(30 / 8)
  // = 3. The cap of 8 holds the divisor at 2 or more.
  const double w = std::max(1.0, std::floor(spacing / (10.0 - std::min(8.0, std::floor(s / 15.0)))));
  const uint8_t ink = dimmed(i, 80, 0.6, 200.0);
  const double hw = width / 2.0, hh = height / 2.0;
  auto exact = [&](double x, double y) {
    const double alpha = floor_fmod(std::atan2(y - hh, x - hw) + 2 * M_PI, 2 * M_PI);
    const double a1 = alpha + 0.3, a2 = alpha - 0.3;
    return floor_fmod(x * std::cos(a1) + y * std::sin(a1), spacing) < w ||
           floor_fmod(x * std::cos(a2) + y * std::sin(a2), spacing) < w;
  };
  // The turned directions straight from the pixel's offset: cos(alpha) =
  // dx / r and sin(alpha) = dy / r, turned by +-0.3 with the addition rule;
  // the projections are within 1e-11 of the exact ones, so a remainder at
  // least 1e-7 from every edge decides the pixel as the exact rule does.
  const double c3 = std::cos(0.3), s3 = std::sin(0.3), inv_spacing = 1.0 / spacing;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = y - hh;
    for (int x = 0; x < width; ++x) {
      const double dx = x - hw;
      const double r = std::sqrt(dx * dx + dy * dy);
      bool on;
      // Offsets are multiples of one half, so this holds only for r = 0, the centre pixel when
      // both dimensions are even. It avoids dividing by zero; the exact rule takes atan2(0, 0) as
      // angle 0.
      if (r < 0.5) {
        on = exact(x, y);
      } else {
        const double ca = dx / r, sa = dy / r;
        const double u1 = x * (ca * c3 - sa * s3) + y * (sa * c3 + ca * s3);
        const double u2 = x * (ca * c3 + sa * s3) + y * (sa * c3 - ca * s3);
        // Made anew for each pixel, because close_call is never reset once raised.
        gm::QuickMath q;
        on = q.fmod_less(u1, spacing, inv_spacing, w, 1e-7);
        // The call stands left of the || so the second family is tested, and can raise close_call,
        // even when the first has lit the pixel.
        on = q.fmod_less(u2, spacing, inv_spacing, w, 1e-7) || on;
        if (q.close_call) on = exact(x, y);
      }
      if (on) row[x] = ink;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Fisheye grid ---------------------------------------------------------------

Config FisheyeGridPatternGenerator::get_default_config() const {
  return Config{{"pattern_density", 55.0}, {"pattern_intensity", 70}, {"pattern_size", 40}};
}

imaging::Image FisheyeGridPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 55.0), i = param("pattern_intensity", 70), s = param("pattern_size", 40);
  // Fractions of density are dropped: 55.9 gives step 15 just as 55 does.
  const double step = std::max(6.0, 70.0 - std::trunc(d));
  const double w = std::max(1.0, std::floor(step / 12.0));
  const uint8_t ink = dimmed(i, 85, 0.6, 250.0);
  const double hw = width / 2.0, hh = height / 2.0, norm = std::max(1.0, (width + height) / 2.0);
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = y - hh;
    for (int x = 0; x < width; ++x) {
      const double dx = x - hw;
      // Sampling runs ahead of the pixel as the distance grows, so cells shrink toward the edges.
      // In a 200 x 200 image at size 40, a pixel 100 right of the centre has scale 1.17 and
      // samples x = 216.7. Size 0 leaves a plain grid.
      const double scale = 1.0 + (s / 120.0) * std::sqrt(dx * dx + dy * dy) / norm;
      if (floor_fmod(hw + dx * scale, step) < w || floor_fmod(hh + dy * scale, step) < w) row[x] = ink;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Perspective grid --------------------------------------------------------------

Config PerspectiveGridPatternGenerator::get_default_config() const { return gm::defaults(35, 60, 40); }

// Intensity sets line width (60 gives 3) and size sets the depth p (40 gives 1.6); lit pixels are
// always 255.
imaging::Image PerspectiveGridPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 35), i = param("pattern_intensity", 60), s = param("pattern_size", 40);
  const double spacing = std::max(6.0, 60.0 - std::trunc(d));
  const double w = std::max(1.0, std::trunc(1.0 + std::floor(i / 30.0)));
  const double p = std::clamp(s / 25.0, 0.0, 2.5);
  const double hw = width / 2.0;
  // A single-row image would otherwise divide by zero.
  const float denom = static_cast<float>(std::max(1, height - 1));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const float yn = static_cast<float>(y) / denom;
    const double scale = 1.0 + p * static_cast<double>(yn);
    // Depends on y alone, so it is settled once per row and lights the whole row.
    const bool hline = floor_fmod(y / scale, spacing) < w;
    for (int x = 0; x < width; ++x) {
      if (hline || floor_fmod(hw + (x - hw) / scale, spacing) < w) row[x] = 255;
    }
  });
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::designer

/*
 * Draws eight structured textures. Each draw turns density, intensity and size into pixel
 * measures, fills a single-channel mask that starts at 0, and passes it to create_pattern_image.
 * Only the maze uses random numbers; the other masks depend on the parameters and the picture size
 * alone. Where rows are worked in parallel, each one writes only its own row of the mask and reads
 * shared tables that are complete beforehand.
 */
#include "tools/designer/core/patterns/advanced_generator.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/generator_math.hpp"
#include "tools/designer/core/patterns/guarded_math.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelvora::designer {

using gm::lerp;
using gm::rint;

// ---- Maze --------------------------------------------------------------------

Config MazePatternGenerator::get_default_config() const { return gm::defaults(25, 80, 45); }

imaging::Image MazePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 25), s = param("pattern_size", 45);
  param("pattern_intensity", 80);
  // With density 25 and size 45, base is 20 - 5 = 15 and the cell is trunc(15 * 0.75) = 11 pixels.
  // The lower limits of 4 and 3 keep the cell from reaching zero, which would break the divisions
  // below.
  const long long base = std::max<long long>(4LL, 20 - static_cast<long long>(std::floor(d / 5.0)));
  const long long cell = std::max<long long>(3LL, static_cast<long long>(std::trunc(base * (0.3 + s / 100.0))));
  const long long C = width / cell, R = height / cell;
  std::vector<uint8_t> open(static_cast<size_t>(std::max(0LL, C * R)), 0);
  Random& rng = thread_array_random();
  // Rooms sit on odd rows and columns, and the cells between them are walls that may be opened.
  // The bounds keep the outer ring of cells closed. Links are independent coin flips, so a room
  // may end up with no opening at all.
  for (long long r = 1; r < R - 1; r += 2) {
    for (long long c = 1; c < C - 1; c += 2) {
      open[r * C + c] = 1;
      // Both numbers are drawn before the bounds are tested, so every room uses exactly two.
      // Drawing only when needed would shift the sequence for all later rooms.
      const double u1 = rng.random();
      if (u1 < 0.5 && c + 2 < C - 1) open[r * C + c + 1] = 1;
      const double u2 = rng.random();
      if (u2 < 0.5 && r + 2 < R - 1) open[(r + 1) * C + c] = 1;
    }
  }
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  // Closed cells are painted as walls. Whole cells always fit in the picture, and the strip left
  // at the right and bottom when the size is not a multiple of the cell stays 0.
  for (long long r = 0; r < R; ++r)
    for (long long c = 0; c < C; ++c)
      if (!open[r * C + c])
        mask(cv::Rect(static_cast<int>(c * cell), static_cast<int>(r * cell), static_cast<int>(cell),
                      static_cast<int>(cell)))
            .setTo(255);
  return create_pattern_image(mask, width, height);
}

// ---- Checkerboard ------------------------------------------------------------

Config CheckerboardPatternGenerator::get_default_config() const { return gm::defaults(100, 100, 100); }

imaging::Image CheckerboardPatternGenerator::draw(int width, int height) {
  const double d = std::clamp(param("pattern_density", 100), 0.0, 100.0);
  const double i = std::clamp(param("pattern_intensity", 100), 0.0, 100.0);
  const double s = std::clamp(param("pattern_size", 100), 0.0, 100.0);
  const int shortest = std::max(1, std::min(width, height));
  const double per_side = lerp(d, 8, 58), scale = lerp(s, 0.7, 1.22);
  long long side = static_cast<long long>(rint(shortest / std::max(1.0, per_side) * scale));
  // The inner max keeps the upper limit from dropping below 2 in tiny pictures: a shortest side of
  // 3 gives 1 by halving, which becomes 2.
  side = std::clamp<long long>(side, 2, std::max(2, shortest / 2));
  const double keep = lerp(i, 0.25, 1.0);
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    const long long cy = y / side;
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const long long cx = x / side;
      if ((cx + cy) % 2 == 0) continue;
      bool ink = true;
      if (keep < 1.0) {
        // Hashes the square's coordinates, so a square is kept or dropped as a whole and comes out
        // the same on every draw. The mask keeps the value non-negative for the remainder. Square
        // (1, 0) gives 73856093, hence 0.093, and (0, 1) gives 0.663, so a keep of 0.5 retains the
        // first and drops the second.
        const long long h = ((cx * 73856093LL) ^ (cy * 19349663LL)) & 2147483647LL;
        ink = (h % 1000) / 1000.0 < keep;
      }
      if (ink) row[x] = 255;
    }
  }
  return create_pattern_image(mask, width, height);
}

// ---- Concentric rings ----------------------------------------------------------

Config ConcentricPatternGenerator::get_default_config() const { return gm::defaults(30, 80, 40); }

imaging::Image ConcentricPatternGenerator::draw(int width, int height) {
  const double d = std::clamp(param("pattern_density", 30), 0.0, 100.0);
  const double i = std::clamp(param("pattern_intensity", 80), 0.0, 100.0);
  const double s = std::clamp(param("pattern_size", 40), 0.0, 100.0);
  const double spacing = std::max(4.0, lerp(d, 74, 7) * lerp(s, 0.48, 1.42));
  // The ring width stays below half the spacing, so gaps remain between rings. As spacing is at
  // least 4, the upper limit is at least 1.68 and cannot fall under 0.55.
  const double w = std::clamp(lerp(i, 0.85, 4.2) * lerp(s, 0.7, 1.25), 0.55, 0.42 * spacing);
  const uint8_t v = static_cast<uint8_t>(std::trunc(lerp(i, 150, 255)));
  // Integer division puts the centre on a whole pixel: width 601 gives 300.
  const double cx = width / 2, cy = height / 2;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = y - cy;
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx;
      // phi is the distance past the last ring, and the smaller of phi and spacing - phi is the
      // distance to the nearest one. With spacing 20 and w 4, a pixel 39 from the centre has phi
      // 19, is 1 away from a ring and is drawn; one at 30 is 10 away and is not.
      const double phi = numeric::floor_fmod(std::sqrt(dx * dx + dy * dy), spacing);
      if (std::min(phi, spacing - phi) <= w / 2) row[x] = v;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Café wall --------------------------------------------------------------

Config CafeWallIllusionPatternGenerator::get_default_config() const { return gm::defaults(30, 80, 30); }

imaging::Image CafeWallIllusionPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 30), i = param("pattern_intensity", 80), s = param("pattern_size", 30);
  const long long dr = static_cast<long long>(rint(d)), sr = static_cast<long long>(rint(s));
  // At the defaults the tile is 40 - 30 = 10 pixels and the shift is 30 / 6 = 5, so odd bands are
  // moved by half a tile. The remainder keeps the shift below one tile.
  const long long tile = std::max(8LL, 40 - dr);
  const long long shift = numeric::floor_mod(numeric::floor_div(sr, 6), tile);
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (long long y0 = 0; y0 < height; y0 += tile) {
    const long long b = y0 / tile;
    const long long offset = (b % 2 == 1) ? shift : 0;
    for (long long x0 = -tile; x0 < width + tile; x0 += tile) {
      const long long x1 = x0 + offset;
      if (x1 < 0 || x1 >= width) continue;
      // Tiles stop one pixel short of the next one, which leaves a gap of 0 between them.
      const long long ye = std::min<long long>(height, y0 + tile - 1), xe = std::min<long long>(width, x1 + tile - 1);
      if (ye <= y0 || xe <= x1) continue;
      // The colour follows the unshifted column x0, so moving a band does not change its
      // alternation.
      const bool ink = numeric::floor_mod(b + numeric::floor_div(x0, tile), 2) == 1;
      mask(cv::Range(static_cast<int>(y0), static_cast<int>(ye)), cv::Range(static_cast<int>(x1), static_cast<int>(xe)))
          .setTo(ink ? 255 : 0);
    }
  }
  // Lines go on after the tiles. Horizontal ones replace whatever is there with 128, while
  // vertical ones take the maximum, so a tile at 255 keeps its value and only darker pixels rise.
  for (long long y = 0; y < height; y += tile) mask.row(static_cast<int>(y)).setTo(128);
  for (long long x = 0; x < width; x += tile) {
    cv::Mat col = mask.col(static_cast<int>(x));
    cv::max(col, 128, col);
  }
  // Intensity 80 is neutral. At 70 every value drops by 20, so 255 becomes 235 and 128 becomes
  // 108, while 0 stays 0 through the clamp. The clamp is needed because the result is cast to a
  // byte.
  const double add = 2.0 * (i - 80.0);
  if (add != 0.0) {
    uint8_t lut[256];
    for (int p = 0; p < 256; ++p) lut[p] = static_cast<uint8_t>(std::trunc(std::min(255.0, std::max(0.0, p + add))));
    gm::apply_lut(mask, lut);
  }
  return create_pattern_image(mask, width, height);
}

// ---- Dot lattice ------------------------------------------------------------

Config DotArrayPatternGenerator::get_default_config() const { return gm::defaults(35, 70, 40); }

imaging::Image DotArrayPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 35), i = param("pattern_intensity", 70), s = param("pattern_size", 40);
  // At the defaults the pitch is 25 and the radius 2 + 6 = 8. The radius is not tied to the pitch,
  // so dots can merge: pitch 6 with radius 8 fills the whole mask.
  const double pitch = std::max(6.0, 60.0 - d);
  const double radius = std::max(2.0, 2.0 + std::floor(s / 6.0));
  // Intensity 70 gives trunc(255 * 0.95) = 242. The formula reaches 255 at 80 and would overflow
  // the byte beyond that, hence the fixed value.
  const uint8_t v = i < 80 ? static_cast<uint8_t>(std::trunc(255 * (0.6 + i / 200.0))) : 255;
  // The horizontal offset from the dot centre, in the middle of each pitch, is the same for every
  // row, so it is worked out once.
  std::vector<double> gx(width);
  for (int x = 0; x < width; ++x) gx[x] = numeric::floor_fmod(x, pitch) - pitch / 2;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    const double gy = numeric::floor_fmod(y, pitch) - pitch / 2;
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x)
      if (gx[x] * gx[x] + gy * gy <= radius * radius) row[x] = v;
  }
  return create_pattern_image(mask, width, height);
}

// ---- Swirl --------------------------------------------------------------------

Config SwirlDistortionPatternGenerator::get_default_config() const {
  return Config{{"pattern_density", 55.0}, {"pattern_intensity", 70}, {"pattern_size", 40}};
}

imaging::Image SwirlDistortionPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 55.0), i = param("pattern_intensity", 70), s = param("pattern_size", 40);
  const double hw = width / 2.0, hh = height / 2.0;
  const double norm = std::max(1.0, (width + height) / 2.0);
  // At the defaults the stripes repeat every 25 pixels and are 2 wide. They would be vertical
  // without the twist, which grows with the distance from the centre and reaches 0.8 radians at r
  // = norm for size 40.
  const double spacing = std::max(8.0, 80.0 - std::trunc(d));
  const double line = std::max(2.0, std::floor(spacing / 10.0));
  const uint8_t v = i < 80 ? static_cast<uint8_t>(std::trunc(255 * (0.6 + i / 200.0))) : 255;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  // The reference formula for one pixel. The quick path below repeats it in another form, so a
  // change to the twist or the stripe test has to be made in both.
  auto exact = [&](double dx, double dy) {
    const double r = std::sqrt(dx * dx + dy * dy) + 0.001;
    const double theta = std::atan2(dy, dx);
    const double twist = (s / 50.0) * r / norm;
    const double xr = hw + r * std::cos(theta + twist);
    return numeric::floor_fmod(xr, spacing) < line;
  };
  // cos(theta + twist) by the addition rule with cos(theta) = dx / |d| and
  // sin(theta) = dy / |d|, and a quick cosine and sine of the twist: xr within
  // 1e-8 of the exact one; a remainder within 1e-6 of an edge is worked out
  // again exactly. A row is worked in two short loops without branches (the
  // quick xr, then its remainder and whether it is a close call), and the
  // close calls after them: which pixels are on changes every few pixels, and
  // the processor's wrong guesses were much of the time.
  const double inv_spacing = 1.0 / spacing;
  // Must stay well above the error of the quick xr; otherwise a pixel near a stripe edge could be
  // decided wrongly without being worked out again.
  constexpr double kMargin = 1e-6;
  gm::parallel_rows(height, [&](int y) {
    // Each thread keeps its own buffers and reuses them from row to row, so rows neither share
    // scratch data nor allocate each time.
    thread_local std::vector<double> xr;
    thread_local std::vector<uint8_t> verdict;
    xr.resize(static_cast<size_t>(width));
    verdict.resize(static_cast<size_t>(width));
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = y - hh;
    for (int x = 0; x < width; ++x) {
      const double dx = x - hw;
      const double d = std::sqrt(dx * dx + dy * dy);
      const double r = d + 0.001;
      double st, ct;
      gm::quick_sincos((s / 50.0) * r / norm, st, ct);
      // The centre (|d| < 0.5) has no direction to speak of: not a number,
      // which makes it a close call, always worked out exactly.
      const double quick = hw + r * ((dx / d) * ct - (dy / d) * st);
      xr[static_cast<size_t>(x)] = d < 0.5 ? std::numeric_limits<double>::quiet_NaN() : quick;
    }
    for (int x = 0; x < width; ++x) {
      // QuickMath::fmod_less, with its close calls as a flag.
      const double u = xr[static_cast<size_t>(x)];
      const double t = u * inv_spacing;
      // False for NaN too, since comparisons with NaN fail. Such pixels use 0 instead, because
      // converting NaN or a huge value to int64_t is undefined, and they are flagged as close
      // calls.
      const bool finite = std::fabs(t) < 1e15;
      const double tt = finite ? t : 0.0;
      // Floor by truncation and correction. For u = -30 and spacing 25, t is -1.2, which truncates
      // to -1 and is corrected to -2, giving a remainder of 20.
      double k = static_cast<double>(static_cast<int64_t>(tt));
      k -= k > tt ? 1.0 : 0.0;
      const double rem = u - k * spacing;
      const bool close = !finite | (rem <= kMargin) | (spacing - rem <= kMargin) | (std::fabs(rem - line) <= kMargin);
      const bool on = finite & (rem < line);
      verdict[static_cast<size_t>(x)] = close;
      row[x] = on ? v : 0;
    }
    // Replaces the provisional values of the flagged pixels, so it must run after the loop above.
    for (int x = 0; x < width; ++x)
      if (verdict[static_cast<size_t>(x)]) row[x] = exact(x - hw, dy) ? v : 0;
  });
  return create_pattern_image(mask, width, height);
}

// ---- Flow wave -------------------------------------------------------------

Config FlowWavePatternGenerator::get_default_config() const { return gm::defaults(45, 60, 35); }

imaging::Image FlowWavePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 45), i = param("pattern_intensity", 60), s = param("pattern_size", 35);
  // The two waves repeat every 45 and 61.5 pixels at the default density of 45.
  const double f1 = 2 * M_PI / std::max(10.0, 90.0 - d), f2 = 2 * M_PI / std::max(14.0, 120.0 - 1.3 * d);
  const double threshold = 0.55 - i / 400.0;
  // (tanh(w) + 1) / 2 rises with w: the pixel is on past w* = atanh(2 t - 1).
  // The second sine by the addition rule from per-row and per-column sines
  // (within 1e-12 of the library's); w within 1e-9 of w* is decided exactly.
  std::vector<double> sx(width), ax_s(width), ax_c(width);
  for (int x = 0; x < width; ++x) {
    sx[x] = std::sin(x * f1);
    const double a = x / (s + 20.0);
    ax_s[x] = std::sin(a);
    ax_c[x] = std::cos(a);
  }
  const double t2 = 2.0 * threshold - 1.0;
  // Intensity 60 gives a threshold of 0.4 and w* = atanh(-0.2), about -0.203. A threshold at or
  // beyond 0 or 1 has no finite atanh, so the infinities turn the mask fully on or fully off, and
  // the exact check below is never reached.
  const double w_star = t2 <= -1.0 ? -HUGE_VAL : (t2 >= 1.0 ? HUGE_VAL : std::atanh(t2));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double b = y * f2, b_s = std::sin(b), b_c = std::cos(b);
    for (int x = 0; x < width; ++x) {
      const double wq = sx[x] + (b_s * ax_c[x] + b_c * ax_s[x]);
      bool on = wq > w_star;
      if (std::fabs(wq - w_star) <= 1e-9) {
        const double w = sx[x] + std::sin(y * f2 + x / (s + 20.0));
        on = (std::tanh(w) + 1.0) / 2.0 > threshold;
      }
      if (on) row[x] = 255;
    }
  });
  return create_pattern_image(mask, width, height);
}

// ---- Lissajous weave ---------------------------------------------------------

Config LissajousPatternGenerator::get_default_config() const { return gm::defaults(40, 65, 40); }

imaging::Image LissajousPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 40), i = param("pattern_intensity", 65), s = param("pattern_size", 40);
  // At the defaults ax has a period of 40 pixels and ay one of 44; kx and ky are both 3, so the
  // weave repeats about every 13.3 pixels across and 14.7 down. The factors are whole numbers, so
  // size acts in steps: 40 to 59 all give kx = 3.
  const double ax = 2 * M_PI / std::max(10.0, 80.0 - d), ay = 2 * M_PI / std::max(10.0, 80.0 - 0.9 * d);
  const double kx = 1 + std::floor(s / 20.0), ky = 2 + std::floor(s / 25.0);
  // Intensity 65 gives 0.05. Patches appear where sine and cosine share a sign; a lower intensity
  // raises the threshold and shrinks them, and above 80 it turns negative, so neighbouring patches
  // join.
  const double threshold = 0.1 + (50.0 - i) / 300.0;
  std::vector<double> sx(width);
  for (int x = 0; x < width; ++x) sx[x] = std::sin(kx * ax * x);
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    const double cy = std::cos(ky * ay * y);
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x)
      if (sx[x] * cy > threshold) row[x] = 255;
  }
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::designer

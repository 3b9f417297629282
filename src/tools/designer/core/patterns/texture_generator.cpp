/*
 * Turns slider values into irregular black-and-white textures, each built as an 8-bit mask and
 * passed to create_pattern_image. The randomness comes from the thread's shared array source,
 * which is not seeded here, so a picture depends on the state that earlier draws left behind. The
 * order and number of draws are therefore part of the result: adding, dropping or reordering one
 * changes everything drawn after it. Bands and blocks go through set_rows and set_cols, which clip
 * to the mask, so the drawing loops may run past its edges.
 */
#include "tools/designer/core/patterns/texture_generator.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/generator_math.hpp"

#include <algorithm>
#include <vector>
#include <cmath>

namespace kelvora::designer {

namespace {
using ll = long long;
ll fdiv(double a, double b) { return static_cast<ll>(std::floor(a / b)); }
// Under the default rounding mode halves go to the even neighbour, so 32.5 becomes 32.
ll rounded(double v) { return static_cast<ll>(std::nearbyint(v)); }

// Lights the half-open box [y0, y1) by [x0, x1) after clipping it to the mask; a box left empty is
// skipped. A negative x1 stands for the full width, so a computed right edge must not drop below
// zero.
void set_rows(cv::Mat& m, ll y0, ll y1, ll x0 = 0, ll x1 = -1) {
  if (x1 < 0) x1 = m.cols;
  y0 = std::max<ll>(0, y0);
  y1 = std::min<ll>(m.rows, y1);
  x0 = std::max<ll>(0, x0);
  x1 = std::min<ll>(m.cols, x1);
  if (y1 > y0 && x1 > x0) m(cv::Range(int(y0), int(y1)), cv::Range(int(x0), int(x1))).setTo(255);
}
void set_cols(cv::Mat& m, ll x0, ll x1) { set_rows(m, 0, m.rows, x0, x1); }
}  // namespace

// ---- Fabric -------------------------------------------------------------------

Config FabricPatternGenerator::get_default_config() const {
  return Config{{"pattern_density", 30}, {"pattern_intensity", 70}, {"pattern_size", 30}, {"pattern_randomness", 60}};
}

imaging::Image FabricPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 30);
  param("pattern_intensity", 70);
  const double s = param("pattern_size", 30), q = param("pattern_randomness", 60);
  // Thread spacing: density 30 and size 30 give 20 * 0.6 = 12 pixels. The minimum of 1 keeps the
  // loops below advancing.
  const ll S = std::max<ll>(1, static_cast<ll>(std::trunc(std::max(2.0, 30.0 - std::floor(d / 3.0)) * (0.3 + s / 100.0))));
  Random& rng = thread_array_random();
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (ll x = 0; x < width; x += S) {
    const ll off = q > 50 ? rng.randint(-2, 3) : 0;
    // Clamping puts a thread shifted past the border onto the edge pixel instead of losing it.
    const ll c = std::min<ll>(width - 1, std::max<ll>(0, x + off));
    set_cols(mask, c, c + 1);
  }
  for (ll y = 0; y < height; y += S) {
    const ll off = q > 50 ? rng.randint(-2, 3) : 0;
    const ll r = std::min<ll>(height - 1, std::max<ll>(0, y + off));
    set_rows(mask, r, r + 1);
  }
  // Every second grid point in both directions may get a 3 by 3 knot, with probability q / 200, so
  // 0.3 at randomness 60. Knots sit on the regular grid, not on the shifted threads.
  for (ll y = 0; y < height; y += 2 * S)
    for (ll x = 0; x < width; x += 2 * S)
      if (rng.random() < q / 200.0) set_rows(mask, y, y + 3, x, x + 3);
  return create_pattern_image(mask, width, height);
}

// ---- Scan lines -----------------------------------------------------------------

Config ScanlinePatternGenerator::get_default_config() const { return gm::defaults(32, 73, 69); }

imaging::Image ScanlinePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 32), i = param("pattern_intensity", 73), s = param("pattern_size", 69);
  const ll D = rounded(d), I = rounded(i);
  // Line spacing shrinks by one row per ten density steps: 32 gives 7 rows, and 80 or more gives
  // the minimum of 2.
  const ll L = std::max<ll>(2, 10 - numeric::floor_div(D, 10));
  const ll b = std::max<ll>(1, numeric::floor_div(I, 25));
  // With intensity 73 and size 69, b is 2 and t is trunc(2 * 1.19) = 2 lit rows per line.
  const ll t = std::max<ll>(1, static_cast<ll>(std::trunc(b * (0.5 + s / 100.0))));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (ll y = 0; y < height; y += L) set_rows(mask, y, y + t);
  // Stronger settings add one stray line per 20 rows of height; a mask under 20 rows gets none.
  if (I > 50) {
    Random& rng = thread_array_random();
    for (ll k = 0; k < height / 20; ++k) {
      const ll y = rng.randint(0, height);
      const ll th = rng.randint(1, 3);
      set_rows(mask, y, y + th);
    }
  }
  return create_pattern_image(mask, width, height);
}

// ---- Pixel blocks -------------------------------------------------------------------

Config PixelatedPatternGenerator::get_default_config() const { return gm::defaults(100, 100, 64); }

imaging::Image PixelatedPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 100), i = param("pattern_intensity", 100), s = param("pattern_size", 64);
  const ll D = rounded(d);
  const ll n = std::max<ll>(10, 10 + numeric::floor_div(D, 2));
  // Cell side from the shorter edge: density 100 gives n = 60, so a 600-pixel edge yields 10-pixel
  // cells. Very small masks fall back to 1, which keeps the loops moving.
  const ll C = std::max<ll>(1, std::min(width, height) / n);
  const double f = 0.3 + s / 100.0 * 0.6;
  const ll p = std::max<ll>(1, static_cast<ll>(std::trunc(C * f)));
  // Centres the block in its cell: C = 10 and size 64 give p = 6 and an inset of 2.
  const ll c = (C - p) / 2;
  Random& rng = thread_array_random();
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  // The draw comes first in the condition, so each cell uses one even when its block would start
  // outside the mask.
  for (ll y = 0; y < height; y += C)
    for (ll x = 0; x < width; x += C)
      if (rng.random() < i / 100.0 && y + c < height && x + c < width) set_rows(mask, y + c, y + c + p, x + c, x + c + p);
  return create_pattern_image(mask, width, height);
}

// ---- Barcode -----------------------------------------------------------------------

Config BarcodePatternGenerator::get_default_config() const { return gm::defaults(30, 50, 25); }

imaging::Image BarcodePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 30), i = param("pattern_intensity", 50), s = param("pattern_size", 25);
  // Upper bound for strip widths: density 30 and size 25 give trunc(14 * 0.75) = 10. At least 2
  // keeps the range starting at 1 from being empty.
  const ll M = std::max<ll>(2, static_cast<ll>(std::trunc(std::max(2.0, 20.0 - std::floor(d / 5.0)) * (0.5 + s / 100.0))));
  Random& rng = thread_array_random();
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (ll x = 0; x < width;) {
    const ll w = rng.randint(1, M);
    // Both draws happen for dark strips too, so from the same random state intensity changes which
    // strips are lit but not where they lie.
    if (rng.random() < i / 100.0) set_cols(mask, x, x + w);
    x += w;
  }
  return create_pattern_image(mask, width, height);
}

// ---- Glitch -----------------------------------------------------------------------

Config GlitchPatternGenerator::get_default_config() const {
  return Config{{"pattern_intensity", 50}, {"pattern_randomness", 60}};
}

imaging::Image GlitchPatternGenerator::draw(int width, int height) {
  const double i = param("pattern_intensity", 50), q = param("pattern_randomness", 60);
  const ll I = rounded(i);
  const ll n = std::max<ll>(5, numeric::floor_div(I, 5));
  Random& rng = thread_array_random();
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (ll k = 0; k < n; ++k) {
    const ll y = rng.randint(0, height);
    // The bound of at least 2 keeps the range valid at low intensity; 100 raises it to 5.
    const ll th = rng.randint(1, std::max<ll>(2, numeric::floor_div(I, 20)));
    ll start = 0, end = width;
    // Too narrow to trim: the band spans the whole width.
    if (q > 30 && width / 3 > 0) {
      // Each end loses at most a third of the width, so the middle of the band survives: at 300
      // pixels it starts by 100 and ends no earlier than 200.
      start = rng.randint(0, width / 3);
      end = width - rng.randint(0, width / 3);
    }
    set_rows(mask, y, y + th, start, end);
  }
  if (I > 60) {
    for (ll k = 0; k < std::max<ll>(1, numeric::floor_div(I, 20)); ++k) {
      const ll x = rng.randint(0, width);
      const ll th = rng.randint(1, 3);
      set_cols(mask, x, x + th);
    }
  }
  return create_pattern_image(mask, width, height);
}

// ---- Random dots -----------------------------------------------------------------------

Config RandomDotsPatternGenerator::get_default_config() const { return gm::defaults(60, 40, 10); }

imaging::Image RandomDotsPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 60), i = param("pattern_intensity", 40), s = param("pattern_size", 10);
  // Number of attempts, not of dots: 100 by 100 pixels at density 60 give 600, of which intensity
  // 40 keeps about 240. Multiplying in double avoids integer overflow on large masks.
  const ll N = static_cast<ll>(std::trunc(static_cast<double>(width) * height * d / 1000.0));
  const ll R = std::max<ll>(1, 1 + numeric::floor_div(rounded(s), 20));
  // Offsets of a filled disc, worked out once for all dots; R = 1 gives 5 pixels.
  std::vector<std::pair<int, int>> disc;
  for (ll dy = -R; dy <= R; ++dy)
    for (ll dx = -R; dx <= R; ++dx)
      if (dx * dx + dy * dy <= R * R) disc.emplace_back(int(dx), int(dy));
  Random& rng = thread_array_random();
  const double keep = i / 100.0;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (ll k = 0; k < N; ++k) {
    const ll x = rng.randint(0, width);
    const ll y = rng.randint(0, height);
    // Tested after the position is drawn, so each attempt uses three draws and, from the same
    // random state, a higher intensity adds dots without moving the others.
    if (rng.random() >= keep) continue;
    // A disc wholly inside the mask is written without bounds checks; one near a border tests
    // every pixel.
    if (x >= R && y >= R && x + R < width && y + R < height) {
      for (const auto& [dx, dy] : disc) mask.ptr<uint8_t>(int(y) + dy)[x + dx] = 255;
    } else {
      for (const auto& [dx, dy] : disc) {
        const ll px = x + dx, py = y + dy;
        if (px >= 0 && px < width && py >= 0 && py < height) mask.ptr<uint8_t>(int(py))[px] = 255;
      }
    }
  }
  return create_pattern_image(mask, width, height);
}

// ---- Dither -------------------------------------------------------------------------

Config DitherPatternGenerator::get_default_config() const { return gm::defaults(0, 54, 34); }

imaging::Image DitherPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 0), i = param("pattern_intensity", 54), s = param("pattern_size", 34);
  const ll k = std::max<ll>(2, 2 + fdiv(s, 20));
  static const int m4[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  static const int m2[2][2] = {{0, 2}, {3, 1}};
  // Only sizes from 40 to just under 60 give k = 4 and the 4 by 4 matrix; others use the 2 by 2
  // one, as size 34 does with k = 3.
  const bool big = k == 4;
  const int n = big ? 4 : 2;
  // Higher intensity lowers the threshold: 54 gives 0.48, which lights two of the four 2 by 2
  // cells, and 100 gives 0.25, which lights three.
  const double theta = 0.5 - (i - 50.0) / 200.0;
  uint8_t tile[4][4];
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) tile[r][c] = (big ? m4[r][c] / 15.0 : m2[r][c] / 3.0) > theta ? 255 : 0;
  cv::Mat mask(height, width, CV_8UC1);
  // At density 0 no random numbers are drawn, so the thread's source stays where it was.
  const bool flips = d > 0;
  Random& rng = thread_array_random();
  const double p = d / 100.0;
  // The tile's rows laid out across the width once; one draw per pixel in
  // row order, a row's worth at a time.
  std::vector<uint8_t> tiled(static_cast<size_t>(n) * static_cast<size_t>(std::max(0, width)));
  for (int r = 0; r < n; ++r)
    for (int x = 0; x < width; ++x) tiled[static_cast<size_t>(r) * width + x] = tile[r][x % n];
  std::vector<double> draws(flips ? static_cast<size_t>(width) : 0);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const uint8_t* t = tiled.data() + static_cast<size_t>(y % n) * width;
    if (!flips) {
      std::copy(t, t + width, row);
      continue;
    }
    rng.random(draws.data(), draws.size());
    // Density is the chance of inverting a pixel, about one in five at 20; 255 - t[x] swaps the
    // two levels because the tile holds only 0 and 255.
    for (int x = 0; x < width; ++x) row[x] = draws[x] < p ? static_cast<uint8_t>(255 - t[x]) : t[x];
  }
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::designer

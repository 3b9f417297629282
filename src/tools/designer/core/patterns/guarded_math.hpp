#pragma once
// Quick per-pixel maths that keeps the pictures exactly as they were.
//
// A generator decides each pixel by comparing values made of sines, arc
// tangents and the like (a line where a wave lies within a band, a grey level
// where a sum crosses a step). Written once as a rule over a maths policy, a
// pixel is first decided with the Quick policy: sines within 3e-11 (doubles)
// or 3e-7 (floats) and arc tangents within 5e-9 of the library's, and
// comparisons that note when their two sides lie within the caller's margin. Only a pixel with such
// a close call is decided again with the Exact policy, the library functions
// the generator always used. The margin of each comparison is chosen well
// above the difference the quick functions (and the float roundings after
// them) can make, so every pixel comes out as the exact rule has it, while
// the library's functions run for a few pixels in ten thousand.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/generator_math.hpp"

namespace kelvora::designer::gm {

// sin and cos within 2e-11 + 3e-16 * |x| of the true values (the quarter-turn
// reduction, then Taylor polynomials on [-pi/4, pi/4]).
inline void quick_sincos(double x, double& s, double& c) {
  constexpr double kMagic = 6755399441055744.0;  // 1.5 * 2^52: adds and rounds to the nearest integer
  const double t = x * (2.0 / M_PI);
  const double k = (t + kMagic) - kMagic;
  const double r = (t - k) * (M_PI / 2.0);
  const double r2 = r * r;
  const double sr =
      r * (1.0 + r2 * (-1.0 / 6 + r2 * (1.0 / 120 + r2 * (-1.0 / 5040 + r2 * (1.0 / 362880 + r2 * (-1.0 / 39916800))))));
  const double cr =
      1.0 + r2 * (-0.5 + r2 * (1.0 / 24 + r2 * (-1.0 / 720 + r2 * (1.0 / 40320 + r2 * (-1.0 / 3628800 + r2 / 479001600.0)))));
  // The quadrant picks and signs the two polynomials without a branch (the
  // quadrant changes from pixel to pixel, which a branch would mispredict).
  const int q = static_cast<int>(static_cast<int64_t>(k) & 3);
  const double both[2] = {sr, cr};
  s = both[q & 1] * (1.0 - 2.0 * static_cast<double>(q >> 1));
  c = both[(q + 1) & 1] * (1.0 - 2.0 * static_cast<double>(((q + 1) >> 1) & 1));
}

inline double quick_sin(double x) {
  double s, c;
  quick_sincos(x, s, c);
  return s;
}

inline double quick_cos(double x) {
  double s, c;
  quick_sincos(x, s, c);
  return c;
}

// Tables for the quickest sine and arc tangent: linear interpolation between
// 4096 library values, built once when the program starts.
struct QuickTables {
  static constexpr int kSteps = 4096;
  double sine[kSteps + 1];    // sin(2 pi k / kSteps)
  double arctan[kSteps + 1];  // atan(k / kSteps)
  QuickTables() {
    for (int k = 0; k <= kSteps; ++k) {
      sine[k] = std::sin(2.0 * M_PI * k / kSteps);
      arctan[k] = std::atan(static_cast<double>(k) / kSteps);
    }
  }
};
inline const QuickTables kQuickTables;

// sin within 3e-7 of the true value (for |x| < 1e6): quicker than the
// polynomial; the float rules use it, whose own roundings are larger.
inline double table_sin(double x) {
  const double t = x * (QuickTables::kSteps / (2.0 * M_PI));
  double whole = static_cast<double>(static_cast<int64_t>(t));
  if (whole > t) whole -= 1.0;
  const int k = static_cast<int>(static_cast<int64_t>(whole) & (QuickTables::kSteps - 1));
  const double f = t - whole;
  const double* s = kQuickTables.sine;
  return s[k] + f * (s[k + 1] - s[k]);
}

// atan2(y, x) within 5e-9 of the library's (interpolated atan of the smaller
// over the larger magnitude, then the octant), with its quadrants.
inline double table_atan2(double y, double x) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  if (ax == 0.0 && ay == 0.0) return std::atan2(y, x);  // signed zeros: the library decides
  const bool steep = ay > ax;
  const double u = steep ? ax / ay : ay / ax;
  const double t = u * QuickTables::kSteps;
  const int k = std::min(static_cast<int>(t), QuickTables::kSteps - 1);
  const double* a = kQuickTables.arctan;
  double angle = a[k] + (t - k) * (a[k + 1] - a[k]);
  if (steep) angle = M_PI / 2 - angle;
  if (x < 0.0) angle = M_PI - angle;
  return y < 0.0 || (y == 0.0 && std::signbit(y)) ? -angle : angle;
}

// atan(u) for 0 <= u <= 1 within 1e-11: above tan(pi/8) the identity
// atan(u) = pi/4 + atan((u - 1) / (u + 1)) brings the argument into
// [-tan(pi/8), tan(pi/8)], where the Taylor series to u^25 suffices.
inline double quick_atan_unit(double u) {
  const bool high = u > 0.41421356237309503;
  const double v = high ? (u - 1.0) / (u + 1.0) : u;
  const double v2 = v * v;
  const double p =
      1.0 + v2 * (-1.0 / 3 + v2 * (1.0 / 5 + v2 * (-1.0 / 7 + v2 * (1.0 / 9 + v2 * (-1.0 / 11 + v2 * (1.0 / 13 +
      v2 * (-1.0 / 15 + v2 * (1.0 / 17 + v2 * (-1.0 / 19 + v2 * (1.0 / 21 + v2 * (-1.0 / 23 + v2 / 25.0)))))))))));
  return (high ? M_PI / 4 : 0.0) + v * p;
}

// atan2(y, x) within 1e-11, with the library's quadrants (atan2(0, -1) = pi).
inline double quick_atan2(double y, double x) {
  const double ax = std::fabs(x), ay = std::fabs(y);
  if (ax == 0.0 && ay == 0.0) return std::atan2(y, x);  // signed zeros: the library decides
  double a = ay <= ax ? quick_atan_unit(ay / ax) : M_PI / 2 - quick_atan_unit(ax / ay);
  if (x < 0.0) a = M_PI - a;
  return y < 0.0 || (y == 0.0 && std::signbit(y)) ? -a : a;
}

// tanh within a few units in the last place (through exp).
inline double quick_tanh(double z) {
  const double e = std::exp(-2.0 * std::fabs(z));
  return std::copysign((1.0 - e) / (1.0 + e), z);
}

// sin(x) in floats for |x| < 1e3, within 1e-6 of the true value: the
// quarter turn taken off in three parts (so that its product with the turn
// count is exact), then polynomials on [-pi/4, pi/4]. Written without
// branches, so that a loop of them runs four at a time (in a file built
// without -ftrapping-math, which GCC needs to turn the selects into blends).
inline float vector_sinf(float x) {
  constexpr float kMagic = 12582912.0f;  // 1.5 * 2^23: adds and rounds to the nearest integer
  const float q = (x * 0.63661977236758134f + kMagic) - kMagic;
  const float r = ((x - q * 1.5703125f) - q * 4.837512969970703125e-4f) - q * 7.54978995489188216e-8f;
  const float z = r * r;
  const float s = r + r * z * (-1.6666654611e-1f + z * (8.3321608736e-3f + z * -1.9515295891e-4f));
  const float c = 1.0f - 0.5f * z + z * z * (4.166664568298827e-2f + z * (-1.388731625493765e-3f + z * 2.443315711809948e-5f));
  // The quadrant's two bits as 0 or 1, in floats: the selects below become
  // blends.
  const float half = q * 0.5f;
  const float odd = half - ((half + kMagic) - kMagic) != 0.0f ? 1.0f : 0.0f;
  const float quarter = (q - odd) * 0.25f;
  const float upper = quarter - ((quarter + kMagic) - kMagic) != 0.0f ? 1.0f : 0.0f;
  const float v = s + odd * (c - s);
  return v - 2.0f * upper * v;
}

// atan2(y, x) in floats within 1e-6 of the true angle, for x not zero,
// without branches: the arc tangent of the smaller magnitude over the larger
// (above tan(pi/8) by atan(u) = pi/4 + atan((u - 1) / (u + 1))), then the
// octant and the quadrant.
inline float vector_atan2f(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float steep = ay > ax ? 1.0f : 0.0f;
  const float u = std::min(ax, ay) / std::max(ax, ay);
  const float high = u > 0.41421356237f ? 1.0f : 0.0f;
  const float reduced = (u - 1.0f) / (u + 1.0f);
  const float v = u + high * (reduced - u);
  const float z = v * v;
  const float p = (((8.05374449538e-2f * z - 1.38776856032e-1f) * z + 1.99777106478e-1f) * z - 3.33329491539e-1f) * z * v + v;
  float a = high * 0.78539816339f + p;
  a = a + steep * (1.57079632679f - 2.0f * a);
  a = a + (x < 0.0f ? 1.0f : 0.0f) * (3.14159265359f - 2.0f * a);
  return y < 0.0f ? -a : a;
}

// The library's functions; comparisons never doubt.
struct ExactMath {
  static double sin(double x) { return std::sin(x); }
  static float sin(float x) { return std::sin(x); }
  static double cos(double x) { return std::cos(x); }
  static float cos(float x) { return std::cos(x); }
  static double atan2(double y, double x) { return std::atan2(y, x); }
  static float atan2(float y, float x) { return std::atan2(y, x); }
  static double tanh(double x) { return std::tanh(x); }
  static float tanh(float x) { return std::tanh(x); }
  static constexpr bool less(double a, double b, double) { return a < b; }
  static constexpr bool less_equal(double a, double b, double) { return a <= b; }
  static constexpr void watch_whole(double, double) {}
  // floor_fmod(u, period) < bound, in doubles or in floats as the rule computes.
  static bool fmod_less(double u, double period, double, double bound, double) {
    return numeric::floor_fmod(u, period) < bound;
  }
  static bool fmod_less(float u, float period, float, float bound, float) {
    return numeric::floor_fmodf(u, period) < bound;
  }
  static double remainder(double u, double period) { return numeric::floor_fmod(u, period); }
  // Distance from u to the nearest multiple of the period, in floats.
  static float band(float u, float period) {
    const float m = numeric::floor_fmodf(u, period);
    return std::min(m, period - m);
  }
};

// The quick functions; a comparison whose sides lie within its margin marks
// the pixel for the exact policy.
struct QuickMath {
  bool close_call = false;
  static double sin(double x) { return quick_sin(x); }
  static float sin(float x) { return static_cast<float>(table_sin(x)); }
  static double cos(double x) { return quick_cos(x); }
  static float cos(float x) { return static_cast<float>(table_sin(static_cast<double>(x) + M_PI / 2)); }
  static double atan2(double y, double x) { return table_atan2(y, x); }
  static float atan2(float y, float x) { return static_cast<float>(table_atan2(y, x)); }
  static double tanh(double x) { return quick_tanh(x); }
  static float tanh(float x) { return static_cast<float>(quick_tanh(x)); }
  bool less(double a, double b, double margin) {
    if (std::fabs(a - b) <= margin) close_call = true;
    return a < b;
  }
  bool less_equal(double a, double b, double margin) {
    if (std::fabs(a - b) <= margin) close_call = true;
    return a <= b;
  }
  // A value about to be truncated to a level: a close call within `margin`
  // of a whole number.
  void watch_whole(double v, double margin) {
    const double f = v - std::floor(v);
    if (f <= margin || f >= 1.0 - margin) close_call = true;
  }
  // floor_fmod(u, period) < bound with a quick remainder (in doubles, within
  // 1e-12 of the exact one for |u| < 1e4); a close call when the remainder lies
  // within `margin` of the bound or of either end of the period, where the
  // exact u, a little off the quick one, may fall on the other side.
  bool fmod_less(double u, double period, double inverse_period, double bound, double margin) {
    const double t = u * inverse_period;
    if (!(std::fabs(t) < 1e15)) {
      close_call = true;
      return false;
    }
    double k = static_cast<double>(static_cast<int64_t>(t));
    if (k > t) k -= 1.0;
    const double r = u - k * period;
    if (r <= margin || period - r <= margin || std::fabs(r - bound) <= margin) close_call = true;
    return r < bound;
  }
  // The float rule: the remainder of the float u in doubles (the exact rule's
  // float remainder differs from it by less than a float rounding, which the
  // margin covers).
  // floor_fmod(u, period), quick: within 1e-12 of it for |u| < 1e4, or a
  // little below 0 or above the period where u lies within that of a multiple.
  static double remainder(double u, double period) {
    const double t = u / period;
    double k = static_cast<double>(static_cast<int64_t>(t));
    if (k > t) k -= 1.0;
    return u - k * period;
  }
  // Distance from u to the nearest multiple of the period, quick and in
  // doubles: within a float rounding of the exact rule's float band.
  static double band(float u, float period) {
    const double p = period, t = static_cast<double>(u) / p;
    double k = static_cast<double>(static_cast<int64_t>(t));
    if (k > t) k -= 1.0;
    const double r = static_cast<double>(u) - k * p;
    return std::min(r, p - r);
  }
  bool fmod_less(float u, float period, float inverse_period, float bound, float margin) {
    return fmod_less(static_cast<double>(u), static_cast<double>(period), static_cast<double>(inverse_period),
                     static_cast<double>(bound), static_cast<double>(margin));
  }
};

// The rule's answer under the quick policy, or under the exact one where a
// comparison was a close call. `rule` is called as rule(policy) with a
// QuickMath& or an ExactMath&.
template <typename Rule>
auto guarded(Rule&& rule) {
  QuickMath quick;
  auto value = rule(quick);
  if (quick.close_call) {
    ExactMath exact;
    value = rule(exact);
  }
  return value;
}

// The whole part of a rising function F over [lo, hi], looked up by cell:
// F is worked out exactly at every cell edge, and a cell whose two edges have
// the same whole part has it throughout (F rises). level(m) answers that
// whole part, or -1 where it cannot vouch for it: in a cell where the whole
// part changes, outside [lo, hi], or within `margin` of a cell edge (m may be
// a quick value a little off the exact one).
class LevelCells {
 public:
  template <typename F>
  LevelCells(double lo, double hi, int cells, F f)
      : lo_(lo), width_((hi - lo) / cells), inverse_(cells / (hi - lo)), cells_(cells), levels_(cells + 1) {
    for (int c = 0; c <= cells; ++c) levels_[c] = std::trunc(f(lo + c * width_));
  }

  double level(double m, double margin) const {
    const double u = (m - lo_) * inverse_;
    if (!(u >= 0.0 && u < cells_)) return -1.0;
    const int c = static_cast<int>(u);
    if (levels_[c] != levels_[c + 1]) return -1.0;
    const double from_edge = std::fmin(u - c, c + 1 - u) * width_;
    return from_edge > margin ? levels_[c] : -1.0;
  }

  // level() of n values at once, without branches: whether a cell can vouch
  // for its level changes from pixel to pixel, and a branch on it is guessed
  // wrong often. out[k] = level(m[k], margin), bit for bit.
  void level_row(const double* m, double* out, int n, double margin) const {
    const double* levels = levels_.data();
    const double lo = lo_, inverse = inverse_, width = width_;
    const int cells = cells_;
    for (int k = 0; k < n; ++k) {
      const double u = (m[k] - lo) * inverse;
      const bool inside = (u >= 0.0) & (u < cells);
      const int c = inside ? static_cast<int>(u) : 0;
      const double from_edge = std::min(u - c, c + 1 - u) * width;
      const bool vouched = inside & (levels[c] == levels[c + 1]) & (from_edge > margin);
      out[k] = vouched ? levels[c] : -1.0;
    }
  }

 private:
  double lo_, width_, inverse_;
  int cells_;
  std::vector<double> levels_;
};

// Fills a mask whose value at (x, y) depends only on |x - cx| and |y - cy|,
// the centre given doubled (whole numbers: the centre lies on a pixel or
// between two). `pixel(x, y)` is asked only for the pixels that have no
// mirror image further right or further down; the others are copies, so the
// mask is what asking every pixel would give, for about a quarter of the work.
template <typename Pixel>
void fill_mirrored(cv::Mat& mask, long long twice_cx, long long twice_cy, Pixel pixel) {
  const int width = mask.cols, height = mask.rows;
  auto partner = [](long long twice_c, int v, int n) {
    const long long p = twice_c - v;
    return (p > v && p < n) ? static_cast<int>(p) : -1;  // -1: computed here
  };
  parallel_rows(height, [&](int y) {
    if (partner(twice_cy, y, height) >= 0) return;
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x)
      if (partner(twice_cx, x, width) < 0) row[x] = pixel(x, y);
    for (int x = 0; x < width; ++x)
      if (const int p = partner(twice_cx, x, width); p >= 0) row[x] = row[p];
  });
  for (int y = 0; y < height; ++y)
    if (const int p = partner(twice_cy, y, height); p >= 0) mask.row(p).copyTo(mask.row(y));
}

}  // namespace kelvora::designer::gm

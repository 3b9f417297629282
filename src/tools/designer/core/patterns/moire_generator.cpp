#include "tools/designer/core/patterns/moire_generator.hpp"

#include "tools/designer/core/patterns/generator_math.hpp"
#include "tools/designer/core/patterns/guarded_math.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvora::designer {

namespace {
constexpr double kTwoPi = 2.0 * M_PI;

Config two_period_defaults() { return Config{{"pattern_density", 5}, {"pattern_intensity", 50}}; }

struct TwoPeriod {
  double p1_base, p1_per_d, delta_min, delta_ratio, gain, scale;
};

// The field of one grating of period P at (x, y).
using Field = double (*)(double x, double y, double P, double cx, double cy);

double field_squares(double x, double y, double P, double, double) {
  return std::sin(kTwoPi * x / P) * std::sin(kTwoPi * y / P);
}
double field_circles(double x, double y, double P, double cx, double cy) {
  const double rho = std::max(0.1, std::hypot(x - cx, y - cy));
  return std::sin(kTwoPi * rho / P);
}
double field_hexagon(double x, double y, double P, double, double) {
  static const double c60 = std::cos(M_PI / 3), s60 = std::sin(M_PI / 3);
  static const double c120 = std::cos(2 * M_PI / 3), s120 = std::sin(2 * M_PI / 3);
  return (std::sin(kTwoPi * x / P) + std::sin(kTwoPi * (x * c60 + y * s60) / P) +
          std::sin(kTwoPi * (x * c120 + y * s120) / P)) /
         3.0;
}
double field_diagonal(double x, double y, double P, double, double) {
  return std::sin(kTwoPi * ((x + y) / std::sqrt(2.0)) / P);
}
double field_cross(double x, double y, double P, double, double) {
  return (std::sin(kTwoPi * x / P) + std::sin(kTwoPi * y / P)) / 2.0;
}

enum class Grating { Squares, Circles, Hexagon, Diagonal, Cross };

Field exact_field(Grating g) {
  switch (g) {
    case Grating::Squares: return field_squares;
    case Grating::Circles: return field_circles;
    case Grating::Hexagon: return field_hexagon;
    case Grating::Diagonal: return field_diagonal;
    case Grating::Cross: return field_cross;
  }
  return field_squares;
}

// The per-row and per-column sines of one grating: the same library calls on
// the same arguments as the per-pixel field, made once per row and column.
struct GratingTables {
  std::vector<double> col_sin, row_sin;       // sin(2 pi x / P), sin(2 pi y / P)
  std::vector<double> diag;                   // diagonal: by x + y
  std::vector<double> a60s, a60c, b60s, b60c;  // hexagon: x and y parts of the 60 degree grating
  std::vector<double> a120s, a120c, b120s, b120c;
};

GratingTables grating_tables(Grating g, int width, int height, double P) {
  static const double c60 = std::cos(M_PI / 3), s60 = std::sin(M_PI / 3);
  static const double c120 = std::cos(2 * M_PI / 3), s120 = std::sin(2 * M_PI / 3);
  GratingTables t;
  if (g == Grating::Squares || g == Grating::Cross || g == Grating::Hexagon) {
    t.col_sin.resize(width);
    for (int x = 0; x < width; ++x) t.col_sin[x] = std::sin(kTwoPi * x / P);
  }
  if (g == Grating::Squares || g == Grating::Cross) {
    t.row_sin.resize(height);
    for (int y = 0; y < height; ++y) t.row_sin[y] = std::sin(kTwoPi * y / P);
  }
  if (g == Grating::Diagonal) {
    t.diag.resize(static_cast<size_t>(width) + height);
    for (int k = 0; k < width + height; ++k) t.diag[k] = std::sin(kTwoPi * (static_cast<double>(k) / std::sqrt(2.0)) / P);
  }
  if (g == Grating::Hexagon) {
    auto fill = [&](std::vector<double>& s, std::vector<double>& c, int n, double coef) {
      s.resize(n);
      c.resize(n);
      for (int k = 0; k < n; ++k) {
        const double a = kTwoPi * (k * coef) / P;
        s[k] = std::sin(a);
        c[k] = std::cos(a);
      }
    };
    fill(t.a60s, t.a60c, width, c60);
    fill(t.b60s, t.b60c, height, s60);
    fill(t.a120s, t.a120c, width, c120);
    fill(t.b120s, t.b120c, height, s120);
  }
  return t;
}

// The field at (x, y) from the tables: bit for bit the exact field for the
// separable gratings; within 1e-12 of it for the hexagon (sin(a + b) by the
// addition rule) and within 3e-11 for the circles (the quick sine).
template <Grating G>
double quick_field(const GratingTables& t, int x, int y, double P, double cx, double cy) {
  if constexpr (G == Grating::Squares) return t.col_sin[x] * t.row_sin[y];
  if constexpr (G == Grating::Cross) return (t.col_sin[x] + t.row_sin[y]) / 2.0;
  if constexpr (G == Grating::Diagonal) return t.diag[static_cast<size_t>(x) + y];
  if constexpr (G == Grating::Hexagon)
    return (t.col_sin[x] + (t.a60s[x] * t.b60c[y] + t.a60c[x] * t.b60s[y]) +
            (t.a120s[x] * t.b120c[y] + t.a120c[x] * t.b120s[y])) /
           3.0;
  if constexpr (G == Grating::Circles) {
    const double dx = x - cx, dy = y - cy;
    const double rho = std::max(0.1, std::sqrt(dx * dx + dy * dy));
    return gm::quick_sin(kTwoPi * rho / P);
  }
  return 0.0;
}

struct TwoPeriodSetup {
  double p1, p2, cx, cy;
  GratingTables t1, t2;
};

// The mean m of the two gratings at one pixel, from the tables.
template <Grating G>
double two_period_mean(const TwoPeriodSetup& st, int x, int y) {
  return (quick_field<G>(st.t1, x, y, st.p1, st.cx, st.cy) + quick_field<G>(st.t2, x, y, st.p2, st.cx, st.cy)) / 2.0;
}

// The grey level of a pixel whose level cell could not vouch for it (level
// < 0): trunc(255 (scale tanh(gain m) + 1) / 2) with a quick tanh; where that
// lies within 1e-6 of a step, from the exact fields. The quick m is within
// 3e-11 of the exact one, so the level is always the exact rule's.
template <Grating G>
uint8_t two_period_level_from(const TwoPeriodSetup& st, const TwoPeriod& tp, double m, double level, int x, int y) {
  if (level < 0.0) {
    level = 255.0 * ((tp.scale * gm::quick_tanh(tp.gain * m) + 1.0) / 2.0);
    const double f = level - std::floor(level);
    if (f <= 1e-6 || f >= 1.0 - 1e-6) {
      const Field field = exact_field(G);
      const double me = (field(x, y, st.p1, st.cx, st.cy) + field(x, y, st.p2, st.cx, st.cy)) / 2.0;
      level = 255.0 * ((tp.scale * std::tanh(tp.gain * me) + 1.0) / 2.0);
    }
  }
  return static_cast<uint8_t>(std::trunc(level));
}

// The grey level of one pixel: the mean m of the two gratings from the
// tables, then the level from the level cells, or as above where they cannot
// vouch for it.
template <Grating G>
uint8_t two_period_level(const TwoPeriodSetup& st, const TwoPeriod& tp, const gm::LevelCells& cells, int x, int y) {
  const double m = two_period_mean<G>(st, x, y);
  return two_period_level_from<G>(st, tp, m, cells.level(m, 1e-9), x, y);
}

template <Grating G>
void fill_two_period(cv::Mat& mask, const TwoPeriodSetup& st, const TwoPeriod& tp, const gm::LevelCells& cells,
                     const uint8_t lut[256]) {
  if constexpr (G == Grating::Circles) {
    // Rings around the centre: one quarter is worked out, the rest mirrored.
    gm::fill_mirrored(mask, static_cast<long long>(2 * st.cx), static_cast<long long>(2 * st.cy),
                      [&](int x, int y) { return lut[two_period_level<G>(st, tp, cells, x, y)]; });
  } else {
    // A row at a time: the means, then their cells' levels without branches,
    // then the few pixels the cells cannot vouch for.
    gm::parallel_rows(mask.rows, [&](int y) {
      thread_local std::vector<double> means, levels;
      const int width = mask.cols;
      means.resize(static_cast<size_t>(width));
      levels.resize(static_cast<size_t>(width));
      for (int x = 0; x < width; ++x) means[static_cast<size_t>(x)] = two_period_mean<G>(st, x, y);
      cells.level_row(means.data(), levels.data(), width, 1e-9);
      uint8_t* row = mask.ptr<uint8_t>(y);
      for (int x = 0; x < width; ++x) {
        const size_t k = static_cast<size_t>(x);
        row[x] = lut[two_period_level_from<G>(st, tp, means[k], levels[k], x, y)];
      }
    });
  }
}

// Values in [0, 255] from the two gratings, then the intensity curve as a
// per-value table (exponent <= 0 means: leave unchanged).
cv::Mat two_period_mask(int width, int height, double d, const TwoPeriod& tp, Grating grating, double exponent) {
  TwoPeriodSetup st;
  st.p1 = tp.p1_base + tp.p1_per_d * d;
  const double delta = std::max(tp.delta_min, tp.delta_ratio * st.p1);
  st.p2 = st.p1 + delta;
  st.cx = width / 2.0;
  st.cy = height / 2.0;
  uint8_t lut[256];
  for (int v = 0; v < 256; ++v) {
    if (exponent <= 0) {
      lut[v] = static_cast<uint8_t>(v);
    } else {
      const float n = static_cast<float>(v) / 255.0f;
      lut[v] = static_cast<uint8_t>(std::trunc(255.0f * std::pow(n, static_cast<float>(exponent))));
    }
  }
  st.t1 = grating_tables(grating, width, height, st.p1);
  st.t2 = grating_tables(grating, width, height, st.p2);
  const gm::LevelCells cells(-1.0001, 1.0001, 4096, [&](double m) {
    return 255.0 * ((tp.scale * std::tanh(tp.gain * m) + 1.0) / 2.0);
  });
  cv::Mat mask(height, width, CV_8UC1);
  switch (grating) {
    case Grating::Squares: fill_two_period<Grating::Squares>(mask, st, tp, cells, lut); break;
    case Grating::Circles: fill_two_period<Grating::Circles>(mask, st, tp, cells, lut); break;
    case Grating::Hexagon: fill_two_period<Grating::Hexagon>(mask, st, tp, cells, lut); break;
    case Grating::Diagonal: fill_two_period<Grating::Diagonal>(mask, st, tp, cells, lut); break;
    case Grating::Cross: fill_two_period<Grating::Cross>(mask, st, tp, cells, lut); break;
  }
  return mask;
}

double standard_exponent(double i) { return i != 100.0 ? 2.0 - i / 100.0 : 0.0; }
}  // namespace

Config MoireSquarePatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireCirclePatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireHexagonPatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireDiagonalPatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireCrossPatternGenerator::get_default_config() const { return two_period_defaults(); }

imaging::Image MoireSquarePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  const cv::Mat m = two_period_mask(width, height, d, {8, 0.4, 0.8, 0.08, 2.0, 0.8}, Grating::Squares, standard_exponent(i));
  return create_pattern_image(m, width, height);
}

imaging::Image MoireCirclePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  const cv::Mat m = two_period_mask(width, height, d, {6, 0.3, 0.6, 0.1, 2.5, 0.8}, Grating::Circles, standard_exponent(i));
  return create_pattern_image(m, width, height);
}

imaging::Image MoireHexagonPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5);
  // A direct call with intensity 0 would divide by zero; the designer never sends less than 14.
  const double i = std::max(1.0, param("pattern_intensity", 50));
  const cv::Mat m =
      two_period_mask(width, height, d, {10, 0.35, 0.7, 0.09, 2.2, 0.85}, Grating::Hexagon, i != 100.0 ? 100.0 / i : 0.0);
  return create_pattern_image(m, width, height);
}

imaging::Image MoireDiagonalPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  const cv::Mat m =
      two_period_mask(width, height, d, {12, 0.4, 0.9, 0.12, 2.8, 0.9}, Grating::Diagonal, standard_exponent(i));
  return create_pattern_image(m, width, height);
}

imaging::Image MoireCrossPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  const double q = std::clamp(i / 50.0, 0.1, 2.0);
  const cv::Mat m =
      two_period_mask(width, height, d, {10, 0.35, 0.8, 0.1, 2.5, 0.85}, Grating::Cross, i != 50.0 ? 1.0 / q : 0.0);
  return create_pattern_image(m, width, height);
}

Config MoireStripePatternGenerator::get_default_config() const { return gm::defaults(50, 70, 30); }

imaging::Image MoireStripePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 50), i = param("pattern_intensity", 70), s = param("pattern_size", 30);
  const double P = 10.0 + 0.3 * d;
  const double delta = std::clamp(1.5 + 0.2 * s, 0.5, 10.0) * M_PI / 180.0;
  const double cd = std::cos(delta), sd = std::sin(delta);
  const float factor = static_cast<float>(std::max(0.2, i / 100.0));
  std::vector<double> g1(width), ax_s(width), ax_c(width);
  for (int x = 0; x < width; ++x) {
    g1[x] = std::sin(kTwoPi * x / P);
    ax_s[x] = std::sin(kTwoPi * (x * cd) / P);
    ax_c[x] = std::cos(kTwoPi * (x * cd) / P);
  }
  cv::Mat mask(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double by = kTwoPi * (y * sd) / P;
    const double by_s = std::sin(by), by_c = std::cos(by);
    for (int x = 0; x < width; ++x) {
      // The second grating by the addition rule (within 1e-12 of the library's
      // sine of the whole argument); a level within 1e-6 of a step is worked out
      // again exactly.
      double level = (g1[x] + (ax_s[x] * by_c + ax_c[x] * by_s)) / 2.0 * 127.5 + 127.5;
      const double f = level - std::floor(level);
      if (f <= 1e-6 || f >= 1.0 - 1e-6) level = (g1[x] + std::sin(kTwoPi * (x * cd + y * sd) / P)) / 2.0 * 127.5 + 127.5;
      double p = std::trunc(level);
      if (i != 100.0) p = std::trunc(std::min(255.0f, static_cast<float>(p) * factor));
      row[x] = static_cast<uint8_t>(std::clamp(p, 0.0, 255.0));
    }
  });
  return create_pattern_image(mask, width, height);
}

Config InterferenceRingPatternGenerator::get_default_config() const { return gm::defaults(50, 70, 40); }

imaging::Image InterferenceRingPatternGenerator::draw(int width, int height) {
  const double d = std::clamp(param("pattern_density", 50), 0.0, 100.0);
  const double i = std::clamp(param("pattern_intensity", 70), 0.0, 100.0);
  const double s = std::clamp(param("pattern_size", 40), 0.0, 100.0);
  const double p1 = std::max(4.0, gm::lerp(d, 46, 6.5) * gm::lerp(s, 0.52, 1.55));
  const double p2 = 1.055 * p1;
  const double c = gm::lerp(i, 0.55, 1.45);
  const double cx = width / 2, cy = height / 2;
  auto grey = [c](double m) { return std::min(255.0, std::max(0.0, (m * c + 1.0) * 127.5)); };
  const gm::LevelCells cells(-1.0001, 1.0001, 4096, grey);
  cv::Mat mask(height, width, CV_8UC1);
  // Rings around the centre: one quarter is worked out, the rest mirrored.
  // Quick radius and sines (within 3e-11 of the exact mean); the level from
  // the level cells, else from the quick mean unless it lies within 1e-6 of a
  // step, else exactly.
  gm::fill_mirrored(mask, static_cast<long long>(2 * cx), static_cast<long long>(2 * cy), [&](int x, int y) {
    const double dx = x - cx, dy = y - cy;
    const double rq = std::sqrt(dx * dx + dy * dy);
    const double mq = (gm::quick_sin(kTwoPi * rq / p1) + gm::quick_sin(kTwoPi * rq / p2)) / 2.0;
    double level = cells.level(mq, 1e-9);
    if (level < 0.0) {
      level = grey(mq);
      const double f = level - std::floor(level);
      if (f <= 1e-6 || f >= 1.0 - 1e-6) {
        const double r = std::hypot(x - cx, y - cy);
        level = grey((std::sin(kTwoPi * r / p1) + std::sin(kTwoPi * r / p2)) / 2.0);
      }
    }
    return static_cast<uint8_t>(std::trunc(level));
  });
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::designer

/*
 * Produces moiré by averaging two nearly equal sine gratings, so that their slow beat shows as
 * large shapes. Most of the draws pass two_period_mask a field function, a set of constants and an
 * exponent; it derives both periods from the density, flattens the mean with tanh and applies the
 * intensity through a lookup table. The stripe version instead rotates one grating against the
 * other, and the ring version applies intensity as a linear contrast. The finished masks go to
 * create_pattern_image.
 */
#include "suanfa_mokuai/raster_core/generators/moire_generator.hpp"

#include "suanfa_mokuai/raster_core/generators/generator_math.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::raster {

namespace {
constexpr double kTwoPi = 2.0 * M_PI;

// Holds no pattern_size, as the draws that use these defaults read only density and intensity.
Config two_period_defaults() { return Config{{"pattern_density", 5}, {"pattern_intensity", 50}}; }

// Constants of one pattern: the first period is p1_base + p1_per_d * d, and the second is longer
// by delta_ratio of it but at least by delta_min. gain sets how hard tanh flattens the waves,
// scale the range left afterwards.
struct TwoPeriod {
  double p1_base, p1_per_d, delta_min, delta_ratio, gain, scale;
};

// The field of one grating of period P at (x, y).
using Field = double (*)(double x, double y, double P, double cx, double cy);

// Values in [0, 255] from the two gratings, then the intensity curve as a
// per-value table (exponent <= 0 means: leave unchanged).
cv::Mat two_period_mask(int width, int height, double d, const TwoPeriod& tp, Field field, double exponent) {
  const double p1 = tp.p1_base + tp.p1_per_d * d;
  // For the square pattern at density 5, p1 = 8 + 2 = 10 and delta = 0.8, so p2 = 10.8 and the
  // beat repeats every 10 * 10.8 / 0.8 = 135 pixels. A smaller delta makes the moiré shapes
  // larger.
  const double delta = std::max(tp.delta_min, tp.delta_ratio * p1);
  const double p2 = p1 + delta;
  const double cx = width / 2.0, cy = height / 2.0;
  uint8_t lut[256];
  for (int v = 0; v < 256; ++v) {
    if (exponent <= 0) {
      lut[v] = static_cast<uint8_t>(v);
    } else {
      const float n = static_cast<float>(v) / 255.0f;
      // An exponent above 1 darkens the midtones, one below 1 lightens them, and 0 and 255 stay
      // put. With 1.5, the value 128 becomes 90.
      lut[v] = static_cast<uint8_t>(std::trunc(255.0f * std::pow(n, static_cast<float>(exponent))));
    }
  }
  cv::Mat mask(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const double m = (field(x, y, p1, cx, cy) + field(x, y, p2, cx, cy)) / 2.0;
      // The fields return -1 to 1 and tanh stays inside that range, so a scale below 1 keeps n
      // strictly between 0 and 1 and the table index within a byte. A scale of 0.8 limits values
      // to between 25 and 229 before the table.
      const double mm = tp.scale * std::tanh(tp.gain * m);
      const double n = (mm + 1.0) / 2.0;
      row[x] = lut[static_cast<uint8_t>(std::trunc(255.0 * n))];
    }
  });
  return mask;
}

double field_squares(double x, double y, double P, double, double) {
  return std::sin(kTwoPi * x / P) * std::sin(kTwoPi * y / P);
}
double field_circles(double x, double y, double P, double cx, double cy) {
  // The floor affects only the pixel at the exact centre, where the distance would be 0.
  const double rho = std::max(0.1, std::hypot(x - cx, y - cy));
  return std::sin(kTwoPi * rho / P);
}
// Averages three waves running at 0, 60 and 120 degrees; dividing by 3 keeps the result within -1
// to 1, as two_period_mask needs.
double field_hexagon(double x, double y, double P, double, double) {
  static const double c60 = std::cos(M_PI / 3), s60 = std::sin(M_PI / 3);
  static const double c120 = std::cos(2 * M_PI / 3), s120 = std::sin(2 * M_PI / 3);
  return (std::sin(kTwoPi * x / P) + std::sin(kTwoPi * (x * c60 + y * s60) / P) +
          std::sin(kTwoPi * (x * c120 + y * s120) / P)) /
         3.0;
}
// Dividing by the square root of 2 makes P the true distance between stripes, measured across
// them.
double field_diagonal(double x, double y, double P, double, double) {
  return std::sin(kTwoPi * ((x + y) / std::sqrt(2.0)) / P);
}
double field_cross(double x, double y, double P, double, double) {
  return (std::sin(kTwoPi * x / P) + std::sin(kTwoPi * y / P)) / 2.0;
}

// Intensity 0 gives exponent 2 and 50 gives 1.5. At 100 the exponent would be 1, so 0 is returned
// instead to select the unchanged table and avoid rounding losses.
double standard_exponent(double i) { return i != 100.0 ? 2.0 - i / 100.0 : 0.0; }
}  // namespace

Config MoireSquarePatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireCirclePatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireHexagonPatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireDiagonalPatternGenerator::get_default_config() const { return two_period_defaults(); }
Config MoireCrossPatternGenerator::get_default_config() const { return two_period_defaults(); }

imaging::Image MoireSquarePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  const cv::Mat m = two_period_mask(width, height, d, {8, 0.4, 0.8, 0.08, 2.0, 0.8}, field_squares, standard_exponent(i));
  return create_pattern_image(m, width, height);
}

imaging::Image MoireCirclePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  const cv::Mat m = two_period_mask(width, height, d, {6, 0.3, 0.6, 0.1, 2.5, 0.8}, field_circles, standard_exponent(i));
  return create_pattern_image(m, width, height);
}

// Uses 100 / i as the exponent: intensity 50 gives 2 and darkens, 200 gives 0.5 and lightens, and
// 100 leaves the values alone.
imaging::Image MoireHexagonPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5);
  // A direct call with intensity 0 would divide by zero; the designer never sends less than 14.
  const double i = std::max(1.0, param("pattern_intensity", 50));
  const cv::Mat m =
      two_period_mask(width, height, d, {10, 0.35, 0.7, 0.09, 2.2, 0.85}, field_hexagon, i != 100.0 ? 100.0 / i : 0.0);
  return create_pattern_image(m, width, height);
}

imaging::Image MoireDiagonalPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  const cv::Mat m =
      two_period_mask(width, height, d, {12, 0.4, 0.9, 0.12, 2.8, 0.9}, field_diagonal, standard_exponent(i));
  return create_pattern_image(m, width, height);
}

imaging::Image MoireCrossPatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 5), i = param("pattern_intensity", 50);
  // The clamp bounds the exponent 1 / q between 0.5 and 10, also for zero or negative intensity.
  // Here 50 is the neutral setting, not 100.
  const double q = std::clamp(i / 50.0, 0.1, 2.0);
  const cv::Mat m =
      two_period_mask(width, height, d, {10, 0.35, 0.8, 0.1, 2.5, 0.85}, field_cross, i != 50.0 ? 1.0 / q : 0.0);
  return create_pattern_image(m, width, height);
}

Config MoireStripePatternGenerator::get_default_config() const { return gm::defaults(50, 70, 30); }

// Both gratings share one period, and the moiré comes from the small angle between them. A wider
// angle brings the broad bands closer together.
imaging::Image MoireStripePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 50), i = param("pattern_intensity", 70), s = param("pattern_size", 30);
  const double P = 10.0 + 0.3 * d;
  // Size 30 gives 1.5 + 6 = 7.5 degrees; from size 42.5 upwards the angle stays at 10.
  const double delta = std::clamp(1.5 + 0.2 * s, 0.5, 10.0) * M_PI / 180.0;
  const double cd = std::cos(delta), sd = std::sin(delta);
  const float factor = static_cast<float>(std::max(0.2, i / 100.0));
  // The first grating depends on x alone, so it is computed once and then only read by the
  // parallel rows.
  std::vector<double> g1(width);
  for (int x = 0; x < width; ++x) g1[x] = std::sin(kTwoPi * x / P);
  cv::Mat mask(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const double g2 = std::sin(kTwoPi * (x * cd + y * sd) / P);
      double p = std::trunc((g1[x] + g2) / 2.0 * 127.5 + 127.5);
      // Intensity scales the finished grey: 127 at intensity 70 becomes 88. Above 100, bright
      // values are cut at 255, and the factor never falls below 0.2.
      if (i != 100.0) p = std::trunc(std::min(255.0f, static_cast<float>(p) * factor));
      row[x] = static_cast<uint8_t>(std::clamp(p, 0.0, 255.0));
    }
  });
  return create_pattern_image(mask, width, height);
}

Config InterferenceRingPatternGenerator::get_default_config() const { return gm::defaults(50, 70, 40); }

// Averages two sets of concentric rings whose periods differ by 5.5 percent, so they drift in and
// out of step about every 19 ring periods.
imaging::Image InterferenceRingPatternGenerator::draw(int width, int height) {
  const double d = std::clamp(param("pattern_density", 50), 0.0, 100.0);
  const double i = std::clamp(param("pattern_intensity", 70), 0.0, 100.0);
  const double s = std::clamp(param("pattern_size", 40), 0.0, 100.0);
  const double p1 = std::max(4.0, gm::lerp(d, 46, 6.5) * gm::lerp(s, 0.52, 1.55));
  const double p2 = 1.055 * p1;
  const double c = gm::lerp(i, 0.55, 1.45);
  // Integer division puts the centre on a whole pixel: a width of 101 gives 50, where
  // two_period_mask uses 50.5.
  const double cx = width / 2, cy = height / 2;
  cv::Mat mask(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const double r = std::hypot(x - cx, y - cy);
      const double m = (std::sin(kTwoPi * r / p1) + std::sin(kTwoPi * r / p2)) / 2.0;
      // Contrast above 1 pushes peaks past the byte range, so the clamp must come before the cast:
      // m = 1 with c = 1.45 gives 312, stored as 255.
      row[x] = static_cast<uint8_t>(std::trunc(std::min(255.0, std::max(0.0, (m * c + 1.0) * 127.5))));
    }
  });
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::raster

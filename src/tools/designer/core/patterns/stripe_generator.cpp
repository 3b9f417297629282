/*
 * Draws zigzag, vertical and horizontal stripes as single-channel masks and hands each one to
 * create_pattern_image. The zigzag generator collects its settings into a fresh config and leaves
 * the geometry to generate_zigzag_stripes. The two straight generators read their sliders through
 * param and share straight_stripe_mask, which also takes the whole config because it reads the
 * offsets and the random seed from there itself.
 */
#include "tools/designer/core/patterns/stripe_generator.hpp"

#include "tools/designer/core/patterns/zigzag_stripes_core.hpp"
#include "tools/designer/core/patterns/zigzag_style_config.hpp"

namespace kelvora::designer {

Config ZigzagStripePatternGenerator::get_default_config() const {
  Config d = get_zigzag_defaults("锯齿条纹");
  // Written after the zigzag defaults are loaded, so these slider values win over any stored under
  // the same keys.
  d["pattern_density"] = 50;
  d["pattern_intensity"] = 100;
  d["pattern_size"] = 50;
  return d;
}

// The numbers repeat the fallbacks that draw passes for the same three settings, so change both
// together.
Config ZigzagStripePatternGenerator::zigzag_defaults() const {
  return Config{{"density", 0.5}, {"height", 60.0}, {"width", 8.9}};
}

imaging::Image ZigzagStripePatternGenerator::draw(int width, int height) {
  if (!raster::is_truthy(raster::get_or(config_, "pattern_enabled", true))) {
    return create_pattern_image(cv::Mat::zeros(height, width, CV_8UC1), width, height);
  }
  Config zz = Config::object();
  zz["zigzag_density"] = get_pattern_specific_config("zigzag_density", 0.5);
  zz["zigzag_height"] = get_pattern_specific_config("zigzag_height", 60.0);
  zz["zigzag_width"] = get_pattern_specific_config("zigzag_width", 8.9);
  zz["zigzag_gap"] = get_pattern_specific_config("zigzag_gap", 6.4);
  zz["contrast"] = raster::get_or(config_, "contrast", 0.5);
  zz["edge_enhancement"] = true;
  zz["high_density_threshold"] = 3.0;
  zz["intensity_factor"] = raster::get_or(config_, "hide_strength", 0.3);
  const cv::Mat mask = generate_zigzag_stripes(width, height, zz);
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::designer

#include "core/numeric.hpp"

#include <cmath>

namespace kelvora::designer {

namespace {
Config stripe_defaults() { return Config{{"pattern_density", 55}, {"pattern_intensity", 100}, {"pattern_size", 50}}; }
double config_number(const Config& c, const char* key, double def) {
  return raster::as_number(raster::get_or(c, key, def)).value_or(def);
}
}  // namespace

cv::Mat straight_stripe_mask(const Config& config, int width, int height, double d, double i, double s,
                             bool horizontal) {
  // Density 0 gives a period of 100 pixels and 55 gives trunc(15.685) = 15; from about 60 upwards
  // the floor of 8 holds.
  const double period = std::max(8.0, std::trunc(100.0 - 1.533 * d));
  // Lit share of a period, 0.1 to 0.6 for sizes 0 to 100: size 50 gives 0.35, so phases 0 to 5 of
  // a 15-pixel period are lit.
  const double r = 0.1 + s / 100.0 * 0.5;
  const double ox = config_number(config, "pattern_offset_x", 0.0);
  const double oy = config_number(config, "pattern_offset_y", 0.0);
  const double f = i / 100.0;
  cv::Mat mask(height, width, CV_8UC1);
  Random* noise = nullptr;
  if (f < 0.3) {
    long long seed = 42;
    if (auto n = raster::as_integer(raster::get_or(config, "random_seed", 42))) seed = *n;
    // Re-seeding makes equal settings repeat the same noise, but later draws on this thread also
    // continue from this seed.
    thread_array_random().seed(static_cast<uint32_t>(seed));
    noise = &thread_array_random();
  }
  std::vector<double> sx(width);
  for (int x = 0; x < width; ++x) sx[x] = std::sin(0.02 * (x + ox));
  for (int y = 0; y < height; ++y) {
    const double Y = y + oy;
    const double sy = std::sin(0.02 * Y);
    const bool row_on = horizontal && numeric::floor_fmod(Y, period) / period < r;
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const double X = x + ox;
      const double b = (horizontal ? row_on : numeric::floor_fmod(X, period) / period < r) ? 1.0 : 0.0;
      double v;
      if (f < 0.3) {
        // Noise alone stays below 0.5, so gaps stay dark and only stripes are thinned: at f = 0.2
        // a stripe pixel needs a draw above 0.4.
        v = (0.3 + 0.4 * f) * b + noise->random() * 0.3;
      } else if (f < 0.7) {
        // The ripple of at most 0.1 can clear stripe pixels only while f is below a third: 0.59 -
        // 0.1 misses 0.5 at f = 0.3, but 0.65 - 0.1 passes at f = 0.5.
        v = (0.5 + 0.3 * f) * b + 0.1 * sy * sx[x];
      } else {
        const double q = (0.8 + 0.2 * f) * b;
        // In this branch q is 0 or at least 0.94, so the result is plain stripes whatever the
        // exact intensity.
        v = q > 0.5 ? q + 0.2 : q - 0.1;
      }
      row[x] = v > 0.5 ? 255 : 0;
    }
  }
  return mask;
}

Config StripePatternGenerator::get_default_config() const { return stripe_defaults(); }
Config HorizontalStripePatternGenerator::get_default_config() const { return stripe_defaults(); }

imaging::Image StripePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 55), i = param("pattern_intensity", 100), s = param("pattern_size", 50);
  return create_pattern_image(straight_stripe_mask(config_, width, height, d, i, s, false), width, height);
}

imaging::Image HorizontalStripePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 55), i = param("pattern_intensity", 100), s = param("pattern_size", 50);
  return create_pattern_image(straight_stripe_mask(config_, width, height, d, i, s, true), width, height);
}

}  // namespace kelvora::designer

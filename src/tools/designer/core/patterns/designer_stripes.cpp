/*
 * Draws stripe patterns for the designer from slider and zigzag values read through the engine.
 * The diagonal, straight and plain zigzag routes each build a one-channel mask and leave the
 * colouring to create_pattern_image. The outlined zigzag needs separate outline and core colours,
 * so it writes RGBA pixels itself and returns them without that step.
 * generate_zigzag_stripe_pattern chooses between the two zigzag forms.
 */
#include "tools/designer/core/patterns/designer_stripes.hpp"

#include "core/numeric.hpp"
#include "raster/draw_utils.hpp"
#include "tools/designer/core/patterns/stripe_generator.hpp"
#include "tools/designer/core/patterns/zigzag_stripes_core.hpp"
#include "tools/designer/core/patterns/zigzag_style_config.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::designer {

namespace {
// The default is used twice: it is handed to the lookup, and it replaces a value that cannot be
// read as a number.
double read_number(PatternEngine& e, const char* key, double def) {
  return raster::as_number(e.get_pattern_specific_config(key, def)).value_or(def);
}
// Lookup and clamp share one default, so the key must be among those get_zigzag_defaults supplies.
double zigzag_param(PatternEngine& e, const char* key) {
  const raster::Config defaults = get_zigzag_defaults();
  return clamp_zigzag_param(key, e.get_pattern_specific_config(key, defaults[key]), defaults[key]);
}
}  // namespace

cv::Mat diagonal_stripe_mask(int width, int height, double d, double i, double s) {
  // Half a period in pixels, shrinking as density grows: density 0 gives 50, while 69 gives
  // -0.577, truncated to 0 and lifted to 6, so a period of 12.
  const double w = std::max(6.0, std::trunc(50.0 - 0.733 * d));
  const double period = 2 * w;
  // Inked share of each period, from 0.1 at size 0 to 0.6 at size 100.
  const double r = 0.1 + s / 100.0 * 0.5;
  const double f = i / 100.0;
  const double c45 = std::cos(M_PI / 4), s45 = std::sin(M_PI / 4);
  Random& rng = thread_array_random();
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      // The projection is negative where y exceeds x. A floored remainder keeps p in 0 to 1 there,
      // so the stripes run on evenly across the zero line.
      const double p = numeric::floor_fmod(x * c45 - y * s45, period) / period;
      const float b = p < r ? 1.0f : 0.0f;
      double v;
      if (f < 0.3) {
        // Takes one draw per pixel, background included, so the scan order decides which pixel
        // gets which noise value. At intensity 0, ink lies between 0.3 and 0.6 and background
        // below 0.3. The other two branches draw nothing.
        v = b * (0.3 + 0.4 * f) + rng.random() * 0.3;
      } else if (f < 0.7) {
        v = b * (0.6 + 0.2 * f);
      } else {
        // Pushes ink and background apart: at intensity 100 ink has q = 1.0 and becomes 1.2, while
        // background has q = 0 and becomes -0.1.
        const double q = b * (0.8 + 0.2 * f);
        v = q > 0.5 ? q + 0.2 : q - 0.1;
      }
      row[x] = numeric::to_u8(v * 255.0);
    }
  }
  return mask;
}

imaging::Image generate_diagonal_stripe_pattern(PatternEngine& e, int width, int height) {
  const double d = read_number(e, "pattern_density", 69), i = read_number(e, "pattern_intensity", 0),
               s = read_number(e, "pattern_size", 100);
  return e.create_pattern_image(diagonal_stripe_mask(width, height, d, i, s), width, height);
}

imaging::Image generate_stripe_pattern(PatternEngine& e, int width, int height) {
  const double d = read_number(e, "pattern_density", 55), i = read_number(e, "pattern_intensity", 100),
               s = read_number(e, "pattern_size", 50);
  return e.create_pattern_image(straight_stripe_mask(e.config(), width, height, d, i, s, false), width, height);
}

imaging::Image generate_zigzag_stripe_pattern(PatternEngine& e, int width, int height) {
  const raster::Config& cfg = e.config();
  if (!raster::is_truthy(raster::get_or(cfg, "pattern_enabled", true)))
    return e.create_pattern_image(cv::Mat::zeros(height, width, CV_8UC1), width, height);
  raster::Config zz = raster::Config::object();
  for (const char* k : {"zigzag_density", "zigzag_height", "zigzag_width", "zigzag_gap"}) zz[k] = zigzag_param(e, k);
  zz["contrast"] = raster::get_or(cfg, "contrast", 0.5);
  zz["edge_enhancement"] = true;
  zz["high_density_threshold"] = 2.2;
  zz["intensity_factor"] = raster::get_or(cfg, "hide_strength", 0.3);
  // The outlined form reads and clamps the four zigzag values again for itself, so what was
  // gathered in zz reaches the plain form only.
  if (raster::is_truthy(raster::get_or(cfg, "outline_enabled", false))) return generate_zigzag_outlined_stripe_pattern(e, width, height);
  return e.create_pattern_image(generate_zigzag_stripes(width, height, zz), width, height);
}

// Computes the widths across one stripe and the vertical period; density must be above zero
// because it divides. For width 8 and gap 10: outline 5, unit 18, min_blank 2, excess 2, blank 8,
// cycle 26.
OutlinedZigzagGeometry outlined_zigzag_geometry(double density, double width, double gap) {
  OutlinedZigzagGeometry g{};
  g.period = std::max(8LL, static_cast<long long>(std::trunc(60.0 / density)));
  g.outline = std::clamp(numeric::round_half_even(width * 0.62), 2.0, 20.0);
  g.unit = 2 * g.outline + width;
  g.min_blank = std::max(2.0, numeric::round_half_even(gap * 0.25));
  g.excess = std::max(0.0, 2 * g.outline - width);
  // The gap gives up what the two outlines take beyond the core width, but not below min_blank, so
  // some background remains between stripes. With width 8 and gap 1, 1 - 2 is negative and blank
  // becomes 2.
  g.blank = std::max(numeric::round_half_even(gap) - g.excess, g.min_blank);
  g.cycle = g.unit + g.blank;
  return g;
}

imaging::Image generate_zigzag_outlined_stripe_pattern(PatternEngine& e, int width, int height) {
  const raster::Config& cfg = e.config();
  if (!raster::is_truthy(raster::get_or(cfg, "pattern_enabled", true)))
    return e.create_pattern_image(cv::Mat::zeros(height, width, CV_8UC1), width, height);
  // This range keeps the divisor in the geometry above zero and the vertical period between 20 and
  // 300 rows.
  const double density = std::clamp(zigzag_param(e, "zigzag_density"), 0.2, 3.0);
  const double amp = std::clamp(zigzag_param(e, "zigzag_height"), 5.0, 60.0);
  const double w = std::clamp(zigzag_param(e, "zigzag_width"), 2.0, 20.0);
  const double gap = std::max(1.0, zigzag_param(e, "zigzag_gap"));
  const OutlinedZigzagGeometry g = outlined_zigzag_geometry(density, w, gap);

  auto colour_of = [](const raster::Config& v, const raster::Rgb& def) {
    return v.is_string() ? raster::hex_to_rgb(v.get<std::string>()).value_or(def) : def;
  };
  const bool transparent = raster::is_truthy(raster::get_or(cfg, "bg_enabled", false));
  const raster::Rgb bg = colour_of(raster::get_or(cfg, "bg_color", "#FFFFFF"), raster::Rgb{255, 255, 255});
  const raster::Rgb core = raster::hex_to_rgb(e.get_current_pattern_color()).value_or(raster::Rgb{0, 0, 0});
  const raster::Rgb outline = colour_of(raster::get_or(cfg, "outline_color", "#FFFFFF"), raster::Rgb{255, 255, 255});
  // A truthy bg_enabled selects the transparent background: alpha 0 over mid grey, with bg_color
  // ignored.
  const cv::Vec4b bg_px = transparent ? cv::Vec4b(128, 128, 128, 0) : cv::Vec4b(bg[0], bg[1], bg[2], 255);
  const cv::Vec4b core_px(core[0], core[1], core[2], 255), outline_px(outline[0], outline[1], outline[2], 255);

  imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, width, height);
  for (int y = 0; y < height; ++y) {
    // The row's horizontal shift follows a triangle wave, rising over the first half of the period
    // and falling over the second. With period 60 and amplitude 20, row 15 has t = 0.25 and wave =
    // 0.5, a shift of 10 pixels.
    const double t = static_cast<double>(y % g.period) / static_cast<double>(g.period);
    const double wave = t < 0.5 ? 2 * t : 2 - 2 * t;
    const double offset = std::trunc(wave * amp);
    cv::Vec4b* row = img.mat.ptr<cv::Vec4b>(y);
    for (int x = 0; x < width; ++x) {
      const double u = numeric::floor_fmod(x + offset, g.cycle);
      // One cycle runs outline, core, outline, blank. With outline 5 and width 8 the bands are 0
      // to 5, 5 to 13, 13 to 18, then background up to 26.
      if (u < g.outline || (u >= g.outline + w && u < 2 * g.outline + w)) {
        row[x] = outline_px;
      } else if (u >= g.outline && u < g.outline + w) {
        row[x] = core_px;
      } else {
        row[x] = bg_px;
      }
    }
  }
  return img;
}

}  // namespace kelvora::designer

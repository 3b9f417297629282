/*
 * Adapts the zigzag stripe core to the generator interface: draw gathers settings into a separate
 * Config under the keys the core is given, and turns the returned mask into an image.
 */
#include "suanfa_mokuai/raster_core/generators/stripe_generator.hpp"

#include "suanfa_mokuai/raster_core/zigzag_stripes_core.hpp"
#include "suanfa_mokuai/raster_core/zigzag_style_config.hpp"

namespace kelvora::raster {

Config ZigzagStripePatternGenerator::get_default_config() const {
  // Starts from the shared style defaults, then sets the three pattern values last so that they
  // win over any of the same name.
  Config d = get_zigzag_defaults("锯齿条纹");
  d["pattern_density"] = 50;
  d["pattern_intensity"] = 100;
  d["pattern_size"] = 50;
  return d;
}

Config ZigzagStripePatternGenerator::zigzag_defaults() const {
  return Config{{"density", 0.5}, {"height", 60.0}, {"width", 8.9}};
}

// When disabled, it still returns an image of the requested size, made from an all-zero mask.
imaging::Image ZigzagStripePatternGenerator::draw(int width, int height) {
  if (!is_truthy(get_or(config_, "pattern_enabled", true))) {
    return create_pattern_image(cv::Mat::zeros(height, width, CV_8UC1), width, height);
  }
  // A fresh object leaves config_ untouched. Edge enhancement and the density threshold are fixed
  // here, while intensity_factor is taken from hide_strength.
  Config zz = Config::object();
  zz["zigzag_density"] = get_pattern_specific_config("zigzag_density", 0.5);
  zz["zigzag_height"] = get_pattern_specific_config("zigzag_height", 60.0);
  zz["zigzag_width"] = get_pattern_specific_config("zigzag_width", 8.9);
  zz["zigzag_gap"] = get_pattern_specific_config("zigzag_gap", 6.4);
  zz["contrast"] = get_or(config_, "contrast", 0.5);
  zz["edge_enhancement"] = true;
  zz["high_density_threshold"] = 3.0;
  zz["intensity_factor"] = get_or(config_, "hide_strength", 0.3);
  const cv::Mat mask = generate_zigzag_stripes(width, height, zz);
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::raster

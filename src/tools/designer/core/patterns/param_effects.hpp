#pragma once
// From slider values to effects: the effective value of a slider during a
// generation (a curve through the type's default, bounded per category), and
// the adjustment of a finished mask by the difference to the defaults.
#include "raster/pattern_config.hpp"

#include <opencv2/core.hpp>

#include <string>

namespace kelvora::designer {

struct UnifiedParamProfile {
  double low_span;
  double high_span;
  double curve_power;
  double min_effect;
  double max_effect;
};

// "structured", "texture", "interference", "wave", "geometric", "commercial" or "default".
std::string pattern_effect_category(const std::string& pattern_type);
UnifiedParamProfile unified_param_profile(const std::string& pattern_type, const std::string& param_name);
bool should_apply_density_resample(const std::string& pattern_type);
bool is_slider_param(const std::string& param_name);
bool is_unified_param_effect_enabled(const raster::Config& config);

// The effective value of a raw slider value for the configuration's current
// type; `raw` unchanged when it or the baseline holds no number.
raster::Config apply_unified_param_effect(const raster::Config& config, const std::string& param_name, const raster::Config& raw,
                                  const raster::Config& baseline);

// One parameter of the current type, in the calling thread's read mode.
// Throws when the type's sub-configuration is not a map.
raster::Config read_pattern_specific_config(const raster::Config& config, const std::string& param_name,
                                    const raster::Config& default_value);

// The mask adjusted for given effective values against `defaults` (an object
// with the three slider keys; empty = the type's resolved defaults).
// Returns an 8-bit mask of 0 and 255, or the input unchanged for 锯齿条纹
// and for an empty mask.
cv::Mat apply_param_effects_to_mask_values(const raster::Config& config, const cv::Mat& mask, const std::string& pattern_type,
                                           double density, double intensity, double size, const raster::Config& defaults);

}  // namespace kelvora::designer

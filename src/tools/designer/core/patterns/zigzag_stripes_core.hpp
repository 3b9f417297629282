#pragma once
// The zigzag renderer: vertical stripes whose position follows a triangle
// wave down the image, with a soft border. Draws no random numbers.
#include "raster/pattern_config.hpp"

#include <opencv2/core.hpp>

namespace kelvora::designer {

using raster::Config;

class ZigzagStripesCore {
 public:
  ZigzagStripesCore();
  const Config& default_config() const { return default_config_; }
  cv::Mat generate_zigzag_pattern(int width, int height, const Config& config) const;
  Config validate_config(const Config& config) const;
  Config convert_unified_params(double density, double intensity, double size, double angle = 0.0) const;

 private:
  Config default_config_;
};

// The process-wide renderer (read-only after construction).
const ZigzagStripesCore& get_zigzag_core();
cv::Mat generate_zigzag_stripes(int width, int height, const Config& config);
Config convert_unified_to_zigzag_params(double density, double intensity, double size, double angle = 0.0);

}  // namespace kelvora::designer

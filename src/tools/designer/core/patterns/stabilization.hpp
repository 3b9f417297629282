#pragma once
// Repair of extreme masks (nearly all pattern, nearly none, or a fill without
// structure): the pattern is rendered again with values pulled back towards
// the defaults, or replaced by a safe texture, and the best result is kept.
#include "tools/designer/core/patterns/base_generator.hpp"

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace kelvora::designer {

struct MaskMetrics {
  double fill_ratio = 0.0;
  double edge_density = 0.0;
};

MaskMetrics analyze_pattern_mask_metrics(const cv::Mat& mask);
double score_pattern_mask_metrics(const MaskMetrics& m);
bool needs_pattern_mask_stabilization(const MaskMetrics& m);

// The stabiliser's host: returns masks instead of images and reads stored
// values only (no defaults table, no effective mapping).
class MaskOnlyHost final : public PatternHost {
 public:
  explicit MaskOnlyHost(raster::Config config) : config_(std::move(config)) {}
  const raster::Config& config() const override { return config_; }
  raster::Config get_pattern_specific_config(const std::string& key, const raster::Config& default_value) override;
  imaging::Image create_pattern_image(const PatternMask& mask, int width, int height) override;

 private:
  raster::Config config_;
};

// The registry generator of the type under overridden slider values, as an
// 8-bit mask; nothing when the type has no registry class or drawing fails.
std::optional<cv::Mat> render_pattern_mask_with_overrides(const raster::Config& config, const std::string& pattern_type,
                                                          int width, int height, const raster::Config& overrides,
                                                          const PatternGeneratorRegistry* registry = nullptr);

cv::Mat build_equal_checkerboard_mask(int width, int height, double density, double intensity, double size);
cv::Mat build_safe_dither_mask(const raster::Config& config, int width, int height, double density, double intensity,
                               double size);
cv::Mat build_safe_generic_mask(int width, int height, double density, double intensity, double size);
cv::Mat build_emergency_preview_mask(const raster::Config& config, const std::string& pattern_type, int width, int height,
                                     double density, double intensity, double size);

// What the stabiliser did, for tests and diagnostics.
struct StabilizationTrace {
  int candidates_rendered = 0;
  bool emergency_built = false;
};

// The mask to colour: the input, or a better replacement of the same size.
// Only in the effective read mode and never for 锯齿条纹.
cv::Mat stabilize_extreme_pattern_mask(const raster::Config& config, PatternHost& host, const cv::Mat& mask, int width,
                                       int height, StabilizationTrace* trace = nullptr,
                                       const PatternGeneratorRegistry* registry = nullptr);

}  // namespace kelvora::designer

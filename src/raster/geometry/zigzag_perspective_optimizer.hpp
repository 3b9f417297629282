#pragma once
// Pre-compensation of zigzag stripes for a strong perspective: measure how the
// four corner pairs scale the layer, redraw a finer or narrower zigzag when the
// perspective is strong or the scale extreme, sharpen, and harden the edges.
// It is meant for the four-point warp of a zigzag-stripe layer, once the
// designer carries its zigzag marker into the render. No tool calls it yet:
// the plain warp places the layer as it is (the optimiser would replace the
// user's text and colours with a grey zigzag).
#include "raster/geometry/geometry_types.hpp"

#include <opencv2/core.hpp>

#include <string>

namespace kelvora::raster::geometry {

struct PerspectiveAnalysis {
  double min_scale = 1.0, max_scale = 1.0, avg_scale = 1.0;
  double scale_variance = 0.0;
  double perspective_strength = 0.0;  // variance / mean^2
  double vertical_gradient = 0.0;
  double horizontal_gradient = 0.0;
  std::string primary_direction = "horizontal";
};

// The redrawn zigzag's shape for a set of factors.
struct ZigzagShape {
  int period = 60;   // rows per triangle wave
  int stripe = 12;   // stripe and gap width
  int swing = 39;    // horizontal swing in pixels
};

struct AdjustmentFactors {
  double density = 1.0, width = 1.0, height = 1.0;
  bool neutral() const { return density == 1.0 && width == 1.0 && height == 1.0; }
};

class ZigzagPerspectiveOptimizer {
 public:
  bool debug_mode = false;

  imaging::Image optimize_zigzag_for_perspective(const imaging::Image& layer, const Quad& src, const Quad& dst) const;

  static PerspectiveAnalysis analyze_perspective_transform(const Quad& src, const Quad& dst);
  static AdjustmentFactors adjustment_factors(const PerspectiveAnalysis& a);
  static ZigzagShape zigzag_shape(double density_factor, double width_factor, double height_factor);
  static imaging::Image adaptive_zigzag_adjustment(const imaging::Image& layer, const PerspectiveAnalysis& a);
  // height x width, 0 or 255.
  static cv::Mat regenerate_adaptive_zigzag(int width, int height, double density_factor, double width_factor,
                                            double height_factor);
  static imaging::Image apply_precompensation_filter(const imaging::Image& layer, const PerspectiveAnalysis& a);
  static imaging::Image enhance_zigzag_edges(const imaging::Image& layer, const PerspectiveAnalysis& a);
};

// Through one shared optimiser (it keeps no state but its debug flag).
imaging::Image optimize_zigzag_perspective(const imaging::Image& layer, const Quad& src, const Quad& dst);

}  // namespace kelvora::raster::geometry

#pragma once
// The warp of the text layer. Through the corner quad: the layer's visible
// box is mapped onto the quad on a canvas-sized layer. Without the quad the
// layer keeps its own size (the tilt and rotation keys are not applied yet).
// Headless; any thread.
#include <array>

#include <opencv2/core.hpp>

#include "imaging/image.hpp"
#include "suanfa_mokuai/text_fragment/text_fragment_config.hpp"

namespace kelvora::text_fragment {

struct WarpedLayer {
  imaging::Image image;
  bool through_quad = false;
};

// `source` are the four corners of the layer to map (top-left, top-right,
// bottom-right, bottom-left); `quad` the corners they go to, or nullptr.
WarpedLayer apply_perspective_transform(const imaging::Image& layer, const std::array<cv::Point2d, 4>& source,
                                        const std::array<cv::Point2d, 4>* quad, int canvas_width, int canvas_height,
                                        const Config& config);

}  // namespace kelvora::text_fragment

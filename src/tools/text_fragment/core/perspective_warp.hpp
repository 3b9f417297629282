#pragma once
// The warp of the text layer. Through the corner quad: the layer's visible
// box is carried onto the quad by a homography and sampled bilinearly into a
// canvas-sized layer (only the quad's box is computed). Without the quad, or
// when the quad warp fails: the simple transform, a turn by rotation_z and a
// foreshortening by the two tilt angles, keeping the layer's own placement
// (the caller pastes it centred on the text position).
// Headless; any thread.
#include <array>

#include <opencv2/core.hpp>

#include "imaging/image.hpp"
#include "tools/text_fragment/core/text_fragment_config.hpp"

namespace kelvora::text_fragment {

struct WarpedLayer {
  imaging::Image image;
  bool through_quad = false;
};

// `source` are the four corners of the layer to map (top-left, top-right,
// bottom-right, bottom-left; the visible box); `quad` the corners they go
// to, or nullptr. Never throws: any failure gives the layer unwarped.
WarpedLayer apply_perspective_transform(const imaging::Image& layer, const std::array<cv::Point2d, 4>& source,
                                        const std::array<cv::Point2d, 4>* quad, int canvas_width, int canvas_height,
                                        const Config& config);

// The quad warp: the source box of `layer` onto `quad` on a transparent
// canvas_width × canvas_height RGBA layer. Coefficients by the exact solve,
// for a degenerate quad (three corners on a line, coinciding corners) by the
// least-squares minimum-norm solve. Throws on failure.
imaging::Image apply_advanced_perspective_transform(const imaging::Image& layer,
                                                    const std::array<cv::Point2d, 4>& source,
                                                    const std::array<cv::Point2d, 4>& quad, int canvas_width,
                                                    int canvas_height);

// rotation_z (counter-clockwise, nearest, grown to hold the turn) when above
// 1°, then the tilt when rotation_x or rotation_y is above 1°; the layer
// itself when all three are below 1°.
imaging::Image apply_simple_perspective_transform(const imaging::Image& layer, const Config& config);

// Foreshortening by the tilt angles (degrees): the layer squeezed by
// |cos| of each angle above 1° (Lanczos) and pasted centred on a transparent
// int(w·|cos ry| + h·|sin rx|·|sin ry|) × int(h·|cos rx| + w·|sin ry|)
// picture, at most 2000 px a side. The input on failure.
imaging::Image apply_3d_perspective(const imaging::Image& image, double tilt_x, double tilt_y);

}  // namespace kelvora::text_fragment

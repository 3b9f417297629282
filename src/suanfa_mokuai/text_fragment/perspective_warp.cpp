/*
 * Maps the four source corners onto the quad with a homography and resamples the layer onto a
 * canvas-sized image. Corners are paired by index, so both arrays must use the same order. Without
 * a quad the caller gets a clone and through_quad is false.
 */
#include "suanfa_mokuai/text_fragment/perspective_warp.hpp"

#include <opencv2/imgproc.hpp>

namespace kelvora::text_fragment {

WarpedLayer apply_perspective_transform(const imaging::Image& layer, const std::array<cv::Point2d, 4>& source,
                                        const std::array<cv::Point2d, 4>* quad, int canvas_width, int canvas_height,
                                        const Config& /*config*/) {
  if (!quad) return {layer.clone(), false};
  cv::Point2f from[4], to[4];
  for (int i = 0; i < 4; ++i) {
    from[i] = cv::Point2f(static_cast<float>(source[i].x), static_cast<float>(source[i].y));
    to[i] = cv::Point2f(static_cast<float>((*quad)[i].x), static_cast<float>((*quad)[i].y));
  }
  const cv::Mat m = cv::getPerspectiveTransform(from, to);
  cv::Mat out;
  // Canvas pixels that no layer pixel reaches are filled with 0 in each channel.
  cv::warpPerspective(layer.mat, out, m, cv::Size(canvas_width, canvas_height), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return {imaging::Image::wrap(layer.mode, out), true};
}

}  // namespace kelvora::text_fragment

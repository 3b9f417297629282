/*
 * Warps the text layer and reports which way it was done. apply_perspective_transform is the way
 * in: it tries the quad homography when a quad is given, logs an exception from it and falls
 * through to the simple transform, which turns the layer and then tilts it. If that throws as
 * well, a copy of the layer goes back. The through_quad flag tells the caller whether the picture
 * is already in canvas coordinates or still has to be centred on the text position.
 */
#include "tools/text_fragment/core/perspective_warp.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "imaging/warp.hpp"
#include "raster/geometry/perspective_warp.hpp"
#include "services/logging/logger.hpp"

namespace kelvora::text_fragment {

namespace {

using imaging::Image;
using imaging::Mode;
namespace geometry = raster::geometry;

constexpr double kPi = 3.14159265358979323846;
constexpr int kTiltCap = 2000;

}  // namespace

Image apply_advanced_perspective_transform(const Image& layer_in, const std::array<cv::Point2d, 4>& source,
                                           const std::array<cv::Point2d, 4>& quad, int canvas_width,
                                           int canvas_height) {
  const Image layer = layer_in.mode == Mode::RGBA ? layer_in : imaging::convert(layer_in, Mode::RGBA);
  // The visible box as a view: no copy of the layer.
  const int x1 = static_cast<int>(std::floor(source[0].x)), y1 = static_cast<int>(std::floor(source[0].y));
  // Floor on one side and ceil on the other keep partly covered edge pixels: corners at 10.4 and
  // 20.2 give 10 to 21, a width of 11. The box comes from corners 0 and 2 alone, so source must be
  // an upright rectangle.
  const int x2 = static_cast<int>(std::ceil(source[2].x)), y2 = static_cast<int>(std::ceil(source[2].y));
  const cv::Rect box = cv::Rect(x1, y1, x2 - x1, y2 - y1) & cv::Rect(0, 0, layer.width(), layer.height());
  if (box.empty()) throw std::invalid_argument("the layer shows nothing to warp");
  const Image view = Image::wrap(Mode::RGBA, layer.mat(box));
  const geometry::Quad dst{geometry::Point{quad[0].x, quad[0].y}, geometry::Point{quad[1].x, quad[1].y},
                           geometry::Point{quad[2].x, quad[2].y}, geometry::Point{quad[3].x, quad[3].y}};
  // Just the region of this placement is used; its coefficients are replaced below.
  geometry::QuadPlacement at =
      geometry::place_layer_on_quad(box.width, box.height, dst, geometry::Size{canvas_width, canvas_height});
  // The source corners start at 0, not at box.x and box.y, because the sampler is given the
  // cut-out view.
  const double w = box.width, h = box.height;
  const geometry::Quad src{geometry::Point{0, 0}, geometry::Point{w, 0}, geometry::Point{w, h}, geometry::Point{0, h}};
  if (auto exact = geometry::solve_perspective_coefficients(src, dst))
    at.coeffs = *exact;
  else
    at.coeffs = geometry::solve_perspective_coefficients_least_squares(src, dst);
  // Stops before sampling with NaN or infinite coefficients; the throw sends
  // apply_perspective_transform to the simple transform.
  for (double v : at.coeffs)
    if (!std::isfinite(v)) throw std::runtime_error("no perspective map for this quad");
  Image out = Image::create(Mode::RGBA, canvas_width, canvas_height);
  // An empty region still counts as success: the blank canvas goes back and no fallback runs.
  if (at.region.empty()) return out;
  const Image warped = geometry::warp_perspective_region(view, at.coeffs, at.region, imaging::Filter::Bilinear);
  warped.mat.copyTo(out.mat(at.region));
  return out;
}

Image apply_3d_perspective(const Image& image, double tilt_x, double tilt_y) {
  try {
    const double rx = tilt_x * kPi / 180.0, ry = tilt_y * kPi / 180.0;
    const int w = image.width(), h = image.height();
    // For a 400 × 100 layer with tilt_y 60 and tilt_x 0 this gives 200 × 446; the squeezed layer
    // is 200 × 100 and lands at (0, 173).
    int new_w = static_cast<int>(w * std::fabs(std::cos(ry)) + h * std::fabs(std::sin(rx)) * std::fabs(std::sin(ry)));
    int new_h = static_cast<int>(h * std::fabs(std::cos(rx)) + w * std::fabs(std::sin(ry)));
    if (new_w > kTiltCap || new_h > kTiltCap) {
      // One factor for both sides keeps the proportions: 4000 × 1000 becomes 2000 × 500. The
      // squeezed layer is not reduced with it, so it may overhang.
      const double f = std::min(double(kTiltCap) / new_w, double(kTiltCap) / new_h);
      new_w = static_cast<int>(new_w * f), new_h = static_cast<int>(new_h * f);
    }
    Image squeezed = image.mode == Mode::RGBA ? image : imaging::convert(image, Mode::RGBA);
    // The 0.1 floor stops a tilt near 90° from flattening the layer to nothing: a height of 200
    // ends at 20.
    if (std::fabs(tilt_x) > 1)
      squeezed = imaging::resize(squeezed, squeezed.width(),
                                 std::max(1, static_cast<int>(h * std::max(0.1, std::fabs(std::cos(rx))))),
                                 imaging::Filter::Lanczos);
    if (std::fabs(tilt_y) > 1)
      squeezed = imaging::resize(squeezed, std::max(1, static_cast<int>(w * std::max(0.1, std::fabs(std::cos(ry))))),
                                 squeezed.height(), imaging::Filter::Lanczos);
    Image out = Image::create(Mode::RGBA, std::max(1, new_w), std::max(1, new_h));
    // Centred, rounding down also when the squeezed picture is the larger.
    auto floor_half = [](int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); };
    // A difference of -3 gives an offset of -2, where plain integer division would give -1.
    imaging::masked_paste(out, squeezed, floor_half(out.width() - squeezed.width()),
                          floor_half(out.height() - squeezed.height()));
    return out;
  } catch (const std::exception& e) {
    // Caught here rather than in the caller, so a turn by rotation_z that was already made
    // survives a failed tilt.
    services::warning(std::string("3D透视失败: ") + e.what(), kLogTag);
    return image.clone();
  }
}

Image apply_simple_perspective_transform(const Image& layer, const Config& config) {
  const double rx = num(config, "rotation_x", 0.0), ry = num(config, "rotation_y", 0.0);
  const double rz = num(config, "rotation_z", 0.0);
  if (std::fabs(rx) < 1 && std::fabs(ry) < 1 && std::fabs(rz) < 1) return layer.clone();
  Image out = layer;
  // The turn comes first because the tilt sizes its picture from the grown, turned layer.
  if (std::fabs(rz) > 1) out = imaging::rotate_expand(out, rz, imaging::Filter::Nearest);
  if (std::fabs(rx) > 1 || std::fabs(ry) > 1) out = apply_3d_perspective(out, rx, ry);
  // An angle of exactly 1 passes the early return but starts neither step; if out still points at
  // the input's pixels, the caller gets its own copy.
  return out.mat.data == layer.mat.data ? layer.clone() : out;
}

WarpedLayer apply_perspective_transform(const Image& layer, const std::array<cv::Point2d, 4>& source,
                                        const std::array<cv::Point2d, 4>* quad, int canvas_width, int canvas_height,
                                        const Config& config) {
  if (layer.empty()) return {layer, false};
  try {
    if (quad) {
      try {
        return {apply_advanced_perspective_transform(layer, source, *quad, canvas_width, canvas_height), true};
      } catch (const std::exception& e) {
        services::warning(std::string("高级透视变换失败: ") + e.what(), kLogTag);
      }
    }
    return {apply_simple_perspective_transform(layer, config), false};
  } catch (const std::exception& e) {
    services::warning(std::string("透视变换失败: ") + e.what(), kLogTag);
  }
  return {layer.clone(), false};
}

}  // namespace kelvora::text_fragment

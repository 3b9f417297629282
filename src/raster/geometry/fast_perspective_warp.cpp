/*
 * Nearest-neighbour rendering of a pattern layer onto four corners of a photo. The transform gets
 * coefficients, clip mask and bounding box from one placement call, bends the layer, samples just
 * that box and composites the result at the box's origin. Both the sampler and the placement work
 * in whole-photo coordinates, so the box offset enters the sampling and is used once more when
 * compositing.
 */
#include "raster/geometry/fast_perspective_warp.hpp"

#include "imaging/convert.hpp"
#include "raster/geometry/bulge_warp.hpp"
#include "raster/geometry/perspective_warp.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

namespace kelvora::raster::geometry {

using imaging::Image;
using imaging::Mode;

Image warp_perspective_nearest_region(const Image& layer, const PerspectiveCoefficients& k, const cv::Rect& region,
                                      const cv::Mat& mask) {
  if (layer.mode != Mode::RGBA) throw std::invalid_argument("the layer must be RGBA");
  Image out = Image::create(Mode::RGBA, std::max(0, region.width), std::max(0, region.height));
  if (out.empty() || layer.empty()) return out;
  const int lw = layer.width(), lh = layer.height();
  const bool masked = !mask.empty();
  for (int r = 0; r < region.height; ++r) {
    uint32_t* d = out.mat.ptr<uint32_t>(r);
    const uint8_t* m = masked ? mask.ptr<uint8_t>(region.y + r) + region.x : nullptr;
    const double Y = region.y + r + 0.5;
    // Numerators and denominator are linear along the row: one addition per pixel.
    const double X0 = region.x + 0.5;
    // With pixel centres at half coordinates, column c of the region stands for photo x = region.x
    // + c + 0.5, which is why the sums start at X0 and grow by the x coefficients.
    double nu = k[0] * X0 + k[1] * Y + k[2];
    double nv = k[3] * X0 + k[4] * Y + k[5];
    double den = k[6] * X0 + k[7] * Y + 1.0;
    for (int c = 0; c < region.width; ++c, nu += k[0], nv += k[3], den += k[6]) {
      if (masked && !m[c]) continue;
      if (std::abs(den) < 1e-12) continue;
      // Layer pixel i covers [i, i + 1), so floor picks the pixel: 3.99 gives 3, and -0.2 gives -1
      // and is rejected below, where a plain cast would give 0.
      const double u = std::floor(nu / den), v = std::floor(nv / den);
      // Comparisons on doubles first: a far-off position never overflows an int.
      if (!(u >= 0.0 && u < lw && v >= 0.0 && v < lh)) continue;
      d[c] = layer.mat.ptr<uint32_t>(static_cast<int>(v))[static_cast<int>(u)];
    }
  }
  return out;
}

Image apply_fast_perspective_transform(const Image& base, const Image& layer, const std::vector<Point>& corners,
                                       const BulgeSettings& bulge) {
  try {
    if (corners.size() != 4 || base.empty() || layer.empty()) return base.clone();
    const QuadPlacement at = place_layer_on_quad(layer.width(), layer.height(),
                                                 Quad{corners[0], corners[1], corners[2], corners[3]},
                                                 Size{base.width(), base.height()});
    for (double v : at.coeffs)
      if (!std::isfinite(v)) return base.clone();
    // From here the result is RGBA even when the quad covers no pixel; the earlier returns keep
    // the base's own mode.
    Image out = base.mode == Mode::RGBA ? base.clone() : imaging::convert(base, Mode::RGBA);
    if (at.region.empty()) return out;
    // The coefficients were solved for the size of `layer`, so this step relies on the bend
    // keeping that size.
    Image pre = preapply_concave_convex_to_pattern(layer, bulge);
    if (pre.mode != Mode::RGBA) pre = imaging::convert(pre, Mode::RGBA);
    if (!pre.mat.isContinuous()) pre.mat = pre.mat.clone();
    const Image warped = warp_perspective_nearest_region(pre, at.coeffs, at.region, at.mask);
    imaging::alpha_composite_at(out, warped, at.region.x, at.region.y);
    return out;
  } catch (...) {
    return base.clone();
  }
}

}  // namespace kelvora::raster::geometry

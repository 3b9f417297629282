/*
 * Warps a picture so that four source points land on four target points. The point lists are
 * checked first, then turned into coefficients that lead from an output pixel back to the input,
 * and the sampler fills the output with them. An exact solve through all four pairs comes first;
 * an affine solve through three pairs stands in when it finds nothing. Bad input and standard
 * exceptions end as an empty result, so callers need no handler for them.
 */
#include "tools/collage/core/lightweight_perspective.hpp"

#include <cmath>
#include <exception>

#include "imaging/warp.hpp"
#include "raster/geometry/perspective_warp.hpp"

namespace kelvora::collage {

const LightweightPerspectiveTransform& get_lightweight_perspective() {
  static const LightweightPerspectiveTransform instance;
  return instance;
}

double LightweightPerspectiveTransform::polygon_area(const std::vector<raster::geometry::Point>& points) {
  try {
    if (points.size() < 3) return 0.0;
    double twice = 0.0;
    for (size_t i = 0; i < points.size(); ++i) {
      const raster::geometry::Point& a = points[i];
      // The modulo joins the last point to the first. Corners (0,0), (4,0), (4,3), (0,3) sum to
      // 24, so the area is 12. Parts wound in opposite directions cancel: the crossed order (0,0),
      // (4,3), (4,0), (0,3) gives 0, which transform_image rejects.
      const raster::geometry::Point& b = points[(i + 1) % points.size()];
      twice += a.x * b.y - b.x * a.y;
    }
    const double area = std::abs(twice) / 2.0;
    return std::isfinite(area) ? area : 0.0;
  } catch (...) {
    return 0.0;
  }
}

raster::geometry::AffineCoefficients LightweightPerspectiveTransform::calculate_affine_coefficients(const raster::geometry::Quad& source,
                                                                                  const raster::geometry::Quad& target) const {
  // Unknowns a..f; X = a·x + b·y + c, Y = d·x + e·y + f for three pairs.
  std::vector<double> m(6 * 7, 0.0);
  // Each pair fills two rows of seven numbers, row 2i for X and row 2i + 1 for Y, with the
  // right-hand side in column 6. Targets are the known inputs and sources the results, because the
  // map runs from output to input.
  for (int i = 0; i < 3; ++i) {
    double* r0 = &m[(2 * i) * 7];
    double* r1 = &m[(2 * i + 1) * 7];
    r0[0] = target[i].x, r0[1] = target[i].y, r0[2] = 1, r0[6] = source[i].x;
    r1[3] = target[i].x, r1[4] = target[i].y, r1[5] = 1, r1[6] = source[i].y;
  }
  const auto solved = raster::geometry::solve_linear_system(std::move(m), 6);
  if (!solved) return {1, 0, 0, 0, 1, 0};
  raster::geometry::AffineCoefficients c{};
  for (int i = 0; i < 6; ++i) c[i] = (*solved)[i];
  return c;
}

raster::geometry::PerspectiveCoefficients LightweightPerspectiveTransform::calculate_perspective_coefficients(const raster::geometry::Quad& source,
                                                                                           const raster::geometry::Quad& target) const {
  if (auto exact = solve_perspective_coefficients(source, target)) return *exact;
  const raster::geometry::AffineCoefficients a = calculate_affine_coefficients(source, target);
  // The fourth pair plays no part here, so that corner may miss its target. With the last two
  // coefficients at 0 the projective divisor is 1 everywhere and the map stays affine.
  return {a[0], a[1], a[2], a[3], a[4], a[5], 0.0, 0.0};
}

std::optional<imaging::Image> LightweightPerspectiveTransform::transform_image(
    const imaging::Image& picture, const std::vector<raster::geometry::Point>& source_points, const std::vector<raster::geometry::Point>& target_points,
    std::optional<raster::geometry::Size> output_size) const {
  try {
    // The counts must be checked before the quads are built below, since those index four points
    // without looking.
    if (picture.empty() || source_points.size() != 4 || target_points.size() != 4) return std::nullopt;
    if (polygon_area(target_points) < 0.001) return std::nullopt;
    const raster::geometry::Quad source{source_points[0], source_points[1], source_points[2], source_points[3]};
    const raster::geometry::Quad target{target_points[0], target_points[1], target_points[2], target_points[3]};
    const raster::geometry::PerspectiveCoefficients k = calculate_perspective_coefficients(source, target);
    for (double v : k)
      if (!std::isfinite(v)) return std::nullopt;
    const raster::geometry::Size size = output_size.value_or(raster::geometry::Size{picture.width(), picture.height()});
    if (size.width < 1 || size.height < 1) return std::nullopt;
    return imaging::warp_projective(picture, k, cv::Rect(0, 0, size.width, size.height), imaging::Filter::Bicubic);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kelvora::collage

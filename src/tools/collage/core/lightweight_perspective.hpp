#pragma once
// The lightweight four-point perspective transform: the warp the collage
// falls back to when the matrix library's warp cannot be used. It solves the
// same eight-coefficient system as the designer's warp and samples through
// the same image-core sampler (bicubic); only its own fallback differs, an
// exact affine map through the first three pairs instead of a fit of all
// four. It holds no state, so the one instance may be used from any thread.
#include <optional>
#include <vector>

#include "imaging/image.hpp"
#include "raster/geometry/geometry_types.hpp"

namespace kelvora::collage {

class LightweightPerspectiveTransform {
 public:
  // The picture warped so that `source_points` land on `target_points`, of
  // `output_size` (default the input's size); pixels mapping outside the
  // source are 0 in every channel. Nothing for an empty picture, point lists
  // not of four, a target quad of area below 0.001, non-finite coefficients
  // or any failure.
  std::optional<imaging::Image> transform_image(const imaging::Image& picture, const std::vector<raster::geometry::Point>& source_points,
                                                const std::vector<raster::geometry::Point>& target_points,
                                                std::optional<raster::geometry::Size> output_size = std::nullopt) const;
  // Output-to-input coefficients (a..h): the exact solve through the four
  // pairs, else the three-pair affine map with g = h = 0.
  raster::geometry::PerspectiveCoefficients calculate_perspective_coefficients(const raster::geometry::Quad& source, const raster::geometry::Quad& target) const;
  // The affine output-to-input map taking the first three targets onto the
  // first three sources; the identity when those pairs fix no map.
  raster::geometry::AffineCoefficients calculate_affine_coefficients(const raster::geometry::Quad& source, const raster::geometry::Quad& target) const;
  // Shoelace area of the polygon in its order (absolute value); 0 on failure.
  static double polygon_area(const std::vector<raster::geometry::Point>& points);
};

// The one instance of the process.
const LightweightPerspectiveTransform& get_lightweight_perspective();

}  // namespace kelvora::collage

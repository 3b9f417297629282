#pragma once
// The concave/convex bulge: a radial inverse warp around a centre, and its
// application to the pattern layer before the layer is warped onto the photo.
#include "raster/geometry/geometry_types.hpp"

namespace kelvora::raster::geometry {

// Strengths at or below this magnitude leave the picture alone.
inline constexpr double kBulgeMinStrength = 0.001;

// The size the radial warp runs at for a w x h image: large images are warped
// at about 800 x 600 and scaled back. factor is 1 when no reduction happens.
struct BulgeWorkSize {
  Size size;
  double factor = 1.0;
};
BulgeWorkSize bulge_work_size(int width, int height);

// Radial warp around (cx, cy) with radius r: positive strength magnifies the
// centre (up to 2.5x), negative shrinks it (down to 1/1.5). Pixels beyond
// 1.2 r keep their value. Same size and mode; any failure returns the input.
imaging::Image apply_concave_convex_transform(const imaging::Image& image, double cx, double cy, double strength,
                                              double radius, int depth = 0);

// The bulge about the layer's own centre with radius 0.7 x its diagonal (1.1
// times that when concave), so even the corners move; the layer unchanged
// while the bulge is off or at most 0.001 strong.
imaging::Image preapply_concave_convex_to_pattern(const imaging::Image& layer, const BulgeSettings& bulge);

}  // namespace kelvora::raster::geometry

#pragma once
// The cheap four-point warp of the drag frames: the pattern layer carried onto
// the photo through the eight perspective coefficients with nearest-neighbour
// sampling, clipped by the quad and composited over the photo. No edge fade,
// no blend mode, no arc bending: a corner drag only needs to show where the
// layer goes, fast enough for every motion event.
#include "raster/geometry/geometry_types.hpp"

#include <opencv2/core.hpp>

namespace kelvora::raster::geometry {

// `layer` (RGBA) resampled through the output-to-input map `k` with nearest
// neighbour, computing only the output pixels of `region` (output
// coordinates, pixel centres at half coordinates): the result has the
// region's size, RGBA, transparent where the map falls outside the layer or
// where `mask` (8-bit, the size of the whole output, may be empty) is 0.
imaging::Image warp_perspective_nearest_region(const imaging::Image& layer, const PerspectiveCoefficients& k,
                                               const cv::Rect& region, const cv::Mat& mask = cv::Mat());

// The drag frame's warp: `base` as RGBA with `layer` (after the bulge
// pre-warp) mapped from its own corners (0, 0), (lw, 0), (lw, lh), (0, lh)
// onto `corners` (top-left, top-right, bottom-right, bottom-left), kept
// inside the quad and alpha-composited over the base. Without exactly four
// corners, or on any failure, the base comes back unchanged.
imaging::Image apply_fast_perspective_transform(const imaging::Image& base, const imaging::Image& layer,
                                                const std::vector<Point>& corners, const BulgeSettings& bulge = {});

}  // namespace kelvora::raster::geometry

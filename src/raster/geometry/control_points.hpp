#pragma once
// Pure geometry of the warp control points: edge handles, the curved outline
// of a quadrilateral with bent edges, corner validation and the rectangle that
// follows the corners. The editor's state transitions build on these
// (warp_controls.hpp).
#include "raster/geometry/geometry_types.hpp"

#include <optional>

namespace kelvora::raster::geometry {

// Start and end corner of an edge (top 0->1, right 1->2, bottom 2->3, left 3->0).
inline constexpr int edge_start(int edge) { return edge; }
inline constexpr int edge_end(int edge) { return (edge + 1) % 4; }

// The four corners of a rectangle: top-left, top-right, bottom-right, bottom-left.
Quad rect_corners(const Rect& r);
// Midpoints of the four edges, in edge order.
std::vector<Point> edge_midpoints(const Quad& corners);
// The edge handle for a strength: on the perpendicular through the edge's
// midpoint at strength x 0.25 x edge length, away from the corners' centre
// for a positive strength; the midpoint for strength 0.
Point arc_handle_for_strength(const Quad& corners, int edge, double strength);
std::vector<Point> arc_handles_from_strengths(const Quad& corners, const std::array<double, kEdgeCount>& strengths);

// The outline with every edge drawn as the quadratic Bezier through its handle:
// samples_per_edge points per edge (t = k / n, k = 0 .. n - 1), 4n in all.
// Empty unless there are four corners and four handles.
std::vector<Point> curved_boundary_points(const std::vector<Point>& corners, const std::vector<Point>& handles,
                                          int samples_per_edge = 16);

// A corner may move to (x, y) when it stays within 3 x the photo's longer side
// of the origin and no two corners end up closer than 5 px. False without a
// photo or without four corners.
bool is_valid_perspective_point(const std::vector<Point>& corners, std::optional<Size> photo, int index, double x,
                                double y);

// The corners' bounding box, every value cut toward zero. Nothing without four corners.
std::optional<Rect> rect_from_perspective_points(const std::vector<Point>& corners);

}  // namespace kelvora::raster::geometry

#pragma once
// The editing geometry of the designer's canvas, in photo pixels: hit tests of
// the handles, the rule that turns an edge handle's position into a bend of
// that edge and back, and the clamped moves of the region and of the whole
// quad. Headless; the canvas handlers call these on the UI thread.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "raster/geometry/geometry_types.hpp"

namespace kelvora::designer {

// The warps' own geometry types: points in photo pixels, corners top-left,
// top-right, bottom-right, bottom-left, and whole-pixel regions.
using PointD = raster::geometry::Point;
using Quad = raster::geometry::Quad;
using RectI = raster::geometry::Rect;

inline constexpr double kHandleHitRadius = 15.0;
inline constexpr double kArcStrengthLimit = 0.5;
inline constexpr double kArcMaxOffsetRatio = 0.25;

// First handle (lowest index) whose ±15 px square, edges included, holds the point.
std::optional<int> handle_at(const std::vector<PointD>& handles, double px, double py);

// Inside the corners' bounding box shrunk by 15 px on every side (needs four corners).
bool inside_inner_box(const std::vector<PointD>& corners, double px, double py);

struct ArcEdgeState {
  double strength = 0;   // within ±0.5, positive bends the edge outwards
  double proximity = 0;  // min(1, 2·|strength|)
  bool at_limit = false; // |strength| ≥ 0.49
  PointD handle;         // where the handle is put back on the edge's normal
};

// The bend of edge i (corner i to corner i+1) for a handle dragged to `handle`.
// A degenerate edge gives strength 0 and leaves the handle where it is.
ArcEdgeState arc_from_handle(const Quad& corners, int edge, PointD handle);

// The handle positions for the stored strengths (missing strengths read 0);
// a degenerate edge puts its handle at the edge's midpoint.
Quad arc_handles_from_strengths(const Quad& corners, const std::vector<double>& strengths);

// The quad moved by (dx, dy) from where it was when the move began, each
// coordinate clamped on its own to the photo, so a corner pushed to the border
// stays there and the shape comes back when the pointer returns.
Quad move_quad(const Quad& start, double dx, double dy, int photo_width, int photo_height);

// The region's new origin for a pointer at (px, py) grabbed at (grab_x, grab_y)
// inside it, clamped to [0, W − w] × [0, H − h] (0 when the region is larger).
std::pair<int, int> move_region(int px, int py, int grab_x, int grab_y, int region_w, int region_h,
                                int photo_width, int photo_height);

// The corners' bounding box as a region: whole parts of its origin and size,
// cut toward zero; all zeros without four corners.
RectI bounding_rect(const std::vector<PointD>& corners);

// Whether the corners' bounding box equals the region within `tolerance` on all four sides.
bool corners_match_region(const std::vector<PointD>& corners, const std::optional<RectI>& region,
                          double tolerance = 2.0);

// The Tk cursor for a canvas state ("" is the canvas's normal cursor).
std::string cursor_for_state(const std::string& state);

}  // namespace kelvora::designer

/*
 * Does the arithmetic behind dragging on the canvas: finding what was hit, bending edges, moving
 * shapes within the photo and naming the cursor. The functions keep no state and work only from
 * their arguments. Edge bending rests on edge_frame, which gives an edge its midpoint, length and
 * inward normal, so that a drag can be measured along that normal.
 */
#include "tools/designer/core/canvas_handles.hpp"

#include <algorithm>
#include <cmath>

#include "tools/designer/core/geometry/bulge_control.hpp"
#include "raster/geometry/control_points.hpp"

namespace kelvora::designer {

namespace {

// Stays marked degenerate, with length and normal unset, until edge_frame has found a usable
// length; check the flag before dividing by length.
struct EdgeFrame {
  PointD mid;
  double length = 0;
  PointD inward;  // unit normal pointing into the quad
  bool degenerate = true;
};

EdgeFrame edge_frame(const Quad& q, int i) {
  const PointD a = q[size_t(i)], b = q[size_t((i + 1) % 4)];
  EdgeFrame f;
  f.mid = {(a.x + b.x) / 2, (a.y + b.y) / 2};
  const double dx = b.x - a.x, dy = b.y - a.y, l2 = dx * dx + dy * dy;
  // The limit is on the squared length, so edges up to a millionth of a pixel count as degenerate
  // and the divisions below never see zero.
  if (l2 <= 1e-12) return f;
  f.degenerate = false;
  f.length = std::sqrt(l2);
  f.inward = {-dy / f.length, dx / f.length};
  double cx = 0, cy = 0;
  for (const auto& p : q) cx += p.x / 4, cy += p.y / 4;
  // A negative dot product with the direction to the corners' average means the normal points
  // outwards, so it is turned round. This makes the result independent of the order in which the
  // corners run.
  if (f.inward.x * (cx - f.mid.x) + f.inward.y * (cy - f.mid.y) < 0) f.inward = {-f.inward.x, -f.inward.y};
  return f;
}

}  // namespace

std::optional<int> handle_at(const std::vector<PointD>& handles, double px, double py) {
  for (size_t i = 0; i < handles.size(); ++i)
    if (std::abs(px - handles[i].x) <= kHandleHitRadius && std::abs(py - handles[i].y) <= kHandleHitRadius)
      return int(i);
  return std::nullopt;
}

bool inside_inner_box(const std::vector<PointD>& corners, double px, double py) {
  return designer::geometry::is_point_inside_perspective_area(corners, {px, py});
}

ArcEdgeState arc_from_handle(const Quad& corners, int edge, PointD handle) {
  ArcEdgeState s;
  s.handle = handle;
  const auto f = edge_frame(corners, edge);
  if (f.degenerate) return s;
  // Only the part of the drag along the normal counts; sideways movement is dropped. raw is
  // positive inwards, hence the minus sign below.
  const double raw = (handle.x - f.mid.x) * f.inward.x + (handle.y - f.mid.y) * f.inward.y;
  const double max_offset = kArcMaxOffsetRatio * f.length;
  // For a 200 px edge max_offset is 50. A handle pulled 20 px outwards has raw -20, which gives
  // strength 0.4, proximity 0.8 and a handle put back 20 px outside the midpoint. The strength
  // limit stops it at 25 px.
  const double desired = std::clamp(-raw / max_offset, -1.0, 1.0);
  s.strength = std::clamp(desired, -kArcStrengthLimit, kArcStrengthLimit);
  s.proximity = std::min(1.0, 2 * std::abs(s.strength));
  s.at_limit = std::abs(s.strength) >= 0.49;
  s.handle = {f.mid.x - s.strength * max_offset * f.inward.x, f.mid.y - s.strength * max_offset * f.inward.y};
  return s;
}

Quad arc_handles_from_strengths(const Quad& corners, const std::vector<double>& strengths) {
  std::array<double, 4> s{};
  for (size_t i = 0; i < s.size() && i < strengths.size(); ++i)
    s[i] = std::clamp(strengths[i], -kArcStrengthLimit, kArcStrengthLimit);
  const auto handles = raster::geometry::arc_handles_from_strengths(corners, s);
  return {handles[0], handles[1], handles[2], handles[3]};
}

Quad move_quad(const Quad& start, double dx, double dy, int photo_width, int photo_height) {
  Quad out;
  // The inner max keeps the upper bound from falling below 0 for an empty photo, as std::clamp
  // needs ordered bounds.
  for (size_t i = 0; i < 4; ++i)
    out[i] = {std::clamp(start[i].x + dx, 0.0, double(std::max(0, photo_width - 1))),
              std::clamp(start[i].y + dy, 0.0, double(std::max(0, photo_height - 1)))};
  return out;
}

std::pair<int, int> move_region(int px, int py, int grab_x, int grab_y, int region_w, int region_h,
                                int photo_width, int photo_height) {
  // An 800 px wide photo and a 300 px wide region allow x from 0 to 500. Subtracting the grab
  // point keeps the same spot of the region under the pointer.
  const int x = std::clamp(px - grab_x, 0, std::max(0, photo_width - region_w));
  const int y = std::clamp(py - grab_y, 0, std::max(0, photo_height - region_h));
  return {x, y};
}

RectI bounding_rect(const std::vector<PointD>& corners) {
  return raster::geometry::rect_from_perspective_points(corners).value_or(RectI{});
}

bool corners_match_region(const std::vector<PointD>& corners, const std::optional<RectI>& region, double tolerance) {
  if (!region || corners.size() != 4) return false;
  double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
  for (const auto& p : corners) x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  const auto& r = *region;
  // Right and bottom are compared with origin plus size: for x 10 and width 100 the largest corner
  // x must lie within tolerance of 110, not 109.
  return std::abs(x0 - r.x) <= tolerance && std::abs(y0 - r.y) <= tolerance &&
         std::abs(x1 - (r.x + r.width)) <= tolerance && std::abs(y1 - (r.y + r.height)) <= tolerance;
}

std::string cursor_for_state(const std::string& state) {
  if (state == "arc_hover") return "hand2";
  if (state == "arc_dragging") return "sizing";
  if (state == "perspective_hover" || state == "perspective_dragging") return "crosshair";
  if (state == "perspective_area_hover" || state == "perspective_area_dragging" || state == "pattern_hover" ||
      state == "pattern_dragging")
    return "fleur";
  return "";
}

}  // namespace kelvora::designer

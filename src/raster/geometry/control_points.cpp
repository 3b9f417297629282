/*
 * Computes the handles of a four-cornered shape: corners from a rectangle, a curve handle per edge
 * from its strength, and the outline sampled from both. It also checks whether a corner may be
 * moved and reduces four corners to their bounding rectangle. Everything is calculated from the
 * arguments, with no shared state.
 */
#include "raster/geometry/control_points.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::raster::geometry {

Quad rect_corners(const Rect& r) {
  const double x = r.x, y = r.y, w = r.width, h = r.height;
  return {Point{x, y}, Point{x + w, y}, Point{x + w, y + h}, Point{x, y + h}};
}

std::vector<Point> edge_midpoints(const Quad& c) {
  std::vector<Point> out;
  out.reserve(4);
  for (int e = 0; e < 4; ++e) {
    const Point a = c[edge_start(e)], b = c[edge_end(e)];
    out.push_back({(a.x + b.x) / 2.0, (a.y + b.y) / 2.0});
  }
  return out;
}

Point arc_handle_for_strength(const Quad& c, int edge, double strength) {
  const Point a = c[edge_start(edge)], b = c[edge_end(edge)];
  const Point mid{(a.x + b.x) / 2.0, (a.y + b.y) / 2.0};
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double len = std::hypot(dx, dy);
  // An edge of no length has no normal, and dividing by len would fail, so its handle stays on the
  // midpoint.
  if (!(len > 0.0) || strength == 0.0) return mid;
  // Unit normal turned to point away from the centre of the corners.
  double nx = -dy / len, ny = dx / len;
  const double cx = (c[0].x + c[1].x + c[2].x + c[3].x) / 4.0, cy = (c[0].y + c[1].y + c[2].y + c[3].y) / 4.0;
  if (nx * (mid.x - cx) + ny * (mid.y - cy) < 0) nx = -nx, ny = -ny;
  // A strength of 1 on the edge from (0, 0) to (100, 0) of a 100 x 100 square puts the handle at
  // (50, -25); a negative strength bends inwards.
  const double dist = strength * 0.25 * len;
  return {mid.x + nx * dist, mid.y + ny * dist};
}

std::vector<Point> arc_handles_from_strengths(const Quad& c, const std::array<double, kEdgeCount>& s) {
  std::vector<Point> out;
  out.reserve(4);
  for (int e = 0; e < 4; ++e) out.push_back(arc_handle_for_strength(c, e, s[e]));
  return out;
}

std::vector<Point> curved_boundary_points(const std::vector<Point>& corners, const std::vector<Point>& handles,
                                          int n) {
  if (corners.size() != 4 || handles.size() != 4 || n <= 0) return {};
  std::vector<Point> out;
  out.reserve(size_t(4) * n);
  for (int e = 0; e < 4; ++e) {
    const Point p0 = corners[edge_start(e)], c = handles[e], p2 = corners[edge_end(e)];
    for (int k = 0; k < n; ++k) {
      // The handle is the control point of a quadratic curve, which reaches only half way to it.
      // Since t stops short of 1, an edge yields its start corner but not its end corner.
      const double t = double(k) / n, u = 1.0 - t;
      out.push_back({u * u * p0.x + 2 * u * t * c.x + t * t * p2.x, u * u * p0.y + 2 * u * t * c.y + t * t * p2.y});
    }
  }
  return out;
}

bool is_valid_perspective_point(const std::vector<Point>& corners, std::optional<Size> photo, int index, double x,
                                double y) {
  if (!photo || corners.size() != 4 || index < 0 || index > 3) return false;
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  const double bound = 3.0 * std::max(photo->width, photo->height);
  if (x < -bound || x > bound || y < -bound || y > bound) return false;
  std::vector<Point> moved = corners;
  moved[index] = {x, y};
  // All pairs are compared, so corners that already lay within 5 of each other also reject the
  // move.
  for (int i = 0; i < 4; ++i)
    for (int j = i + 1; j < 4; ++j)
      if (std::hypot(moved[i].x - moved[j].x, moved[i].y - moved[j].y) < 5.0) return false;
  return true;
}

std::optional<Rect> rect_from_perspective_points(const std::vector<Point>& c) {
  if (c.size() != 4) return std::nullopt;
  double lo_x = c[0].x, hi_x = c[0].x, lo_y = c[0].y, hi_y = c[0].y;
  for (const Point& p : c) {
    lo_x = std::min(lo_x, p.x), hi_x = std::max(hi_x, p.x);
    lo_y = std::min(lo_y, p.y), hi_y = std::max(hi_y, p.y);
  }
  auto cut = [](double v) { return int(std::trunc(v)); };
  // Sizes come from the uncut extents: x from 1.6 to 9.2 gives x = 1 and width 7.
  return Rect{cut(lo_x), cut(lo_y), cut(hi_x - lo_x), cut(hi_y - lo_y)};
}

}  // namespace kelvora::raster::geometry

/*
 * Keeps the pattern rectangle, the corner quad and the edge handles in step while switches,
 * sliders and drags change one of them. Corners start from the rectangle, and handles follow from
 * the corners, either as midpoints or rebuilt from the strengths, so corners have to be settled
 * before handles. A corner drag runs the other way and derives the rectangle from the quad.
 */
#include "tools/designer/core/geometry/warp_controls.hpp"

#include "raster/geometry/control_points.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::designer::geometry {

// The mode flag is not copied. Switching perspective off empties the corners, and that is what
// reaches the render.
raster::geometry::WarpGeometry WarpControlState::snapshot() const {
  raster::geometry::WarpGeometry g;
  g.pattern_rect = pattern_rect;
  g.perspective_points = perspective_points;
  g.arc_enabled = arc_enabled;
  g.arc_strength = arc_strength;
  g.arc_control_points = arc_control_points;
  g.arc_at_limit = arc_at_limit;
  g.arc_proximity = arc_proximity;
  return g;
}

void clear_arc_strengths(WarpControlState& s) {
  s.arc_strength = {};
  s.arc_at_limit = {};
  s.arc_proximity = {};
}

std::optional<SliderValues> init_perspective_points(WarpControlState& s, std::optional<raster::geometry::Size> photo) {
  if (!photo || !s.pattern_rect) return std::nullopt;
  raster::geometry::Rect r = *s.pattern_rect;
  // The position is clamped with the old size first, then the size is cut to what remains. In an
  // 800 wide photo, x 700 with width 200 becomes x 600 with the width kept, while width 1000
  // becomes x 0 and width 800. The inner max keeps the upper bound from falling below 0, which
  // std::clamp does not allow.
  r.x = std::clamp(r.x, 0, std::max(0, photo->width - r.width));
  r.y = std::clamp(r.y, 0, std::max(0, photo->height - r.height));
  r.width = std::min(r.width, photo->width - r.x);
  r.height = std::min(r.height, photo->height - r.y);
  s.pattern_rect = r;
  const raster::geometry::Quad q = rect_corners(r);
  s.perspective_points.assign(q.begin(), q.end());
  return SliderValues{std::nullopt, std::nullopt, r.width, r.height};
}

bool init_arc_control_points(WarpControlState& s) {
  if (s.perspective_points.size() != 4) return false;
  s.arc_control_points = raster::geometry::edge_midpoints(
      {s.perspective_points[0], s.perspective_points[1], s.perspective_points[2], s.perspective_points[3]});
  // Midpoint handles mean straight edges, so old strengths must go too, or the next rebuild from
  // strengths would bend the edges again.
  clear_arc_strengths(s);
  return true;
}

// Rewrites the handles only; limit flags and proximities keep their values.
bool recalculate_arc_points_from_strength(WarpControlState& s) {
  if (s.perspective_points.size() != 4) return false;
  const raster::geometry::Quad q{s.perspective_points[0], s.perspective_points[1], s.perspective_points[2], s.perspective_points[3]};
  s.arc_control_points = arc_handles_from_strengths(q, s.arc_strength);
  return true;
}

PerspectiveToggleEffects toggle_perspective_mode(WarpControlState& s, bool switch_on, std::optional<raster::geometry::Size> photo) {
  PerspectiveToggleEffects fx;
  s.perspective_mode = switch_on;
  if (switch_on) {
    // Corners come first because the handles are taken from them. Without a photo or rectangle the
    // mode still goes on, but no corners are made.
    fx.sliders = init_perspective_points(s, photo);
    init_arc_control_points(s);
    return fx;
  }
  s.perspective_points.clear();
  s.arc_enabled = false;
  fx.arcs_switched_off = true;
  fx.bulge_switched_off = true;
  fx.bulge_hint = "⚠️ 需要先启用透视模式";
  s.arc_control_points.clear();
  clear_arc_strengths(s);
  return fx;
}

ArcToggleEffects on_arc_toggle(WarpControlState& s, bool switch_on) {
  ArcToggleEffects fx;
  if (!s.perspective_mode) {
    s.arc_enabled = false;
    fx.switch_forced_off = true;
    return fx;
  }
  s.arc_enabled = switch_on;
  if (switch_on) {
    if (s.perspective_points.size() == 4 && s.arc_control_points.empty()) {
      init_arc_control_points(s);
    } else if (!s.perspective_points.empty() && !s.arc_control_points.empty()) {
      // Switching off cleared the strengths but left the handles, so this brings the two back into
      // agreement.
      recalculate_arc_points_from_strength(s);
    }
  } else {
    clear_arc_strengths(s);  // the handles stay where they are
  }
  fx.schedule_preview = true;
  return fx;
}

void reset_arc_curves(WarpControlState& s) {
  clear_arc_strengths(s);
  if (!s.perspective_points.empty()) init_arc_control_points(s);
}

std::optional<SliderValues> resize_pattern_rect_preserve_transforms(WarpControlState& s, std::optional<raster::geometry::Size> photo,
                                                                    int new_width, int new_height) {
  if (!photo || !s.pattern_rect) return std::nullopt;
  const int W = photo->width, H = photo->height;
  const raster::geometry::Rect old = *s.pattern_rect;
  const int w = std::max(1, std::min(new_width, W));
  const int h = std::max(1, std::min(new_height, H));
  const int x = std::clamp(old.x, 0, std::max(0, W - w));
  const int y = std::clamp(old.y, 0, std::max(0, H - h));
  // The old size is a divisor below, so an empty rectangle leaves the corners as they are.
  if (s.perspective_mode && s.perspective_points.size() == 4 && old.width > 0 && old.height > 0) {
    std::vector<raster::geometry::Point> moved;
    moved.reserve(4);
    for (const raster::geometry::Point& p : s.perspective_points) {
      // Each corner keeps its relative place in the rectangle. With x 100 and width 200, a corner
      // at 150 has u = 0.25; at width 400 it lands on 200. Corners outside the rectangle have u or
      // v outside 0..1 and scale the same way, up to the photo's edge.
      const double u = (p.x - old.x) / old.width, v = (p.y - old.y) / old.height;
      moved.push_back({std::clamp(x + u * w, 0.0, double(W)), std::clamp(y + v * h, 0.0, double(H))});
    }
    s.perspective_points = std::move(moved);
  }
  s.pattern_rect = raster::geometry::Rect{x, y, w, h};
  if (s.arc_enabled) recalculate_arc_points_from_strength(s);
  return SliderValues{x, y, w, h};
}

std::optional<SliderValues> update_pattern_rect_from_perspective_points(WarpControlState& s) {
  const std::optional<raster::geometry::Rect> r = rect_from_perspective_points(s.perspective_points);
  if (!r) return std::nullopt;
  s.pattern_rect = r;
  return SliderValues{r->x, r->y, r->width, r->height};
}

}  // namespace kelvora::designer::geometry

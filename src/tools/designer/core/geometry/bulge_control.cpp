/*
 * Keeps one bulge strength within plus or minus max_strength_, together with the label and hint
 * shown for it. Wheel input must first pass wheel_allowed, then ends in apply_delta, whose result
 * tells the caller whether a new preview is worthwhile. Turning the bulge off by either route also
 * returns the strength to zero.
 */
#include "tools/designer/core/geometry/bulge_control.hpp"

#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::designer::geometry {

std::string concave_convex_label(double strength) {
  const double p = strength * 100.0;
  // The negated comparison sends NaN here too, along with strengths that would print as nearly
  // zero: 0.0005 gives 0.05 and counts as flat.
  if (!(std::abs(p) >= 0.1)) return kBulgeFlatLabel;
  if (p > 0) return "凸起 (+" + numeric::fixed_text(p, 1) + "%)";
  return "凹陷 (" + numeric::fixed_text(p, 1) + "%)";
}

bool is_point_inside_perspective_area(const std::vector<raster::geometry::Point>& corners, raster::geometry::Point p) {
  if (corners.size() != 4) return false;
  double lo_x = corners[0].x, hi_x = corners[0].x, lo_y = corners[0].y, hi_y = corners[0].y;
  for (const raster::geometry::Point& c : corners) {
    lo_x = std::min(lo_x, c.x), hi_x = std::max(hi_x, c.x);
    lo_y = std::min(lo_y, c.y), hi_y = std::max(hi_y, c.y);
  }
  constexpr double kMargin = 15.0;
  // Corners spanning 100 to 400 accept 115 to 385; a box less than 30 px wide or high accepts no
  // point.
  return p.x >= lo_x + kMargin && p.x <= hi_x - kMargin && p.y >= lo_y + kMargin && p.y <= hi_y - kMargin;
}

bool BulgeControl::wheel_allowed(const WheelContext& ctx) const {
  if (!ctx.perspective_mode || !ctx.arc_enabled || !enabled_ || ctx.corners.size() != 4 || !ctx.pointer) return false;
  return is_point_inside_perspective_area(ctx.corners, *ctx.pointer);
}

bool BulgeControl::apply_delta(double delta) {
  // A NaN would pass through the clamp and stay in strength_ through every later addition.
  if (!std::isfinite(delta)) return false;
  const double before = strength_;
  strength_ = std::clamp(strength_ + delta, -max_strength_, max_strength_);
  // At the limit, 1.0 + 0.05 clamps back to 1.0, so further scrolling requests no preview.
  if (!(std::abs(strength_ - before) > 0.001)) return false;
  label_ = concave_convex_label(strength_);
  return true;
}

bool BulgeControl::on_mouse_wheel(int wheel_delta, const WheelContext& ctx) {
  if (!wheel_allowed(ctx)) return false;
  // Fast or fine wheels scale the step: 240 gives two notches, 60 gives half of one.
  double notches = wheel_delta / 120.0;
  if (invert_scroll_) notches = -notches;
  return apply_delta(notches * step_);
}

bool BulgeControl::on_mouse_wheel_button(bool up, const WheelContext& ctx) {
  if (!wheel_allowed(ctx)) return false;
  return adjust_strength(up ? step_ : -step_);
}

bool BulgeControl::adjust_strength(double delta) {
  if (!enabled_) return false;
  return apply_delta(delta);
}

void BulgeControl::reset() {
  strength_ = 0.0;
  label_ = concave_convex_label(strength_);
}

BulgeControl::ToggleResult BulgeControl::on_toggle(bool switch_on, bool perspective_mode, bool arc_enabled) {
  ToggleResult r;
  // A refusal leaves the strength and label untouched; when both modes are off, the perspective
  // hint wins.
  if (switch_on && (!perspective_mode || !arc_enabled)) {
    enabled_ = false;
    info_ = !perspective_mode ? kBulgeNeedsPerspective : kBulgeNeedsArcs;
    r.refused = true;
    return r;
  }
  enabled_ = switch_on;
  if (switch_on) {
    r.sync_points = true;
  } else {
    reset();
    r.was_reset = true;
  }
  info_ = kBulgeWheelHint;
  r.schedule_preview = true;
  return r;
}

void BulgeControl::force_off(const std::string& hint) {
  enabled_ = false;
  reset();
  info_ = hint;
}

}  // namespace kelvora::designer::geometry

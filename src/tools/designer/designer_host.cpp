// What the designer's control panel asks of the designer: services, caches,
// the photo and the transform switches. UI thread only.
#include "tools/designer/raster_interference_module.hpp"

#include "services/text/content_filter.hpp"
#include "services/fonts/font_manager.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/designer/core/photo_support.hpp"
#include "ui/dialogs/dialog_service.hpp"

#include <algorithm>
#include <cstdlib>

namespace kelvora::designer {

// Callers must test for null. The filter itself belongs to the service, so the pointer must not be
// deleted.
services::ContentFilter* RasterInterferenceModule::content_filter() {
  try {
    return &services::get_content_filter();
  } catch (...) {
    return nullptr;  // moderation unavailable: every text passes
  }
}

services::FontManager& RasterInterferenceModule::fonts() { return services::FontManager::instance(); }

std::optional<std::string> RasterInterferenceModule::choose_color(const std::string& title,
                                                                  const std::string& initial) {
  auto r = dialogs().choose_color({title, initial.empty() ? "#000000" : initial, dialog_parent()});
  // A failed dialog result and an empty colour both become nullopt, so callers have a single test
  // for "nothing picked".
  if (!r || r.value().empty()) return std::nullopt;
  return r.value();
}

void RasterInterferenceModule::prepare_reset() {
  debounce_.cancel();
  is_fast_preview_ = false;
  try {
    // An exception while saving is swallowed so that it cannot stop the reset.
    configuration_->patterns().flush_pattern_memory_save();
  } catch (...) {
  }
}

void RasterInterferenceModule::resize_pattern_rect_preserve_transforms(int w, int h) {
  auto size = uploaded_photo_size();
  if (!size || !pattern_rect) return;
  const auto [pw, ph] = *size;
  auto old = *pattern_rect;
  designer::PatternRect r = old;
  // Size is limited before position, so the upper bounds for x and y cannot fall below zero, as
  // std::clamp requires. On a photo 800 wide, x 700 with w 300 keeps the width and moves x to 500.
  r.width = std::clamp(w, 1, pw);
  r.height = std::clamp(h, 1, ph);
  r.x = std::clamp(r.x, 0, pw - r.width);
  r.y = std::clamp(r.y, 0, ph - r.height);
  if (warp.perspective_mode && warp.perspective_points.size() == 4 && old.width > 0 && old.height > 0) {
    for (auto& p : warp.perspective_points) {
      // u and v place the corner as fractions of the old rectangle, so a warped quad scales with
      // it. With old x 100 and width 200, a corner at 150 has u 0.25; at the same x and a new
      // width of 400 it lands on 200. The clamp then keeps it on the photo.
      const double u = (p.x - old.x) / old.width, v = (p.y - old.y) / old.height;
      p.x = std::clamp(r.x + u * r.width, 0.0, pw - 1.0);
      p.y = std::clamp(r.y + v * r.height, 0.0, ph - 1.0);
    }
  }
  pattern_rect = r;
  // Comes after the corners and the rectangle are updated, because the handles are matched to the
  // corners as they stand.
  if (warp.arc_enabled) recalculate_arc_points_from_strength();
  if (panel_) panel_->set_rect_holders(r.x, r.y, r.width, r.height);
}

void RasterInterferenceModule::toggle_perspective_mode(bool on) {
  warp.perspective_mode = on;
  // Without a rectangle the mode is set but the corners stay as they were, which is why users of
  // the corners test for a count of four.
  if (on && pattern_rect) {
    const auto& r = *pattern_rect;
    warp.perspective_points = {{double(r.x), double(r.y)},
                               {double(r.x + r.width), double(r.y)},
                               {double(r.x + r.width), double(r.y + r.height)},
                               {double(r.x), double(r.y + r.height)}};
    warp.arc_control_points.clear();
    // Corners run top left, top right, bottom right, bottom left, and handle i sits midway between
    // corner i and the next. The modulo closes the ring: handle 3 lies between corners 3 and 0. A
    // 200 × 100 rectangle at the origin gives (100, 0), (200, 50), (100, 100) and (0, 50).
    for (int i = 0; i < 4; ++i) {
      const auto& a = warp.perspective_points[i];
      const auto& b = warp.perspective_points[(i + 1) % 4];
      warp.arc_control_points.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
    }
  } else if (!on) {
    // Arc and bulge can only be switched on in perspective mode, so leaving it clears their state
    // too.
    warp.perspective_points.clear();
    warp.arc_enabled = false;
    warp.concave_convex_enabled = false;
    warp.concave_convex_strength = 0.0;
    warp.concave_convex_center.reset();
    warp.concave_convex_radius.reset();
    warp.arc_control_points.clear();
    warp.arc_strength = {0, 0, 0, 0};
  }
  clear_image_cache();
  update_preview_immediately();
}

void RasterInterferenceModule::on_arc_toggle(bool on) {
  if (!warp.perspective_mode) {
    warp.arc_enabled = false;
    return;
  }
  warp.arc_enabled = on;
  if (on) {
    // Handles that match the corners as they stand now.
    if (warp.arc_control_points.size() != 4)
      init_arc_control_points();
    else
      recalculate_arc_points_from_strength();
  }
  // The handles are kept, so switching on again takes the recalculating branch with zero
  // strengths, unless perspective mode was turned off in between.
  if (!on) warp.arc_strength = {0, 0, 0, 0};
  schedule_debounced_preview(100);
}

std::string RasterInterferenceModule::on_concave_convex_toggle(bool on) {
  // Only switching on has prerequisites; switching off works whatever the other modes are. A
  // refusal returns before strength, centre, radius or preview are touched, and its text tells the
  // user which mode to enable first.
  if (on && !warp.perspective_mode) {
    warp.concave_convex_enabled = false;
    return "⚠️ 需要先启用透视模式";
  }
  if (on && !warp.arc_enabled) {
    warp.concave_convex_enabled = false;
    return "⚠️ 需要先启用弧形变换";
  }
  warp.concave_convex_enabled = on;
  // The bulge follows the quad: corners and handles must match the region first.
  if (on) sync_transform_points_for_concave_enable();
  if (!on) warp.concave_convex_strength = 0.0;
  // Dropped in both directions, so a newly enabled bulge does not inherit the placement of an
  // earlier one.
  warp.concave_convex_center.reset();
  warp.concave_convex_radius.reset();
  schedule_debounced_preview(100);
  return "💡 在透视区域内滚动鼠标滚轮控制凹凸";
}

void RasterInterferenceModule::reset_arc_curves() {
  warp.arc_strength = {0, 0, 0, 0};
  // Without four corners there are no edges to take midpoints from, so only the strengths are
  // zeroed. The arc switch itself is left as it is.
  if (warp.perspective_points.size() == 4) {
    warp.arc_control_points.clear();
    for (int i = 0; i < 4; ++i) {
      const auto& a = warp.perspective_points[i];
      const auto& b = warp.perspective_points[(i + 1) % 4];
      warp.arc_control_points.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
    }
  }
  schedule_debounced_preview(100);
}

// Returns the bulge to zero strength without switching it off.
void RasterInterferenceModule::reset_concave_convex() {
  warp.concave_convex_strength = 0.0;
  warp.concave_convex_center.reset();
  warp.concave_convex_radius.reset();
  if (panel_) panel_->refresh_bulge_strength_label();
  update_preview_immediately();
}

}  // namespace kelvora::designer

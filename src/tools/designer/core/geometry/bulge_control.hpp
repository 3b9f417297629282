#pragma once
// The bulge switch, the wheel that changes its strength and the strength
// label, as a small headless state object on the UI thread. The editor
// forwards wheel events and switch changes and acts on the returned flags.
#include "raster/geometry/geometry_types.hpp"

#include <string>

namespace kelvora::designer::geometry {

inline constexpr const char* kBulgeNeedsPerspective = "⚠️ 需要先启用透视模式";
inline constexpr const char* kBulgeNeedsArcs = "⚠️ 需要先启用弧形变换";
inline constexpr const char* kBulgeWheelHint = "💡 在透视区域内滚动鼠标滚轮控制凹凸";
inline constexpr const char* kBulgeFlatLabel = "平面 (0%)";

// "平面 (0%)", "凸起 (+5.0%)" or "凹陷 (-35.0%)".
std::string concave_convex_label(double strength);

// The wheel acts only inside the corners' bounding box shrunk by 15 px on every side.
bool is_point_inside_perspective_area(const std::vector<raster::geometry::Point>& corners, raster::geometry::Point photo_point);

class BulgeControl {
 public:
  // What must hold for the wheel to act.
  struct WheelContext {
    bool perspective_mode = false;
    bool arc_enabled = false;
    std::vector<raster::geometry::Point> corners;  // the quadrilateral, photo pixels
    std::optional<raster::geometry::Point> pointer;  // the pointer in photo pixels, if it maps onto the photo
  };
  struct ToggleResult {
    bool refused = false;     // the switch goes back off, no preview
    bool sync_points = false;  // turned on: re-fit the corners and handles to the rectangle
    bool was_reset = false;    // turned off: the strength went back to 0
    bool schedule_preview = false;  // a debounced preview in 100 ms
  };

  bool enabled() const { return enabled_; }
  double strength() const { return strength_; }
  double step() const { return step_; }
  double max_strength() const { return max_strength_; }
  void set_invert_scroll(bool invert) { invert_scroll_ = invert; }
  const std::string& label() const { return label_; }
  const std::string& info() const { return info_; }
  raster::geometry::BulgeSettings settings() const { return {enabled_, strength_}; }

  // Windows wheel: delta in wheel units (120 a notch). True when the strength
  // moved by more than 0.001 and the preview must render at once.
  bool on_mouse_wheel(int wheel_delta, const WheelContext& ctx);
  // X11 wheel buttons: one step up or down. True when a preview is due.
  bool on_mouse_wheel_button(bool up, const WheelContext& ctx);
  // Only while on; clamped to +-max. True when it moved by more than 0.001.
  bool adjust_strength(double delta);
  // Strength 0 and the label rewritten; the editor asks for a preview.
  void reset();
  ToggleResult on_toggle(bool switch_on, bool perspective_mode, bool arc_enabled);
  // Perspective or the arcs went off elsewhere: the bulge goes off with them.
  void force_off(const std::string& hint);

 private:
  bool wheel_allowed(const WheelContext& ctx) const;
  bool apply_delta(double delta);

  bool enabled_ = false;
  double strength_ = 0.0;
  double step_ = 0.05;
  double max_strength_ = 1.0;
  bool invert_scroll_ = false;
  std::string label_ = kBulgeFlatLabel;
  std::string info_ = kBulgeWheelHint;
};

}  // namespace kelvora::designer::geometry

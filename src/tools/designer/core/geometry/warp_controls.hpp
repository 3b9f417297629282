#pragma once
// The editor's warp state (corner points, edge handles, strengths, the pattern
// rectangle) and the operations that keep it consistent. Lives on the UI
// thread only; each operation returns what the editor must do with its
// widgets (slider values to mirror, previews to ask for) instead of touching
// them. Renders take a copy through snapshot().
#include "raster/geometry/geometry_types.hpp"

#include <optional>
#include <string>

namespace kelvora::designer::geometry {

// Values for the hidden position and size sliders; the editor writes them with
// its slider-update flag raised and shows each label as a whole number.
struct SliderValues {
  std::optional<int> x, y, width, height;
  bool operator==(const SliderValues&) const = default;
};

struct WarpControlState {
  std::optional<raster::geometry::Rect> pattern_rect;
  bool perspective_mode = false;
  std::vector<raster::geometry::Point> perspective_points;  // four corners, or empty
  bool arc_enabled = false;
  std::vector<raster::geometry::Point> arc_control_points;  // four edge handles, or empty
  std::array<double, raster::geometry::kEdgeCount> arc_strength{};
  std::array<bool, raster::geometry::kEdgeCount> arc_at_limit{};
  std::array<double, raster::geometry::kEdgeCount> arc_proximity{};

  // The geometry a render works with, copied whole.
  raster::geometry::WarpGeometry snapshot() const;
};

// Strengths 0, limit flags false, proximities 0.
void clear_arc_strengths(WarpControlState& s);

// Corners from the rectangle clamped into the photo; the width and height to
// mirror. Nothing without a photo or a rectangle.
std::optional<SliderValues> init_perspective_points(WarpControlState& s, std::optional<raster::geometry::Size> photo);
// Handles at the edge midpoints with straight edges; false (and no change)
// without four corners.
bool init_arc_control_points(WarpControlState& s);
// Handles rebuilt from the current strengths (kept while corners move).
bool recalculate_arc_points_from_strength(WarpControlState& s);

struct PerspectiveToggleEffects {
  std::optional<SliderValues> sliders;  // switched on: the size to mirror
  bool arcs_switched_off = false;       // turn the arc switch off without its callback
  bool bulge_switched_off = false;      // turn the bulge switch off without its callback and reset it
  std::optional<std::string> bulge_hint;
  // Always: show the output-size controls, empty the preview cache and render at once.
};
PerspectiveToggleEffects toggle_perspective_mode(WarpControlState& s, bool switch_on, std::optional<raster::geometry::Size> photo);

struct ArcToggleEffects {
  bool switch_forced_off = false;   // perspective is off: the arc switch goes back off
  bool schedule_preview = false;    // a debounced preview in 100 ms
};
ArcToggleEffects on_arc_toggle(WarpControlState& s, bool switch_on);

// Straight edges again; handles back to the midpoints. The editor asks for a
// debounced preview in 100 ms.
void reset_arc_curves(WarpControlState& s);

// New size with the top-left corner as anchor, the quadrilateral scaled with
// the rectangle. The four values to mirror; nothing without a photo or rectangle.
std::optional<SliderValues> resize_pattern_rect_preserve_transforms(WarpControlState& s, std::optional<raster::geometry::Size> photo,
                                                                    int new_width, int new_height);

// The rectangle becomes the corners' bounding box (after a corner drag).
std::optional<SliderValues> update_pattern_rect_from_perspective_points(WarpControlState& s);

}  // namespace kelvora::designer::geometry

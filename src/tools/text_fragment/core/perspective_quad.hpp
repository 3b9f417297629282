#pragma once
// The corner quad of the text layer: set-up around the text, rotation about
// the canvas centre, the quick presets and rescaling for a new canvas size.
// Pure functions over values: the module (UI thread) owns the quad and the
// angles and calls these; a render only ever reads its own copy.
#include <array>
#include <optional>
#include <string>

#include "tools/text_fragment/core/font_cache.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"

namespace kelvora::text_fragment {

// The quad `margin` pixels outside `bounds`, each value truncated and clamped
// to the canvas; nothing for empty bounds (right before left or bottom
// before top).
std::optional<Quad> quad_from_bounds(const Bounds& bounds, int margin, int canvas_width, int canvas_height);

// The text's rectangle measured from its glyph image (at its text_size scale)
// around the text centre (text_x, text_y as fractions of the canvas); when
// nothing can be measured, estimated from the character count (0.85·size a
// character, 1.2·size a line).
Bounds measure_text_bounds(const Config& config, double text_x, double text_y, FontCache& fonts);

// The quad the tool starts from: around `bounds` when given, else around the
// measured text, 10 px outside; the 300 × 150 rectangle around the canvas
// centre when even that fails.
Quad initial_quad(const Config& config, const std::optional<Bounds>& bounds, double text_x, double text_y,
                  FontCache& fonts);
Quad default_quad(int canvas_width, int canvas_height);

// Every corner turned by `degrees` about the canvas centre (clockwise on
// screen for a positive angle); nothing when the change is below 0.1°.
std::optional<Quad> rotate_quad(const Quad& quad, double degrees, int canvas_width, int canvas_height);

// Every x scaled by new/old width and y by new/old height (a factor of 1
// where the old size is 0 or less).
Quad rescale_quad(const Quad& quad, int old_width, int old_height, int new_width, int new_height);

// One step of a text drag. The text centre follows the pointer absolutely:
// its canvas point as fractions of the whole preview canvas widget (not of
// the picture shown in it, so margins and zoom do not enter), 0.5 on an axis
// whose widget size is 0 or less. The quad moves with the text by the change
// of those fractions scaled to the output size (image pixels).
struct TextDragStep {
  double text_x = 0.5, text_y = 0.5;
  cv::Point2d quad_shift{0, 0};
};
TextDragStep text_drag_step(double pointer_x, double pointer_y, int widget_width, int widget_height, double old_x,
                            double old_y, int image_width, int image_height);

// Image pixels on the preview canvas, for the corner handles, their hit test
// and the corner drag: the fit of the whole canvas widget, s = min(cw / iw,
// ch / ih) (a ratio of 1 where iw or ih is 0 or less), centred. The card
// shows the picture inside a small margin and at its zoom; the handles keep
// to this fit all the same. A widget of 1 pixel or less (or none) maps one
// to one from the origin.
struct CanvasMapping {
  double scale = 1.0, x = 0.0, y = 0.0;
  cv::Point2d to_canvas(cv::Point2d p) const { return {x + p.x * scale, y + p.y * scale}; }
  // The canvas point itself when the scale is 0 or less.
  cv::Point2d to_image(cv::Point2d p) const {
    return scale > 0 ? cv::Point2d((p.x - x) / scale, (p.y - y) / scale) : p;
  }
};
CanvasMapping canvas_mapping(int widget_width, int widget_height, int image_width, int image_height);

// Half the side of a corner's grab square, in canvas pixels.
inline constexpr double kCornerGrab = 30.0;
// The corner within kCornerGrab of the canvas point both across and down
// (edges included), lowest index first; -1 for none.
int corner_at(const Quad& quad, const CanvasMapping& mapping, double x, double y);

// The quick presets in grid order, with their angles (rotation_x, rotation_y, rotation_z).
struct PerspectivePreset {
  const char* label;
  double x, y, z;
};
const std::array<PerspectivePreset, 6>& perspective_presets();

}  // namespace kelvora::text_fragment

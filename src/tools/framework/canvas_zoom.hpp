#pragma once
// Canvas interaction of a tool's preview: mapping canvas points onto the
// shown image, the step zoom, the debounced redraw after size changes and
// the frame-rate limit of image drags. The pieces here take the toolkit
// through small seams (TimerHost, Clock, functions), so they are tested
// without a display.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"

namespace kelvora::tools {

// How an image is shown on a canvas: never enlarged, centred.
struct CanvasMapping {
  double scale = 1.0;
  int offset_x = 0, offset_y = 0;
  int shown_w = 0, shown_h = 0;
};
// Canvas sizes below 1 count as 1.
CanvasMapping canvas_mapping(int canvas_w, int canvas_h, int image_w, int image_h);
// The image point under a canvas point; nothing outside the shown image
// (its edges count as inside).
std::optional<std::pair<int, int>> canvas_to_image(const CanvasMapping& m, int x, int y);

// The tool's step zoom.
struct StepZoom {
  double zoom_factor = 1.0;
  double min_zoom = 0.1, max_zoom = 5.0, zoom_step = 0.1;
  bool fit_mode = false;
  // True when the zoom changed (nothing at the bound).
  bool zoom_in();
  bool zoom_out();
  void reset() { zoom_factor = 1.0; }
};
// int(zoom * 100) followed by "%".
std::string zoom_info_text(double zoom);
// View fractions after a zoom about the pointer: the pointer's canvas point
// scaled by new / old, less the pointer, over the scroll region's size, each
// clamped to [0, 1]. Nothing when the region has no positive size.
std::optional<std::pair<double, double>> zoom_view_fractions(double pointer_x, double pointer_y, double canvas_x,
                                                             double canvas_y, double old_zoom, double new_zoom,
                                                             double region_w, double region_h);

// The generated image's top-left corner after a drag, kept on the photo:
// x in [0, photo_w - w], y in [0, photo_h - h] (0 when the photo is smaller).
std::pair<int, int> clamp_drag_position(int x, int y, int photo_w, int photo_h, int w, int h);

// Redraw on resize: a burst of size changes redraws once, 100 ms after the
// last, and only when the size differs from the last redraw's.
class CanvasResizeDebouncer {
 public:
  using SizeFn = std::function<std::pair<int, int>()>;
  CanvasResizeDebouncer(std::shared_ptr<TimerHost> timers, SizeFn canvas_size, std::function<void()> redraw);
  ~CanvasResizeDebouncer();
  // A <Configure> of the canvas; nothing without a current image.
  void on_configure(bool has_current_image);
  // What the main window's own resize handling does: cancel, forget the size.
  void cancel_and_forget();
  bool pending() const { return !timer_.empty(); }
  int redraws() const { return redraws_; }

 private:
  void fire();
  std::shared_ptr<TimerHost> timers_;
  SizeFn size_;
  std::function<void()> redraw_;
  std::string timer_;
  std::optional<std::pair<int, int>> last_size_;
  int redraws_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Image drag updates at most 60 a second; the first update after a press
// goes at once. `update` asks for the recomposed preview.
class DragUpdateLimiter {
 public:
  DragUpdateLimiter(std::shared_ptr<TimerHost> timers, std::shared_ptr<Clock> clock, std::function<void()> update);
  ~DragUpdateLimiter();
  // The press that starts a drag: the first update is not held back.
  void on_press();
  // A motion while dragging: queues one update unless one is queued.
  void on_motion();
  // The release: drops the queued mark and updates once.
  void on_release();
  int updates() const { return updates_; }
  bool queued() const { return queued_; }

 private:
  void delayed_update();
  std::shared_ptr<TimerHost> timers_;
  std::shared_ptr<Clock> clock_;
  std::function<void()> update_;
  bool queued_ = false, follow_up_ = false, first_done_ = false;
  double last_update_ = 0;
  int updates_ = 0;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The detached preview window's size on a screen: 2207 x 1608, scaled down
// (and truncated) to 90 % of the screen when it does not fit.
std::pair<int, int> detached_window_size(int screen_w, int screen_h);

// One drawing of the detached window: the image's size on the canvas and the
// zoom read-out.
struct DetachedDrawPlan {
  double fit_scale = 1.0, final_scale = 1.0;
  int width = 1, height = 1;
  std::string zoom_text;
};
// The detached window's user zoom: × 1.2 up to 5.0, ÷ 1.2 down to 0.1.
double detached_zoom_in(double zoom);
double detached_zoom_out(double zoom);
DetachedDrawPlan plan_detached_draw(int image_w, int image_h, int canvas_w, int canvas_h, double user_zoom);

}  // namespace kelvora::tools

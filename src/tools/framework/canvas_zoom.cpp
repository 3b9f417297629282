/*
 * Holds the arithmetic and timing behind a preview canvas: fitting an image, mapping points back
 * to it, stepping the zoom and planning a detached window's drawing. The geometry functions keep
 * no state and truncate to whole pixels. The two timer classes turn bursts of events into few
 * callbacks: the resize debouncer restarts its wait on each event, while the drag limiter keeps
 * one queued update and spaces it from the last. Their timer callbacks check a weak reference to
 * alive_ before touching the object.
 */
#include "tools/framework/canvas_zoom.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::tools {

CanvasMapping canvas_mapping(int canvas_w, int canvas_h, int image_w, int image_h) {
  CanvasMapping m;
  canvas_w = std::max(1, canvas_w);
  canvas_h = std::max(1, canvas_h);
  image_w = std::max(1, image_w);
  image_h = std::max(1, image_h);
  // The 1.0 in the minimum is what stops enlarging. An 800x600 canvas with a 1600x900 image gives
  // min(0.5, 0.667, 1.0) = 0.5, so 800x450 is shown at offset (0, 75).
  m.scale = std::min({double(canvas_w) / image_w, double(canvas_h) / image_h, 1.0});
  m.shown_w = int(image_w * m.scale);
  m.shown_h = int(image_h * m.scale);
  // Floor division, as the offsets may be negative in no case here but the
  // rule is the floored one.
  auto fdiv = [](int a, int b) { return int(std::floor(double(a) / b)); };
  m.offset_x = fdiv(canvas_w - m.shown_w, 2);
  m.offset_y = fdiv(canvas_h - m.shown_h, 2);
  return m;
}

std::optional<std::pair<int, int>> canvas_to_image(const CanvasMapping& m, int x, int y) {
  if (x < m.offset_x || y < m.offset_y || x > m.offset_x + m.shown_w || y > m.offset_y + m.shown_h)
    return std::nullopt;
  // Takes off the centring offset before undoing the scale. With scale 0.5 and offset (0, 75),
  // canvas point (400, 300) gives image point (800, 450).
  return std::pair{int((x - m.offset_x) / m.scale), int((y - m.offset_y) / m.scale)};
}

bool StepZoom::zoom_in() {
  if (zoom_factor >= max_zoom) return false;
  // A last step shorter than zoom_step lands on the bound and still returns true; only the call
  // after it returns false.
  zoom_factor = std::min(max_zoom, zoom_factor + zoom_step);
  return true;
}

bool StepZoom::zoom_out() {
  if (zoom_factor <= min_zoom) return false;
  zoom_factor = std::max(min_zoom, zoom_factor - zoom_step);
  return true;
}

std::string zoom_info_text(double zoom) { return std::to_string(int(zoom * 100)) + "%"; }

std::optional<std::pair<double, double>> zoom_view_fractions(double pointer_x, double pointer_y, double canvas_x,
                                                             double canvas_y, double old_zoom, double new_zoom,
                                                             double region_w, double region_h) {
  // Written as negated comparisons so that NaN is refused too. old_zoom is a divisor below.
  if (!(region_w > 0) || !(region_h > 0) || !(old_zoom > 0)) return std::nullopt;
  // Pointer at 100 over canvas point 300, zoom 1 to 2, region 1000 wide: the point moves to 600
  // and the view starts at (600 - 100) / 1000 = 0.5.
  const double k = new_zoom / old_zoom;
  const double nx = canvas_x * k, ny = canvas_y * k;
  return std::pair{std::clamp((nx - pointer_x) / region_w, 0.0, 1.0),
                   std::clamp((ny - pointer_y) / region_h, 0.0, 1.0)};
}

// The inner max keeps the upper bound at 0 or more, because std::clamp is undefined when the upper
// bound is below the lower.
std::pair<int, int> clamp_drag_position(int x, int y, int photo_w, int photo_h, int w, int h) {
  return {std::clamp(x, 0, std::max(0, photo_w - w)), std::clamp(y, 0, std::max(0, photo_h - h))};
}

// ---------------------------------------------------------------- resize

CanvasResizeDebouncer::CanvasResizeDebouncer(std::shared_ptr<TimerHost> timers, SizeFn canvas_size,
                                             std::function<void()> redraw)
    : timers_(std::move(timers)), size_(std::move(canvas_size)), redraw_(std::move(redraw)) {}

CanvasResizeDebouncer::~CanvasResizeDebouncer() {
  if (!timer_.empty() && timers_) timers_->after_cancel(timer_);
}

void CanvasResizeDebouncer::on_configure(bool has_current_image) {
  if (!has_current_image || !timers_) return;
  if (!timer_.empty()) timers_->after_cancel(timer_);
  std::weak_ptr<int> alive = alive_;
  timer_ = timers_->after(100, [this, alive] {
    if (alive.expired()) return;
    // Cleared before fire(), so pending() is already false during the redraw and a size change
    // caused by it can store a new timer id.
    timer_.clear();
    fire();
  });
}

void CanvasResizeDebouncer::cancel_and_forget() {
  if (!timer_.empty() && timers_) timers_->after_cancel(timer_);
  timer_.clear();
  // Without a remembered size the next fire() redraws even if the canvas has kept its size.
  last_size_.reset();
}

void CanvasResizeDebouncer::fire() {
  try {
    const auto size = size_ ? size_() : std::pair{0, 0};
    if (last_size_ && *last_size_ == size) return;
    last_size_ = size;
    ++redraws_;
    if (redraw_) redraw_();
  } catch (...) {
    // The next size change tries again.
  }
}

// ---------------------------------------------------------------- drag

DragUpdateLimiter::DragUpdateLimiter(std::shared_ptr<TimerHost> timers, std::shared_ptr<Clock> clock,
                                     std::function<void()> update)
    : timers_(std::move(timers)), clock_(std::move(clock)), update_(std::move(update)) {}

DragUpdateLimiter::~DragUpdateLimiter() = default;

// Backdates the last update by 20 ms, more than the 16.7 ms frame, so the frame check in
// delayed_update() passes straight away.
void DragUpdateLimiter::on_press() { last_update_ = clock_->now() - 0.02; }

void DragUpdateLimiter::on_motion() {
  if (queued_) return;
  queued_ = true;
  std::weak_ptr<int> alive = alive_;
  auto run = [this, alive] {
    if (!alive.expired()) delayed_update();
  };
  if (!first_done_) {
    first_done_ = true;
    timers_->after(1, run);
  } else {
    timers_->after_idle(run);
  }
}

// Runs the update once a full frame has passed, else waits for the remainder. After 10 ms, 6.67 ms
// remain and the timer is set to 6; at 16 ms the remainder truncates to 0 and is raised to 1.
// queued_ stays set meanwhile, so further motions join this update.
void DragUpdateLimiter::delayed_update() {
  const double elapsed = clock_->now() - last_update_;
  constexpr double kFrame = 1.0 / 60.0;
  if (elapsed < kFrame) {
    if (!follow_up_) {
      follow_up_ = true;
      std::weak_ptr<int> alive = alive_;
      timers_->after(std::max(1, int((kFrame - elapsed) * 1000)), [this, alive] {
        if (alive.expired()) return;
        follow_up_ = false;
        delayed_update();
      });
    }
    return;
  }
  last_update_ = clock_->now();
  follow_up_ = false;
  queued_ = false;
  ++updates_;
  if (update_) update_();
}

void DragUpdateLimiter::on_release() {
  queued_ = false;
  ++updates_;
  if (update_) update_();
}

// ---------------------------------------------------------------- detached

std::pair<int, int> detached_window_size(int screen_w, int screen_h) {
  int w = 2207, h = 1608;
  if (w > screen_w || h > screen_h) {
    // One factor for both sides keeps the aspect ratio. On 1920x1080 the height decides: k = 972 /
    // 1608 = 0.604, giving a width of 1334.
    const double k = std::min(0.9 * screen_w / 2207.0, 0.9 * screen_h / 1608.0);
    w = int(w * k);
    h = int(h * k);
  }
  return {w, h};
}

double detached_zoom_in(double zoom) { return std::min(5.0, zoom * 1.2); }
double detached_zoom_out(double zoom) { return std::max(0.1, zoom / 1.2); }

DetachedDrawPlan plan_detached_draw(int image_w, int image_h, int canvas_w, int canvas_h, double user_zoom) {
  DetachedDrawPlan p;
  image_w = std::max(1, image_w);
  image_h = std::max(1, image_h);
  // Leaves 20 pixels free in each direction. Unlike canvas_mapping() this may exceed 1, so small
  // images are enlarged.
  p.fit_scale = std::min(double(canvas_w - 20) / image_w, double(canvas_h - 20) / image_h);
  p.final_scale = p.fit_scale * user_zoom;
  p.width = std::max(1, int(image_w * p.final_scale));
  p.height = std::max(1, int(image_h * p.final_scale));
  // Limits only the drawn size; the scales and the text keep the requested zoom. A 4096x3072 plan
  // is drawn at 2048x1536 while its text still reads 100%.
  if (p.width > 2048 || p.height > 2048) {
    const double k = std::min(2048.0 / p.width, 2048.0 / p.height);
    p.width = std::max(1, int(p.width * k));
    p.height = std::max(1, int(p.height * k));
  }
  const int fit_pct = int(p.fit_scale * 100);
  if (user_zoom == 1.0)
    p.zoom_text = "自适应 " + std::to_string(fit_pct) + "%";
  else
    p.zoom_text = "缩放 " + std::to_string(int(p.final_scale * 100)) + "% (基础" + std::to_string(fit_pct) + "% × " +
                  std::to_string(int(user_zoom * 100)) + "%)";
  return p;
}

}  // namespace kelvora::tools

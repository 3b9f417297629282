#pragma once
// Scroll-wheel tuning of the themed scrollable frames. UI thread only.
//
// A scrollable frame scrolls its canvas in units; one wheel notch (Windows
// delta ±120, or X11 button 4/5) moves 20 units. At the widget set's default
// of 1 pixel per unit that is 20 px and long panels feel sluggish; the tuning
// makes a unit WHEEL_UNIT_PIXELS (3) pixels, 60 px a notch, for every frame
// created afterwards. Start-up applies it once, before the first frame.
//
// The frames share one application-wide wheel handler that is removed with
// the last frame, so no binding outlives the frames it serves.
namespace kelvora::services {

inline constexpr int WHEEL_UNIT_PIXELS = 3;

// True when this call applied the tuning; false when it was applied before or
// YZ_DISABLE_WHEEL_TUNING is "1", "true" or "yes" (trimmed, any case).
// A unit below 1 pixel counts as 1.
bool apply_scroll_wheel_tuning(int unit_pixels = WHEEL_UNIT_PIXELS);
bool tuning_applied();
bool wheel_tuning_switched_off();
// Scrollable frames alive now.
int live_scrollable_count();

// Back to a fresh process's state, the widget set's 1-pixel units included (tests).
void reset_scroll_wheel_tuning_for_tests();

}  // namespace kelvora::services

// What the designer simplifies while the primary button is held on its
// canvas: lowered effects, cheap frames made on the UI thread, the movable
// items of a region drag, the drag caches and the memory clean-ups.
#include "suanfa_mokuai/raster_interference/raster_interference_module.hpp"

#include "gongju_mokuai/logger.hpp"

namespace kelvora::raster_interference {

// Effects are lowered in the live configuration before sync_framework_config() runs, so the sync
// sees the lowered values and not the full ones. disable_ultra_smooth_drag() is the counterpart
// that puts them back.
void RasterInterferenceModule::enable_ultra_smooth_drag() {
  ultra_drag_mode_ = true;
  drag_effects_.lower(designer_config());
  is_fast_preview_ = true;
  sync_framework_config();
}

// Undoes the drag simplifications in order: the drag cache goes first, then the effects come back
// and the fast flag falls, and only then is the full preview triggered, so that it runs on
// restored settings. An exception ends the sequence and is reported as a warning; ultra_drag_mode_
// is already false by then.
void RasterInterferenceModule::disable_ultra_smooth_drag() {
  try {
    ultra_drag_mode_ = false;
    emergency_.off(designer_config());
    ultra_memory_cleanup();
    drag_effects_.restore(designer_config());
    is_fast_preview_ = false;
    trigger_full_preview();
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }
}

bool RasterInterferenceModule::enable_perspective_realtime_drag() { return false; }

void RasterInterferenceModule::disable_perspective_realtime_drag() {}

bool RasterInterferenceModule::enable_realtime_drag_mode() { return false; }

// Takes the same path as any immediate preview update, as does
// update_perspective_visual_feedback().
void RasterInterferenceModule::update_arc_preview_lightweight() { update_preview_immediately(); }

void RasterInterferenceModule::update_perspective_visual_feedback() { update_preview_immediately(); }

bool RasterInterferenceModule::quick_display_to_canvas(const imaging::Image&) { return false; }

std::optional<std::array<double, 4>> RasterInterferenceModule::image_to_canvas_coords(double, double, double,
                                                                                      double) const {
  return std::nullopt;
}

bool RasterInterferenceModule::move_pattern_on_canvas(double, double) { return false; }

void RasterInterferenceModule::sync_sliders_without_callback(int, int) {}

void RasterInterferenceModule::cleanup_realtime_drag_objects() {}

void RasterInterferenceModule::clear_pattern_cache() { drag_cache.reset(); }

// Empties both caches; force_memory_cleanup() does the same in the opposite order.
void RasterInterferenceModule::smart_cache_clear() {
  clear_image_cache();
  clear_pattern_cache();
}

void RasterInterferenceModule::force_memory_cleanup() {
  clear_pattern_cache();
  clear_image_cache();
}

// Drops the drag cache alone. The image cache stays, unlike in the two functions above.
void RasterInterferenceModule::ultra_memory_cleanup() { drag_cache.reset(); }

void RasterInterferenceModule::monitor_performance() {}

}  // namespace kelvora::raster_interference

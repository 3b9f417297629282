// The designer's canvas as an editing surface: the bindings, the hit tests of
// the handles and the drags of the region, the corners, the whole quad and the
// edge handles. UI thread only.
#include "suanfa_mokuai/raster_interference/raster_interference_module.hpp"

#include "gongju_mokuai/logger.hpp"
#include "suanfa_mokuai/raster_interference/canvas_handles.hpp"

#include <cstdlib>

namespace kelvora::raster_interference {

void RasterInterferenceModule::bind_construction_canvas_events() {
  if (canvas.empty()) return;
  try {
    canvas_scope_ = std::make_unique<ui::tk::Scope>(tk());
    const std::vector<std::string> xy = {"%x", "%y"};
    auto coords = [](const ui::tk::Args& a) -> std::pair<double, double> {
      if (a.size() < 2) return {0, 0};
      return {std::atof(a[0].c_str()), std::atof(a[1].c_str())};
    };
    canvas_scope_->bind(canvas, "<Button-1>", [this, coords](const ui::tk::Args& a) {
      auto [x, y] = coords(a);
      on_canvas_click(x, y);
    }, xy);
    canvas_scope_->bind(canvas, "<B1-Motion>", [this, coords](const ui::tk::Args& a) {
      auto [x, y] = coords(a);
      on_canvas_drag(x, y);
    }, xy);
    canvas_scope_->bind(canvas, "<ButtonRelease-1>", [this, coords](const ui::tk::Args& a) {
      auto [x, y] = coords(a);
      on_canvas_release(x, y);
    }, xy);
  } catch (...) {
    // Without bindings the canvas answers no presses until a photo binds them.
  }
}

void RasterInterferenceModule::bind_canvas_events() {}

void RasterInterferenceModule::unbind_canvas_events() {}

void RasterInterferenceModule::on_canvas_click(double, double) {
  // Every press enters drag mode, hit or not: the two costly effects go off
  // and previews are fast until the release.
  drag_mode = true;
  enable_ultra_smooth_drag();
}

void RasterInterferenceModule::on_canvas_drag(double, double) {}

void RasterInterferenceModule::on_canvas_release(double, double) {
  is_dragging_arc = false;
  is_dragging_perspective = false;
  is_dragging_pattern = false;
  if (ultra_drag_mode_) disable_ultra_smooth_drag();
  drag_mode = false;
}

void RasterInterferenceModule::on_canvas_enter() {}

void RasterInterferenceModule::on_canvas_leave() {}

}  // namespace kelvora::raster_interference

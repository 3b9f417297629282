// Frame time of the designer's drag-time previews on a 768×512 photo, each
// frame made and shown on the preview canvas as a motion event does it:
// a corner drag (fresh layer, nearest-neighbour perspective warp, handles,
// display) and an arc-handle drag (cached layer, 10×10 grid warp, display).
// Goal on one core: under 16 ms per frame.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench_goals.hpp"
#include "bench_rig.hpp"
#include "designer_bench_rig.hpp"
#include "tools/designer/core/photo_support.hpp"

namespace {

using namespace kelvora;
namespace designer = kelvora::designer;

// Keeps the starting rectangle beside the rig, because the corner drag overwrites the designer's
// own pattern_rect on each frame and needs this copy to compute the next position and to restore
// it afterwards.
struct DragRig : kelvora::bench::DesignerRig {
  designer::PatternRect region;
};

using kelvora::bench::pump;

// Returns nullptr when the rig cannot be built, which the benchmarks turn into a skip.
// Configuration comes before show(), and the events are pumped before the first render, so that
// the window is laid out by the time a picture is displayed.
std::unique_ptr<DragRig> make_drag_rig() {
  auto out = std::make_unique<DragRig>();
  if (!kelvora::bench::build_designer_rig(*out)) return nullptr;
  auto& tk = *out->tk;
  auto& d = *out->designer;
  // A photo with some texture, loaded as an upload leaves it.
  imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, 768, 512);
  // The divisors keep each channel within a byte without wrapping: 767 / 3, 511 / 2 and (767 +
  // 511) / 5 all come to 255.
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 768; ++x) {
      uint8_t* p = photo.mat.ptr<uint8_t>(y) + 3 * x;
      p[0] = uint8_t(x / 3);
      p[1] = uint8_t(y / 2);
      p[2] = uint8_t((x + y) / 5);
    }
  d.uploaded_image = std::make_shared<const imaging::Image>(std::move(photo));
  const auto region = designer::default_pattern_region(768, 512);
  out->region = designer::PatternRect{region.x, region.y, region.width, region.height};
  d.designer_config()["use_uploaded_image"] = true;
  d.designer_config()["canvas_width"] = region.width;
  d.designer_config()["canvas_height"] = region.height;
  d.pattern_rect = out->region;
  d.update_mode_strategy();
  d.show();
  pump(tk);
  tk.update();
  // The full picture the drag starts from, rendered here.
  d.sync_framework_config();
  auto first = d.generate_image(d.make_snapshot(false));
  d.display_image(first);
  pump(tk);
  return out;
}

using DragSlot = kelvora::bench::RigSlot<DragRig, make_drag_rig>;

// Puts the corners on the rectangle clockwise from the top left, so index 1 is the top-right one
// that the corner drag moves. This also discards whatever corner positions an earlier drag left.
void corner_setup(designer::RasterInterferenceModule& d, const designer::PatternRect& r) {
  d.warp.perspective_mode = true;
  d.warp.perspective_points = {{double(r.x), double(r.y)},
                               {double(r.x + r.width), double(r.y)},
                               {double(r.x + r.width), double(r.y + r.height)},
                               {double(r.x), double(r.y + r.height)}};
}

void BM_DesignerCornerDragFrame(benchmark::State& state) {
  DragRig* r = DragSlot::get();
  // A rig without a current image is skipped too, since the drag needs a picture to start from.
  if (!r || !r->designer->current_image) {
    state.SkipWithError("no display");
    return;
  }
  auto& d = *r->designer;
  corner_setup(d, r->region);
  d.warp.arc_enabled = false;
  d.show_selection_box = true;
  d.drag_mode = true;
  d.is_dragging_perspective = true;
  d.enable_ultra_smooth_drag();
  d.enable_perspective_realtime_drag();
  int step = 0;
  for (auto _ : state) {
    // The top-right corner follows the pointer; the region is the corners' box.
    step = (step + 1) % 40;
    // step runs 1 to 39 and then 0, so consecutive frames differ. At step 5 the corner is 5 px
    // right and 5 px up; y drops by 5 while the height grows by 5, which leaves the bottom edge in
    // place.
    auto& p = d.warp.perspective_points[1];
    p.x = r->region.x + r->region.width + step;
    p.y = r->region.y - step;
    d.pattern_rect = designer::PatternRect{r->region.x, r->region.y - step, r->region.width + step,
                                         r->region.height + step};
    d.update_perspective_visual_feedback();
  }
  d.is_dragging_perspective = false;
  d.disable_perspective_realtime_drag();
  d.disable_ultra_smooth_drag();
  d.drag_mode = false;
  d.pattern_rect = r->region;
  state.counters["layers"] = d.drag_layers_generated();
  kelvora::bench::goal_ms(state, 16.0);
}

void BM_DesignerArcHandleDragFrame(benchmark::State& state) {
  DragRig* r = DragSlot::get();
  if (!r || !r->designer->current_image) {
    state.SkipWithError("no display");
    return;
  }
  auto& d = *r->designer;
  const auto& g = r->region;
  corner_setup(d, g);
  d.pattern_rect = g;
  d.warp.arc_enabled = true;
  // Midpoints of the top, right, bottom and left edges. Dividing by 2.0 keeps half pixels: a width
  // of 301 gives an offset of 150.5.
  d.warp.arc_control_points = {{g.x + g.width / 2.0, double(g.y)},
                               {double(g.x + g.width), g.y + g.height / 2.0},
                               {g.x + g.width / 2.0, double(g.y + g.height)},
                               {double(g.x), g.y + g.height / 2.0}};
  d.drag_mode = true;
  d.is_dragging_arc = true;
  d.enable_ultra_smooth_drag();
  int step = 0;
  for (auto _ : state) {
    step = (step + 1) % 40;
    // Only the first strength varies, from 0.01 to 0.39 and then back to 0, while the corners and
    // the rectangle stay fixed.
    d.warp.arc_strength = {0.01 * step, 0.0, 0.0, 0.0};
    d.update_arc_preview_lightweight();
  }
  d.is_dragging_arc = false;
  d.disable_ultra_smooth_drag();
  d.drag_mode = false;
  d.warp.arc_enabled = false;
  kelvora::bench::goal_ms(state, 16.0);
}

BENCHMARK(BM_DesignerCornerDragFrame)->Unit(benchmark::kMillisecond)->Teardown(DragSlot::drop);
BENCHMARK(BM_DesignerArcHandleDragFrame)->Unit(benchmark::kMillisecond)->Teardown(DragSlot::drop);

}  // namespace

// The designer's road from a slider change to the picture on the canvas at
// 1200×800: generation, colouring, text, blend (one render on this thread,
// as the worker does it) and the display on the preview canvas.
// Goals on one core: fast preview under 16 ms, full preview under 60 ms.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "bench_goals.hpp"
#include "bench_rig.hpp"
#include "designer_bench_rig.hpp"

namespace {

using namespace kelvora;

using kelvora::bench::DesignerRig;

std::unique_ptr<DesignerRig> make_rig() {
  auto out = std::make_unique<DesignerRig>();
  if (!kelvora::bench::build_designer_rig(*out)) return nullptr;
  out->designer->show();
  kelvora::bench::pump(*out->tk);
  out->window->hold_posted = true;
  return out;
}

using Slot = kelvora::bench::RigSlot<DesignerRig, make_rig>;

void slider_to_canvas(benchmark::State& state, bool fast) {
  DesignerRig* r = Slot::get();
  if (!r) {
    state.SkipWithError("no display");
    return;
  }
  auto& d = *r->designer;
  double density = 20.0;
  for (auto _ : state) {
    density = density >= 80.0 ? 20.0 : density + 0.1;
    d.designer_config()["锯齿条纹_config"]["pattern_density"] = density;
    if (fast) {
      d.request_fast_then_full_preview(28);
    } else {
      d.trigger_full_preview();
    }
    d.sync_framework_config();
    auto image = d.generate_image(d.make_snapshot(false));
    d.display_image(image);
    // The render's effects (the text layers kept for the next quick picture)
    // are applied on the UI thread after the frame, as the event loop does.
    r->window->run_posted();
    benchmark::DoNotOptimize(image);
  }
  d.cleanup_timers();
  kelvora::bench::goal_ms(state, fast ? 16.0 : 60.0);
}

void BM_DesignerSliderToCanvasFast(benchmark::State& state) { slider_to_canvas(state, true); }
void BM_DesignerSliderToCanvasFull(benchmark::State& state) { slider_to_canvas(state, false); }
BENCHMARK(BM_DesignerSliderToCanvasFast)->Unit(benchmark::kMillisecond)->Teardown(Slot::drop);
BENCHMARK(BM_DesignerSliderToCanvasFull)->Unit(benchmark::kMillisecond)->Teardown(Slot::drop);

}  // namespace

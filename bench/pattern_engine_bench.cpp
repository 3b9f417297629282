// Pattern engine: the zigzag generator, the slider effects on its mask, the
// mask metrics and the stabilisation of an extreme mask.
#include "tools/designer/core/patterns/stripe_generator.hpp"
#include "tools/designer/core/patterns/param_effects.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"

#include <benchmark/benchmark.h>

#include "bench_goals.hpp"

using namespace kelvora::raster;
using namespace kelvora::designer;

namespace {
// Only the pattern type varies between callers. No slider keys are set, so a row that needs
// particular slider values passes them itself, as the mask effects row does.
Config bench_config(const std::string& type) {
  Config c = Config::object();
  c["pattern_type"] = type;
  c["contrast"] = 0.5;
  c["bg_color"] = "#F7F7F7";
  return c;
}

void BM_ZigzagGenerator(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  MaskOnlyHost host(bench_config("锯齿条纹"));
  // The host is built once outside the timing, while the generator is built anew in each
  // iteration, so its construction counts towards the goal.
  for (auto _ : state) {
    ZigzagStripePatternGenerator gen(host.config(), host);
    benchmark::DoNotOptimize(gen.generate(w, h).mat.data);
  }
  // The goal holds for 1200x800 only; 2400x1600 has four times the pixels and is reported without
  // one.
  if (w == 1200) kelvora::bench::goal_ms(state, 10.0);
}
BENCHMARK(BM_ZigzagGenerator)->Args({1200, 800})->Args({2400, 1600})->Unit(benchmark::kMillisecond);

void BM_ZigzagColouredLayer(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  for (auto _ : state) {
    // A new engine per iteration keeps anything an engine might hold from one call out of the
    // next; building it and its config is therefore part of the time.
    PatternEngine engine(bench_config("锯齿条纹"));
    benchmark::DoNotOptimize(engine.generate_pattern(w, h).mat.data);
  }
}
BENCHMARK(BM_ZigzagColouredLayer)->Args({1200, 800})->Args({2400, 1600})->Unit(benchmark::kMillisecond);

// Effects and metrics on the zigzag mask, as a type that gets every step
// (resample, dilation for size, thinning for intensity).
void BM_MaskEffectsAndMetrics(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  MaskOnlyHost host(bench_config("锯齿条纹"));
  ZigzagStripePatternGenerator gen(host.config(), host);
  // The generator's result is a temporary, so the clone gives the mask pixels of its own that stay
  // valid and unshared for the whole loop.
  const cv::Mat mask = gen.generate(w, h).mat.clone();
  const Config cfg = bench_config("横纹");
  // The call below passes 70, 60 and 70, none of which equals a default here (55, 100, 50), so
  // every slider is off its default.
  const Config defaults{{"pattern_density", 55}, {"pattern_intensity", 100}, {"pattern_size", 50}};
  for (auto _ : state) {
    const cv::Mat out = apply_param_effects_to_mask_values(cfg, mask, "横纹", 70, 60, 70, defaults);
    // Using a value measured from the result keeps both steps, the effects and the metrics, inside
    // the timed work.
    benchmark::DoNotOptimize(analyze_pattern_mask_metrics(out).fill_ratio);
  }
  if (w == 1200) kelvora::bench::goal_ms(state, 8.0);
}
BENCHMARK(BM_MaskEffectsAndMetrics)->Args({1200, 800})->Args({2400, 1600})->Unit(benchmark::kMillisecond);

void BM_StabilizeEmptyMask(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  PatternEngine engine(bench_config("抖动"));
  // OpenCV takes rows before columns, hence h before w, the reverse of the engine's own calls.
  const cv::Mat empty = cv::Mat::zeros(h, w, CV_8UC1);
  // The guard needs a name: an unnamed temporary would be destroyed at the semicolon, before the
  // loop starts.
  ReadModeGuard g(ReadMode::Effective);
  // The same mask goes in every time. The const covers the cv::Mat header and not its pixels, so
  // the input stays empty only as long as the call does not write to it.
  for (auto _ : state) benchmark::DoNotOptimize(engine.stabilize_extreme_pattern_mask(empty, w, h).data);
  if (w == 1200) kelvora::bench::goal_ms(state, 2.0);
}
BENCHMARK(BM_StabilizeEmptyMask)->Args({1200, 800})->Args({2400, 1600})->Unit(benchmark::kMillisecond);

// An ordinary mask (an ordered dither, neither sparse nor dense): nothing to
// repair, so the stabiliser only measures it and hands it back.
void BM_StabilizeOrdinaryMask(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  PatternEngine engine(bench_config("抖动"));
  const cv::Mat mask = build_safe_dither_mask(bench_config("抖动"), w, h, 25, 50, 50);
  ReadModeGuard g(ReadMode::Effective);
  for (auto _ : state) benchmark::DoNotOptimize(engine.stabilize_extreme_pattern_mask(mask, w, h).data);
  // Measured after the loop, so it costs no benchmark time; it shows how full the mask was and
  // lets a reader confirm that the row still tests an ordinary one.
  state.counters["fill"] = analyze_pattern_mask_metrics(mask).fill_ratio;
  if (w == 1200) kelvora::bench::goal_ms(state, 2.0);
}
BENCHMARK(BM_StabilizeOrdinaryMask)->Args({1200, 800})->Unit(benchmark::kMillisecond);
}  // namespace

// Batch export of 100 variants of one 1200 x 800 designer picture (rendered
// once, so the figures leave the render out).
// Goals: the framework's own work per image (variation, private configuration
// copy, seeding, posting; everything but the render and the file) under 5 ms;
// with the PNG files written, under 40 ms per image.
#include "tools/designer/core/compositor/compositor.hpp"
#include "tools/framework/batch_export.hpp"

#include <benchmark/benchmark.h>

#include "bench_goals.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>

namespace {

using namespace kelvora;
using namespace kelvora::tools;

#ifndef KELVORA_SOURCE_DIR
#define KELVORA_SOURCE_DIR "."
#endif

// The designer's default picture: what a batch variant looks like to the PNG
// encoder (flat background, pattern lines, text), unlike noise, which no
// compressor can shrink and no level speeds up.
const imaging::Image& fake_render() {
  static const imaging::Image img = [] {
    designer::RenderContext ctx;
    ctx.config = raster::Config{{"text", "Kelvora"},        {"pattern_type", "锯齿条纹"}, {"text_size", 200.0},
                                {"canvas_width", 1200},      {"canvas_height", 800},       {"bg_color", "#F7F7F7"},
                                {"custom_bg_color", "#F7F7F7"}, {"pattern_color", "#000000"}, {"text_color", "#000000"},
                                {"pattern_enabled", true},   {"hide_strength", 1.0},       {"contrast", 0.5}};
    ctx.hooks.font = [](int size) {
      return services::TextFont::load(std::string(KELVORA_SOURCE_DIR) + "/ziyuan_wenjian/fonts/DejaVuSans.ttf", size,
                                      nullptr);
    };
    designer::RenderOutcome out = designer::render_preview(ctx);
    return out.image ? *out.image : imaging::Image::create(imaging::Mode::RGB, 1200, 800);
  }();
  return img;
}

BatchConfig tool_config() {
  BatchConfig c = {{"canvas_width", 1200}, {"canvas_height", 800}, {"text", "Kelvora"}, {"text_size", 200},
                   {"pattern_type", "条纹"}, {"pattern_density", 25}, {"pattern_intensity", 80},
                   {"pattern_offset_x", 0.0}, {"pattern_offset_y", 0.0}, {"pattern_phase", 0.0}};
  for (int i = 0; i < 40; ++i) c["extra_" + std::to_string(i)] = i * 1.5;  // a tool's many other keys
  return c;
}

void run_batch(benchmark::State& state, bool write_files) {
  const auto dir = std::filesystem::temp_directory_path() / "kelvora_batch_bench";
  std::filesystem::create_directories(dir);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    BatchExportEngine engine(11u);
    engine.set_pause_ms(0);  // the 20 ms rest after each image is not the framework's work
    if (!write_files) engine.set_writer([](const imaging::Image&, const std::filesystem::path&) { return Status{}; });
    std::atomic<int> posted{0};
    BatchSettings s;
    s.count = 100;
    engine.start(dir, s, {tool_config(), nullptr},
                 [](const BatchVariant& v) {
                   benchmark::DoNotOptimize(v.config);
                   return std::optional(fake_render());
                 },
                 [&](std::function<void()> fn) {
                   ++posted;
                   fn();
                   return true;
                 },
                 {[](int, int) {}, [](const BatchOutcome&) {}});
    engine.join();
    benchmark::DoNotOptimize(posted.load());
  }
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  state.counters["per_image_ms"] = ms / (double(state.iterations()) * 100.0);
  state.counters["figure_ms"] = state.counters["per_image_ms"];
  kelvora::bench::goal_ms(state, write_files ? 40.0 : 5.0);
  std::filesystem::remove_all(dir);
}

void BM_BatchFrameworkOverhead(benchmark::State& state) { run_batch(state, false); }
void BM_BatchWithPngFiles(benchmark::State& state) { run_batch(state, true); }

BENCHMARK(BM_BatchFrameworkOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BatchWithPngFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

// The designer's picture: the full standalone preview, the embedded preview
// on a photo, and the text deformations.
#include "tools/designer/core/compositor/compositor.hpp"

#include <benchmark/benchmark.h>

#include "bench_goals.hpp"

#include <map>
#include <mutex>

#ifndef KELVORA_SOURCE_DIR
// When the build does not define the source directory, the font path below is relative to the
// folder the benchmark is started in.
#define KELVORA_SOURCE_DIR "."
#endif

using namespace kelvora;
using namespace kelvora::raster;
using namespace kelvora::designer;

namespace {

// The settings the three benchmarks start from. Each call returns a fresh Config, so a benchmark
// can override keys on its own copy without changing another's row.
Config designer_defaults() {
  return Config{{"text", "Kelvora"},           {"pattern_type", "锯齿条纹"},    {"hide_strength", 1.0},
                {"pattern_density", 25},       {"pattern_intensity", 100},      {"pattern_size", 50},
                {"pattern_complexity", 40},    {"pattern_randomness", 60},      {"text_size", 200.0},
                {"text_bg_enabled", true},     {"bg_enabled", false},           {"pattern_enabled", true},
                {"text_color", "#000000"},     {"pattern_color", "#000000"},    {"bg_color", "#F7F7F7"},
                {"text_bg_color", "#FFFFFF"},  {"custom_bg_color", "#F7F7F7"},  {"canvas_width", 1200},
                {"canvas_height", 800},        {"use_uploaded_image", false},   {"zigzag_density", 0.5},
                {"zigzag_height", 60.0},       {"zigzag_width", 8.9},           {"zigzag_gap", 6.4},
                {"contrast", 0.5},             {"blend_mode", "对比度调制"},    {"blend_strength", 1.0},
                {"corner_radius", 1},          {"pattern_line_embed_enabled", true},
                {"pattern_line_embed_strength", 1.0}, {"pattern_line_embed_darken", 0.25},
                {"overlay_blend_mode", "正常"}, {"edge_fade_radius", 0},        {"outline_enabled", false},
                {"deformation_strength", 0.3}, {"deformation_direction", "向上"}, {"wave_frequency", 2.0},
                {"rotation_angle", 15.0}};
}

// The cache and its mutex are static inside the lambda, so every FontSource made here shares them
// for the whole run and a size that has loaded is not read from disk again. The lock is held
// during the load, which keeps two threads from loading the same size twice. A load that gives
// null leaves an empty entry, and the next request for that size tries again.
FontSource bench_font() {
  return [](int size) -> services::TextFontPtr {
    static std::mutex mu;
    static std::map<int, services::TextFontPtr> cache;
    std::lock_guard lk(mu);
    auto& f = cache[size];
    if (!f) f = services::TextFont::load(std::string(KELVORA_SOURCE_DIR) + "/ziyuan_wenjian/fonts/DejaVuSans.ttf", size, nullptr);
    return f;
  };
}

void BM_StandalonePreview(benchmark::State& state) {
  RenderContext ctx;
  ctx.config = designer_defaults();
  ctx.config["canvas_width"] = state.range(0);
  ctx.config["canvas_height"] = state.range(1);
  ctx.hooks.font = bench_font();
  for (auto _ : state) {
    RenderOutcome out = render_preview(ctx);
    if (!out.image) state.SkipWithError(out.error.c_str());
    benchmark::DoNotOptimize(out.image.get());
  }
  // The goal belongs to the 1200×800 row; the 2400×1600 row, with four times the pixels, is
  // reported without one.
  if (state.range(0) == 1200) kelvora::bench::goal_ms(state, 20.0);
}
BENCHMARK(BM_StandalonePreview)->Args({1200, 800})->Args({2400, 1600})->Unit(benchmark::kMillisecond);

void BM_EmbeddedPreview(benchmark::State& state) {
  imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, 768, 512);
  // A gradient that just fits a byte: x / 3 ends at 767 / 3 = 255 and y / 2 at 511 / 2 = 255, so
  // neither channel wraps. It is filled before the timed loop.
  for (int y = 0; y < 512; ++y)
    for (int x = 0; x < 768; ++x) photo.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(x / 3, y / 2, 120);
  RenderContext ctx;
  ctx.config = designer_defaults();
  ctx.config["use_uploaded_image"] = true;
  ctx.config["canvas_width"] = 460;  // the region after an upload: 0.6 of each side
  ctx.config["canvas_height"] = 307;
  // The region sits in the middle of the photo: (768 - 460) / 2 = 154 and (512 - 307) / 2 = 102,
  // rounded down. Its size repeats the canvas size set above, so change the two together.
  ctx.geometry.pattern_rect = PatternRect{154, 102, 460, 307};
  ctx.photo = std::make_shared<const imaging::Image>(std::move(photo));
  ctx.hooks.font = bench_font();
  ctx.config["text_size"] = 76.0;
  for (auto _ : state) {
    RenderOutcome out = render_preview(ctx);
    if (!out.image) state.SkipWithError(out.error.c_str());
    benchmark::DoNotOptimize(out.image.get());
  }
}
BENCHMARK(BM_EmbeddedPreview)->Unit(benchmark::kMillisecond);

void BM_TextDeformation(benchmark::State& state) {
  // The benchmark argument indexes this table, so DenseRange(0, 5) below must end at its last
  // entry: a larger argument would read past the array, and a new kind gets no row until the range
  // grows.
  static const char* kinds[] = {"拱形", "波浪", "旋转", "扇形", "鱼眼", "扭曲"};
  Config c = designer_defaults();
  c["text_deformation_enabled"] = true;
  c["deformation_type"] = kinds[state.range(0)];
  state.SetLabel(kinds[state.range(0)]);
  const FontSource font = bench_font();
  for (auto _ : state) {
    // Seeded afresh in every iteration, so each one starts from the same random sequence and the
    // times compare equal work.
    kelvora::Random rng(1);
    TextLayers l = generate_text_mask(c, 1200, 800, font, rng);
    benchmark::DoNotOptimize(l.mask.mat.data);
  }
}
BENCHMARK(BM_TextDeformation)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

}  // namespace

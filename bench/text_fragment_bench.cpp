// The text fragment tool's render on one core.
// Goals: a whole preview render at 1200 × 800 with the default configuration,
// in each of the four render modes, with no cached text layer (the text
// changed), under 60 ms; the masked paste of the image core beside OpenCV's
// cv::blendLinear doing the same blend (the ratio is printed; goal ≤ 1.5).
// Recorded without a goal: every fragment shape at the defaults, and the worst
// case (text size 500, three lines, fragment size 5, the enhancement with
// every control at 1 and "fast_preview" off).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "tools/text_fragment/core/fragment_effect.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"

namespace {

using namespace kelvora;
using namespace kelvora::text_fragment;

void BM_TextFragmentPreview(benchmark::State& state, const char* mode) {
  cv::setNumThreads(1);
  FontCache fonts;
  Random rng(1);
  RenderInput input;
  input.config["render_mode"] = mode;
  input.show_handles = false;
  render_preview(input, fonts, rng);  // fonts and glyphs loaded once, as in the running tool
  for (auto _ : state) {
    auto r = render_preview(input, fonts, rng);
    benchmark::DoNotOptimize(r.image);
  }
  state.counters["goal_ms"] = 60;
}
BENCHMARK_CAPTURE(BM_TextFragmentPreview, fragments, "碎片拼接")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextFragmentPreview, texture_mapping, "纹理映射")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextFragmentPreview, tonal_word, "单层明暗字")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_TextFragmentPreview, stroke_fill, "笔画小字填充")->Unit(benchmark::kMillisecond);

void BM_TextFragmentShape(benchmark::State& state) {
  cv::setNumThreads(1);
  const std::string label = fragment_types()[static_cast<size_t>(state.range(0))];
  state.SetLabel(label);
  FontCache fonts;
  Random rng(1);
  RenderInput input;
  input.config["fragment_type"] = label;
  input.show_handles = false;
  render_preview(input, fonts, rng);
  for (auto _ : state) {
    auto r = render_preview(input, fonts, rng);
    benchmark::DoNotOptimize(r.image);
  }
}
BENCHMARK(BM_TextFragmentShape)->DenseRange(0, 27)->Unit(benchmark::kMillisecond);

void BM_TextFragmentWorstCase(benchmark::State& state) {
  cv::setNumThreads(1);
  FontCache fonts;
  Random rng(1);
  RenderInput input;
  input.show_handles = false;
  auto& c = input.config;
  c["text"] = "Kelvora\nKelvora\nKelvora";
  c["text_size"] = 500.0;
  c["fragment_size"] = 5.0;
  c["enhance_enabled"] = true;
  c["fast_preview"] = false;
  c["unified_texture_mode"] = "颗粒";
  for (const char* key : {"unified_texture_strength", "unified_direction_strength", "unified_break_strength",
                          "unified_roughness", "unified_chroma"})
    c[key] = 1.0;
  for (auto _ : state) {
    auto r = render_preview(input, fonts, rng);
    benchmark::DoNotOptimize(r.image);
  }
}
BENCHMARK(BM_TextFragmentWorstCase)->Unit(benchmark::kMillisecond)->Iterations(2);

struct BlendInputs {
  imaging::Image piece, base;
  cv::Mat mask, w1, w2;
  BlendInputs() {
    piece = imaging::Image::create(imaging::Mode::RGBA, 1200, 800);
    base = imaging::Image::create(imaging::Mode::RGBA, 1200, 800);
    mask.create(800, 1200, CV_8UC1);
    cv::RNG(1).fill(piece.mat, cv::RNG::UNIFORM, 0, 256);
    cv::RNG(2).fill(base.mat, cv::RNG::UNIFORM, 0, 256);
    cv::RNG(3).fill(mask, cv::RNG::UNIFORM, 0, 256);
    mask.convertTo(w1, CV_32F, 1.0 / 255.0);
    w2 = 1.0f - w1;
  }
};

void BM_MaskedPaste(benchmark::State& state) {
  cv::setNumThreads(1);
  BlendInputs in;
  for (auto _ : state) {
    imaging::Image canvas = in.base.clone();
    imaging::masked_paste(canvas, in.piece, in.mask, 0, 0);
    benchmark::DoNotOptimize(canvas.mat.data);
  }
}
BENCHMARK(BM_MaskedPaste)->Unit(benchmark::kMillisecond);

// OpenCV's linear blend of the same pixels (weights made once, outside the loop).
void BM_BlendLinearReference(benchmark::State& state) {
  cv::setNumThreads(1);
  BlendInputs in;
  for (auto _ : state) {
    cv::Mat out;
    cv::blendLinear(in.piece.mat, in.base.mat, in.w1, in.w2, out);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_BlendLinearReference)->Unit(benchmark::kMillisecond);

}  // namespace

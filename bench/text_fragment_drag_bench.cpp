// The text fragment tool's drag frames and its quad warp, on one core.
// Goals: one drag frame (overlay only: proxy warp, composite over the shown
// picture, photo put) for a corner drag and for a text drag under 16 ms; the
// default render with its corner quad at 1200 × 800 under 60 ms. Our quad
// warp (bilinear, over the quad's box only) is timed beside OpenCV's
// warpPerspective of the same layer onto the whole canvas; the ratio is the
// figure (ours / OpenCV, goal ≤ 1.5).
#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include "bench_goals.hpp"
#include "bench_rig.hpp"
#include "designer_bench_rig.hpp"
#include "tools/text_fragment/core/perspective_quad.hpp"
#include "tools/text_fragment/core/perspective_warp.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"

namespace {

using namespace kelvora;
namespace tf = kelvora::text_fragment;

struct Rig {
  std::unique_ptr<ui::tk::Tk> tk;
  std::shared_ptr<ui::themed::Window> root;
  std::unique_ptr<bench::BenchWindow> window;
  std::shared_ptr<tf::TextFragmentMosaicModule> tool;

  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { bench::take_down_tool(tool, root, window, tk); }
};

// The tool in a 1200 × 800 window with one rendered picture and its quad.
std::unique_ptr<Rig> make_rig() {
  auto out = std::make_unique<Rig>();
  auto t = ui::tk::Tk::create();
  if (!t) return nullptr;
  out->tk = std::move(t).value();
  auto& tk = *out->tk;
  out->root = ui::themed::Window::root(tk);
  bench::lay_out_tool_columns(tk);
  out->window = std::make_unique<bench::BenchWindow>(tk);
  out->tool = std::dynamic_pointer_cast<tf::TextFragmentMosaicModule>(
      tf::TextFragmentMosaicModule::factory()(".design", ".function", *out->window));
  if (!out->tool) return nullptr;
  auto& m = *out->tool;
  m.show();
  bench::pump(tk);
  tk.update();
  tk.run({"wm", "deiconify", "."});
  tk.update();
  for (int i = 0; i < 20; ++i) bench::pump(tk), tk.update();
  m.setup_canvas_events();
  for (int i = 0; i < 2; ++i) {  // the first render fits the quad, the second warps through it
    m.display_image(m.generate_image(m.make_snapshot(false)));
    bench::pump(tk);
  }
  if (m.canvas.empty() || !m.perspective_points || !m.prewarp_text) return nullptr;
  return out;
}

using Slot = bench::RigSlot<Rig, make_rig>;

void BM_TextFragmentDragFrame(benchmark::State& state, bool corner) {
  bench::limit_to_one_core();
  Rig* r = Slot::get();
  if (!r) {
    state.SkipWithError("no display");
    return;
  }
  auto& m = *r->tool;
  const cv::Point2d start = m.image_to_canvas(corner ? (*m.perspective_points)[1]
                                                     : cv::Point2d(600, 400));
  m.on_canvas_click(int(start.x), int(start.y));
  int step = 0;
  for (auto _ : state) {
    step = (step + 1) % 40;
    m.last_warp_time = 0;  // every iteration is a frame, whatever the throttle
    m.on_canvas_drag(int(start.x) + step, int(start.y) - step / 2);
  }
  m.is_dragging = m.dragging = m.perspective_dragging = m.is_dragging_perspective = m.is_dragging_pattern = false;
  m.invalidate_drag_overlay_cache(true);
  state.counters["frame_w"] = m.drag_frame().width();
  state.counters["frame_h"] = m.drag_frame().height();
  bench::goal_ms(state, 16);
}
BENCHMARK_CAPTURE(BM_TextFragmentDragFrame, corner, true)->Unit(benchmark::kMillisecond)->Teardown(Slot::drop);
BENCHMARK_CAPTURE(BM_TextFragmentDragFrame, text, false)->Unit(benchmark::kMillisecond)->Teardown(Slot::drop);

void BM_TextFragmentRenderWithQuad(benchmark::State& state) {
  bench::limit_to_one_core();
  tf::FontCache fonts;
  Random rng(1);
  tf::RenderInput input;
  const auto first = tf::render_preview(input, fonts, rng);
  input.quad = first.products.first_quad;
  for (auto _ : state) {
    auto out = tf::render_preview(input, fonts, rng);
    benchmark::DoNotOptimize(out.image);
  }
  bench::goal_ms(state, 60);
}
BENCHMARK(BM_TextFragmentRenderWithQuad)->Unit(benchmark::kMillisecond);

struct WarpInputs {
  imaging::Image layer = imaging::Image::create(imaging::Mode::RGBA, 900, 300);
  std::array<cv::Point2d, 4> source{cv::Point2d(0, 0), cv::Point2d(900, 0), cv::Point2d(900, 300), cv::Point2d(0, 300)};
  std::array<cv::Point2d, 4> quad{cv::Point2d(180, 220), cv::Point2d(1010, 170), cv::Point2d(1060, 560), cv::Point2d(140, 610)};
  WarpInputs() { cv::RNG(5).fill(layer.mat, cv::RNG::UNIFORM, 0, 256); }
};

void BM_TextFragmentQuadWarp(benchmark::State& state) {
  bench::limit_to_one_core();
  WarpInputs in;
  for (auto _ : state) {
    auto out = tf::apply_advanced_perspective_transform(in.layer, in.source, in.quad, 1200, 800);
    benchmark::DoNotOptimize(out.mat.data);
  }
}
BENCHMARK(BM_TextFragmentQuadWarp)->Unit(benchmark::kMillisecond);

void BM_TextFragmentQuadWarpOpenCvReference(benchmark::State& state) {
  bench::limit_to_one_core();
  WarpInputs in;
  cv::Point2f from[4], to[4];
  for (int i = 0; i < 4; ++i)
    from[i] = cv::Point2f(float(in.source[i].x), float(in.source[i].y)), to[i] = cv::Point2f(float(in.quad[i].x), float(in.quad[i].y));
  const cv::Mat h = cv::getPerspectiveTransform(from, to);
  for (auto _ : state) {
    cv::Mat out;
    cv::warpPerspective(in.layer.mat, out, h, cv::Size(1200, 800), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_TextFragmentQuadWarpOpenCvReference)->Unit(benchmark::kMillisecond);

}  // namespace

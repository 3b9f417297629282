// The free collage's headless work on one core (cv::setNumThreads(1); the
// collage composes on the UI thread). Goals, as the tool's users need them:
//   the full-size picture: 20 layers (300x200 on a 1000x700 canvas, half of
//     them faded, two multiply) onto a 4000x3000 background: < 500 ms; beside
//     it the share of our Lanczos resampler and what OpenCV's INTER_LANCZOS4
//     takes for the same 20 resizes (a ratio; ours widens the filter when
//     shrinking and so cannot alias)
//   a 1000x1000 layer warp (solve, bilinear sample): beside cv::warpPerspective
//   one history entry of 20 layers over a 4000x3000 background: < 5 ms; the
//     live state and 20 entries hold the pixels of one snapshot (distinct
//     bytes within 1.10 of it) and recording them grows RSS by at most 10 %
//     of one snapshot
// and the canvas as the user works it (the tool in a Tk window; skipped with
// a message when there is no display):
//   a layer drag frame on a 1000x700 canvas with 20 layers, the dragged one
//     half the canvas, snapping on (snapping over the other 19, guide lines,
//     recomposition of the changed rectangle, photo put, handles, Tk's
//     redisplay): < 16 ms
//   a full redraw at 1200x800 with cold transform caches (every layer
//     transformed anew): < 200 ms; the same with every cache cold (background
//     display, masks and grid made anew too, as after a canvas resize)
//   a refresh of the 20-row layer list (thumbnails, rows, layout), every row
//     showing another layer than before: < 50 ms; beside it the list made
//     from no rows
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "bench_goals.hpp"
#include "bench_rig.hpp"
#include "designer_bench_rig.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "services/memory/memory_optimizer.hpp"
#include "tools/collage/core/collage_model.hpp"
#include "tools/collage/core/composition.hpp"
#include "tools/collage/free_puzzle_module.hpp"

namespace {

using kelvora::imaging::Image;
using kelvora::imaging::ImagePtr;
using kelvora::imaging::Mode;
namespace collage = kelvora::collage;

ImagePtr photo(int w, int h, int seed, Mode mode = Mode::RGB) {
  Image m = Image::create(mode, w, h, cv::Scalar::all(255));
  cv::RNG rng{uint64_t(seed)};
  cv::Mat small(std::max(1, h / 32), std::max(1, w / 32), CV_8UC3);
  rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(230));
  cv::Mat big;
  cv::resize(small, big, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  if (mode == Mode::RGB) {
    m.mat = big;
  } else {
    cv::Mat alpha(h, w, CV_8UC1, cv::Scalar(255));
    cv::merge(std::vector<cv::Mat>{big, alpha}, m.mat);
  }
  return std::make_shared<const Image>(std::move(m));
}

std::vector<collage::PuzzleLayer> twenty_layers() {
  std::vector<collage::PuzzleLayer> layers;
  for (int i = 0; i < 20; ++i) {
    collage::PuzzleLayer l(collage::layer_id_for(i + 1), photo(300, 200, i + 1, Mode::RGBA),
                      collage::Point{40.0 + (i % 5) * 170.0, 40.0 + (i / 5) * 150.0});
    l.z_index = i;
    if (i % 2 == 0) l.edge_fade_radius = 10, l.corner_radius = 12;
    if (i == 3 || i == 11) l.overlay_blend_mode = collage::kBlendMultiply, l.blend_strength = 0.8;
    layers.push_back(std::move(l));
  }
  return layers;
}

void BM_CollageFinalPicture(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  auto layers = twenty_layers();
  const ImagePtr background = photo(4000, 3000, 99);
  collage::MaskCache masks;
  collage::compose_final_image(layers, background, "fit", 1000, 700, masks);  // the canvas has made masks and pictures
  for (auto _ : state) {
    Image out = collage::compose_final_image(layers, background, "fit", 1000, 700, masks);
    benchmark::DoNotOptimize(out.mat.data);
  }
  // The same 20 resizes (canvas picture to picture size) with both resamplers.
  const auto mapping = collage::export_mapping(collage::background_geometry(1000, 700, 4000, 3000, "fit"));
  const auto [mw, mh] = mapping.size(300, 200);
  double ours = 0, theirs = 0;
  for (auto& l : layers) {
    const ImagePtr t = l.get_transformed_image();
    auto a = std::chrono::steady_clock::now();
    Image r = kelvora::imaging::resize(*t, mw, mh, kelvora::imaging::Filter::Lanczos);
    auto b = std::chrono::steady_clock::now();
    cv::Mat c;
    cv::resize(t->mat, c, cv::Size(mw, mh), 0, 0, cv::INTER_LANCZOS4);
    auto d = std::chrono::steady_clock::now();
    ours += std::chrono::duration<double, std::milli>(b - a).count();
    theirs += std::chrono::duration<double, std::milli>(d - b).count();
  }
  state.counters["our_lanczos_ms"] = ours;
  state.counters["opencv_lanczos4_ms"] = theirs;
  state.counters["resample_ratio"] = ours / std::max(1e-9, theirs);
  kelvora::bench::goal_ms(state, 500);
  state.SetLabel("20 layers onto 4000x3000, goal < 500 ms; resample_ratio = ours / INTER_LANCZOS4");
}
BENCHMARK(BM_CollageFinalPicture)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_CollageLayerWarp(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  collage::PuzzleLayer layer("layer_001", photo(1000, 1000, 5, Mode::RGBA), collage::Point{0, 0});
  layer.perspective_enabled = true;
  layer.perspective_modified = true;
  layer.perspective_points = collage::Quad{collage::Point{-40, 30}, collage::Point{1080, -20}, collage::Point{1010, 1060}, collage::Point{20, 950}};
  double opencv_ms = 0;
  for (auto _ : state) {
    Image out = layer.apply_perspective_transform(*layer.original_image);
    benchmark::DoNotOptimize(out.mat.data);
    state.PauseTiming();
    std::vector<cv::Point2f> src{{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}}, dst;
    for (const auto& p : *layer.perspective_points)
      dst.emplace_back(float(p.x - layer.perspective_offset.x), float(p.y - layer.perspective_offset.y));
    const cv::Mat m = cv::getPerspectiveTransform(src, dst);
    cv::Mat theirs;
    const auto a = std::chrono::steady_clock::now();
    cv::warpPerspective(layer.original_image->mat, theirs, m, out.mat.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    opencv_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    state.ResumeTiming();
  }
  state.counters["opencv_warpPerspective_ms"] = opencv_ms;
  state.SetLabel("1000x1000 layer warp, bilinear; beside cv::warpPerspective");
}
BENCHMARK(BM_CollageLayerWarp)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_CollageHistoryEntry(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  auto rss = kelvora::services::process_rss_reader();
  collage::CollageModel model;
  model.background_image = photo(4000, 3000, 7);
  for (auto& l : twenty_layers()) model.add_layer(std::move(l));
  const double snapshot_bytes = double(model.background_image->byte_size()) + 20.0 * 300 * 200 * 4;
  double rss_growth = 0, distinct = 0, per_entry_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    model.history.clear();
    model.history_index = -1;
    const double before = kelvora::services::rss_megabytes(*rss);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
      model.layers[size_t(i)].move_by(1, 1);
      model.save_state("拖拽移动图层");
    }
    per_entry_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / 20;
    state.PauseTiming();
    rss_growth = (kelvora::services::rss_megabytes(*rss) - before) * 1048576.0;
    std::set<const void*> seen;
    distinct = 0;
    for (const auto& e : model.history) {
      if (e.background_image && seen.insert(e.background_image->mat.data).second)
        distinct += double(e.background_image->byte_size());
      for (const auto& l : e.layers)
        if (seen.insert(l.original_image->mat.data).second) distinct += double(l.original_image->byte_size());
    }
    state.ResumeTiming();
  }
  state.counters["per_entry_ms"] = per_entry_ms;
  state.counters["distinct_pixel_bytes_vs_snapshot"] = distinct / snapshot_bytes;
  state.counters["rss_growth_vs_snapshot"] = rss_growth / snapshot_bytes;
  kelvora::bench::goal_ms(state, 5.0 * 20);
  state.SetLabel("20 entries of 20 layers over 4000x3000 (time is for all 20; goal < 5 ms each); "
                 "distinct pixels <= 1.10 snapshots, RSS growth <= 0.10 of one");
}
BENCHMARK(BM_CollageHistoryEntry)->Unit(benchmark::kMillisecond)->MinTime(0.5);

// ---- The canvas in a Tk window ---------------------------------------------------

struct CanvasRig {
  std::unique_ptr<kelvora::ui::tk::Tk> tk;
  std::shared_ptr<kelvora::ui::themed::Window> root;
  std::unique_ptr<kelvora::bench::BenchWindow> window;
  std::shared_ptr<collage::FreePuzzleModule> tool;

  CanvasRig() = default;
  CanvasRig(const CanvasRig&) = delete;
  CanvasRig& operator=(const CanvasRig&) = delete;
  ~CanvasRig() { kelvora::bench::take_down_tool(tool, root, window, tk); }
};

// The collage tool in the main window's two columns, shown; nullptr (with
// Tk's reason on stderr, once) when Tk cannot start, as without a display.
std::unique_ptr<CanvasRig> make_canvas_rig() {
  auto out = std::make_unique<CanvasRig>();
  auto t = kelvora::ui::tk::Tk::create();
  if (!t) {
    std::fprintf(stderr, "collage canvas benches skipped: %s\n", t.error().c_str());
    return nullptr;
  }
  out->tk = std::move(t).value();
  auto& tk = *out->tk;
  out->root = kelvora::ui::themed::Window::root(tk);
  kelvora::bench::lay_out_tool_columns(tk);
  out->window = std::make_unique<kelvora::bench::BenchWindow>(tk);
  out->tool = std::dynamic_pointer_cast<collage::FreePuzzleModule>(
      collage::FreePuzzleModule::factory()(".design", ".function", *out->window));
  if (!out->tool || !out->tool->panel()) return nullptr;
  out->tool->show();
  tk.run({"wm", "deiconify", "."});
  for (int i = 0; i < 20; ++i) kelvora::bench::pump(tk), tk.update();
  return out;
}

using CanvasSlot = kelvora::bench::RigSlot<CanvasRig, make_canvas_rig>;

// Grows or shrinks the window until the canvas widget is w x h.
bool size_canvas(CanvasRig& r, int w, int h) {
  auto& tk = *r.tk;
  for (int attempt = 0; attempt < 8; ++attempt) {
    for (int i = 0; i < 5; ++i) kelvora::bench::pump(tk), tk.update();
    const auto now = r.tool->canvas_widget_size();
    if (!now) continue;
    if (now->first == w && now->second == h) break;
    const int ww = std::stoi(tk.call({"winfo", "width", "."}).value());
    const int wh = std::stoi(tk.call({"winfo", "height", "."}).value());
    tk.run({"wm", "geometry", ".",
            std::to_string(ww + w - now->first) + "x" + std::to_string(wh + h - now->second) + "+0+0"});
  }
  // The configure timer's redraw, then nothing pending.
  for (int i = 0; i < 50 && !r.tool->pending_slots().empty(); ++i) {
    kelvora::bench::pump(tk);
    tk.update();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto size = r.tool->canvas_widget_size();
  return size && size->first == w && size->second == h;
}

// A layer as an upload leaves it (perspective on, its four points on its
// corners), with the effects of the full-size bench: every other layer faded
// with rounded corners, two multiply.
collage::PuzzleLayer canvas_layer(collage::CollageModel& model, int index, int w, int h, collage::Point at) {
  collage::PuzzleLayer l(model.next_layer_id(), photo(w, h, index + 1, Mode::RGBA), at);
  if (index % 2 == 0) l.edge_fade_radius = 10, l.corner_radius = 12;
  if (index == 3 || index == 11) l.overlay_blend_mode = collage::kBlendMultiply, l.blend_strength = 0.8;
  l.perspective_enabled = true;
  l.perspective_points = collage::Quad{at, collage::Point{at.x + w, at.y}, collage::Point{at.x + w, at.y + h}, collage::Point{at.x, at.y + h}};
  return l;
}

// 20 layers on the tool: 19 of 300x200 spread over the canvas and, tenth in
// the stack, one of `big` (the one the drag moves).
void fill_layers(collage::FreePuzzleModule& tool, int cw, int ch, std::pair<int, int> big) {
  auto& model = tool.model();
  model.clear_all_layers();
  model.history.clear();
  model.history_index = -1;
  for (int i = 0; i < 20; ++i) {
    if (i == 9) {
      model.add_layer(canvas_layer(model, i, big.first, big.second,
                                   collage::Point{double((cw - big.first) / 2), double((ch - big.second) / 2)}));
      continue;
    }
    const int k = i < 9 ? i : i - 1;
    model.add_layer(canvas_layer(model, i, 300, 200,
                                 collage::Point{double(10 + (k % 5) * (cw - 320) / 4), double(10 + (k / 5) * (ch - 220) / 3)}));
  }
  model.select(model.layers[9].id);
}

// The rig with a w x h canvas, `background` and 20 layers (see fill_layers);
// nullptr, the benchmark skipped with the reason, without a display.
CanvasRig* collage_on_canvas(benchmark::State& state, int w, int h, ImagePtr background, std::pair<int, int> big) {
  kelvora::bench::limit_to_one_core();
  CanvasRig* r = CanvasSlot::get();
  if (!r || !size_canvas(*r, w, h)) {
    state.SkipWithError("no display: the collage canvas benches need Tk (run under xvfb-run)");
    return nullptr;
  }
  r->tool->model().background_image = std::move(background);
  r->tool->model().bg_fit_mode = "fit";
  fill_layers(*r->tool, w, h, big);
  return r;
}

void BM_CollageDragFrame(benchmark::State& state) {
  CanvasRig* r = collage_on_canvas(state, 1000, 700, nullptr, {500, 350});
  if (!r) return;
  auto& tool = *r->tool;
  auto& tk = *r->tk;
  tool.on_snap_toggle(true);
  tool.update_canvas();
  tk.update_idletasks();
  collage::PuzzleLayer& dragged = tool.model().layers[9];
  // A point of the dragged layer that no upper layer covers, away from its
  // corner handles (a click near one would drag the handle).
  double gx = -1, gy = -1;
  for (int y = 200; y < 500 && gx < 0; y += 10)
    for (int x = 280; x < 720; x += 10)
      if (tool.hit_test(x, y, false) == &dragged) {
        gx = x, gy = y;
        break;
      }
  if (gx < 0) {
    state.SkipWithError("no free point on the dragged layer");
    return;
  }
  tool.on_canvas_click(gx, gy);
  // The pointer sweeps right and back, left and back (8 px a step across, 4
  // down or up), so the layer passes other layers' edges and the canvas
  // centre where it snaps.
  int step = 0, frames = 0, moved = 0;
  double px = gx, py = gy;
  for (auto _ : state) {
    const int phase = (step++ / 25) % 4;
    px += (phase == 0 || phase == 3) ? 8 : -8;
    py += (phase < 2) ? 4 : -4;
    const collage::Point before = dragged.position;
    tool.on_canvas_drag(px, py);
    tk.update_idletasks();
    ++frames;
    if (!(dragged.position == before)) ++moved;
  }
  tool.on_canvas_release();
  tool.on_snap_toggle(false);
  tool.clear_snap_lines();
  state.counters["frames_that_moved_the_layer"] = frames ? double(moved) / frames : 0.0;
  kelvora::bench::goal_ms(state, 16);
  state.SetLabel("1000x700, 20 layers, dragged 500x350, snapping on; goal < 16 ms");
}
BENCHMARK(BM_CollageDragFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Teardown(CanvasSlot::drop);

// `everything`: the background display, grid and masks made anew too, as
// after a resize of the canvas; else only the layers' transforms are cold.
void BM_CollageFullRedrawCold(benchmark::State& state, bool everything) {
  CanvasRig* r = collage_on_canvas(state, 1200, 800, photo(4000, 3000, 42), {300, 200});
  if (!r) return;
  auto& tool = *r->tool;
  auto& tk = *r->tk;
  // Turned and scaled layers, so that making them anew is real work.
  for (int i = 0; i < 20; ++i) {
    auto& l = tool.model().layers[size_t(i)];
    if (i % 4 == 1) l.rotation = 15.0 * (i % 3 + 1);
    if (i % 4 == 2) l.scale = 1.25;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& l : tool.model().layers) l.transform_cache_key.reset(), l.transform_cache_image.reset();
    if (everything) tool.invalidate_preview_caches(true, true, true);
    state.ResumeTiming();
    tool.update_canvas();
    tk.update_idletasks();
  }
  kelvora::bench::goal_ms(state, 200);
  state.SetLabel(std::string("1200x800, 4000x3000 background, 20 layers (5 turned, 5 scaled), ") +
                 (everything ? "every cache cold" : "transform caches cold") + "; goal < 200 ms");
}
BENCHMARK_CAPTURE(BM_CollageFullRedrawCold, transforms, false)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Teardown(CanvasSlot::drop);
BENCHMARK_CAPTURE(BM_CollageFullRedrawCold, everything, true)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Teardown(CanvasSlot::drop);

// `rebuilt`: the list starts empty (every row made, as after a batch of
// uploads); else every row shows another layer than before (the layers
// turned by one each time, as after a delete or an upload).
void BM_CollageLayerListRefresh(benchmark::State& state, bool rebuilt) {
  CanvasRig* r = collage_on_canvas(state, 1000, 700, nullptr, {300, 200});
  if (!r) return;
  auto& tool = *r->tool;
  auto& tk = *r->tk;
  tool.update_canvas();
  tool.clear_layer_search();
  tk.update_idletasks();
  auto& layers = tool.model().layers;
  for (auto _ : state) {
    state.PauseTiming();
    if (rebuilt) {
      tool.on_layer_search("no such layer");
      tk.update_idletasks();
    } else {
      std::rotate(layers.begin(), layers.begin() + 1, layers.end());
    }
    state.ResumeTiming();
    tool.clear_layer_search();  // the list made anew, as after any layer operation
    tk.update_idletasks();
  }
  state.counters["rows"] = double(tool.panel()->widgets().rows.size());
  if (!rebuilt) kelvora::bench::goal_ms(state, 50);
  state.SetLabel(rebuilt ? "20 rows with thumbnails, every row made (beside the goal's figure)"
                         : "20 rows with thumbnails, every row shows another layer; goal < 50 ms");
}
BENCHMARK_CAPTURE(BM_CollageLayerListRefresh, changed, false)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Teardown(CanvasSlot::drop);
BENCHMARK_CAPTURE(BM_CollageLayerListRefresh, rebuilt, true)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Teardown(CanvasSlot::drop);

}  // namespace

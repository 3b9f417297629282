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
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <set>
#include <vector>

#include "bench_goals.hpp"
#include "gongju_mokuai/memory_optimizer.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "suanfa_mokuai/free_puzzle/core/collage_model.hpp"
#include "suanfa_mokuai/free_puzzle/core/composition.hpp"

namespace {

using kelvora::imaging::Image;
using kelvora::imaging::ImagePtr;
using kelvora::imaging::Mode;
namespace fp = kelvora::free_puzzle;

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

std::vector<fp::PuzzleLayer> twenty_layers() {
  std::vector<fp::PuzzleLayer> layers;
  for (int i = 0; i < 20; ++i) {
    fp::PuzzleLayer l(fp::layer_id_for(i + 1), photo(300, 200, i + 1, Mode::RGBA),
                      fp::Point{40.0 + (i % 5) * 170.0, 40.0 + (i / 5) * 150.0});
    l.z_index = i;
    if (i % 2 == 0) l.edge_fade_radius = 10, l.corner_radius = 12;
    if (i == 3 || i == 11) l.overlay_blend_mode = fp::kBlendMultiply, l.blend_strength = 0.8;
    layers.push_back(std::move(l));
  }
  return layers;
}

void BM_CollageFinalPicture(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  auto layers = twenty_layers();
  const ImagePtr background = photo(4000, 3000, 99);
  fp::MaskCache masks;
  fp::compose_final_image(layers, background, "fit", 1000, 700, masks);  // the canvas has made masks and pictures
  for (auto _ : state) {
    Image out = fp::compose_final_image(layers, background, "fit", 1000, 700, masks);
    benchmark::DoNotOptimize(out.mat.data);
  }
  // The same 20 resizes (canvas picture to picture size) with both resamplers.
  const auto mapping = fp::export_mapping(fp::background_geometry(1000, 700, 4000, 3000, "fit"));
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
  fp::PuzzleLayer layer("layer_001", photo(1000, 1000, 5, Mode::RGBA), fp::Point{0, 0});
  layer.perspective_enabled = true;
  layer.perspective_modified = true;
  layer.perspective_points = fp::Quad{fp::Point{-40, 30}, fp::Point{1080, -20}, fp::Point{1010, 1060}, fp::Point{20, 950}};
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
  fp::CollageModel model;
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

}  // namespace

// Saving the free collage on one core (cv::setNumThreads(1); the save runs on
// the UI thread). Goals, as the tool's users need them:
//   a 4000x3000 collage of 20 layers saved as PNG at level 9: composition
//     plus write < 4 s; the write alone within 1.2x of OpenCV's imwrite at
//     the same level on the same picture in the same run (`write_ratio`)
//   the same save through the PNG writer on one core and on eight: compose
//     plus write <= 12 s on one core, <= 2 s wall on eight
//   one batch pass (open a 4000x3000 background and a material, compose,
//     write PNG level 9): < 4 s
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "bench_goals.hpp"
#include "busy_processes.hpp"
#include "core/parallel.hpp"
#include "imaging/codec.hpp"
#include "imaging/png_writer.hpp"
#include "support/temp_dir.hpp"
#include "tools/collage/core/batch_render.hpp"
#include "tools/collage/core/collage_export.hpp"
#include "tools/collage/core/composition.hpp"

namespace {

using kelvora::imaging::Image;
using kelvora::imaging::ImagePtr;
using kelvora::imaging::Mode;
namespace collage = kelvora::collage;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A photo-like picture: smooth colour fields with a little grain, which PNG
// compresses about as well as a real photo (neither flat nor noise).
Image photo_like(int w, int h, int seed, Mode mode) {
  cv::RNG rng{uint64_t(seed) * 7919u + 1};
  cv::Mat coarse(std::max(2, h / 40), std::max(2, w / 40), CV_8UC3);
  rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(20), cv::Scalar::all(235));
  cv::Mat rgb;
  cv::resize(coarse, rgb, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(h, w, CV_8UC3);
  rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(3));
  rgb += grain;
  if (mode == Mode::RGB) return Image::wrap(Mode::RGB, rgb);
  cv::Mat rgba;
  cv::merge(std::vector<cv::Mat>{rgb, cv::Mat(h, w, CV_8UC1, cv::Scalar(255))}, rgba);
  return Image::wrap(Mode::RGBA, rgba);
}

// 20 layers of 300x200 on a 1000x750 canvas over a 4000x3000 background
// (fit: scale 0.25), half of them faded with rounded corners, two multiply.
collage::CollageModel twenty_layer_collage() {
  collage::CollageModel model;
  model.background_image = std::make_shared<const Image>(photo_like(4000, 3000, 1, Mode::RGB));
  for (int i = 0; i < 20; ++i) {
    collage::PuzzleLayer layer(collage::layer_id_for(i + 1),
                          std::make_shared<const Image>(photo_like(300, 200, i + 2, Mode::RGBA)),
                          collage::Point{30.0 + (i % 5) * 185.0, 30.0 + (i / 5) * 170.0});
    layer.rotation = (i % 3) * 7.0;
    if (i % 2 == 0) layer.edge_fade_radius = 10, layer.corner_radius = 12;
    if (i == 4 || i == 13) layer.overlay_blend_mode = collage::kBlendMultiply, layer.blend_strength = 0.8;
    model.add_layer(std::move(layer));
  }
  return model;
}

void BM_CollageSavePng(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  collage::CollageModel model = twenty_layer_collage();
  collage::MaskCache masks;
  kelvora::testing::TempDir dir;
  // The canvas has already drawn: transformed pictures and masks are cached.
  (void)collage::compose_final_image(model.layers, model.background_image, model.bg_fit_mode, 1000, 750, masks);
  double compose_ms = 0, write_ms = 0, opencv_ms = 0;
  for (auto _ : state) {
    auto a = Clock::now();
    Image picture = collage::compose_final_image(model.layers, model.background_image, model.bg_fit_mode, 1000, 750, masks);
    compose_ms = ms_since(a);
    a = Clock::now();
    const auto ok = collage::save_image_by_format(picture, dir / "collage.png", collage::kFormatPng, 100);
    write_ms = ms_since(a);
    if (!ok) state.SkipWithError(ok.message.c_str());
    state.PauseTiming();
    cv::Mat bgra;
    cv::cvtColor(picture.mat, bgra, cv::COLOR_RGBA2BGRA);
    a = Clock::now();
    cv::imwrite((dir / "opencv.png").string(), bgra, {cv::IMWRITE_PNG_COMPRESSION, 9});
    opencv_ms = ms_since(a);
    state.ResumeTiming();
  }
  state.counters["compose_ms"] = compose_ms;
  state.counters["write_ms"] = write_ms;
  state.counters["opencv_imwrite_ms"] = opencv_ms;
  state.counters["write_ratio"] = write_ms / std::max(1e-9, opencv_ms);
  state.counters["file_mb"] = double(fs::file_size(dir / "collage.png")) / 1048576.0;
  kelvora::bench::goal_ms(state, 4000);
  state.SetLabel("4000x3000, 20 layers, PNG level 9: compose + write, goal < 4000 ms; write_ratio goal <= 1.2");
}
BENCHMARK(BM_CollageSavePng)->Unit(benchmark::kMillisecond)->Iterations(2);

// The same save through the system's PNG writer on one core and on eight:
// compose + write, goal <= 12 s on one core and <= 2 s wall on eight. Also
// shows the file against one-thread deflate at the same level (the writer's
// strips may cost at most 0.5 %).
void BM_CollageSavePngCores(benchmark::State& state) {
  const int cores = int(state.range(0));
  // The eight-core row runs on every CPU even where `make bench` pins the
  // process to one.
  std::optional<kelvora::bench::EveryCpuForThisThread> every_cpu;
  if (cores > 1) every_cpu.emplace();
  kelvora::bench::limit_to_one_core();
  const int opencv_threads = cv::getNumThreads();
  const int saved_limit = kelvora::thread_limit();
  if (cores > 1) cv::setNumThreads(cores);
  kelvora::set_thread_limit(cores);
  collage::CollageModel model = twenty_layer_collage();
  collage::MaskCache masks;
  kelvora::testing::TempDir dir;
  (void)collage::compose_final_image(model.layers, model.background_image, model.bg_fit_mode, 1000, 750, masks);
  double compose_ms = 0, write_ms = 0;
  Image picture;
  for (auto _ : state) {
    auto a = Clock::now();
    picture = collage::compose_final_image(model.layers, model.background_image, model.bg_fit_mode, 1000, 750, masks);
    compose_ms = ms_since(a);
    a = Clock::now();
    const auto ok = collage::save_image_by_format(picture, dir / "collage.png", collage::kFormatPng, 100);
    write_ms = ms_since(a);
    if (!ok) state.SkipWithError(ok.message.c_str());
  }
  // One-thread deflate of the same rows in one strip (what libpng writes).
  static double one_strip_bytes = 0;
  if (one_strip_bytes == 0) {
    kelvora::imaging::PngWriteOptions one;
    one.level = 9;
    one.threads = cores;
    one.strip_bytes = size_t(1) << 40;
    if (auto png = kelvora::imaging::encode_png(picture, one)) one_strip_bytes = double(png->size());
  }
  const double file_bytes = double(fs::file_size(dir / "collage.png"));
  cv::setNumThreads(opencv_threads);
  kelvora::set_thread_limit(saved_limit);
  state.counters["compose_ms"] = compose_ms;
  state.counters["write_ms"] = write_ms;
  state.counters["file_mb"] = file_bytes / 1048576.0;
  state.counters["size_vs_one_strip_pct"] = one_strip_bytes > 0 ? (file_bytes / one_strip_bytes - 1) * 100 : 0;
  kelvora::bench::goal_ms(state, cores == 1 ? 12000 : 2000);
  state.SetLabel(cores == 1 ? "4000x3000, 20 layers, PNG level 9, one core: compose + write, goal <= 12000 ms"
                            : "4000x3000, 20 layers, PNG level 9, 8 cores (every CPU): compose + write, goal <= 2000 ms wall");
}
BENCHMARK(BM_CollageSavePngCores)->Arg(1)->Arg(8)->ArgName("cores")->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// A batch run's folders in a temporary one: `backgrounds` 4000x3000 pictures,
// one material for the first layer, the output folder, and the request over them.
struct BatchFolder {
  kelvora::testing::TempDir dir;
  collage::BatchRequest request;

  BatchFolder(const collage::CollageModel& model, int backgrounds) {
    fs::create_directories(dir / "backgrounds");
    fs::create_directories(dir / "materials" / "1");
    fs::create_directories(dir / "out");
    kelvora::imaging::EncodeOptions fast;
    fast.png_compression = 1;
    for (int i = 0; i < backgrounds; ++i)
      (void)kelvora::imaging::write_image_file(photo_like(4000, 3000, 31 + i, Mode::RGB),
                                               dir / "backgrounds" / ("b" + std::to_string(i) + ".png"), fast);
    (void)kelvora::imaging::write_image_file(photo_like(600, 400, 32, Mode::RGB), dir / "materials" / "1" / "a.png",
                                             fast);
    request.background_files = collage::collect_image_files(dir / "backgrounds");
    request.materials = collage::build_batch_material_map(dir / "materials", model.layers);
    request.output_dir = dir / "out";
    request.canvas_width = 1000;
    request.canvas_height = 750;
  }
};

void BM_CollageBatchPass(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  collage::CollageModel model = twenty_layer_collage();
  collage::MaskCache masks;
  const BatchFolder folder(model, 1);
  const collage::BatchRequest& request = folder.request;
  for (auto _ : state) {
    const collage::BatchOutcome outcome = collage::run_batch_passes(model, request, masks);
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
  }
  kelvora::bench::goal_ms(state, 4000);
  state.SetLabel("one pass: open 4000x3000 + material, 20 layers, PNG level 9; goal < 4000 ms");
}
BENCHMARK(BM_CollageBatchPass)->Unit(benchmark::kMillisecond)->Iterations(2);

// The heavy work that uses every core, on the quiet machine and while other
// programs keep half the CPUs busy, each at the application's thread count:
// goal busy <= 2.5x quiet for every row.
void BM_CollageSaveBusy(benchmark::State& state) {
  const kelvora::bench::ApplicationThreads threads;
  collage::CollageModel model = twenty_layer_collage();
  collage::MaskCache masks;
  kelvora::testing::TempDir dir;
  const auto save = [&] {
    Image picture =
        collage::compose_final_image(model.layers, model.background_image, model.bg_fit_mode, 1000, 750, masks);
    if (!collage::save_image_by_format(picture, dir / "collage.png", collage::kFormatPng, 100))
      state.SkipWithError("save failed");
  };
  kelvora::bench::quiet_and_busy_row(state, save, 3, 2.5,
                                     "collage of 20 layers on 4000x3000, compose + PNG level 9; goal busy <= 2.5x quiet");
}
BENCHMARK(BM_CollageSaveBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_PngStripsBusy(benchmark::State& state) {
  const kelvora::bench::ApplicationThreads threads;
  const Image picture = photo_like(4000, 3000, 41, Mode::RGBA);
  kelvora::imaging::PngWriteOptions options;
  options.level = 9;
  options.threads = threads.threads();
  const auto encode = [&] { benchmark::DoNotOptimize(kelvora::imaging::encode_png(picture, options)); };
  kelvora::bench::quiet_and_busy_row(state, encode, 3, 2.5,
                                     "PNG writer's strips, 4000x3000 RGBA level 9; goal busy <= 2.5x quiet");
}
BENCHMARK(BM_PngStripsBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_CollageBatchBusy(benchmark::State& state) {
  const kelvora::bench::ApplicationThreads threads;
  collage::CollageModel model = twenty_layer_collage();
  collage::MaskCache masks;
  const BatchFolder folder(model, 3);
  const collage::BatchRequest& request = folder.request;
  const auto batch = [&] {
    const collage::BatchOutcome outcome = collage::run_batch_passes(model, request, masks);
    if (!outcome.ok) state.SkipWithError(outcome.error.c_str());
  };
  kelvora::bench::quiet_and_busy_row(state, batch, 1, 2.5,
                                     "collage batch run of 3 backgrounds, 20 layers; goal busy <= 2.5x quiet");
}
BENCHMARK(BM_CollageBatchBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

// The 3D text tool's turning GIF and worker program on one core.
//  - The default 8-frame turning GIF, base render included, written to a
//    file: through the worker program (a run from the source tree) and inside
//    the application (the packaged build). Goal: under 3 s.
//  - The worker program from start to exit on blank text (it reads its
//    configuration, finds nothing to draw and ends). Goal: under 100 ms.
//  - Encoding the same eight turning frames with a palette per frame: our
//    writer beside ffmpeg (palettegen stats_mode=single, paletteuse new=1,
//    no dithering, one thread, the best of three runs) when it is installed.
//    Goal: our time / ffmpeg's at most 1.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bench_goals.hpp"
#include "gif_compare.hpp"
#include "imaging/codec.hpp"
#include "imaging/gif_animation.hpp"
#include "support/child_run.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/gif_export.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/core/render_launch.hpp"
#include "tools/text_3d/core/render_worker.hpp"

namespace {

using namespace kelvora::text_3d;
using kelvora::imaging::Image;
using kelvora::imaging::ImagePtr;
namespace fs = std::filesystem;

Image plain_card(const std::string&) {
  return Image::create(kelvora::imaging::Mode::RGB, 640, 360, cv::Scalar(28, 29, 31));
}

// Arg 0: through the worker program; 1: inside the application.
void BM_Text3DTurningGif8Frames(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  kelvora::testing::TempDir dir;
  LaunchSettings settings;
  const bool in_process = state.range(0) != 0;
  settings.order = in_process ? LaunchOrder::in_process_first : LaunchOrder::worker_program_first;
  settings.worker_program = KELVORA_TEXT3D_WORKER;
  settings.temp_dir = dir.path();
  // The application lowers the render thread's priority; here that would
  // carry over to the benchmarks after this one.
  settings.render_in_process = [](const Text3DRenderConfig& cfg, const fs::path& out) {
    return render_3d_text_in_process(cfg, out, {[](const std::string&) {}, [](const std::string&) {}, false});
  };
  RenderLauncher launcher(settings);
  const GifExportHooks hooks{[](const std::string&) {}, plain_card, nullptr};
  const fs::path out = dir / "turning.gif";
  for (auto _ : state) {
    const auto outcome = run_gif_export({default_tool_config(), 8, out, true}, launcher, hooks);
    if (!outcome.saved || outcome.base_failure) {
      state.SkipWithError(outcome.base_failure ? outcome.base_failure->c_str() : outcome.failure.c_str());
      break;
    }
  }
  if (fs::exists(out)) state.counters["size_KB"] = double(fs::file_size(out)) / 1024;
  state.SetLabel(in_process ? "base render inside the application" : "base render by the worker program");
  kelvora::bench::goal_ms(state, 3000);
}

void BM_Text3DWorkerStartToExitBlankText(benchmark::State& state) {
  kelvora::testing::TempDir dir;
  Text3DRenderConfig cfg = build_preview_config(default_tool_config());
  cfg["text"] = "";
  const fs::path config_file = dir / "blank.json";
  std::ofstream(config_file) << config_file_text(cfg);
  for (auto _ : state) {
    const auto run = kelvora::testing::run_child({KELVORA_TEXT3D_WORKER, config_file.string(), (dir / "x.png").string()});
    // Nothing to draw: it says so and ends with 1, writing no picture.
    if (run.exit_code != 1 || run.out.find("[Worker] 未生成3D数据") == std::string::npos) {
      state.SkipWithError("the worker did not end as expected on blank text");
      break;
    }
  }
  kelvora::bench::goal_ms(state, 100);
}

// The eight frames the default GIF writes: the base render composed on
// white, then turned.
const std::vector<ImagePtr>& turning_frames() {
  static const std::vector<ImagePtr> frames = [] {
    kelvora::testing::TempDir dir;
    const fs::path base = dir / "base.png";
    const RenderOptions quiet{[](const std::string&) {}, [](const std::string&) {}, false};
    std::vector<ImagePtr> out;
    if (!render_3d_text_in_process(build_gif_config(default_tool_config()), base, quiet)) return out;
    auto picture = kelvora::imaging::decode_image_file(base);
    if (!picture) return out;
    for (auto& f : make_turning_frames(compose_on_white(*picture), 8))
      out.push_back(std::make_shared<const Image>(std::move(f)));
    return out;
  }();
  return frames;
}

void BM_Text3DTurningFramesEncoding(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  const auto& frames = turning_frames();
  if (frames.empty()) {
    state.SkipWithError("base render failed");
    return;
  }
  kelvora::testing::TempDir dir;
  const fs::path ours = dir / "ours.gif";
  const std::vector<int> delays(frames.size(), 12);
  double our_seconds = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    std::FILE* f = std::fopen(ours.c_str(), "wb");
    const auto s = f ? kelvora::imaging::write_per_frame_palette_gif(f, frames, delays, 0)
                     : kelvora::Status::failure("cannot open");
    if (f) std::fclose(f);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    our_seconds = our_seconds == 0 ? took : std::min(our_seconds, took);
    if (!s) {
      state.SkipWithError(s.message.c_str());
      return;
    }
  }
  const double our_size = double(fs::file_size(ours));
  state.counters["size_KB"] = our_size / 1024;
  state.counters["psnr_dB"] = kelvora::bench::mean_gif_psnr(ours, frames);
  state.SetLabel(std::to_string(frames[0]->width()) + "x" + std::to_string(frames[0]->height()) + ", 8 frames");
  if (!kelvora::bench::program_installed("ffmpeg")) {
    std::printf("ffmpeg is not installed: the turning frames' encoding is not compared with it\n");
    return;
  }
  const fs::path raw = dir / "frames.rgb", theirs = dir / "ffmpeg.gif";
  kelvora::bench::write_raw_rgb(raw, frames);
  double their_seconds = 0;
  for (int run = 0; run < 3; ++run) {
    const auto r = kelvora::bench::ffmpeg_gif(
        raw, frames[0]->width(), frames[0]->height(), "25/3",
        "split[a][b];[a]palettegen=stats_mode=single[p];[b][p]paletteuse=new=1:dither=none", theirs);
    if (!r.ok) {
      std::printf("ffmpeg failed: %s\n", r.error.c_str());
      return;
    }
    their_seconds = run == 0 ? r.seconds : std::min(their_seconds, r.seconds);
  }
  const double their_size = double(fs::file_size(theirs));
  state.counters["ffmpeg_ms"] = their_seconds * 1e3;
  state.counters["ffmpeg_KB"] = their_size / 1024;
  state.counters["ffmpeg_psnr_dB"] = kelvora::bench::mean_gif_psnr(theirs, frames);
  state.counters["time_ratio_to_ffmpeg"] = our_seconds / their_seconds;  // goal <= 1
  std::printf("Text3DTurningFramesEncoding beside ffmpeg: %.1f ms / %.1f ms = %.2f (goal <= 1), size %.1f KB / %.1f KB\n",
              our_seconds * 1e3, their_seconds * 1e3, our_seconds / their_seconds, our_size / 1024, their_size / 1024);
}

BENCHMARK(BM_Text3DTurningGif8Frames)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Text3DWorkerStartToExitBlankText)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_Text3DTurningFramesEncoding)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

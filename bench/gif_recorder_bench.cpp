// The screen recorder on one core.
//  - Saving 240 frames of 720x405 screen-like content with one shared
//    palette, beside ffmpeg (palettegen, paletteuse dither=none) and
//    gifsicle -O3 on our file when they are installed. Goals: at least 10x
//    faster than ffmpeg, size at most ffmpeg's, mean PSNR within 1 dB of
//    ffmpeg's (a film of at most 256 colours comes back exact: 99 dB), and
//    gifsicle -O3 finds at most 2 % left to take from our file.
//  - Saving 1500 frames. Goal: under 8 s, with under 64 MB beyond the frames.
//  - One 1920x1080 grab (XShm) plus both watermarks. Goal: under 10 ms; the
//    reduction to 720 px wide apart. Needs a display (xvfb-run).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gif_compare.hpp"
#include "imaging/codec.hpp"
#include "imaging/gif_animation.hpp"
#include "imaging/resample.hpp"
#include "platform/screen_capture.hpp"
#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/gif_recorder/core/fake_screen.hpp"
#include "tools/gif_recorder/core/watermarks.hpp"

namespace {

using kelvora::imaging::Image;
using kelvora::imaging::ImagePtr;
namespace fs = std::filesystem;

std::vector<ImagePtr> screen_frames(int n) {
  std::vector<ImagePtr> frames;
  frames.reserve(size_t(n));
  for (int i = 0; i < n; ++i)
    frames.push_back(std::make_shared<const Image>(kelvora::testing::screen_like_frame(720, 405, i)));
  return frames;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

kelvora::Status save(const std::vector<ImagePtr>& frames, const fs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return kelvora::Status::failure("cannot open");
  auto s = kelvora::imaging::write_shared_palette_gif(f, frames, std::vector<int>(frames.size(), 4), {256, 0});
  std::fclose(f);
  return s;
}

void BM_Save240ScreenFrames(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto frames = screen_frames(240);
  kelvora::testing::TempDir dir;
  const fs::path ours = dir / "ours.gif";
  double our_seconds = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    if (!save(frames, ours)) state.SkipWithError("save failed");
    const double took = seconds_since(t);
    our_seconds = our_seconds == 0 ? took : std::min(our_seconds, took);  // the best, as for ffmpeg
  }
  const double our_size = double(fs::file_size(ours));
  const double our_psnr = kelvora::bench::mean_gif_psnr(ours, frames);
  state.counters["size_KB"] = our_size / 1024;
  state.counters["psnr_dB"] = our_psnr;
  if (kelvora::bench::program_installed("ffmpeg")) {
    const fs::path raw = dir / "frames.rgb", theirs = dir / "ffmpeg.gif";
    kelvora::bench::write_raw_rgb(raw, frames);
    // The same task: one palette for the whole film, no dithering. The best
    // of three runs (the process start included).
    double their_seconds = 0;
    for (int run = 0; run < 3; ++run) {
      const auto r = kelvora::bench::ffmpeg_gif(raw, 720, 405, "24", "split[a][b];[a]palettegen[p];[b][p]paletteuse=dither=none",
                                                theirs);
      if (!r.ok) {
        std::printf("ffmpeg failed: %s\n", r.error.c_str());
        their_seconds = 0;
        break;
      }
      their_seconds = run == 0 ? r.seconds : std::min(their_seconds, r.seconds);
    }
    if (their_seconds > 0) {
      const double their_size = double(fs::file_size(theirs));
      const double their_psnr = kelvora::bench::mean_gif_psnr(theirs, frames);
      state.counters["ffmpeg_ms"] = their_seconds * 1e3;
      state.counters["ffmpeg_KB"] = their_size / 1024;
      state.counters["ffmpeg_psnr_dB"] = their_psnr;
      state.counters["ffmpeg_time_ratio"] = their_seconds / our_seconds;  // goal >= 10
      state.counters["ffmpeg_size_ratio"] = their_size / our_size;        // goal >= 1
      state.counters["ffmpeg_psnr_gap_dB"] = their_psnr - our_psnr;      // goal <= 1
      std::printf("Save240ScreenFrames beside ffmpeg: time %.0f ms / %.0f ms = %.1fx faster (goal >= 10x); size %.1f KB "
                  "/ %.1f KB = %.2f (goal >= 1); PSNR %.1f dB / %.1f dB, %.2f dB below (goal <= 1 dB)\n",
                  their_seconds * 1e3, our_seconds * 1e3, their_seconds / our_seconds, their_size / 1024,
                  our_size / 1024, their_size / our_size, their_psnr, our_psnr, their_psnr - our_psnr);
    }
  } else {
    std::printf("ffmpeg is not installed: no comparison with it\n");
  }
  if (kelvora::bench::program_installed("gifsicle")) {
    const fs::path squeezed = dir / "gifsicle.gif";
    const auto r = kelvora::bench::run_program({"gifsicle", "-O3", ours.string(), "-o", squeezed.string()});
    if (r.ok && fs::exists(squeezed)) {
      const double left = 1.0 - double(fs::file_size(squeezed)) / our_size;
      state.counters["gifsicle_O3_left_pct"] = 100.0 * left;  // goal <= 2
      std::printf("Save240ScreenFrames: gifsicle -O3 on our file gives %.1f KB, %.1f %% left to take (goal <= 2 %%)\n",
                  double(fs::file_size(squeezed)) / 1024, 100.0 * left);
    }
  } else {
    std::printf("gifsicle is not installed: no comparison with it\n");
  }
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

void BM_Save1500Frames(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto frames = screen_frames(1500);
  kelvora::testing::TempDir dir;
  double extra_mb = 0;
  for (auto _ : state) {
    // The peak is measured from here: the frames already exist.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kb("VmRSS:");
    if (!save(frames, dir / "long.gif")) state.SkipWithError("save failed");
    extra_mb = double(status_kb("VmHWM:") - before) / 1024.0;
  }
  state.counters["beyond_frames_MB"] = extra_mb;  // goal < 64
  state.counters["size_MB"] = double(fs::file_size(dir / "long.gif")) / (1 << 20);
}

void BM_Grab1080pWithWatermarks(benchmark::State& state) {
  cv::setNumThreads(1);
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no display (run under xvfb-run)");
    return;
  }
  kelvora::platform::init_x_threads();
  auto session = kelvora::platform::system_screen_source()->open_session();
  if (!session) {
    state.SkipWithError(session.error().c_str());
    return;
  }
  kelvora::testing::TempDir dir;
  const fs::path logo = dir / "logo.png";
  Image picture = Image::create(kelvora::imaging::Mode::RGBA, 400, 200, cv::Scalar(30, 144, 255, 200));
  if (!kelvora::imaging::write_image_file(picture, logo)) state.SkipWithError("logo");
  kelvora::gif_recorder::WatermarkPainter painter;
  kelvora::gif_recorder::TextWatermark text;
  text.enabled = true;
  text.text = "Kelvora 录制";
  text.font_size = 28;
  text.color = {255, 255, 255, 200};
  const kelvora::gif_recorder::ImageWatermark image{true, logo.string(), 0.8, 0.2, "top_left"};
  const bool reduce = state.range(0) != 0;
  for (auto _ : state) {
    auto grabbed = (*session)->grab({0, 0, 1920, 1080});
    if (!grabbed) {
      state.SkipWithError(grabbed.error().c_str());
      break;
    }
    Image frame = std::move(grabbed).value();
    painter.apply(frame, text, image);
    if (reduce) frame = kelvora::imaging::resize(frame, 720, 405, kelvora::imaging::Filter::Bilinear);
    benchmark::DoNotOptimize(frame.mat.data);
  }
  state.SetLabel(std::string((*session)->method()) + (reduce ? " + reduction to 720x405" : ""));
}

BENCHMARK(BM_Save240ScreenFrames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Save1500Frames)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Grab1080pWithWatermarks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

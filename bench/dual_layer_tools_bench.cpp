// The QR code generator and the dual-background generation on one core
// (cv::setNumThreads(1); both run their work on one thread). Goals, as the
// tools' users need them:
//   📱 at 1920x1080 (darken, paste, scan note with its decode pre-check): < 150 ms
//   the dual-background generation of 4000x3000 + 3000x3000: < 500 ms, and
//   beside it the same generation with OpenCV's INTER_LANCZOS4 in place of our
//   resampler, reported as a ratio (ours / OpenCV's).
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_goals.hpp"
#include "imaging/convert.hpp"
#include "dual_layer_picture.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/phantom_tank_presenter.hpp"
#include "tools/dual_layer/core/qr_generator_presenter.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace {

using kelvora::imaging::Image;
using kelvora::imaging::Mode;
namespace dl = kelvora::dual_layer;

// A photo-like picture: smooth colour with fine grain (every value in use).
Image photo(int w, int h, int seed) {
  Image m = Image::create(Mode::RGB, w, h);
  cv::RNG rng(seed);
  cv::Mat small(std::max(1, h / 64), std::max(1, w / 64), CV_8UC3);
  rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(230));
  cv::resize(small, m.mat, m.mat.size(), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(h, w, CV_8UC3);
  rng.fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(12));
  m.mat += grain;
  return m;
}

class SilentQrView final : public dl::QrGeneratorView {
 public:
  std::string qr_content() const override { return "https://example.com/kelvora/qr?id=2024"; }
  std::string level_text() const override { return "最高 (H)"; }
  double box_size() const override { return 12; }
  double border() const override { return 4; }
  void show_preview(dl::QrGeneratorSlot, const Image&) override {}
  void show_preview_text(dl::QrGeneratorSlot, const std::string&) override {}
  void set_status(const std::string& text) override { status = text; }
  void set_generate_button(const std::string&, bool) override {}
  void set_save_enabled(bool) override {}
  std::string status;
};

void BM_QrGeneratorGenerate(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  kelvora::bench::goal_ms(state, 150);
  SilentQrView view;
  kelvora::ui::ScriptedDialogService dialogs;
  dl::QrGeneratorServices s;
  s.dialogs = &dialogs;
  const Image bg = photo(1920, 1080, 5);
  s.load_picture = kelvora::bench::picture_in_memory(bg);
  // Nothing is handed to a worker: the background is there after the load.
  s.submit = [](const std::string&, dl::WorkerTask, dl::WorkerDone) { return false; };
  s.to_ui = [](std::function<void()> f) { f(); };
  dl::QrGeneratorPresenter presenter(view, s);
  presenter.load_background("background.png");
  for (auto _ : state) {
    presenter.generate_qr();
    benchmark::DoNotOptimize(presenter.result_image().get());
  }
  const bool passed = view.status.find("扫码预检通过") != std::string::npos;
  state.SetLabel(std::string("1920x1080, goal < 150 ms") + (passed ? ", pre-check passed" : ", PRE-CHECK FAILED"));
}
BENCHMARK(BM_QrGeneratorGenerate)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same generation as compute_phantom_tank with OpenCV's Lanczos doing the
// fitting: each picture scaled into the common size and, when it does not
// fill it, centred in grey on white.
Image fit_with_opencv(const Image& picture, int tw, int th) {
  const double scale = std::min(static_cast<double>(tw) / picture.width(), static_cast<double>(th) / picture.height());
  const int nw = std::max(1, static_cast<int>(picture.width() * scale));
  const int nh = std::max(1, static_cast<int>(picture.height() * scale));
  Image resized;
  resized.mode = picture.mode;
  cv::resize(picture.mat, resized.mat, cv::Size(nw, nh), 0, 0, cv::INTER_LANCZOS4);
  if (nw >= tw && nh >= th) return resized;
  Image canvas = Image::create(Mode::L, tw, th, cv::Scalar(255));
  dl::as_grey(resized).mat.copyTo(canvas.mat(cv::Rect((tw - nw) / 2, (th - nh) / 2, nw, nh)));
  return canvas;
}

Image opencv_phantom_tank(const Image& light, const Image& dark) {
  const int tw = std::max(light.width(), dark.width()), th = std::max(light.height(), dark.height());
  const Image l = dl::PhantomTankCore::light_process(fit_with_opencv(light, tw, th));
  const Image d = dl::PhantomTankCore::dark_process(fit_with_opencv(dark, tw, th));
  return dl::PhantomTankCore::generate_phantom_tank(l, d);
}

void BM_DualBackground12MP(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  kelvora::bench::goal_ms(state, 500);
  const Image light = photo(4000, 3000, 7), dark = photo(3000, 3000, 9);
  double ours = 0, theirs = 0;
  int runs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = dl::compute_phantom_tank(light, dark);
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(outcome.result.get());
    state.PauseTiming();
    const auto t2 = std::chrono::steady_clock::now();
    const Image other = opencv_phantom_tank(light, dark);
    const auto t3 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(other.mat.data);
    state.ResumeTiming();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t3 - t2).count();
    ++runs;
    if (!outcome.result || outcome.result->width() != 4000) state.SkipWithError("no 4000x3000 result");
  }
  state.counters["opencv_lanczos_ms"] = 1000.0 * theirs / std::max(1, runs);
  char label[160];
  std::snprintf(label, sizeof label, "4000x3000 + 3000x3000, goal < 500 ms; INTER_LANCZOS4 in its place %.0f ms, ratio %.2f",
                1000.0 * theirs / std::max(1, runs), theirs > 0 ? ours / theirs : 0.0);
  state.SetLabel(label);
}
BENCHMARK(BM_DualBackground12MP)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

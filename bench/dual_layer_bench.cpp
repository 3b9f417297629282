// The dual-layer visual tool on one core (cv::setNumThreads(1); the tool runs
// wholly on the UI thread). Goals, as the tool's users need them:
//   🎭 (canvas, composition, previews, over-black, pre-check): 1920x1080 < 200 ms, 6000x4000 < 1 s
//   decode_qr of a clean code: <= 1.2x one bare read of the same grey picture
//   every attempt failing on a 6000x4000 picture: < 3 s
//   generate_phantom_tank: no slower than the same arithmetic in cv::subtract / cv::divide
//   the grey-plus-alpha PNG of a 12-megapixel result at the tool's zlib level: < 1 s
//   peak memory of a 24-megapixel 🎭: < 10 bytes a pixel
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "dual_layer_picture.hpp"
#include "tools/dual_layer/core/qr_decoder.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/qr_canvas.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace {

using kelvora::imaging::Image;
using kelvora::imaging::Mode;
namespace dl = kelvora::dual_layer;

// A photo-like background: smooth colour with fine grain (every value in use).
Image photo(int w, int h) {
  Image m = Image::create(Mode::RGB, w, h);
  cv::RNG rng(11);
  cv::Mat small(std::max(1, h / 64), std::max(1, w / 64), CV_8UC3);
  rng.fill(small, cv::RNG::UNIFORM, cv::Scalar::all(30), cv::Scalar::all(230));
  cv::resize(small, m.mat, m.mat.size(), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(h, w, CV_8UC3);
  rng.fill(grain, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(12));
  m.mat += grain;
  return m;
}

// A view that shows nothing: the presenter's own work is what is measured.
class SilentView final : public dl::PhantomQrView {
 public:
  std::string qr_content() const override { return "https://example.com/kelvora 🎭"; }
  void set_char_count(const std::string&) override {}
  std::string level_text() const override { return "最高 (H)"; }
  std::string box_size_text() const override { return "12"; }
  std::string border_text() const override { return "4"; }
  void show_preview(dl::PreviewSlot, const Image&) override {}
  void show_preview_text(dl::PreviewSlot, const std::string&) override {}
  void set_status(const std::string& text) override { status = text; }
  std::string status;
};

// A presenter holding a background of w x h and a generated code.
struct Rig {
  SilentView view;
  kelvora::ui::ScriptedDialogService dialogs;
  std::unique_ptr<dl::PhantomQrPresenter> presenter;
  Rig(int w, int h) {
    dl::PhantomQrServices s;
    s.dialogs = &dialogs;
    const Image bg = photo(w, h);
    s.load_picture = kelvora::bench::picture_in_memory(bg);
    // Nothing is handed to a worker: the generation runs inside the call, so
    // each iteration times the whole of it and the result is there after.
    s.submit = [](const std::string&, dl::WorkerTask, dl::WorkerDone) { return false; };
    s.to_ui = [](std::function<void()> f) { f(); };
    presenter = std::make_unique<dl::PhantomQrPresenter>(view, s);
    presenter->load_background("background.png");
    presenter->generate_qr();
  }
};

void BM_PhantomQr(benchmark::State& state) {
  cv::setNumThreads(1);
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Rig rig(w, h);
  for (auto _ : state) {
    rig.presenter->generate_phantom_qr();
    benchmark::DoNotOptimize(rig.presenter->result_image().get());
  }
  const bool passed = rig.view.status.find("扫码预检通过") != std::string::npos;
  state.SetLabel(std::string(w * h > 3'000'000 ? "goal < 1000 ms" : "goal < 200 ms") +
                 (passed ? ", pre-check passed" : ", PRE-CHECK FAILED"));
}
BENCHMARK(BM_PhantomQr)->Args({1920, 1080})->Args({6000, 4000})->Unit(benchmark::kMillisecond)->UseRealTime();

// A clean code: the scan-safe code on its own, as grey.
const Image& clean_code() {
  static const Image code = [] {
    auto qr = dl::build_scan_safe_qr_image(kelvora::dual_layer::qr_encoder(), "https://example.com/kelvora 🎭");
    return qr->image;
  }();
  return code;
}

void BM_DecodeQrClean(benchmark::State& state) {
  cv::setNumThreads(1);
  for (auto _ : state) benchmark::DoNotOptimize(dl::decode_qr(clean_code()));
  state.SetLabel("goal <= 1.2x BM_BareReadClean");
}
void BM_BareReadClean(benchmark::State& state) {
  cv::setNumThreads(1);
  for (auto _ : state) benchmark::DoNotOptimize(kelvora::dual_layer::read_qr_code(clean_code().mat));
}
BENCHMARK(BM_DecodeQrClean)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareReadClean)->Unit(benchmark::kMillisecond);

void BM_DecodeQrAllAttemptsFail(benchmark::State& state) {
  cv::setNumThreads(1);
  const Image grey = kelvora::imaging::convert(photo(6000, 4000), Mode::L);
  for (auto _ : state) {
    auto text = dl::decode_qr(grey);
    if (!text || !text->empty()) state.SkipWithError("a code was read in a picture without one");
  }
  state.SetLabel("6000x4000, goal < 3000 ms");
}
BENCHMARK(BM_DecodeQrAllAttemptsFail)->Unit(benchmark::kMillisecond)->Iterations(3);

// The composition against the same arithmetic in whole-array OpenCV calls.
struct Pair {
  Image light, dark;
};
const Pair& tone_pair() {
  static const Pair p = [] {
    const Image a = photo(1920, 1080), b = photo(1920, 1080);
    return Pair{dl::PhantomTankCore::light_process(a), dl::PhantomTankCore::dark_process(b)};
  }();
  return p;
}

void BM_GeneratePhantomTank(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto& p = tone_pair();
  for (auto _ : state) benchmark::DoNotOptimize(dl::PhantomTankCore::generate_phantom_tank(p.light, p.dark).mat.data);
  state.SetLabel("1920x1080, goal <= 1x BM_OpenCvPhantomTank");
}
void BM_OpenCvPhantomTank(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto& p = tone_pair();
  for (auto _ : state) {
    cv::Mat l16, d16, alpha16, alpha8, alpha_f, d_f, grey_f, grey8, out;
    p.light.mat.convertTo(l16, CV_16S);
    p.dark.mat.convertTo(d16, CV_16S);
    cv::subtract(d16, l16, alpha16);
    cv::add(alpha16, cv::Scalar(255), alpha16);
    alpha16.convertTo(alpha8, CV_8U);  // clamped to 0..255
    alpha8.convertTo(alpha_f, CV_32F);
    p.dark.mat.convertTo(d_f, CV_32F);
    cv::divide(d_f, alpha_f, grey_f, 255.0);  // 0 where alpha is 0
    grey_f.convertTo(grey8, CV_8U);
    cv::merge(std::vector<cv::Mat>{grey8, alpha8}, out);
    benchmark::DoNotOptimize(out.data);
  }
}
BENCHMARK(BM_GeneratePhantomTank)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvPhantomTank)->Unit(benchmark::kMillisecond);

void BM_LaPngWrite12MP(benchmark::State& state) {
  cv::setNumThreads(1);
  Rig rig(4000, 3000);
  rig.presenter->generate_phantom_qr();
  const Image& result = *rig.presenter->result_image();
  size_t bytes = 0;
  kelvora::imaging::EncodeOptions save;
  save.png_compression = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto png = kelvora::imaging::encode_image(result, kelvora::imaging::ImageFormat::PNG, save);
    bytes = png ? png->size() : 0;
  }
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.SetLabel(save.png_compression == dl::kSavePngCompression ? "4000x3000 LA, the tool's level, goal < 1000 ms"
                                                                 : "4000x3000 LA, for comparison");
}
BENCHMARK(BM_LaPngWrite12MP)->Arg(dl::kSavePngCompression)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(3);

// Resident memory: now and the high-water mark (which clear_refs resets).
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return -1;
}

void BM_PeakMemory24MP(benchmark::State& state) {
  cv::setNumThreads(1);
  const double pixels = 6000.0 * 4000.0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = status_kb("VmRSS:");
    state.ResumeTiming();
    {
      Rig rig(6000, 4000);  // the background (3 bytes a pixel) and the code
      rig.presenter->generate_phantom_qr();
      rig.presenter->generate_phantom_qr();  // a second press, with the first result still held
    }
    state.PauseTiming();
    const long peak = status_kb("VmHWM:");
    state.counters["bytes_per_pixel"] = (peak - base) * 1024.0 / pixels;
    state.ResumeTiming();
  }
  state.SetLabel("6000x4000, background loaded and a result held, goal < 10 bytes a pixel");
}
BENCHMARK(BM_PeakMemory24MP)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace


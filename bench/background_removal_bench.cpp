// The background removal tool's work per file on the full-layout model
// (written into the build folder by the cut-out benchmarks' writer), one core.
//
// Goals (this kind of machine):
//   a 4000 x 3000 JPEG end to end per mode, without the pause between files
//   (open upright, fit, cut-out, soften, restore, PNG write)
//                                    <= the one-thread pass + 1.5 s
//   the PNG write of the 12 MP cut-out <= 1.2x cv::imencode at the same level
//   drawing a 12 MP cut-out on a 900 x 700 canvas (whole-factor average,
//   Lanczos, composite onto the canvas colour)  <= 100 ms
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "app_rig.hpp"
#include "bench_display.hpp"
#include "bench_goals.hpp"
#include "busy_processes.hpp"
#include "core/parallel.hpp"
#include "imaging/codec.hpp"
#include "imaging/display_thumbnail.hpp"
#include "imaging/resample.hpp"
#include "imaging/image_limits.hpp"
#include "tools/background_removal/engine/matting_engine.hpp"
#include "support/u2net_layout.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "tools/background_removal/core/removal_plan.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "ui/tk/photo.hpp"

namespace {

using namespace kelvora;
namespace fs = std::filesystem;
namespace br = kelvora::background_removal;

fs::path data_dir() { return fs::path(KELVORA_BENCH_DATA_DIR); }

// The model of the U2-Net layout (random weights), written once per build folder.
const fs::path& model_file() {
  static const fs::path p = [] {
    const fs::path f = data_dir() / "u2net_layout_random.onnx";
    std::error_code ec;
    if (!fs::exists(f, ec) || fs::file_size(f, ec) < 170'000'000) {
      fs::create_directories(f.parent_path(), ec);
      const auto model = testing::make_u2net_model();
      std::ofstream(f, std::ios::binary | std::ios::trunc).write(model.bytes.data(), std::streamsize(model.bytes.size()));
    }
    return f;
  }();
  return p;
}

std::shared_ptr<background_removal::MattingSession> full_session() {
  static std::shared_ptr<background_removal::MattingSession> session = [] {
    auto bytes = imaging::read_file_bytes(model_file());
    if (!bytes) return std::shared_ptr<background_removal::MattingSession>();
    auto loaded = background_removal::MattingSession::load(*bytes);
    return loaded ? *loaded : std::shared_ptr<background_removal::MattingSession>();
  }();
  return session;
}

// A 4000 x 3000 camera-like JPEG: smooth gradients with a bright subject.
const fs::path& photo_file() {
  static const fs::path p = [] {
    const fs::path f = data_dir() / "photo_4000x3000.jpg";
    std::error_code ec;
    if (fs::exists(f, ec)) return f;
    fs::create_directories(f.parent_path(), ec);
    imaging::Image img = imaging::Image::create(imaging::Mode::RGB, 4000, 3000);
    for (int y = 0; y < 3000; ++y) {
      auto* row = img.mat.ptr<uint8_t>(y);
      for (int x = 0; x < 4000; ++x) {
        row[3 * x] = uint8_t(40 + 60 * x / 4000);
        row[3 * x + 1] = uint8_t(90 + 50 * y / 3000);
        row[3 * x + 2] = uint8_t(160 - 40 * (x + y) / 7000);
      }
    }
    cv::circle(img.mat, {2000, 1500}, 900, cv::Scalar(230, 120, 60), cv::FILLED);
    (void)imaging::write_image_file(img, f, {.quality = 92});
    return f;
  }();
  return p;
}

void BM_RemovalFileEndToEnd(benchmark::State& state) {
  cv::setNumThreads(1);
  set_thread_limit(1);  // the pass's threads: the row's goal is the one-thread pass's
  const char* modes[] = {"极速", "通用", "高质量"};
  const std::string mode = modes[state.range(0)];
  auto session = full_session();
  if (!session) {
    state.SkipWithError("model not loaded");
    return;
  }
  const fs::path out = data_dir() / "removal_out.png";
  for (auto _ : state) {
    auto opened = imaging::safe_open_image(photo_file(), false, imaging::ImageOrientation::Upright);
    if (!opened.image) {
      state.SkipWithError(opened.detail.c_str());
      return;
    }
    imaging::Image cut = br::cut_out_for_mode(*session, *opened.image, mode);
    if (!imaging::write_image_file(cut, out)) state.SkipWithError("write failed");
  }
  state.SetLabel(mode + ": goal <= one-thread pass (BM_MattingPass/1) + 1.5 s");
}
BENCHMARK(BM_RemovalFileEndToEnd)->Arg(0)->Arg(1)->Arg(2)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

// The tool's cut-out of one 1920 x 1080 photo at the application's thread
// count (one per CPU), on the quiet machine and while other programs keep
// half the CPUs busy: goal busy <= 2x quiet.
void BM_RemovalCutoutBusy(benchmark::State& state) {
  const kelvora::bench::ApplicationThreads threads;
  auto session = full_session();
  if (!session) {
    state.SkipWithError("model not loaded");
    return;
  }
  imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, 1920, 1080);
  cv::resize(imaging::safe_open_image(photo_file(), false, imaging::ImageOrientation::Upright).image->mat, photo.mat,
             cv::Size(1920, 1080), 0, 0, cv::INTER_AREA);
  const auto cut_out = [&] { benchmark::DoNotOptimize(br::cut_out_for_mode(*session, photo, "极速").mat.data); };
  kelvora::bench::quiet_and_busy_row(state, cut_out, 3, 2.0, "1920x1080, 极速, one thread per CPU: goal busy <= 2x quiet");
}
BENCHMARK(BM_RemovalCutoutBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The same cut-out as a user makes it in the real main window: the tool
// opened from the sidebar, one 1920 x 1080 photo chosen, "开始" clicked; the
// time from the click to the result in the tool, quiet and while other
// programs keep half the CPUs busy: goal busy <= 2x quiet.
void BM_RemovalWindowCutoutBusy(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  const kelvora::bench::ApplicationThreads threads;
  kelvora::testing::TempDir dir;
  const fs::path photo_path = dir / "photo_1920x1080.png";
  {
    imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, 1920, 1080);
    cv::resize(imaging::safe_open_image(photo_file(), false, imaging::ImageOrientation::Upright).image->mat,
               photo.mat, cv::Size(1920, 1080), 0, 0, cv::INTER_AREA);
    if (!imaging::write_image_file(photo, photo_path)) {
      state.SkipWithError("the photo could not be written");
      return;
    }
  }
  // The tool's own store over a folder that holds the model (no digest to
  // check: the weights are random), and an engine of its own.
  std::error_code ec;
  fs::create_directories(dir / "models", ec);
  fs::create_symlink(model_file(), dir / "models" / "u2net.onnx", ec);
  br::ModelStoreSetup setup;
  setup.model_dir = dir / "models";
  setup.models = {{"u2net", br::ModelEntry{.fname = "u2net.onnx", .label = "U²-Net"}}};
  setup.environment = [](const char*) { return std::nullopt; };
  auto store = std::make_shared<br::ModelStore>(std::move(setup));
  auto engine = std::make_shared<br::MattingEngine>(*store);
  {
    kelvora::bench::AppRig rig;
    rig.extra_factories["background_removal"] =
        br::BackgroundRemovalModule::factory(br::RemovalBackend{store, engine, system_clock()});
    std::string error;
    if (!rig.start(error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    std::shared_ptr<br::BackgroundRemovalModule> tool;
    if (!rig.open_tool("background_removal") ||
        !(tool = std::dynamic_pointer_cast<br::BackgroundRemovalModule>(rig.window().current_module()))) {
      state.SkipWithError("the background remover did not open");
      return;
    }
    rig.dialogs().file_answers.push_back({photo_path.string()});
    rig.click(*tool->widgets().btn_single);
    if (!rig.pump_until([&] { return tool->preview_kind() == "original"; }, 60.0)) {
      state.SkipWithError("the photo did not load");
      return;
    }
    bool failed = false;
    // From the click until the result is shown and written and the tool
    // takes the next click.
    const auto idle = [&] { return tool->widgets().btn_process->cget("state").text() != "disabled"; };
    const auto cut_out = [&] {
      const auto before = tool->current_result();
      rig.click(*tool->widgets().btn_process);
      if (!rig.pump_until([&] { return tool->current_result() && tool->current_result() != before && idle(); },
                          300.0))
        failed = true;
    };
    if (!rig.pump_until(idle, 60.0)) {
      state.SkipWithError("the start button never became usable");
      return;
    }
    const auto figures = kelvora::bench::time_quiet_and_busy(cut_out, 3);
    if (failed) {
      state.SkipWithError("the cut-out did not finish in the window");
      return;
    }
    kelvora::bench::report_quiet_and_busy(state, figures, 2.0);
    state.SetLabel("real window, 1920x1080, 极速, click to the written result: goal busy <= 2x quiet");
  }
}
BENCHMARK(BM_RemovalWindowCutoutBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

imaging::Image twelve_megapixel_cutout() {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, 4000, 3000, cv::Scalar(0, 0, 0, 0));
  for (int y = 0; y < 3000; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < 4000; ++x) {
      row[4 * x] = uint8_t(40 + 60 * x / 4000);
      row[4 * x + 1] = uint8_t(90 + 50 * y / 3000);
      row[4 * x + 2] = uint8_t(160 - 40 * (x + y) / 7000);
    }
  }
  cv::circle(img.mat, {2000, 1500}, 900, cv::Scalar(230, 120, 60, 255), cv::FILLED);
  return img;
}

void BM_RemovalPngWrite(benchmark::State& state) {
  const imaging::Image cut = twelve_megapixel_cutout();
  for (auto _ : state) {
    auto png = imaging::encode_image(cut, imaging::ImageFormat::PNG);
    benchmark::DoNotOptimize(png->data());
  }
  state.SetLabel("goal <= 1.2x BM_RemovalOpenCvPng");
}
BENCHMARK(BM_RemovalPngWrite)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_RemovalOpenCvPng(benchmark::State& state) {
  const imaging::Image cut = twelve_megapixel_cutout();
  cv::Mat bgra;
  cv::cvtColor(cut.mat, bgra, cv::COLOR_RGBA2BGRA);
  std::vector<uint8_t> buf;
  for (auto _ : state) {
    cv::imencode(".png", bgra, buf, {cv::IMWRITE_PNG_COMPRESSION, 6});
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetLabel("reference: cv::imencode at level 6");
}
BENCHMARK(BM_RemovalOpenCvPng)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the page does to show a cut-out: fit into the canvas less 10 px a
// side (whole-factor average weighted by alpha, then Lanczos on the small
// rest), then composite onto the canvas colour for Tk. The reference beside
// it is the one-step Lanczos fit of our resampler.
void BM_RemovalDrawOnCanvas(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  const imaging::Image cut = twelve_megapixel_cutout();
  for (auto _ : state) {
    imaging::Image shown = imaging::display_thumbnail(cut, 900 - 20, 700 - 20);
    imaging::Image opaque = ui::tk::flatten_opaque(shown, {255, 255, 255});
    benchmark::DoNotOptimize(opaque.mat.data);
  }
  kelvora::bench::goal_ms(state, 100);
}
BENCHMARK(BM_RemovalDrawOnCanvas)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same picture again at the same canvas size (an appearance switch, the
// page shown again): the fitted copy is kept, only the compositing is redone.
void BM_RemovalRedrawOnCanvas(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  const imaging::Image shown = imaging::display_thumbnail(twelve_megapixel_cutout(), 900 - 20, 700 - 20);
  for (auto _ : state) {
    imaging::Image opaque = ui::tk::flatten_opaque(shown, {15, 16, 17});
    benchmark::DoNotOptimize(opaque.mat.data);
  }
  kelvora::bench::goal_ms(state, 100);
}
BENCHMARK(BM_RemovalRedrawOnCanvas)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_RemovalDrawOneStepLanczos(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  const imaging::Image cut = twelve_megapixel_cutout();
  const auto [w, h] = imaging::thumbnail_size(cut.width(), cut.height(), 900 - 20, 700 - 20);
  for (auto _ : state) {
    imaging::Image shown = imaging::resize(cut, w, h, imaging::Filter::Lanczos);
    benchmark::DoNotOptimize(shown.mat.data);
  }
  state.SetLabel("reference: the resampler alone, Lanczos in one step");
}
BENCHMARK(BM_RemovalDrawOneStepLanczos)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

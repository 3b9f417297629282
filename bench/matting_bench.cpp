// The cut-out engine on a model of U²-Net's exact layout with random weights,
// written into the build folder on first use (about 176 MB, never committed).
//
// Goals (this kind of machine):
//   import once per process  <= 5 s                  (seen 3.6 s)
//   one pass, 1 / 2 threads  <= 1.1x the seen 1.58 / 1.21 s
//                            (ONNX Runtime 1.31 for reference: 752 / 403 ms)
//   pre + post of one cut-out per mode at its working size (384x288,
//   1024x768, 2048x1536) < 10 % of the pass at the same thread count
//   MD5 of the 176 MB file   <= 1.2x md5sum
//   memory after the load    <= 2x the file
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <opencv2/core.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>

#include "core/digest.hpp"
#include "imaging/image.hpp"
#include "platform/subprocess_utils.hpp"
#include "services/matting_engine.hpp"
#include "services/memory_optimizer.hpp"
#include "support/u2net_layout.hpp"

namespace {

using namespace kelvora;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

fs::path model_file() { return fs::path(KELVORA_BENCH_DATA_DIR) / "u2net_layout_random.onnx"; }

// Writes the model once; later runs reuse the file.
const fs::path& ensure_model() {
  static const fs::path path = [] {
    const fs::path p = model_file();
    std::error_code ec;
    if (fs::exists(p, ec) && fs::file_size(p, ec) > 170'000'000) return p;
    fs::create_directories(p.parent_path(), ec);
    const auto model = testing::make_u2net_model();
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(model.bytes.data(), std::streamsize(model.bytes.size()));
    std::printf("wrote %s: %.1f MB, %llu parameters\n", p.c_str(), double(model.bytes.size()) / 1048576.0,
                static_cast<unsigned long long>(model.parameters));
    return p;
  }();
  return path;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::vector<uint8_t> bytes(fs::file_size(p));
  std::FILE* f = std::fopen(p.c_str(), "rb");
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  bytes.resize(n);
  return bytes;
}

double rss_mb() { return services::rss_megabytes(*services::process_rss_reader()); }

// The one session of the process, loaded by the import benchmark (or on first need).
std::shared_ptr<services::MattingSession>& session() {
  static std::shared_ptr<services::MattingSession> s;
  return s;
}

void BM_MattingImport(benchmark::State& state) {
  cv::setNumThreads(1);
  const fs::path& path = ensure_model();
  for (auto _ : state) {
    session().reset();
    malloc_trim(0);
    const double before = rss_mb();
    std::vector<uint8_t> bytes = read_all(path);
    const auto t = std::chrono::steady_clock::now();
    auto loaded = services::MattingSession::load(bytes);
    state.SetIterationTime(Seconds(std::chrono::steady_clock::now() - t).count());
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
    session() = *loaded;
    bytes = {};
    bytes.shrink_to_fit();
    malloc_trim(0);
    const double file_mb = double(fs::file_size(path)) / 1048576.0;
    state.counters["rss_growth_MB"] = rss_mb() - before;
    state.counters["file_MB"] = file_mb;
    state.counters["goal_MB"] = 2 * file_mb;
  }
  state.SetLabel("goal <= 5 s once per process (seen 3.6 s); memory after load <= 2x the file");
}
BENCHMARK(BM_MattingImport)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_MattingPass(benchmark::State& state) {
  const int threads = int(state.range(0));
  cv::setNumThreads(threads);
  if (!session()) {
    auto loaded = services::MattingSession::load(read_all(ensure_model()));
    if (!loaded) {
      state.SkipWithError(loaded.error().c_str());
      return;
    }
    session() = *loaded;
  }
  imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, 1024, 768);
  cv::randu(photo.mat, cv::Scalar::all(0), cv::Scalar::all(255));
  const cv::Mat blob = services::matting::input_blob(photo);
  (void)session()->predict(blob);  // the first pass sets the network up
  for (auto _ : state) {
    cv::Mat out = session()->predict(blob);
    benchmark::DoNotOptimize(out.data);
  }
  const double seen = threads == 1 ? 1.58 : 1.21;
  state.counters["goal_s"] = 1.1 * seen;
  state.counters["onnxruntime_s"] = threads == 1 ? 0.752 : 0.403;
  state.SetLabel(threads == 1 ? "goal <= 1.1x seen 1.58 s" : "goal <= 1.1x seen 1.21 s");
  cv::setNumThreads(1);
}
BENCHMARK(BM_MattingPass)->Arg(1)->Arg(2)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Our side of one cut-out: the input blob and the mask applied at full size.
void BM_MattingPrePost(benchmark::State& state) {
  cv::setNumThreads(1);
  const int width = int(state.range(0)), height = int(state.range(1));
  imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, width, height);
  cv::randu(photo.mat, cv::Scalar::all(0), cv::Scalar::all(255));
  const int dims[4] = {1, 1, 320, 320};
  cv::Mat prediction(4, dims, CV_32F);
  cv::randu(prediction, 0.0f, 1.0f);
  for (auto _ : state) {
    cv::Mat blob = services::matting::input_blob(photo);
    imaging::Image mask = services::matting::mask_from_prediction(prediction, width, height);
    imaging::Image out = services::matting::apply_mask(photo, mask);
    benchmark::DoNotOptimize(out.mat.data);
    benchmark::DoNotOptimize(blob.data);
  }
  state.counters["goal_ms"] = 0.1 * 1580;  // under 10 % of the one-thread pass
  state.SetLabel("goal < 10% of the pass at one thread");
}
BENCHMARK(BM_MattingPrePost)->Args({384, 288})->Args({1024, 768})->Args({2048, 1536})->Unit(benchmark::kMillisecond);

void BM_ModelMd5(benchmark::State& state) {
  const fs::path& path = ensure_model();
  (void)digest::digest_file(path);  // the file in the page cache for both
  for (auto _ : state) {
    auto d = digest::digest_file(path);
    benchmark::DoNotOptimize(d.md5.data());
  }
  state.SetLabel("goal <= 1.2x md5sum (BM_Md5sumTool)");
}
BENCHMARK(BM_ModelMd5)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Md5sumTool(benchmark::State& state) {
  const fs::path& path = ensure_model();
  for (auto _ : state) {
    auto done = platform::run_hidden({"md5sum", path.string()});
    if (!done) {
      state.SkipWithError("md5sum not available");
      return;
    }
  }
  state.SetLabel("reference for BM_ModelMd5");
}
BENCHMARK(BM_Md5sumTool)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

// The cut-out engine on a model of U²-Net's exact layout with random weights:
// the peer's model when the peer is set up (../shared/peers/u2net, its files in
// $U2NET_PEER_DIR or /tmp/u2net-peer), so ONNX Runtime runs the same file on
// the same input in the same run; else our own layout, written into the build
// folder on first use (about 176 MB, never committed).
//
// Goals (this kind of machine):
//   import once per process  <= 5 s                  (seen 3.6 s)
//   one pass, 1 / 2 / 8 threads  <= 1.1x ONNX Runtime on the same model and
//                            input (its median beside ours, printed as a ratio;
//                            the 2- and 8-thread rows, ours and the peer's, on
//                            every CPU even in the pinned one-core run)
//   pre + post of one cut-out per mode at its working size (384x288,
//   1024x768, 2048x1536) < 10 % of the pass at the same thread count
//   MD5 of the 176 MB file   <= 1.2x md5sum
//   memory after the load    <= 2x the file
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <opencv2/core.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bench_goals.hpp"
#include "busy_processes.hpp"
#include "core/digest.hpp"
#include "core/parallel.hpp"
#include "imaging/image.hpp"
#include "platform/subprocess_utils.hpp"
#include "tools/background_removal/engine/matting_engine.hpp"
#include "tools/background_removal/engine/matting_onednn.hpp"
#include "services/memory/memory_optimizer.hpp"
#include "support/u2net_layout.hpp"

namespace {

using namespace kelvora;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// The peer: its scripts beside the checkout, its generated files (models,
// input, onnxruntime-node) in its own folder.
struct Peer {
  fs::path scripts, files;
  fs::path model() const { return files / "u2net.onnx"; }
  fs::path input() const { return files / "input_1x3x320x320.f32"; }
};

const std::optional<Peer>& peer() {
  static const std::optional<Peer> found = []() -> std::optional<Peer> {
    Peer p;
    const char* dir = std::getenv("U2NET_PEER_DIR");
    p.files = dir && *dir ? fs::path(dir) : fs::path("/tmp/u2net-peer");
    const fs::path source(KELVORA_SOURCE_DIR);
    std::error_code ec;
    for (const fs::path& candidate : {source / ".." / "shared" / "peers" / "u2net",
                                      source / ".." / ".." / "shared" / "peers" / "u2net"})
      if (fs::exists(candidate / "bench_ort.js", ec)) p.scripts = fs::canonical(candidate, ec);
    if (p.scripts.empty() || !fs::exists(p.model(), ec) || !fs::exists(p.input(), ec) ||
        !fs::exists(p.files / "node_modules" / "onnxruntime-node", ec)) {
      std::printf("the U2-Net peer is not set up (run its setup.sh): our pass runs alone, on our own layout\n");
      return std::nullopt;
    }
    return p;
  }();
  return found;
}

// Writes our own model once; later runs reuse the file.
const fs::path& ensure_model() {
  static const fs::path path = [] {
    if (peer()) return peer()->model();
    const fs::path p = fs::path(KELVORA_BENCH_DATA_DIR) / "u2net_layout_random.onnx";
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

// The one session of the process, loaded by the import benchmark (or on first need).
std::shared_ptr<background_removal::MattingSession>& session() {
  static std::shared_ptr<background_removal::MattingSession> s;
  return s;
}

// The session of the process, loaded now when no earlier benchmark did; false
// (the benchmark skipped with the reason) when it cannot load.
bool load_session(benchmark::State& state) {
  if (session()) return true;
  auto loaded = background_removal::MattingSession::load(read_all(ensure_model()));
  if (!loaded) {
    state.SkipWithError(loaded.error().c_str());
    return false;
  }
  session() = *loaded;
  return true;
}

// The pass's input: the peer's own file when there is one (both engines read
// the same floats), else a random photo prepared as the tool prepares it.
cv::Mat pass_input() {
  if (peer()) {
    const std::vector<uint8_t> raw = read_all(peer()->input());
    const int dims[4] = {1, 3, background_removal::matting::kInputSize, background_removal::matting::kInputSize};
    cv::Mat blob(4, dims, CV_32F);
    if (raw.size() >= blob.total() * sizeof(float)) {
      std::copy_n(raw.data(), blob.total() * sizeof(float), blob.ptr<uint8_t>());
      return blob;
    }
  }
  imaging::Image photo = imaging::Image::create(imaging::Mode::RGB, 1024, 768);
  cv::randu(photo.mat, cv::Scalar::all(0), cv::Scalar::all(255));
  return background_removal::matting::input_blob(photo);
}

// ONNX Runtime's median pass (ms) at that thread count, from the peer's own
// runner in a child process; 0 when it fails.
double onnxruntime_ms(int threads, int runs) {
  const Peer& p = *peer();
  platform::ProcessOptions options;
  options.timeout = 600.0;
  auto done = platform::run_hidden({"node", (p.scripts / "bench_ort.js").string(), "--model", p.model().string(),
                                    "--input", p.input().string(), "--threads", std::to_string(threads), "--runs",
                                    std::to_string(runs), "--warmup", "2"},
                                   options);
  if (!done || done->returncode != 0) {
    std::printf("ONNX Runtime run failed: %s\n", done ? done->stderr_data.c_str() : done.error().c_str());
    return 0;
  }
  for (size_t at = 0; at < done->stdout_data.size();) {
    const size_t end = std::min(done->stdout_data.find('\n', at), done->stdout_data.size());
    const std::string line = done->stdout_data.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] != '{') continue;
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (json.is_object() && json.contains("median_ms")) return json["median_ms"].get<double>();
  }
  return 0;
}

double rss_mb() { return services::rss_megabytes(*services::process_rss_reader()); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}


void BM_MattingImport(benchmark::State& state) {
  cv::setNumThreads(1);
  set_thread_limit(1);  // the first plan, made by the import, is the one-thread pass's
  const fs::path& path = ensure_model();
  for (auto _ : state) {
    session().reset();
    malloc_trim(0);
    const double before = rss_mb();
    std::vector<uint8_t> bytes = read_all(path);
    const auto t = std::chrono::steady_clock::now();
    auto loaded = background_removal::MattingSession::load(bytes);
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

// A row at more than one thread runs on every CPU of the machine, whatever
// pinning the one-core figures have, and puts the thread counts back after:
// ours and ONNX Runtime's (a child started while the row holds every CPU).
// The pass takes its threads from the application's thread limit; OpenCV's
// own setting follows for the rest of the session's work.
class ThreadsForRow {
 public:
  explicit ThreadsForRow(int threads) : opencv_threads_(cv::getNumThreads()), thread_limit_(thread_limit()) {
    if (threads > 1) every_cpu_.emplace();
    cv::setNumThreads(threads);
    set_thread_limit(threads);
  }
  ~ThreadsForRow() {
    cv::setNumThreads(opencv_threads_);
    set_thread_limit(thread_limit_);
  }
  ThreadsForRow(const ThreadsForRow&) = delete;
  ThreadsForRow& operator=(const ThreadsForRow&) = delete;

 private:
  std::optional<kelvora::bench::EveryCpuForThisThread> every_cpu_;
  int opencv_threads_;
  int thread_limit_;
};

// Why a row cannot run at that thread count here, or empty when it can.
std::string cannot_run(int threads) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (threads > cpus) return "the machine has " + std::to_string(cpus) + " CPU(s)";
  // Started under taskset, the OpenMP runtime counted fewer CPUs than
  // threads and would throttle them: the figure would not be the machine's.
  if (threads > kelvora::bench::cpus_at_start())
    return "started pinned to " + std::to_string(kelvora::bench::cpus_at_start()) +
           " CPU(s), which the OpenMP runtime keeps: `make bench` pins after the start";
  return {};
}

// A pass row's set-up: the thread count in place for the row and the model
// loaded, or the row skipped with the reason.
bool set_up_pass_row(benchmark::State& state, int threads, std::optional<ThreadsForRow>& row) {
  if (const std::string why = cannot_run(threads); !why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  row.emplace(threads);
  return load_session(state);
}

void BM_MattingPass(benchmark::State& state) {
  const int threads = int(state.range(0));
  std::optional<ThreadsForRow> row;
  if (!set_up_pass_row(state, threads, row)) return;
  const cv::Mat blob = pass_input();
  (void)session()->predict(blob);  // the first pass at a thread count makes the primitives
  // Ours and ONNX Runtime's in turns: a shared machine's speed drifts over
  // seconds, and each side's median then spans the same stretches of it.
  constexpr int kRounds = 3, kPassesPerRound = 5;
  std::vector<double> ours, theirs;
  std::string teams;  // the threads each pass ran with, as the load allowed
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      // The pass after ONNX Runtime's run sees what that run took of the
      // machine and runs with fewer threads: it is the quiet machine's figure
      // that is wanted here, so that pass goes untimed.
      if (round > 0) (void)session()->predict(blob);
      for (int k = 0; k < kPassesPerRound; ++k) {
        const auto t = std::chrono::steady_clock::now();
        cv::Mat out = session()->predict(blob);
        benchmark::DoNotOptimize(out.data);
        ours.push_back(1e3 * Seconds(std::chrono::steady_clock::now() - t).count());
        teams += (teams.empty() ? "" : " ") + std::to_string(session()->last_pass_threads());
      }
      if (peer())
        if (const double ms = onnxruntime_ms(threads, kPassesPerRound); ms > 0) theirs.push_back(ms);
    }
    state.SetIterationTime(median(ours) / 1e3);
  }
  const double ours_ms = median(ours);
  state.counters["median_ms"] = ours_ms;
  state.counters["onednn"] = session()->on_onednn() ? 1 : 0;
  if (theirs.size() == size_t(kRounds)) {
    const double theirs_ms = median(theirs);
    state.counters["onnxruntime_ms"] = theirs_ms;
    state.counters["ratio"] = ours_ms / theirs_ms;
    state.counters["goal_ratio"] = 1.1;
    state.counters["figure_ms"] = ours_ms;  // the summary sets our median against 1.1x theirs
    state.counters["goal_ms"] = 1.1 * theirs_ms;
    std::printf("U2-Net pass, %d thread%s: ours %.0f ms (median of %d), ONNX Runtime %.0f ms (median of %d runs' "
                "medians): %.2fx (goal <= 1.10x); teams: %s\n",
                threads, threads == 1 ? "" : "s", ours_ms, int(ours.size()), theirs_ms, kRounds,
                ours_ms / theirs_ms, teams.c_str());
  }
  state.counters["threads"] = threads;
  state.SetLabel(std::string(peer() ? "goal <= 1.1x ONNX Runtime on the same model and input, in turns"
                                    : "no peer: set up ../shared/peers/u2net for the ONNX Runtime beside it") +
                 (threads > 1 ? "; both on every CPU" : ""));
}
BENCHMARK(BM_MattingPass)->Arg(1)->Arg(2)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// The pass at the thread count the application uses (its thread limit: one
// per CPU) while other programs keep half the machine busy, beside ONNX
// Runtime at the same count under the same load: goal <= 1.1x. Our quiet
// time is measured first, in the same row, to show what the load costs.
void BM_MattingPassBusy(benchmark::State& state) {
  const int threads = int(sysconf(_SC_NPROCESSORS_ONLN));
  std::optional<ThreadsForRow> row;
  if (!set_up_pass_row(state, threads, row)) return;
  const cv::Mat blob = pass_input();
  std::string teams;  // the threads each timed pass ran with, quiet ones first
  const auto pass = [&] {
    cv::Mat out = session()->predict(blob);
    benchmark::DoNotOptimize(out.data);
    teams += (teams.empty() ? "" : " ") + std::to_string(session()->last_pass_threads());
  };
  constexpr int kRuns = 5;
  kelvora::bench::QuietAndBusy ours;
  double theirs_ms = 0;
  {
    ours = kelvora::bench::time_quiet_and_busy(pass, kRuns);
    if (peer()) {
      const kelvora::bench::BusyProcesses busy(kelvora::bench::busy_process_count());
      theirs_ms = onnxruntime_ms(threads, kRuns);
    }
  }
  kelvora::bench::report_quiet_and_busy(state, ours, 0);
  state.counters.erase("goal_busy_ratio");  // this row's goal is against ONNX Runtime
  state.counters["threads"] = threads;
  if (theirs_ms > 0) {
    state.counters["onnxruntime_busy_ms"] = theirs_ms;
    state.counters["ratio"] = ours.busy_ms / theirs_ms;
    state.counters["figure_ms"] = ours.busy_ms;
    state.counters["goal_ms"] = 1.1 * theirs_ms;
    std::printf("U2-Net pass, %d threads, half the CPUs busy: ours %.0f ms (quiet %.0f ms), ONNX Runtime %.0f ms: "
                "%.2fx (goal <= 1.10x); our passes' teams as the load allowed: %s\n",
                threads, ours.busy_ms, ours.quiet_ms, theirs_ms, ours.busy_ms / theirs_ms, teams.c_str());
  }
  state.SetLabel("half the CPUs busy; goal <= 1.1x ONNX Runtime under the same load");
}
BENCHMARK(BM_MattingPassBusy)->Iterations(1)->Unit(benchmark::kMillisecond)->UseManualTime();

// Where the pass's time goes: each primitive timed on its own, summed by kind
// and implementation, and the ten slowest convolutions.
void BM_MattingPassLayers(benchmark::State& state) {
  const int threads = int(state.range(0));
  std::optional<ThreadsForRow> row;
  if (!set_up_pass_row(state, threads, row)) return;
  if (!session()->on_onednn()) {
    state.SkipWithError("the model runs on OpenCV");
    return;
  }
  const cv::Mat blob = pass_input();
  std::vector<background_removal::matting::OnednnNetwork::StepTime> times;
  (void)session()->predict(blob);
  for (auto _ : state) (void)session()->predict_timed(blob, times);
  std::map<std::string, std::pair<double, int>> by_kind;
  double total = 0;
  for (const auto& t : times) {
    const std::string kind = t.what.substr(0, t.what.find(' ', t.what.find(' ') + 1));
    by_kind[kind].first += t.ms;
    by_kind[kind].second++;
    total += t.ms;
  }
  std::printf("U2-Net pass by primitive, %d thread%s (%.0f ms in all):\n", threads, threads == 1 ? "" : "s", total);
  for (const auto& [kind, figure] : by_kind)
    std::printf("  %-48s %4d x  %8.1f ms  %5.1f %%\n", kind.c_str(), figure.second, figure.first,
                100 * figure.first / total);
  std::sort(times.begin(), times.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
  for (size_t i = 0; i < std::min<size_t>(10, times.size()); ++i)
    std::printf("  %8.1f ms  %s\n", times[i].ms, times[i].what.c_str());
  state.counters["total_ms"] = total;
}
BENCHMARK(BM_MattingPassLayers)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    cv::Mat blob = background_removal::matting::input_blob(photo);
    imaging::Image mask = background_removal::matting::mask_from_prediction(prediction, width, height);
    imaging::Image out = background_removal::matting::apply_mask(photo, mask);
    benchmark::DoNotOptimize(out.mat.data);
    benchmark::DoNotOptimize(blob.data);
  }
  state.counters["goal_ms"] = 0.1 * 800;  // under 10 % of the one-thread pass (ONNX Runtime's 0.8 s)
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

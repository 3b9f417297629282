// The benchmarks' main: Google Benchmark's console output, then a summary
// that sets each one-core figure against its goal, the designer's own table
// first. Figures are wall times per iteration: with the process pinned to one
// CPU (`make bench` asks for it with KELVORA_BENCH_CPU) and every pool at one
// thread, wall time is what one core does. Rows that measure the whole machine
// (the collage on eight cores, start-up, the close, the U2-Net pass at 2 and 8 threads)
// leave the pinning for their own duration and say so.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_goals.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Figure {
  double real_ms = 0.0;
  double cpu_ms = 0.0;
  std::optional<double> goal_ms;
  bool failed = false;
  std::map<std::string, double> counters;
};

double to_ms(double value, benchmark::TimeUnit unit) {
  switch (unit) {
    case benchmark::kNanosecond: return value / 1e6;
    case benchmark::kMicrosecond: return value / 1e3;
    case benchmark::kMillisecond: return value;
    case benchmark::kSecond: return value * 1e3;
  }
  return value;
}

class GoalReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      Figure f;
      f.failed = r.error_occurred;
      f.real_ms = to_ms(r.GetAdjustedRealTime(), r.time_unit);
      f.cpu_ms = to_ms(r.GetAdjustedCPUTime(), r.time_unit);
      if (auto it = r.counters.find("figure_ms"); it != r.counters.end()) f.real_ms = f.cpu_ms = it->second.value;
      if (auto it = r.counters.find("goal_ms"); it != r.counters.end()) f.goal_ms = it->second.value;
      for (const auto& [name, counter] : r.counters) f.counters[name] = counter.value;
      order_.push_back(r.benchmark_name());
      figures_[r.benchmark_name()] = f;
    }
  }

  void Finalize() override {
    print_summary();
    ConsoleReporter::Finalize();
  }

 private:
  // The run whose name starts with `prefix` (names gain "/iterations:1" and the like).
  const Figure* find(const std::string& prefix) {
    for (const auto& n : order_) {
      if (n.rfind(prefix, 0) != 0) continue;
      const Figure& f = figures_.at(n);
      if (f.failed) continue;
      shown_.push_back(n);
      return &f;
    }
    return nullptr;
  }

  void row(const std::string& what, const std::string& figure, const std::string& goal, std::optional<bool> met) {
    std::printf("%-70s %-34s %-20s %s\n", what.c_str(), figure.c_str(), goal.c_str(),
                met ? (*met ? "met" : "NOT MET") : "not run");
  }

  static std::string ms(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, v < 10.0 ? "%.2f ms" : "%.1f ms", v);
    return buf;
  }

  void time_row(const std::string& what, const std::string& bench, double goal) {
    const Figure* f = find(bench);
    row(what, f ? ms(f->real_ms) + " (cpu " + ms(f->cpu_ms) + ")" : "-", "<= " + ms(goal),
        f ? std::optional<bool>(f->real_ms <= goal) : std::nullopt);
  }

  void ratio_row(const std::string& what, const std::string& top, const std::string& bottom, double goal) {
    const Figure* a = find(top);
    const Figure* b = find(bottom);
    char fig[64] = "-", gl[64];
    std::optional<bool> met;
    if (a && b && b->real_ms > 0) {
      const double r = a->real_ms / b->real_ms;
      std::snprintf(fig, sizeof fig, "%.2fx", r);
      met = r <= goal;
    }
    std::snprintf(gl, sizeof gl, "<= %.2fx", goal);
    row(what, fig, gl, met);
  }

  static std::optional<double> counter(const Figure& f, const std::string& name) {
    auto it = f.counters.find(name);
    return it == f.counters.end() ? std::nullopt : std::optional<double>(it->second);
  }

  // The collage save: the time against its goal, and the file against
  // one-thread deflate at the same level (at most 0.5 % larger).
  void collage_save_row(const std::string& what, const std::string& bench, double goal) {
    const Figure* f = find(bench);
    if (!f) {
      row(what, "-", "<= " + ms(goal) + ", size <= +0.5 %", std::nullopt);
      return;
    }
    const double size_pct = counter(*f, "size_vs_one_strip_pct").value_or(0.0);
    char fig[96];
    std::snprintf(fig, sizeof fig, "%s, size %+.2f %%", ms(f->real_ms).c_str(), size_pct);
    row(what, fig, "<= " + ms(goal) + ", size <= +0.5 %", f->real_ms <= goal && size_pct <= 0.5);
  }

  // The cut-out pass beside ONNX Runtime on the same model, one row per
  // thread count (a row the run could not measure says so); the 2- and
  // 8-thread rows run on every CPU, ours and the peer's alike.
  void matting_rows() {
    for (const int threads : {1, 2, 8}) {
      const std::string prefix = "BM_MattingPass/" + std::to_string(threads) + "/";
      const std::string what = "U2-Net pass at 320x320, " + std::to_string(threads) +
                               (threads == 1 ? " thread, against ONNX Runtime" : " threads (every CPU), against ONNX Runtime");
      const Figure* f = find(prefix);
      std::optional<double> peer_ms = f ? counter(*f, "onnxruntime_ms") : std::nullopt;
      char fig[96] = "-";
      std::optional<bool> met;
      if (f && peer_ms && *peer_ms > 0) {
        const double ratio = f->real_ms / *peer_ms;
        std::snprintf(fig, sizeof fig, "%s vs %s = %.2fx", ms(f->real_ms).c_str(), ms(*peer_ms).c_str(), ratio);
        met = ratio <= 1.1;
      } else if (f) {
        std::snprintf(fig, sizeof fig, "%s (no ONNX Runtime beside it)", ms(f->real_ms).c_str());
      }
      row(what, fig, "<= 1.10x ONNX Runtime", met);
    }
  }

  // 240 screen frames to GIF beside ffmpeg and gifsicle.
  void gif_row() {
    const std::string what = "240 screen frames 720x405 to GIF, beside ffmpeg and gifsicle";
    const std::string goal = ">=10x ffmpeg etc.";
    const Figure* f = find("BM_Save240ScreenFrames");
    const auto speed = f ? counter(*f, "ffmpeg_time_ratio") : std::nullopt;
    const auto size = f ? counter(*f, "ffmpeg_size_ratio") : std::nullopt;
    const auto gap = f ? counter(*f, "ffmpeg_psnr_gap_dB") : std::nullopt;
    const auto left = f ? counter(*f, "gifsicle_O3_left_pct") : std::nullopt;
    char fig[200] = "-";
    std::optional<bool> met;
    if (f && speed && size && gap) {
      std::snprintf(fig, sizeof fig, "%s = %.1fx faster, size ratio %.2f, PSNR %.2f dB below, gifsicle %.1f %%",
                    ms(f->real_ms).c_str(), *speed, *size, *gap, left.value_or(-1.0));
      met = *speed >= 10 && *size >= 1 && *gap <= 1 && left && *left <= 2;
    } else if (f) {
      std::snprintf(fig, sizeof fig, "%s (no ffmpeg beside it)", ms(f->real_ms).c_str());
    }
    row(what, fig, goal, met);
    std::printf("%-70s (goal: >= 10x faster than ffmpeg, size <= ffmpeg's, PSNR within 1 dB of ffmpeg's,\n"
                "%-70s  gifsicle -O3 finds <= 2 %% left to take)\n", "", "");
  }

  // The heavy work the system does at the speed of the machine.
  void heavy_work_table() {
    std::printf("\nHeavy work at the speed of the machine (each with its goal):\n");
    collage_save_row("collage of 20 layers on 4000x3000, PNG level 9, one core", "BM_CollageSavePngCores/cores:1",
                     12000.0);
    collage_save_row("the same on every core (8 threads, the process on every CPU)", "BM_CollageSavePngCores/cores:8",
                     2000.0);
    matting_rows();
    time_row("model verified once: the second readiness check of an unchanged model", "BM_ModelReadySecondCheck", 1.0);
    time_row("start of kelvora to the designer's first picture (fresh home, every CPU)", "BM_StartupToFirstPicture",
             1000.0);
    time_row("window closed to process ended (every tool shown once, every CPU)", "BM_WindowClosedToProcessEnded",
             500.0);
    gif_row();
    busy_table();
  }

  // A row measured quiet and busy within itself: its busy time against its quiet one.
  void busy_ratio_row(const std::string& what, const std::string& bench) {
    const Figure* f = find(bench);
    const auto quiet = f ? counter(*f, "quiet_ms") : std::nullopt;
    const auto busy = f ? counter(*f, "busy_ms") : std::nullopt;
    const auto goal = f ? counter(*f, "goal_busy_ratio") : std::nullopt;
    char fig[96] = "-", gl[64] = "-";
    std::optional<bool> met;
    if (quiet && busy && goal && *quiet > 0) {
      std::snprintf(fig, sizeof fig, "%s busy / %s quiet = %.2fx", ms(*busy).c_str(), ms(*quiet).c_str(),
                    *busy / *quiet);
      std::snprintf(gl, sizeof gl, "<= %.2fx quiet", *goal);
      met = *busy / *quiet <= *goal;
    }
    row(what, fig, gl, met);
  }

  // The heavy work with half the CPUs taken by processes the run starts and
  // stops itself, each at the application's thread count.
  void busy_table() {
    std::printf("\nOn a busy machine (half the CPUs spinning in other processes, started and stopped by the run):\n");
    const Figure* f = find("BM_MattingPassBusy");
    const auto ours = f ? counter(*f, "busy_ms") : std::nullopt;
    const auto quiet = f ? counter(*f, "quiet_ms") : std::nullopt;
    const auto theirs = f ? counter(*f, "onnxruntime_busy_ms") : std::nullopt;
    char fig[96] = "-";
    std::optional<bool> met;
    if (ours && theirs && *theirs > 0) {
      std::snprintf(fig, sizeof fig, "%s vs %s = %.2fx", ms(*ours).c_str(), ms(*theirs).c_str(), *ours / *theirs);
      met = *ours / *theirs <= 1.1;
    }
    row("U2-Net pass, one thread per CPU, against ONNX Runtime under the same load", fig, "<= 1.10x ONNX Runtime",
        met);
    if (ours && quiet) std::printf("%-70s (ours quiet: %s)\n", "", ms(*quiet).c_str());
    busy_ratio_row("the background remover's cut-out of a 1920x1080 photo", "BM_RemovalCutoutBusy");
    busy_ratio_row("the same cut-out through the real window, click to written file", "BM_RemovalWindowCutoutBusy");
    busy_ratio_row("collage of 20 layers: composition and PNG save", "BM_CollageSaveBusy");
    busy_ratio_row("the PNG writer's strips, 4000x3000", "BM_PngStripsBusy");
    busy_ratio_row("the generators' rows, every generator at 2400x1600", "BM_GeneratorRowsBusy");
    busy_ratio_row("collage batch run, 3 backgrounds", "BM_CollageBatchBusy");
  }

  void pattern_types_row() {
    const std::string prefix = "PatternType/drag_600x400/";
    int count = 0, over = 0;
    double worst = 0.0;
    std::string worst_name;
    for (const auto& n : order_) {
      if (n.rfind(prefix, 0) != 0 || figures_.at(n).failed) continue;
      const double v = figures_.at(n).real_ms;
      ++count;
      if (v > 8.0) ++over;
      if (v > worst) {
        worst = v;
        worst_name = n.substr(prefix.size());
      }
    }
    if (count == 0) {
      row("the pattern types at the 600x400 drag size", "-", "every type <= 8 ms", std::nullopt);
      return;
    }
    char fig[160];
    std::snprintf(fig, sizeof fig, "%d of %d over; worst %s", over, count, ms(worst).c_str());
    row("the pattern types at the 600x400 drag size", fig, "every type <= 8 ms", over == 0);
    std::printf("%-70s (worst: %s)\n", "", worst_name.c_str());
  }

  void print_summary() {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
    std::printf("\n");
    std::printf("Figures against their goals: wall time per iteration, %s; this process may run on %d CPU%s.\n",
                kelvora::bench::all_cores_run() ? "ALL-CORE RUN (pools at their normal size)"
                                                : "one core (OpenCV's pool and the one thread limit at 1)",
                cpus, cpus == 1 ? "" : "s");
    if (!kelvora::bench::all_cores_run() && cpus != 1)
      std::printf("Not pinned to one CPU: run it through `make bench` (KELVORA_BENCH_CPU) for one-core figures.\n");
    std::printf("%-70s %-34s %-20s %s\n", "what", "figure (wall)", "goal", "");
    time_row("slider move to picture on the canvas, fast road, 1200x800", "BM_DesignerSliderToCanvasFast", 16.0);
    time_row("the same, full road", "BM_DesignerSliderToCanvasFull", 60.0);
    ratio_row("fast road against full road", "BM_DesignerSliderToCanvasFast", "BM_DesignerSliderToCanvasFull", 0.25);
    pattern_types_row();
    time_row("stabilising an empty 1200x800 mask (repaired: candidates, safe mask)", "BM_StabilizeEmptyMask/1200/800",
             2.0);
    time_row("stabilising an ordinary 1200x800 mask (nothing to repair)", "BM_StabilizeOrdinaryMask/1200/800", 2.0);
    time_row("standalone preview 1200x800", "BM_StandalonePreview/1200/800", 20.0);
    ratio_row("resampler, Lanczos, 4000x3000 -> 1200x900, against INTER_AREA", "BM_Resize/lanczos",
              "BM_OpenCvInterArea", 2.0);
    time_row("batch export, one 1200x800 PNG variant", "BM_BatchWithPngFiles", 40.0);
    heavy_work_table();

    std::printf("\nEvery other figure with a goal:\n");
    for (const auto& n : order_) {
      const Figure& f = figures_.at(n);
      if (!f.goal_ms || f.failed) continue;
      if (n.rfind("PatternType/drag_600x400/", 0) == 0) continue;
      if (std::find(shown_.begin(), shown_.end(), n) != shown_.end()) continue;
      row(n, ms(f.real_ms), "<= " + ms(*f.goal_ms), f.real_ms <= *f.goal_ms);
    }
  }

  std::vector<std::string> order_;
  std::vector<std::string> shown_;  // already in the designer's table
  std::map<std::string, Figure> figures_;
};

// In a run from the source tree the application's data folder is the
// working folder (its settings, the announcement cache under "auth", the
// silent-failure log under "logs"), and `make bench` starts the benchmarks in
// the checkout. For the run they work in a fresh folder of their own, removed
// afterwards, so nothing they write lands in the checkout.
class ScratchWorkingFolder {
 public:
  ScratchWorkingFolder() {
    std::error_code ec;
    previous_ = std::filesystem::current_path(ec);
    std::filesystem::current_path(dir_.path(), ec);
    if (ec) std::fprintf(stderr, "cannot work in %s: %s\n", dir_.path().c_str(), ec.message().c_str());
  }
  ~ScratchWorkingFolder() {
    std::error_code ec;
    if (!previous_.empty()) std::filesystem::current_path(previous_, ec);
  }
  // A path given on the command line, relative to where the run was started.
  std::filesystem::path from_start(const std::filesystem::path& p) const {
    return p.is_relative() && !previous_.empty() ? previous_ / p : p;
  }
  ScratchWorkingFolder(const ScratchWorkingFolder&) = delete;
  ScratchWorkingFolder& operator=(const ScratchWorkingFolder&) = delete;

 private:
  kelvora::testing::TempDir dir_;
  std::filesystem::path previous_;
};

}  // namespace

int main(int argc, char** argv) {
  const ScratchWorkingFolder scratch;
  // --benchmark_out names its file relative to where the run was started.
  std::vector<std::string> args(argv, argv + argc);
  const std::string out_flag = "--benchmark_out=";
  for (auto& a : args)
    if (a.rfind(out_flag, 0) == 0) a = out_flag + scratch.from_start(a.substr(out_flag.size())).string();
  std::vector<char*> arg_ptrs;
  for (auto& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  argv = arg_ptrs.data();
  // Another output format asked for (csv, json): Google Benchmark's own
  // reporter, without the summary.
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--benchmark_format=", 0) == 0 && a != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  GoalReporter reporter;
  if (console)
    benchmark::RunSpecifiedBenchmarks(&reporter);
  else
    benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

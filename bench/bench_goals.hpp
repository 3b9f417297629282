#pragma once
// Goals beside the figures. A benchmark with a goal shows it as the counter
// `goal_ms` next to its time (and, where the figure is a counter rather than
// the time per iteration, names that counter in `figure_ms`); the summary at
// the end of the run (main.cpp) sets every figure against its goal.
#include <benchmark/benchmark.h>

#include <memory>

namespace kelvora::bench {

// True when KELVORA_BENCH_ALL_CORES=1 asked for the labelled all-core run.
bool all_cores_run();

// One core for the calling benchmark: OpenCV's pool at one thread and the one
// thread limit at 1 (a no-op in the all-core run). The process start already does
// this; a benchmark that must not depend on the order of set-up calls it too.
void limit_to_one_core();

// CPUs the process could run on when it started, before the benchmarks'
// own pinning (KELVORA_BENCH_CPU). The OpenMP runtime counted the same set
// when it loaded and keeps that count: with more OpenMP threads than it, its
// threads stop spinning between parallel regions and every region pays for
// waking them, whatever affinity a row gives itself later.
int cpus_at_start();

inline void goal_ms(benchmark::State& state, double limit_ms) { state.counters["goal_ms"] = limit_ms; }

// For a row measured on every core: while it lives, the calling thread (and
// every thread it starts) may run on every CPU of the machine, whatever
// pinning `make bench` gave the process, and OpenCV's pool may have a worker
// for each (TBB fixed its limit at one CPU when it started); the old set and
// limit come back after. The parallel_for workers keep the CPU set of the
// thread that started them: in the pinned run none exists before such a row
// (the limit is 1 until then), so they start here, on every CPU.
class EveryCpuForThisThread {
 public:
  EveryCpuForThisThread();
  ~EveryCpuForThisThread();
  EveryCpuForThisThread(const EveryCpuForThisThread&) = delete;
  EveryCpuForThisThread& operator=(const EveryCpuForThisThread&) = delete;

 private:
  bool saved_ = false;
  unsigned char old_[128] = {};  // a cpu_set_t, kept opaque here
  std::shared_ptr<void> parallelism_;  // TBB's limit while the row runs
};

}  // namespace kelvora::bench

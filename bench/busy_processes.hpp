#pragma once
// Other programs keeping half the machine busy, for the rows that measure
// heavy work on a busy machine: child processes that spin on every CPU (the
// benchmark's own pinning is not theirs) until this object ends. Each child
// also ends with its parent, however the benchmark ends (a failure, Ctrl-C,
// a kill), so no spinning process is ever left behind.
//
//   {
//     BusyProcesses busy(busy_process_count());   // half the CPUs
//     ... measure ...
//   }                                               // stopped and reaped
#include <sys/types.h>

#include <vector>

namespace kelvora::bench {

// Half the CPUs the machine has (at least one).
int busy_process_count();

class BusyProcesses {
 public:
  explicit BusyProcesses(int count);
  ~BusyProcesses();
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;

  int count() const { return int(children_.size()); }

 private:
  std::vector<pid_t> children_;
};

}  // namespace kelvora::bench

#include <benchmark/benchmark.h>

#include <functional>

#include "bench_goals.hpp"

namespace kelvora::bench {

// One piece of work timed on the quiet machine and again beside
// busy_process_count() busy processes: the median wall time of `runs` calls
// each (after one call not counted, which warms caches and pools).
struct QuietAndBusy {
  double quiet_ms = 0;
  double busy_ms = 0;
  double ratio() const { return quiet_ms > 0 ? busy_ms / quiet_ms : 0; }
};
QuietAndBusy time_quiet_and_busy(const std::function<void()>& work, int runs);

// The row's counters for the summary's busy table: both times, their ratio
// and its goal (`busy_ratio`, `goal_busy_ratio`); the row's time is the busy one.
void report_quiet_and_busy(benchmark::State& state, const QuietAndBusy& figures, double goal_ratio);

// Both in one: times `work` quiet and busy, reports it with its goal and label.
void quiet_and_busy_row(benchmark::State& state, const std::function<void()>& work, int runs, double goal_ratio,
                        const char* label);

}  // namespace kelvora::bench

namespace kelvora::bench {

// While it lives, the calling thread runs with every pool at the
// application's size: every CPU, OpenCV's pool and the one thread limit at
// one thread per CPU. The previous settings come back after.
class ApplicationThreads {
 public:
  ApplicationThreads();
  ~ApplicationThreads();
  ApplicationThreads(const ApplicationThreads&) = delete;
  ApplicationThreads& operator=(const ApplicationThreads&) = delete;
  int threads() const { return threads_; }

 private:
  EveryCpuForThisThread every_cpu_;
  int threads_, opencv_threads_, limit_;
};

}  // namespace kelvora::bench

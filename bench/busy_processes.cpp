/*
 * Forks children that do nothing but spin, and times a piece of work first without them and then
 * beside them. The quiet median is taken before the BusyProcesses object exists, and its
 * destructor kills and reaps the children once the busy median is in; the report step turns the
 * pair into one row's counters. ApplicationThreads, apart from this, widens the thread settings
 * for a scope and puts back what it read at construction.
 */
#include "busy_processes.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace kelvora::bench {

// Integer division: 9 CPUs online give 4. One CPU gives 0, as does a failed sysconf (-1 / 2), and
// max lifts both to 1.
int busy_process_count() { return std::max(1, int(sysconf(_SC_NPROCESSORS_ONLN)) / 2); }

BusyProcesses::BusyProcesses(int count) {
  const pid_t parent = getpid();
  for (int i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child < 0) {
      std::perror("cannot start a busy process");
      break;
    }
    if (child == 0) {
      // Only system calls from here: the parent may have had other threads.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(0);  // the parent ended before the line above
      // A forked child inherits the caller's CPU set, so without this the spinners would all crowd
      // onto the pinned CPU.
      cpu_set_t every;
      CPU_ZERO(&every);
      for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &every);
      sched_setaffinity(0, sizeof every, &every);
      volatile unsigned long spin = 0;
      for (;;) spin = spin + 1;
    }
    children_.push_back(child);
  }
}

BusyProcesses::~BusyProcesses() {
  // Every child is signalled before the first wait, so none keeps spinning while another is
  // reaped.
  for (const pid_t child : children_) kill(child, SIGKILL);
  for (const pid_t child : children_) waitpid(child, nullptr, 0);
}

}  // namespace kelvora::bench

#include <chrono>
#include <vector>

#include <opencv2/core/utility.hpp>

#include "core/parallel.hpp"

namespace kelvora::bench {

namespace {

double median_ms(const std::function<void()>& work, int runs) {
  work();
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto t = std::chrono::steady_clock::now();
    work();
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
  }
  std::sort(times.begin(), times.end());
  // With 5 runs this is the third smallest time, with 4 the upper of the middle two; no runs give
  // 0.
  return times.empty() ? 0 : times[times.size() / 2];
}

}  // namespace

QuietAndBusy time_quiet_and_busy(const std::function<void()>& work, int runs) {
  QuietAndBusy out;
  out.quiet_ms = median_ms(work, runs);
  const BusyProcesses busy(busy_process_count());
  out.busy_ms = median_ms(work, runs);
  return out;
}

void report_quiet_and_busy(benchmark::State& state, const QuietAndBusy& figures, double goal_ratio) {
  for (auto _ : state) state.SetIterationTime(figures.busy_ms / 1e3);
  state.counters["quiet_ms"] = figures.quiet_ms;
  state.counters["busy_ms"] = figures.busy_ms;
  state.counters["busy_ratio"] = figures.ratio();
  state.counters["goal_busy_ratio"] = goal_ratio;
  state.counters["busy_processes"] = busy_process_count();
}

void quiet_and_busy_row(benchmark::State& state, const std::function<void()>& work, int runs, double goal_ratio,
                        const char* label) {
  report_quiet_and_busy(state, time_quiet_and_busy(work, runs), goal_ratio);
  state.SetLabel(label);
}

}  // namespace kelvora::bench

namespace kelvora::bench {

ApplicationThreads::ApplicationThreads()
    : threads_(std::max(1, int(sysconf(_SC_NPROCESSORS_ONLN)))),
      opencv_threads_(cv::getNumThreads()),
      limit_(thread_limit()) {
  cv::setNumThreads(threads_);
  set_thread_limit(threads_);
}

ApplicationThreads::~ApplicationThreads() {
  cv::setNumThreads(opencv_threads_);
  set_thread_limit(limit_);
}

}  // namespace kelvora::bench

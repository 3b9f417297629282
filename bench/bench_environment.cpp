// The benchmarks' process settings, made before Google Benchmark's main
// starts any thread: the application's heap settings, the pinning to one CPU
// (KELVORA_BENCH_CPU=n, as `make bench` sets it), and one core for every
// figure with a one-core goal (OpenCV's own pool at one thread, and the one
// thread limit at 1: every parallel_for runs on its caller and the preview
// worker pool has one thread). KELVORA_BENCH_ALL_CORES=1 leaves the CPUs and
// thread counts alone, for a labelled all-core run beside the one-core one.
//
// The process pins itself rather than being started under taskset because the
// OpenMP runtime (oneDNN's threads) counts the CPUs once, when it loads:
// started on one CPU, it would throttle the 2- and 8-thread U2-Net rows even
// while they run on every CPU. Libraries load before this file's set-up
// runs, so they see the whole machine; everything started after sees one CPU.
#include "bench_goals.hpp"

#include <opencv2/core/utility.hpp>
#include <tbb/global_control.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/parallel.hpp"
#include "platform/allocator_tuning.hpp"

namespace kelvora::bench {

bool all_cores_run() {
  const char* v = std::getenv("KELVORA_BENCH_ALL_CORES");
  return v && std::strcmp(v, "1") == 0;
}

void limit_to_one_core() {
  if (all_cores_run()) return;
  cv::setNumThreads(1);
  set_thread_limit(1);
}

static_assert(sizeof(cpu_set_t) <= 128, "the saved CPU set must fit");

EveryCpuForThisThread::EveryCpuForThisThread() {
  cpu_set_t old;
  CPU_ZERO(&old);
  if (sched_getaffinity(0, sizeof old, &old) != 0) return;
  std::memcpy(old_, &old, sizeof old);
  saved_ = true;
  cpu_set_t every;
  CPU_ZERO(&every);
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  for (long c = 0; c < cpus && c < CPU_SETSIZE; ++c) CPU_SET(int(c), &every);
  sched_setaffinity(0, sizeof every, &every);
  parallelism_ = std::make_shared<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                       std::max<size_t>(1, size_t(cpus)));
}

EveryCpuForThisThread::~EveryCpuForThisThread() {
  parallelism_.reset();
  if (!saved_) return;
  cpu_set_t old;
  std::memcpy(&old, old_, sizeof old);
  sched_setaffinity(0, sizeof old, &old);
}

namespace {

int count_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
}

int started_cpus = 0;

// Runs before every other set-up of this program (the priority), while the
// process has one thread, so the pinning holds for every thread it starts.
// The OpenMP runtime has counted the CPUs by then: its library started first.
[[gnu::constructor(101)]] void pin_to_the_asked_cpu(int, char**, char**) {
  started_cpus = count_cpus();
  const char* cpu = std::getenv("KELVORA_BENCH_CPU");
  if (!cpu || !*cpu || all_cores_run()) return;
  char* end = nullptr;
  const long n = std::strtol(cpu, &end, 10);
  if (*end != '\0' || n < 0 || n >= CPU_SETSIZE) {
    std::fprintf(stderr, "KELVORA_BENCH_CPU=%s is not a CPU number: the run is not pinned\n", cpu);
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(int(n), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0)
    std::fprintf(stderr, "cannot pin the run to CPU %ld: %s\n", n, std::strerror(errno));
}

[[maybe_unused]] const bool tuned = [] {
  kelvora::platform::tune_allocator_for_images();
  // Before the worker pool is first built: it takes its size within the limit.
  limit_to_one_core();
  return true;
}();
}  // namespace

int cpus_at_start() { return started_cpus > 0 ? started_cpus : 1; }

}  // namespace kelvora::bench

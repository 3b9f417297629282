// The benchmarks' process settings, made before Google Benchmark's main
// starts any thread: the application's heap settings, and one core for every
// figure with a one-core goal (OpenCV's own pool, our row threads, the PNG
// writer and the preview worker pool each at one thread). KELVORA_BENCH_ALL_CORES=1 leaves
// the thread counts alone, for a labelled all-core run beside the one-core one.
#include "bench_goals.hpp"

#include <opencv2/core/utility.hpp>

#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "imaging/png_writer.hpp"
#include "platform/allocator_tuning.hpp"
#include "raster/generators/generator_math.hpp"

namespace kelvora::bench {

bool all_cores_run() {
  const char* v = std::getenv("KELVORA_BENCH_ALL_CORES");
  return v && std::strcmp(v, "1") == 0;
}

void limit_to_one_core() {
  if (all_cores_run()) return;
  cv::setNumThreads(1);
  raster::gm::set_row_thread_limit(1);
  imaging::set_png_thread_limit(1);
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
}

EveryCpuForThisThread::~EveryCpuForThisThread() {
  if (!saved_) return;
  cpu_set_t old;
  std::memcpy(&old, old_, sizeof old);
  sched_setaffinity(0, sizeof old, &old);
}

namespace {
[[maybe_unused]] const bool tuned = [] {
  kelvora::platform::tune_allocator_for_images();
  // Read by the worker pool when it is first built; written here while the
  // process still has one thread.
  if (!all_cores_run()) ::setenv("KLVR_ASYNC_MAX_WORKERS", "1", 1);
  limit_to_one_core();
  return true;
}();
}  // namespace

}  // namespace kelvora::bench

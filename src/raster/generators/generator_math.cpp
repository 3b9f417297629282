/*
 * Spreads row-wise work over threads under one process-wide limit and maps mask bytes through a
 * table in place. parallel_rows reads the limit once per call, so a change affects later calls
 * only.
 */
#include "raster/generators/generator_math.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace kelvora::raster::gm {

namespace {
std::atomic<int> g_row_thread_limit{0};
}  // namespace

void set_row_thread_limit(int threads) { g_row_thread_limit.store(std::max(0, threads), std::memory_order_relaxed); }

int row_thread_limit() {
  const int limit = g_row_thread_limit.load(std::memory_order_relaxed);
  if (limit > 0) return limit;
  return static_cast<int>(std::min(8u, std::max(1u, std::thread::hardware_concurrency())));
}

// With 4 threads, thread 1 takes rows 16 to 31, then 80 to 95. Calls of row_fn overlap and come in
// no fixed order, so rows must not depend on each other, and an exception must not leave row_fn on
// a worker thread.
void parallel_rows(int height, const std::function<void(int)>& row_fn) {
  if (height <= 0) return;
  const int threads = row_thread_limit();
  if (height < 128 || threads == 1) {
    for (int y = 0; y < height; ++y) row_fn(y);
    return;
  }
  // Interleaved blocks of rows keep the work even where rows differ in cost.
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int y0 = t * 16; y0 < height; y0 += threads * 16)
        for (int y = y0; y < std::min(height, y0 + 16); ++y) row_fn(y);
    });
  }
  for (auto& th : pool) th.join();
}

void apply_lut(cv::Mat& mask, const uint8_t lut[256]) {
  for (int y = 0; y < mask.rows; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) row[x] = lut[row[x]];
  }
}

}  // namespace kelvora::raster::gm

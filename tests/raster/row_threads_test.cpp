/*
 * Checks that gm::parallel_rows visits each of 600 rows exactly once under limits of 1 and 3
 * threads, with run_rows recording thread ids and visit counts, and puts back the limit it found
 * because the setting persists between calls.
 */
#include "raster/generators/generator_math.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace kelvora::raster;

namespace {
// Which threads ran the rows, and whether every row ran exactly once.
struct RowRun {
  std::set<std::thread::id> threads;
  std::vector<int> counts;
};

RowRun run_rows(int height) {
  RowRun r;
  r.counts.assign(height, 0);
  std::mutex mu;
  gm::parallel_rows(height, [&](int y) {
    // Rows may run on several threads at once, so the set and the counters change under one lock.
    std::lock_guard lk(mu);
    r.threads.insert(std::this_thread::get_id());
    ++r.counts[y];
  });
  return r;
}
}  // namespace

TEST(RowThreads, OneThreadLimitKeepsEveryRowOnTheCallingThread) {
  const int saved = gm::row_thread_limit();
  gm::set_row_thread_limit(1);
  const RowRun one = run_rows(600);
  EXPECT_EQ(one.threads, std::set<std::thread::id>{std::this_thread::get_id()});
  EXPECT_EQ(one.counts, std::vector<int>(600, 1));

  gm::set_row_thread_limit(3);
  EXPECT_EQ(gm::row_thread_limit(), 3);
  const RowRun three = run_rows(600);
  EXPECT_LE(three.threads.size(), 3u);
  EXPECT_EQ(three.counts, std::vector<int>(600, 1));

  gm::set_row_thread_limit(0);  // back to one per processor
  EXPECT_GE(gm::row_thread_limit(), 1);
  EXPECT_LE(gm::row_thread_limit(), 8);
  gm::set_row_thread_limit(saved);
}

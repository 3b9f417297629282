// The end of the process's own workers: the stops run newest first, a set
// created afterwards is stopped as it registers, and parallel_for's helpers
// are joined (none left alive) while later calls run on their callers alone.
// Each case runs in a child process of its own, since the stop is final.
#include "core/worker_stop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel.hpp"
#include "support/child_checks.hpp"
#include "support/process_threads.hpp"

using namespace kelvora;
using kelvora::testing::ChildChecks;

namespace {

// A parallel_for whose index 0 waits (10 s at most) until another index runs
// on another thread: the helpers are then certainly started.
bool helpers_took_part() {
  std::mutex mu;
  std::set<std::thread::id> threads;
  std::atomic<bool> other{false};
  const auto caller = std::this_thread::get_id();
  parallel_for(
      64,
      [&](int i) {
        {
          std::lock_guard lk(mu);
          threads.insert(std::this_thread::get_id());
        }
        if (std::this_thread::get_id() != caller) other = true;
        if (i == 0) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (!other && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        }
      },
      4);
  return other.load();
}

class WorkerStopTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST_F(WorkerStopTest, StopsRunNewestFirstAndLateSetsAreStoppedAtOnce) {
  EXPECT_EXIT(
      {
        ChildChecks c;
        std::vector<int> order;
        on_stop_process_workers([&] { order.push_back(1); });
        on_stop_process_workers([&] { order.push_back(2); });
        c.check(!process_workers_stopped(), "stopped before the stop");
        stop_process_workers();
        c.check(process_workers_stopped(), "not stopped after the stop");
        c.check(order == std::vector<int>({2, 1}), "the stops did not run newest first");
        stop_process_workers();
        c.check(order.size() == 2, "a second stop ran the stops again");
        bool late = false;
        on_stop_process_workers([&] { late = true; });
        c.check(late, "a set registered after the stop was not stopped at once");
        c.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(WorkerStopTest, ParallelHelpersAreJoinedAndLaterCallsRunOnTheCaller) {
  EXPECT_EXIT(
      {
        ChildChecks c;
        set_thread_limit(4);
        c.check(helpers_took_part(), "no helper took part before the stop");
        c.check(kelvora::testing::live_threads_named("ParallelWorker") > 0, "no helper thread alive before the stop");
        stop_process_workers();
        c.check(kelvora::testing::live_threads_named("ParallelWorker") == 0, "a helper thread outlived the stop");
        std::vector<int> counts(200, 0);
        std::set<std::thread::id> threads;
        parallel_for(200, [&](int i) {
          ++counts[size_t(i)];  // unlocked: only the caller may run
          threads.insert(std::this_thread::get_id());
        });
        c.check(threads == std::set<std::thread::id>{std::this_thread::get_id()},
                "a call after the stop ran off its caller");
        c.check(std::count(counts.begin(), counts.end(), 1) == 200, "an index did not run exactly once");
        c.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

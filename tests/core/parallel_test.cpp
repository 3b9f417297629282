// The one parallel_for: each index once within the thread limit, the caller
// alone at a limit of 1, nested calls inline, a task's exception at the
// caller once every helper has left. Also built under ThreadSanitizer.
#include "core/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kelvora;

namespace {

// Restores the limit a test changed.
struct LimitGuard {
  int saved = thread_limit();
  ~LimitGuard() { set_thread_limit(saved); }
};

// How often each index ran and on which threads.
struct Outcome {
  std::vector<int> counts;
  std::set<std::thread::id> threads;
};

Outcome run_indices(int count, int max_threads = 0) {
  Outcome r;
  r.counts.assign(size_t(std::max(0, count)), 0);
  std::mutex mu;
  parallel_for(
      count,
      [&](int i) {
        std::lock_guard lk(mu);
        ++r.counts[size_t(i)];
        r.threads.insert(std::this_thread::get_id());
      },
      max_threads);
  return r;
}

}  // namespace

TEST(ParallelFor, EveryIndexOnceWithinTheLimit) {
  struct Case {
    int count;
    int limit;
    int max_threads;
  };
  const Case cases[] = {
      {0, 4, 0},  {-3, 4, 0}, {1, 4, 0},  {2, 4, 0},    {7, 1, 0},    {64, 2, 0},
      {64, 8, 0}, {64, 8, 3}, {64, 8, 1}, {1000, 4, 0}, {1000, 3, 8}, {5, 16, 0},
  };
  const LimitGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << ", limit " << c.limit << ", max " << c.max_threads);
    set_thread_limit(c.limit);
    const Outcome r = run_indices(c.count, c.max_threads);
    EXPECT_EQ(r.counts, std::vector<int>(size_t(std::max(0, c.count)), 1));
    size_t bound = size_t(std::min(std::max(c.count, 0), c.limit));
    if (c.max_threads > 0) bound = std::min(bound, size_t(c.max_threads));
    EXPECT_LE(r.threads.size(), bound);
    if (bound == 1) {
      EXPECT_EQ(r.threads, std::set<std::thread::id>{std::this_thread::get_id()}) << "not inline";
    }
  }
}

TEST(ParallelFor, TheLimitIsSetOrTheProcessorsCpus) {
  const LimitGuard guard;
  set_thread_limit(3);
  EXPECT_EQ(thread_limit(), 3);
  set_thread_limit(0);
  EXPECT_GE(thread_limit(), 1);
  EXPECT_GE(available_cpus(), 1);
}

// Two tasks that each wait for the other to start finish only when two
// threads run them at once: the helpers do take part.
TEST(ParallelFor, HelpersRunBesideTheCaller) {
  const LimitGuard guard;
  set_thread_limit(2);
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool met = true;
  std::set<std::thread::id> threads;
  parallel_for(2, [&](int) {
    std::unique_lock lk(mu);
    threads.insert(std::this_thread::get_id());
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lk, std::chrono::seconds(60), [&] { return started == 2; })) met = false;
  });
  EXPECT_TRUE(met) << "the second task never ran beside the first";
  EXPECT_EQ(threads.size(), 2u);
}

TEST(ParallelFor, NestedCallsRunInlineOnTheirThread) {
  const LimitGuard guard;
  set_thread_limit(4);
  constexpr int kOuter = 16, kInner = 32;
  std::vector<std::atomic<int>> counts(kOuter * kInner);
  std::atomic<int> elsewhere{0};
  parallel_for(kOuter, [&](int i) {
    const auto outer_thread = std::this_thread::get_id();
    parallel_for(kInner, [&](int j) {
      if (std::this_thread::get_id() != outer_thread) ++elsewhere;
      ++counts[size_t(i * kInner + j)];
    });
  });
  EXPECT_EQ(elsewhere.load(), 0);
  for (const auto& c : counts) EXPECT_EQ(c.load(), 1);
}

TEST(ParallelFor, ATasksExceptionReachesTheCallerAfterEveryHelperLeft) {
  struct Case {
    const char* what;
    int limit;
    bool every_task_throws;
  };
  const Case cases[] = {
      {"inline, one task throws", 1, false},
      {"four threads, one task throws", 4, false},
      {"four threads, every task throws", 4, true},
  };
  const LimitGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set_thread_limit(c.limit);
    // Far more indices than run before the failure is seen, however the
    // threads are scheduled.
    constexpr int kCount = 100000;
    std::vector<std::atomic<int>> counts(kCount);
    std::atomic<int> inside{0};
    std::string caught;
    try {
      parallel_for(kCount, [&](int i) {
        ++inside;
        ++counts[size_t(i)];
        // Give the helpers time to be inside other tasks when one fails.
        for (int k = 0; k < 20; ++k) std::this_thread::yield();
        --inside;
        if (c.every_task_throws || i == 5) throw std::runtime_error("task failed");
      });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
    EXPECT_EQ(caught, "task failed");
    EXPECT_EQ(inside.load(), 0) << "a helper was still inside a task";
    int ran = 0, most = 0;
    for (const auto& n : counts) {
      most = std::max(most, n.load());
      ran += n.load();
    }
    EXPECT_LE(most, 1);
    EXPECT_LT(ran, kCount) << "indices were still handed out after the failure";
    if (c.limit == 1) {
      EXPECT_EQ(ran, 6);  // 0 to 5, in order, then the failure
    }
  }
  // The workers serve the next call as before.
  set_thread_limit(4);
  const Outcome after = run_indices(100);
  EXPECT_EQ(after.counts, std::vector<int>(100, 1));
}

TEST(ParallelFor, SeveralCallersShareTheWorkers) {
  const LimitGuard guard;
  set_thread_limit(4);
  constexpr int kCallers = 4, kCount = 500;
  std::vector<std::vector<std::atomic<int>>> counts(kCallers);
  for (auto& c : counts) c = std::vector<std::atomic<int>>(kCount);
  std::vector<std::thread> callers;
  for (int k = 0; k < kCallers; ++k)
    callers.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round)
        parallel_for(kCount / 20, [&](int i) { ++counts[size_t(k)][size_t(round * (kCount / 20) + i)]; });
    });
  for (auto& t : callers) t.join();
  for (const auto& c : counts)
    for (const auto& n : c) EXPECT_EQ(n.load(), 1);
}

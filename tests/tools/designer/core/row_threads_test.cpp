// The generators' rows through the one parallel_for: every row once, on the
// calling thread alone when the one thread limit is 1.
#include "tools/designer/core/patterns/generator_math.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/parallel.hpp"

using namespace kelvora::designer;

namespace {
// Which threads ran the rows, and how often each row ran.
struct RowRun {
  std::set<std::thread::id> threads;
  std::vector<int> counts;
};

RowRun run_rows(int height) {
  RowRun r;
  r.counts.assign(height, 0);
  std::mutex mu;
  gm::parallel_rows(height, [&](int y) {
    std::lock_guard lk(mu);
    r.threads.insert(std::this_thread::get_id());
    ++r.counts[y];
  });
  return r;
}

// Restores the limit a test changed.
struct LimitGuard {
  int saved = kelvora::thread_limit();
  ~LimitGuard() { kelvora::set_thread_limit(saved); }
};
}  // namespace

TEST(RowThreads, EveryRowOnceWithinTheLimit) {
  struct Case {
    int height;
    int limit;
  };
  const Case cases[] = {{0, 3}, {1, 3}, {127, 3}, {128, 3}, {600, 1}, {600, 3}, {601, 8}};
  const LimitGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.height << " rows, limit " << c.limit);
    kelvora::set_thread_limit(c.limit);
    const RowRun run = run_rows(c.height);
    EXPECT_EQ(run.counts, std::vector<int>(size_t(c.height), 1));
    EXPECT_LE(run.threads.size(), size_t(c.limit));
    // One thread, or a mask too short to share: the caller alone.
    if (c.height > 0 && (c.limit == 1 || c.height < 128)) {
      EXPECT_EQ(run.threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
}

/*
 * Checks when a memory clean-up falls due, which registered caches it empties and what its history
 * and trend report, then the image cache manager and the operation profiler. Time comes from a
 * fake clock and memory use from a fake reader, so the tests move both by hand. The shared fixture
 * runs no monitor thread; a test calls monitor_step() or smart_cleanup() itself and then reads the
 * counters of the fake caches and the history.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/line_capture.hpp"
#include "services/memory/memory_optimizer.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::LineCapture;

namespace {

class FakeRss final : public RssReader {
 public:
  // A negative setting stands for a process whose memory cannot be read and gives no value.
  // Otherwise 350 MB, say, becomes 350 * 1024 * 1024 = 367001600 bytes.
  std::optional<uint64_t> rss_bytes() const override {
    const double mb = mb_.load();
    if (mb < 0) return std::nullopt;
    return static_cast<uint64_t>(mb * 1024 * 1024);
  }
  void set_mb(double mb) { mb_ = mb; }

 private:
  std::atomic<double> mb_{200};
};

struct FakeCache {
  int clears = 0;
  bool fail = false;
  void clear() {
    if (fail) throw std::runtime_error("cache refused");
    ++clears;
  }
};

struct ClosingCache {
  int closes = 0;
  void close() { ++closes; }
};

// Member order matters: opt is built last because its options take clock and rss and its callback
// writes collections, and it is destroyed first, while they still exist. The final false leaves
// the monitor thread off.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRss> rss = std::make_shared<FakeRss>();
  std::atomic<int> collections{0};
  MemoryOptimizer opt{MemoryOptimizer::Options{clock, rss, [this] { ++collections; }, false}};
};

}  // namespace

TEST(MemoryOptimizer, CleanupBudgetTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, double>> caches;  // id, declared MB
    std::vector<std::string> cleared;
  };
  // Caches are cleared once the declared total is above 50 MB. From 60 MB, clearing 30 is enough
  // in the first row, while in the second clearing 20 is not and another cache follows; among
  // equal sizes the higher id goes first.
  const Case cases[] = {
      {"30+20+10: only the largest", {{"a", 30}, {"b", 20}, {"c", 10}}, {"a"}},
      {"20+20+20: two, by id descending", {{"a", 20}, {"b", 20}, {"c", 20}}, {"c", "b"}},
      {"30+20 is not above 50: none", {{"a", 30}, {"b", 20}}, {}},
      {"size 0 never counts", {{"a", 0}, {"b", 45}}, {}},
      {"one huge cache", {{"a", 0}, {"big", 80}}, {"big"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    std::map<std::string, std::shared_ptr<FakeCache>> caches;
    for (const auto& [id, mb] : c.caches) {
      caches[id] = std::make_shared<FakeCache>();
      f.opt.register_cache(id, caches[id], mb);
    }
    ASSERT_TRUE(f.opt.smart_cleanup(true));
    std::vector<std::string> cleared;
    for (const auto& [id, mb] : c.caches)
      if (caches[id]->clears) cleared.push_back(id);
    auto expected = c.cleared;
    // Sorting drops the order of clearing, so the table checks which caches were cleared, not in
    // which sequence.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cleared, expected) << c.what;
    EXPECT_EQ(f.opt.registered_count(), c.caches.size()) << "registrations stay: " << c.what;
    EXPECT_EQ(f.collections, 1);
  }
}

TEST(MemoryOptimizer, DeadRegistrationsAreDroppedAndNotCounted) {
  Fixture f;
  auto live = std::make_shared<FakeCache>();
  f.opt.register_cache("live", live, 30);
  {
    // The registry must not keep a cache alive: this is the sole owner, and the cache dies at the
    // closing brace. Its 40 MB then leave the total, which is 30 instead of 70.
    auto dead = std::make_shared<FakeCache>();
    f.opt.register_cache("dead", dead, 40);
  }
  ASSERT_TRUE(f.opt.smart_cleanup(true));
  EXPECT_FALSE(f.opt.is_registered("dead"));
  EXPECT_EQ(live->clears, 0) << "30 MB alone is within the budget";
}

TEST(MemoryOptimizer, ClearOrCloseAndFailures) {
  Fixture f;
  auto closing = std::make_shared<ClosingCache>();
  f.opt.register_cache("closing", closing, 60);
  ASSERT_TRUE(f.opt.smart_cleanup(true));
  EXPECT_EQ(closing->closes, 1);

  auto failing = std::make_shared<FakeCache>();
  failing->fail = true;
  f.opt.register_cache("z_failing", failing, 70);
  const auto history_before = f.opt.memory_history().size();
  // Declared at 70 MB, z_failing is larger than the 60 MB cache that is still registered. Its
  // exception comes back as the status message, and the collection callback is not reached, so
  // collections stays at 1.
  const Status st = f.opt.smart_cleanup(true);
  EXPECT_FALSE(st);
  EXPECT_EQ(st.message, "cache refused");
  EXPECT_EQ(f.opt.memory_history().size(), history_before) << "no history entry after a failure";
  EXPECT_EQ(f.collections, 1);
}

TEST(MemoryOptimizer, CadenceOfTheMonitor) {
  LineCapture capture;
  Fixture f;
  // Below 300 MB: a clean-up at the first check more than 30 s after the last.
  int cleanups = 0;
  // The optimizer counts from its creation at 0 s. At 30 s the gap is exactly 30, not more, so the
  // first clean-up falls at 40 s; the next gap passes 30 s at 80 s.
  for (int i = 0; i < 9; ++i) {  // checks at 0, 10, ..., 80 s
    const auto before = f.opt.memory_history().size();
    EXPECT_EQ(f.opt.monitor_step(), 10.0);
    if (f.opt.memory_history().size() > before) ++cleanups;
    f.clock->advance(10);
  }
  EXPECT_EQ(cleanups, 2) << "at 40 s and 80 s";
  // Above 300 MB: every check cleans.
  f.rss->set_mb(350);
  const auto before = f.opt.memory_history().size();
  for (int i = 0; i < 3; ++i) {
    f.opt.monitor_step();
    f.clock->advance(10);
  }
  EXPECT_EQ(f.opt.memory_history().size(), before + 3);
  EXPECT_TRUE(capture.console_has("[内存优化] 清理完成: 350.0MB → 350.0MB"));
  // A failing clean-up pauses the monitor for 30 s with a console line.
  auto failing = std::make_shared<FakeCache>();
  failing->fail = true;
  f.opt.register_cache("f", failing, 60);
  // The last clean-up was 10 s ago, but at 350 MB this check cleans regardless, and the 60 MB
  // cache is over the budget, so clear() is called and throws.
  EXPECT_EQ(f.opt.monitor_step(), 30.0);
  EXPECT_TRUE(capture.console_has("[内存监控] 错误: cache refused"));
}

TEST(MemoryOptimizer, ShouldCleanupRules) {
  Fixture f;
  EXPECT_FALSE(f.opt.should_cleanup());
  f.clock->advance(30);
  EXPECT_FALSE(f.opt.should_cleanup()) << "exactly 30 s is not more than 30";
  f.clock->advance(0.5);
  EXPECT_TRUE(f.opt.should_cleanup());
  ASSERT_TRUE(f.opt.smart_cleanup());
  EXPECT_FALSE(f.opt.should_cleanup());
  ASSERT_TRUE(f.opt.smart_cleanup());  // not due: nothing happens
  EXPECT_EQ(f.opt.memory_history().size(), 1u);
  ASSERT_TRUE(f.opt.smart_cleanup(true));  // forced right after
  EXPECT_EQ(f.opt.memory_history().size(), 2u);
  f.rss->set_mb(-1);  // process information unavailable
  EXPECT_EQ(f.opt.get_memory_usage(), 0.0);
  ASSERT_TRUE(f.opt.smart_cleanup(true));
  EXPECT_EQ(f.opt.memory_history().back(), 0.0);
}

TEST(MemoryOptimizer, HistoryKeepsTwentyAndTrend) {
  Fixture f;
  for (int i = 0; i < 25; ++i) {
    f.rss->set_mb(100 + i);
    f.opt.smart_cleanup(true);
  }
  const auto h = f.opt.memory_history();
  ASSERT_EQ(h.size(), 20u);
  EXPECT_DOUBLE_EQ(h.front(), 105);
  EXPECT_DOUBLE_EQ(h.back(), 124);

  struct Case {
    std::vector<double> history;
    const char* trend;
  };
  // The trend looks at the last three readings and needs that many. In the final row 100 to 119
  // counts as stable; measured from the 50 before it, it would be a clear rise.
  const Case cases[] = {{{100, 110, 125}, "increasing"},
                        {{100, 90, 79}, "decreasing"},
                        {{100, 100, 119}, "stable"},
                        {{100, 200}, "stable"},
                        {{50, 100, 110, 119}, "stable"}};
  for (const auto& c : cases) {
    Fixture g;
    for (double mb : c.history) {
      g.rss->set_mb(mb);
      g.opt.smart_cleanup(true);
    }
    EXPECT_EQ(g.opt.get_memory_trend(), c.trend);
  }
}

TEST(MemoryOptimizer, MonitorThreadStartsOnceAndStops) {
  auto clock = std::make_shared<FakeClock>();
  auto rss = std::make_shared<FakeRss>();
  MemoryOptimizer opt(MemoryOptimizer::Options{clock, rss, [] {}, true});
  EXPECT_TRUE(opt.monitoring());
  opt.start_monitoring();  // starts no second thread
  opt.stop_monitoring();
  EXPECT_FALSE(opt.monitoring());
}

TEST(MemoryOptimizer, RegistryIsSafeAcrossThreads) {
  Fixture f;
  std::vector<std::shared_ptr<FakeCache>> keep;
  for (int i = 0; i < 8; ++i) keep.push_back(std::make_shared<FakeCache>());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // The offset t makes the three threads work on the same eight ids at shifted moments, so
        // registering, replacing and unregistering can collide.
        const std::string id = "c" + std::to_string((i + t) % 8);
        f.opt.register_cache(id, keep[(i + t) % 8], 20);
        if (i % 5 == 0) f.opt.unregister_cache(id);
        (void)f.opt.should_cleanup();
      }
    });
  threads.emplace_back([&] {
    // FakeCache counts in a plain int, so the clean-ups must stay on one thread. Fifty forced runs
    // fill the history to its limit of 20.
    for (int i = 0; i < 50; ++i) (void)f.opt.smart_cleanup(true);
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.opt.memory_history().size(), 20u);
}

TEST(ImageCacheManager, CachesRegisterOnceAndClearKeepsTheMap) {
  auto clock = std::make_shared<FakeClock>();
  ImageCacheManager m(100, MemoryOptimizer::Options{clock, std::make_shared<FakeRss>(), [] {}, false});
  auto a = m.get_cache("a");
  EXPECT_EQ(m.get_cache("a"), a);
  EXPECT_TRUE(m.memory_optimizer().is_registered("image_cache_a"));
  EXPECT_EQ(m.memory_optimizer().registered_count(), 1u);
  a->put("x", 1);
  a->put("y", 2);
  m.get_cache("b")->put("z", 3);
  EXPECT_DOUBLE_EQ(m.get_total_size_estimate(), 6.0);
  m.clear_cache("a");
  EXPECT_EQ(a->size(), 0u);
  EXPECT_FALSE(m.memory_optimizer().is_registered("image_cache_a"));
  EXPECT_EQ(m.get_cache("a"), a) << "the emptied map stays under its id";
  EXPECT_FALSE(m.memory_optimizer().is_registered("image_cache_a")) << "and is not registered again";
  m.clear_all_caches();
  EXPECT_EQ(m.memory_optimizer().registered_count(), 0u);
  EXPECT_DOUBLE_EQ(m.get_total_size_estimate(), 0.0);
  // The test still holds the old map, so its address cannot be reused and the comparison proves a
  // new object.
  EXPECT_NE(m.get_cache("a"), a) << "after clearing all, an id starts afresh";
}

TEST(PerformanceProfiler, WindowOfFiftyAndSlowSet) {
  PerformanceProfiler p;
  // Records 1 to 51 ms; the window keeps 2 to 51 ms, whose mean is 53 / 2 = 26.5 ms.
  for (int i = 1; i <= 51; ++i) p.record_operation("op", i / 1000.0);
  const auto d = p.durations("op");
  ASSERT_EQ(d.size(), 50u);
  EXPECT_DOUBLE_EQ(d.front(), 0.002) << "the 51st dropped the first";
  EXPECT_NEAR(p.get_average_time("op"), 0.0265, 1e-12);
  EXPECT_TRUE(p.get_slow_operations().empty());
  EXPECT_FALSE(p.should_optimize("op"));
  p.record_operation("slow", 0.2);
  // Sixty fast calls push the 0.2 s one out of the window of 50, so the slow set cannot be derived
  // from the durations still held.
  for (int i = 0; i < 60; ++i) p.record_operation("slow", 0.001);
  EXPECT_EQ(p.get_slow_operations(), std::set<std::string>{"slow"}) << "stays for good";
  EXPECT_EQ(p.get_average_time("missing"), 0.0);
  p.record_operation("heavy", 0.06);
  EXPECT_TRUE(p.should_optimize("heavy"));
}

TEST(PerformanceProfiler, ProfileRecordsAlsoWhenTheCallThrows) {
  PerformanceProfiler p;
  auto clock = std::make_shared<FakeClock>();
  EXPECT_EQ(profile_performance("f", [&] { clock->advance(0.25); return 7; }, p, clock), 7);
  // The return type is spelled out because a body that throws and has no return statement would
  // deduce void.
  EXPECT_THROW(profile_performance("g", [&]() -> int { clock->advance(0.5); throw std::runtime_error("x"); }, p, clock),
               std::runtime_error);
  EXPECT_NEAR(p.get_average_time("f"), 0.25, 1e-6);
  EXPECT_NEAR(p.get_average_time("g"), 0.5, 1e-6);
}

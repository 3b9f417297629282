/*
 * Tests the timing helpers that delay, merge or drop repeated calls, and the scheduler that runs
 * their callbacks. Most tests use a fake clock and a hand-driven timer host, so time moves only
 * when a test advances it and the expected milliseconds are exact. The scheduler tries a
 * registered UI scheduler first and uses the background host when there is none or when it returns
 * nothing. Two tests use real timer threads, one for the calling thread and one for concurrent
 * use.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <thread>

#include "services/threads/call_marshaller.hpp"
#include "services/threads/debounce_throttle.hpp"
#include "services/threads/thread_timer_host.hpp"

using namespace kelvora;
using namespace kelvora::services;

namespace {

// The host and the tested objects share one clock, so advancing the host also moves the time they
// read. The clock must stay the first member, because the later ones are initialised from it.
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ManualTimerHost> background = std::make_shared<ManualTimerHost>(clock);
  std::shared_ptr<CallbackScheduler> scheduler = std::make_shared<CallbackScheduler>(background);
  double t0 = clock->now();
  // Rounds, because sums of fractional seconds can land just below a whole millisecond.
  int elapsed_ms() const { return static_cast<int>(std::lround((clock->now() - t0) * 1000)); }
};

}  // namespace

TEST(Debouncer, RunsOnceAfterTheLastRequestWithItsArguments) {
  Fixture f;
  Debouncer d(0.3, f.scheduler);
  std::vector<std::pair<int, int>> runs;  // (argument, elapsed ms)
  for (int i = 1; i <= 3; ++i) {
    d.debounce("k", [&, i] { runs.emplace_back(i, f.elapsed_ms()); });
    f.background->advance(100);
  }
  // The loop ends at 300 ms, but the last request came at 200 ms and is due at 200 + 300 = 500.
  EXPECT_EQ(d.pending_count(), 1u);
  f.background->advance(1000);
  EXPECT_EQ(runs, (std::vector<std::pair<int, int>>{{3, 500}}));
  EXPECT_EQ(d.pending_count(), 0u);
}

TEST(Debouncer, CancelBeforeTheRun) {
  Fixture f;
  Debouncer d(0.3, f.scheduler);
  int runs = 0;
  d.debounce("k", [&] { ++runs; });
  d.cancel("k");
  d.cancel("unknown");  // nothing happens
  f.background->advance(1000);
  EXPECT_EQ(runs, 0);
  d.debounce("a", [&] { ++runs; });
  d.debounce("b", [&] { ++runs; });
  d.cancel_all();
  f.background->advance(1000);
  EXPECT_EQ(runs, 0);
  // Cancelling also removes the timers from the host, not just the debouncer's own entries.
  EXPECT_EQ(f.background->pending(), 0u);
}

TEST(Debouncer, DebouncingAgainFromInsideItsOwnRunKeepsTheNewEntry) {
  Fixture f;
  Debouncer d(0.3, f.scheduler);
  int runs = 0;
  // The function captures itself by reference, so copies held by the debouncer still refer to this
  // local, which must live as long as a run can happen.
  std::function<void()> fn = [&] {
    ++runs;
    if (runs == 1) d.debounce("k", fn);  // asks for another run
  };
  d.debounce("k", fn);
  f.background->advance(300);
  EXPECT_EQ(runs, 1);
  // If the clean-up erased by key alone, it would drop the new entry and the request could no
  // longer be cancelled.
  EXPECT_TRUE(d.is_pending("k")) << "the new request's entry survives the first run's clean-up";
  d.cancel("k");
  f.background->advance(1000);
  EXPECT_EQ(runs, 1) << "the new request could be cancelled";
}

TEST(Debouncer, FailingFunctionStillFreesItsKey) {
  Fixture f;
  Debouncer d(0.1, f.scheduler);
  d.debounce("k", [] { throw std::runtime_error("x"); });
  // The exception comes out of advance, since the manual host runs callbacks on the calling
  // thread. The key must be freed all the same, or it would look pending for good.
  EXPECT_THROW(f.background->advance(100), std::runtime_error);
  EXPECT_FALSE(d.is_pending("k"));
}

TEST(Debouncer, DestroyedDebouncerRunsNothing) {
  Fixture f;
  int runs = 0;
  {
    Debouncer d(0.1, f.scheduler);
    // The callback refers to a local of the test, the usual reason why a pending run must not
    // outlive its debouncer.
    d.debounce("k", [&] { ++runs; });
  }
  f.background->advance(500);
  EXPECT_EQ(runs, 0);
}

TEST(Scheduler, DelayIsTruncatedToWholeMilliseconds) {
  struct Case {
    double seconds;
    int ms;
  };
  // Fractions are cut off, not rounded: 0.2999 s is 299.9 ms and becomes 299. Negative and NaN
  // delays become 0.
  const Case cases[] = {{0.2999, 299}, {0.3, 300}, {0.0005, 0}, {-1, 0}, {NAN, 0}, {1.5, 1500}};
  for (const auto& c : cases) {
    Fixture f;
    int seen = -1;
    f.scheduler->set_ui_scheduler([&](std::function<void()>, int ms) -> std::optional<std::string> {
      seen = ms;
      return "h";
    });
    auto h = f.scheduler->schedule([] {}, c.seconds);
    EXPECT_EQ(seen, c.ms) << c.seconds;
    // The returned id marks the callback as accepted by the UI side, so the handle records that
    // kind and a later cancel can go to the right place.
    EXPECT_EQ(h.kind, PendingHandle::Kind::ui);
  }
}

TEST(Scheduler, RegisteredMarshallerRunsCallbacksOnItsPolls) {
  Fixture f;
  auto ui = std::make_shared<ManualTimerHost>(f.clock);
  auto m = std::make_shared<ThreadSafeCallMarshaller>(ui, f.clock);
  m->start();
  register_marshaller_as_ui_scheduler(m, *f.scheduler);
  EXPECT_TRUE(f.scheduler->has_ui_scheduler());
  Debouncer d(0.2999, f.scheduler);
  int ran_at = -1;
  d.debounce("k", [&] { ran_at = f.elapsed_ms(); });
  EXPECT_EQ(m->pending_count(), 1u);
  // The request is held by the marshaller alone; a second timer on the host would run it twice.
  EXPECT_EQ(f.background->pending(), 0u);
  ui->advance(400);
  // Due at 299 ms; the polls come at 60, 75, 90, ... so it runs at 300.
  EXPECT_EQ(ran_at, 300);

  // Cancelling goes through the marshaller.
  d.debounce("k", [&] { ran_at = -2; });
  d.cancel("k");
  EXPECT_EQ(m->pending_count(), 0u);

  // A stopped marshaller returns nothing: the background timer takes over.
  m->stop();
  d.debounce("k", [&] { ran_at = 1; });
  EXPECT_EQ(f.background->pending(), 1u);
  f.background->advance(300);
  EXPECT_EQ(ran_at, 1);

  f.scheduler->set_ui_scheduler(nullptr, nullptr);
  EXPECT_FALSE(f.scheduler->has_ui_scheduler());
}

TEST(Scheduler, WithoutRegistrationRunsOnABackgroundTimerThread) {
  // Real time, kept short: one of the few tests that waits.
  auto host = std::make_shared<ThreadTimerHost>();
  auto scheduler = std::make_shared<CallbackScheduler>(host);
  Debouncer d(0.02, scheduler);
  std::promise<std::thread::id> ran_on;
  d.debounce("k", [&] { ran_on.set_value(std::this_thread::get_id()); });
  // Taking the future after the request is fine, because the promise keeps a value that was set
  // earlier.
  auto fut = ran_on.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_NE(fut.get(), std::this_thread::get_id());
  // Waits for the timer thread, which may still be inside set_value on a promise that lives in
  // this function.
  host->shutdown();
}

TEST(Throttler, LetsOneCallThroughPerInterval) {
  struct Case {
    const char* what;
    std::vector<int> gaps_ms;  // before each call
    std::vector<bool> expected;
  };
  // In the last case the calls come at 0, 60 and 120 ms. The third passes because 120 ms have gone
  // by since the last accepted call; measured from the dropped one it would be only 60.
  const Case cases[] = {
      {"50 ms apart", {0, 50}, {true, false}},
      {"a full interval apart", {0, 101}, {true, true}},
      {"dropped calls do not restart the interval", {0, 60, 60}, {true, false, true}},
  };
  for (const auto& c : cases) {
    Fixture f;
    Throttler t(0.1, f.scheduler, f.clock);
    int runs = 0;
    std::vector<bool> got;
    for (int gap : c.gaps_ms) {
      f.background->advance(gap);
      got.push_back(t.throttle("k", [&] { ++runs; }));
    }
    // Accepted functions go through the scheduler, so the host has to run them before they can be
    // counted.
    f.background->run_idle();
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(runs, static_cast<int>(std::count(got.begin(), got.end(), true))) << c.what;
  }
}

TEST(Throttler, CanExecuteAndReset) {
  Fixture f;
  Throttler t(0.1, f.scheduler, f.clock);
  EXPECT_TRUE(t.can_execute("k"));
  t.throttle("k", [] {});
  EXPECT_FALSE(t.can_execute("k"));
  EXPECT_TRUE(t.can_execute("other"));
  t.reset("k");
  EXPECT_TRUE(t.can_execute("k"));
}

TEST(SmartDebouncer, DelayShortensAsRequestsComeFaster) {
  Fixture f;
  SmartDebouncer s(0.05, 0.5, f.scheduler, f.clock);
  // Requests every 50 ms: all within one second.
  const std::map<int, double> expected = {{1, 0.5}, {5, 0.5}, {6, 0.275}, {10, 0.275}, {11, 0.05}, {15, 0.05}};
  for (int n = 1; n <= 15; ++n) {
    s.adaptive_debounce("k", [] {});
    if (auto it = expected.find(n); it != expected.end()) {
      EXPECT_DOUBLE_EQ(s.current_delay("k").value_or(-1), it->second) << "request " << n;
    }
    f.clock->advance(0.05);
  }
  // After a quiet second the history is short again.
  f.clock->advance(2.0);
  s.adaptive_debounce("k", [] {});
  EXPECT_DOUBLE_EQ(*s.current_delay("k"), 0.5);
}

TEST(SmartDebouncer, TheLastRequestRunsAfterItsDelay) {
  Fixture f;
  SmartDebouncer s(0.05, 0.5, f.scheduler, f.clock);
  std::vector<int> runs;
  // All six requests come at the same instant, so the sixth gets the 0.275 s delay and replaces
  // the one before it, which was still waiting on 0.5 s.
  for (int i = 1; i <= 6; ++i) s.adaptive_debounce("k", [&, i] { runs.push_back(i); });
  f.background->advance(274);
  EXPECT_TRUE(runs.empty());
  f.background->advance(1);
  EXPECT_EQ(runs, std::vector<int>{6});
}

TEST(FrameRateLimiter, OneRunPerFrameInterval) {
  struct Case {
    double fps;
    std::vector<int> gaps_ms;
    std::vector<bool> expected;
  };
  // At 60 frames per second the interval is about 16.7 ms, so 17 ms is enough. At 10 it is 100 ms,
  // and the call at 110 ms passes because the dropped one at 50 ms does not count.
  const Case cases[] = {
      {60, {0, 10}, {true, false}},
      {60, {0, 17}, {true, true}},
      {10, {0, 50, 60}, {true, false, true}},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<FakeClock>();
    FrameRateLimiter limiter(c.fps, clock);
    std::vector<bool> got;
    int runs = 0;
    for (int gap : c.gaps_ms) {
      clock->advance(gap / 1000.0);
      got.push_back(limiter.limit_fps("k", [&] { ++runs; }));
    }
    EXPECT_EQ(got, c.expected) << c.fps;
    EXPECT_EQ(runs, static_cast<int>(std::count(got.begin(), got.end(), true)));
  }
}

TEST(FrameRateLimiter, RejectsRatesThatAreNotPositive) {
  struct Case {
    double fps;
    const char* message;
  };
  // NaN compares false with everything, so a plain "not above zero" test can miss it; it has its
  // own message.
  const Case cases[] = {{0, "fps 必须大于 0"}, {-5, "fps 必须大于 0"}, {NAN, "fps 必须是正数"}};
  FrameRateLimiter limiter(30);
  for (const auto& c : cases) {
    try {
      limiter.set_fps(c.fps);
      ADD_FAILURE() << "accepted " << c.fps;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    // The constructor refuses the same rates as the setter, so no limiter can exist with an
    // unusable interval.
    EXPECT_THROW(FrameRateLimiter bad(c.fps), std::invalid_argument);
  }
  EXPECT_DOUBLE_EQ(limiter.fps(), 30) << "a refused rate changes nothing";
  limiter.set_fps(20);
  EXPECT_DOUBLE_EQ(limiter.frame_interval(), 0.05);
}

TEST(Wrappers, DebouncedThrottledAndLimitedFunctions) {
  Fixture f;
  std::vector<std::string> log;
  Debounced<std::string> deb("save", [&](std::string s) { log.push_back("d:" + s); }, 0.1, nullptr, f.scheduler);
  deb("a");
  deb("b");
  f.background->advance(100);
  deb("c");
  deb.cancel();
  f.background->advance(100);
  EXPECT_EQ(log, std::vector<std::string>{"d:b"});

  // A key function splits the calls by argument.
  Debounced<int> per_arg("p", [&](int i) { log.push_back("p" + std::to_string(i)); }, 0.1,
                         [](const int& i) { return std::to_string(i % 2); }, f.scheduler);
  per_arg(1);
  per_arg(2);
  per_arg(3);
  f.background->advance(100);
  // The arguments 1 and 3 share the key "1" and 2 has the key "0", so two runs join the one
  // already logged.
  EXPECT_EQ(log.size(), 3u);

  Throttled<int> thr("t", [&](int i) { log.push_back("t" + std::to_string(i)); }, 0.1, nullptr, f.scheduler, f.clock);
  EXPECT_TRUE(thr(1));
  EXPECT_FALSE(thr(2));
  EXPECT_FALSE(thr.can_execute());
  thr.reset();
  EXPECT_TRUE(thr.can_execute());
  f.background->run_idle();
  // Only the first call was accepted, and it is logged once the host runs it.
  EXPECT_EQ(log.back(), "t1");

  FpsLimited<int> lim("l", [&](int i) { log.push_back("l" + std::to_string(i)); }, 60, nullptr, f.clock);
  EXPECT_TRUE(lim(1));
  EXPECT_FALSE(lim(2));
  // The frame limiter runs an accepted function inside the call, with no scheduler to drain.
  EXPECT_EQ(log.back(), "l1");
  // Two wrappers of the same name get different keys, so they cannot cancel or hold back each
  // other's calls.
  EXPECT_NE(Debounced<>("same", [] {}).default_key(), Debounced<>("same", [] {}).default_key());
}

TEST(Wrappers, DebounceCallDoesNotMergeCalls) {
  Fixture f;
  int runs = 0;
  debounce_call("k", 0.1, [&] { ++runs; }, f.scheduler);
  debounce_call("k", 0.1, [&] { ++runs; }, f.scheduler);
  EXPECT_TRUE(throttle_call("k", 10, [&] { ++runs; }, f.scheduler));
  EXPECT_TRUE(throttle_call("k", 10, [&] { ++runs; }, f.scheduler));
  f.background->advance(100);
  // These free functions keep no state between calls, so the same key merges and drops nothing:
  // two delayed runs plus two throttled ones.
  EXPECT_EQ(runs, 4);
}

TEST(Debouncer, ManyThreadsDebounceWhileTimersFire) {
  auto host = std::make_shared<ThreadTimerHost>();
  auto scheduler = std::make_shared<CallbackScheduler>(host);
  std::atomic<int> runs{0};
  {
    Debouncer d(0.001, scheduler);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        // The threads share three keys, so they keep replacing and cancelling each other's entries
        // while 1 ms timers fire.
        for (int i = 0; i < 100; ++i) {
          d.debounce("k" + std::to_string((i + t) % 3), [&] { ++runs; });
          if (i % 9 == 0) d.cancel("k" + std::to_string(i % 3));
          (void)d.pending_count();
        }
      });
    for (auto& t : threads) t.join();
    host->shutdown();  // every timer thread joined before the debouncer goes
  }
  // The number of runs depends on timing, so no exact count can be expected. The test is about
  // getting here without a crash or a deadlock.
  EXPECT_GE(runs.load(), 0);
}

/*
 * Exercises ThreadSafeCallMarshaller, which queues calls posted from different threads and runs
 * them on the UI thread from a timer poll. The tests use a fake clock and a hand-driven timer
 * host, so nothing is polled until a test calls host->advance(), and run times are exact numbers.
 * The usual order is start(), post(), advance(), then a look at what ran; polls come 60 ms apart
 * while the queue is empty and 15 ms apart while entries remain. Later tests cover posts from real
 * worker threads, the process-wide default used by post_to_ui(), and the TimerHost adapter built
 * on a marshaller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "services/threads/call_marshaller.hpp"

using namespace kelvora;
using namespace kelvora::services;

namespace {

// Members are initialised in declaration order: the host needs the clock, the marshaller needs
// both, and t0 reads the clock before any time has passed. Host and marshaller must share one
// clock, or advancing the host would not make queued calls due.
struct MarshallerFixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ManualTimerHost> host = std::make_shared<ManualTimerHost>(clock);
  std::shared_ptr<ThreadSafeCallMarshaller> m = std::make_shared<ThreadSafeCallMarshaller>(host, clock);
  double t0 = clock->now();
  // Rounds instead of truncating, because a difference of doubles can land just under a whole
  // millisecond: 104.9999 has to read as 105.
  int elapsed_ms() const { return static_cast<int>(std::lround((clock->now() - t0) * 1000)); }
};

// A host whose timers cannot be armed.
class RefusingHost final : public TimerHost {
 public:
  // An empty id is how a host reports that it refused a timer, and start() turns it into a
  // failure.
  std::string after(int, Callback) override { return {}; }
  std::string after_idle(Callback) override { return {}; }
  bool after_cancel(const std::string&) override { return false; }
};

}  // namespace

TEST(Marshaller, IdsCountFromOnePerMarshaller) {
  MarshallerFixture f;
  EXPECT_EQ(f.m->post([] {}).value_or(""), "thread-call-1");
  EXPECT_EQ(f.m->post([] {}, 50).value_or(""), "thread-call-2");
  // A null call is refused without an id and without an entry, so the count below is 2: the
  // immediate and the delayed call. The other marshaller's entry is not included, although both
  // share a host.
  EXPECT_FALSE(f.m->post(nullptr).has_value());
  ThreadSafeCallMarshaller other(f.host, f.clock);
  EXPECT_EQ(other.post([] {}).value_or(""), "thread-call-1");
  EXPECT_EQ(f.m->pending_count(), 2u);
}

// A true result says nothing about whether the id was ever issued: the bare prefix passes without
// a number, while one missing character fails.
TEST(Marshaller, IsMarshalledIdLooksOnlyAtThePrefix) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case cases[] = {{"thread-call-1", true}, {"thread-call-999", true}, {"thread-call-", true},
                        {"after#12", false},     {"", false},               {"thread-cal", false}};
  for (const auto& c : cases) EXPECT_EQ(ThreadSafeCallMarshaller::is_marshalled_id(c.value), c.expected) << c.value;
}

// A call runs at the first poll at or after its due time, and calls taken by the same poll run by
// due time, then by post order. With delays 70 and 30, the poll at 60 ms runs B, A keeps the queue
// busy, and the next poll at 75 ms runs A.
TEST(Marshaller, DelayOrderingAndPollTimes) {
  struct Post {
    std::string name;
    double delay_ms;
  };
  struct Case {
    const char* what;
    std::vector<Post> posts;
    // (name, elapsed ms when it ran)
    std::vector<std::pair<std::string, int>> expected;
  };
  const Case cases[] = {
      // B runs at the first poll (60 ms); A's entry keeps the queue busy, so
      // polls come every 15 ms and A runs at the first one at or after 100 ms.
      {"delay 100 then 0", {{"A", 100}, {"B", 0}}, {{"B", 60}, {"A", 105}}},
      {"equal delays keep post order", {{"A", 0}, {"B", 0}, {"C", 0}}, {{"A", 60}, {"B", 60}, {"C", 60}}},
      {"negative and not-a-number delays count as 0", {{"A", -5}, {"B", NAN}}, {{"A", 60}, {"B", 60}}},
      {"later post with shorter delay runs first", {{"A", 70}, {"B", 30}}, {{"B", 60}, {"A", 75}}},
  };
  for (const auto& c : cases) {
    MarshallerFixture f;
    ASSERT_TRUE(f.m->start());
    std::vector<std::pair<std::string, int>> ran;
    for (const auto& p : c.posts) f.m->post([&ran, &f, name = p.name] { ran.emplace_back(name, f.elapsed_ms()); }, p.delay_ms);
    f.host->advance(200);
    EXPECT_EQ(ran, c.expected) << c.what;
  }
}

// A call posted from inside a running call waits for the next poll and does not shorten the wait
// for it. The outer call runs at 60 ms; with nothing else queued the inner one runs at 60 + 60 =
// 120, and with the far-off entry still waiting at 60 + 15 = 75.
TEST(Marshaller, ReArmsWithActiveIntervalOnlyWhileEntriesRemain) {
  struct Case {
    const char* what;
    bool keep_other_entry;  // a far-off delayed call keeps the queue busy
    int expected_ms;        // when the call posted from inside a call runs
  };
  const Case cases[] = {{"queue empty after the drain: idle poll", false, 120},
                        {"queue still busy: active poll", true, 75}};
  for (const auto& c : cases) {
    MarshallerFixture f;
    f.m->start();
    // Starts at -1 so that an inner call that never ran can't pass for one that ran at 0 ms.
    int inner_ran_at = -1;
    f.m->post([&] { f.m->post([&] { inner_ran_at = f.elapsed_ms(); }); });
    if (c.keep_other_entry) f.m->post([] {}, 10000);
    f.host->advance(200);
    EXPECT_EQ(inner_ran_at, c.expected_ms) << c.what;
  }
}

// Posting only queues, so 500 ms pass without effect until start() arms the first poll, which is
// due 60 ms after start() and not after the post.
TEST(Marshaller, CallsPostedBeforeStartWaitForTheFirstPoll) {
  MarshallerFixture f;
  bool ran = false;
  f.m->post([&] { ran = true; });
  f.host->advance(500);
  EXPECT_FALSE(ran);
  f.m->start();
  EXPECT_FALSE(f.m->start()) << "already started";
  f.host->advance(60);
  EXPECT_TRUE(ran);
}

TEST(Marshaller, CancelIsTrueOnlyWhilePending) {
  MarshallerFixture f;
  f.m->start();
  int runs = 0;
  auto a = *f.m->post([&] { ++runs; });
  auto b = *f.m->post([&] { ++runs; });
  EXPECT_EQ(f.m->pending_count(), 2u);
  EXPECT_TRUE(f.m->cancel(a));
  EXPECT_EQ(f.m->pending_count(), 1u);
  EXPECT_FALSE(f.m->cancel(a)) << "cancelled twice";
  EXPECT_FALSE(f.m->cancel("thread-call-77")) << "never issued";
  EXPECT_FALSE(f.m->cancel(""));
  f.host->advance(60);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(f.m->cancel(b)) << "already run";
}

// The exception must stay inside the drain: the call behind it still runs in the same poll, and
// the one pending host timer is the poll armed for the next round.
TEST(Marshaller, FailingCallDoesNotStopTheDrain) {
  MarshallerFixture f;
  f.m->start();
  bool after = false;
  f.m->post([] { throw std::runtime_error("x"); });
  f.m->post([&] { after = true; });
  f.host->advance(60);
  EXPECT_TRUE(after);
  EXPECT_EQ(f.host->pending(), 1u) << "polling continues";
}

// Stopping is final: it empties the queue, so even the issued id thread-call-1 can no longer be
// cancelled, and both post() and start() refuse from then on. Advancing 1000 ms goes past the due
// time of the 500 ms call as well.
TEST(Marshaller, NothingRunsAfterStop) {
  MarshallerFixture f;
  f.m->start();
  int runs = 0;
  f.m->post([&] { ++runs; });
  f.m->post([&] { ++runs; }, 500);
  f.m->stop();
  EXPECT_EQ(f.host->pending(), 0u) << "the armed poll is cancelled";
  EXPECT_FALSE(f.m->post([&] { ++runs; }).has_value());
  EXPECT_EQ(f.m->pending_count(), 0u);
  EXPECT_FALSE(f.m->start());
  EXPECT_FALSE(f.m->cancel("thread-call-1"));
  f.host->advance(1000);
  EXPECT_EQ(runs, 0);
}

// Both calls are due at the same poll, so the drain has to notice the stop between two calls, and
// must not arm another poll afterwards.
TEST(Marshaller, CallThatStopsTheMarshallerEndsTheDrain) {
  MarshallerFixture f;
  f.m->start();
  std::vector<int> ran;
  f.m->post([&] {
    ran.push_back(1);
    f.m->stop();
  });
  f.m->post([&] { ran.push_back(2); });
  f.host->advance(200);
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_EQ(f.host->pending(), 0u);
}

TEST(Marshaller, FailedArmingReturnsToNotStarted) {
  auto clock = std::make_shared<FakeClock>();
  ThreadSafeCallMarshaller m(std::make_shared<RefusingHost>(), clock);
  EXPECT_FALSE(m.start());
  EXPECT_FALSE(m.started());
  EXPECT_TRUE(m.post([] {}).has_value()) << "posting needs no polling";
}

// The last two arguments are the idle and the active interval: 3 is raised to 10 and 0 to 1.
TEST(Marshaller, IntervalsHaveFloors) {
  auto clock = std::make_shared<FakeClock>();
  auto host = std::make_shared<ManualTimerHost>(clock);
  ThreadSafeCallMarshaller m(host, clock, 3, 0);
  EXPECT_EQ(m.idle_interval_ms(), 10);
  EXPECT_EQ(m.active_interval_ms(), 1);
}

TEST(Marshaller, CallOfAGoneOwnerDoesNothing) {
  MarshallerFixture f;
  f.m->start();
  auto owner = std::make_shared<int>(0);
  bool ran = false;
  // The watch does not keep the owner alive, so the reset below really ends it while the call is
  // still queued, and the due call is then skipped.
  f.m->post([&] { ran = true; }, 0, LifeWatch(owner));
  owner.reset();
  f.host->advance(60);
  EXPECT_FALSE(ran);
}

// The host outlives the marshaller here, and advancing to 100 ms passes the 60 ms at which the
// poll was due. Nothing that is left in the host may reach into the destroyed marshaller or run
// its queued call.
TEST(Marshaller, DestroyedMarshallerLeavesAHarmlessPoll) {
  auto clock = std::make_shared<FakeClock>();
  auto host = std::make_shared<ManualTimerHost>(clock);
  bool ran = false;
  {
    auto m = std::make_shared<ThreadSafeCallMarshaller>(host, clock);
    m->start();
    m->post([&] { ran = true; });
  }
  host->advance(100);
  EXPECT_FALSE(ran);
}

TEST(PostToUi, NeedsADefaultMarshaller) {
  // The default is shared by the whole process, so it is cleared here before the refusal is
  // checked, and again at the end so that no later test meets this stopped marshaller.
  set_default_marshaller(nullptr);
  bool ran = false;
  EXPECT_FALSE(post_to_ui([&] { ran = true; }).has_value());
  MarshallerFixture f;
  set_default_marshaller(f.m);
  EXPECT_EQ(get_default_marshaller(), f.m);
  auto id = post_to_ui([&] { ran = true; });
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(ThreadSafeCallMarshaller::is_marshalled_id(*id));
  f.m->start();
  f.host->advance(60);
  EXPECT_TRUE(ran);
  f.m->stop();
  EXPECT_FALSE(post_to_ui([] {}).has_value()) << "stopped default";
  set_default_marshaller(nullptr);
}

// Four workers post 250 calls each, 1000 in all, and each call must end exactly once, either run
// or cancelled. Time advances only after the join, on the test's own thread, which is why no call
// may see another thread id. The delays of 0, 1 and 2 ms are all over by the first poll.
TEST(Marshaller, WorkersPostWhileTheUiThreadDrains) {
  MarshallerFixture f;
  f.m->start();
  const std::thread::id ui_thread = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::atomic<int> off_ui{0};
  std::atomic<int> cancelled{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auto id = f.m->post([&] {
          ++ran;
          if (std::this_thread::get_id() != ui_thread) ++off_ui;
        }, i % 3);
        if (i % 10 == 0 && id && f.m->cancel(*id)) ++cancelled;
        (void)f.m->pending_count();
      }
    });
  for (auto& w : workers) w.join();
  f.host->advance(1000);
  EXPECT_EQ(ran + cancelled, 1000);
  EXPECT_EQ(off_ui, 0);
  EXPECT_EQ(f.m->pending_count(), 0u);
}

TEST(MarshalledTimerHost, TimersBecomeMarshalledCalls) {
  MarshallerFixture f;
  f.m->start();
  MarshalledTimerHost host(f.m);
  int runs = 0;
  const auto id = host.after(30, [&] { ++runs; });
  EXPECT_TRUE(ThreadSafeCallMarshaller::is_marshalled_id(id));
  // The adapter's ids work with its own after_cancel(). A cancelled idle call that ran anyway
  // would show as 11 runs instead of 1.
  EXPECT_TRUE(host.after_cancel(host.after_idle([&] { runs += 10; })));
  f.host->advance(100);
  EXPECT_EQ(runs, 1);
}

// A call another thread posts for now wakes the UI side once (however many
// follow before the UI thread takes them), and run_due() then runs what is
// due without waiting for the poll; the UI thread posting to itself, a
// delayed call and a stopped marshaller wake nothing.
TEST(Marshaller, ACallPostedFromAWorkerWakesTheUiSideOnce) {
  MarshallerFixture f;
  std::atomic<int> wakes{0};
  f.m->set_wake([&] { ++wakes; });
  ASSERT_TRUE(f.m->start());
  std::vector<std::string> ran;  // UI thread only
  f.m->post([&] { ran.push_back("ui"); });
  EXPECT_EQ(wakes, 0) << "the UI thread posting to itself";
  std::thread worker([&] {
    f.m->post([&] { ran.push_back("later"); }, 40);
    f.m->post([&] { ran.push_back("first"); });
    f.m->post([&] { ran.push_back("second"); });
  });
  worker.join();
  EXPECT_EQ(wakes, 1) << "one wake for the calls posted for now, none for the delayed one";
  // What the wake leads to, on the UI thread, before any poll has fired.
  f.m->run_due();
  EXPECT_EQ(ran, (std::vector<std::string>{"ui", "first", "second"}));
  EXPECT_EQ(f.elapsed_ms(), 0);
  // Taken: the next post from a worker wakes again.
  std::thread([&] { f.m->post([&] { ran.push_back("third"); }); }).join();
  EXPECT_EQ(wakes, 2);
  // run_due() on another thread runs nothing.
  std::thread([&] { f.m->run_due(); }).join();
  EXPECT_EQ(ran.size(), 3u);
  // The poll still runs the delayed call, and what no wake took.
  f.host->advance(60);
  // "later" was posted before "third" but is due at 40 ms and not at 0, so the poll at 60 ms runs
  // it last.
  EXPECT_EQ(ran, (std::vector<std::string>{"ui", "first", "second", "third", "later"}));
  f.m->stop();
  std::thread([&] { f.m->post([] {}); }).join();
  EXPECT_EQ(wakes, 2);
}

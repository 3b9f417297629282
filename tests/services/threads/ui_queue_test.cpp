/*
 * Drives a queue of UI updates by hand and checks which updates run, in what order and when. With
 * a root available, a request leads to a pass in that root's idle work; without one, the queue
 * arms timers on a separate retry host. Tests therefore schedule first, then turn a host with
 * run_idle() or advance() and look at what ran. Both hosts and the queue share one fake clock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "support/line_capture.hpp"
#include "services/threads/async_processor.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::LineCapture;

namespace {

// The UI root is a manual host on the test's thread; retries run on a second
// manual host so that the give-up after 7.26 s takes no time.
struct QueueFixture {
  // Members are built in this order and destroyed in reverse. The queue comes last because its
  // provider reads root and root_mu, so it must go before them. The provider captures this, so a
  // fixture has to stay where it was built.
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ManualTimerHost> ui = std::make_shared<ManualTimerHost>(clock);
  std::shared_ptr<ManualTimerHost> retry = std::make_shared<ManualTimerHost>(clock);
  std::shared_ptr<TimerHost> root = ui;
  std::mutex root_mu;
  UIUpdateQueue queue{[this] {
                        std::lock_guard lk(root_mu);
                        return root;
                      },
                      retry, clock};
  void set_root(std::shared_ptr<TimerHost> r) {
    std::lock_guard lk(root_mu);
    root = std::move(r);
  }
};

}  // namespace

TEST(UIUpdateQueue, KeepsOnlyTheLatestRequestPerId) {
  QueueFixture f;
  std::vector<std::string> ran;
  f.queue.schedule_update("u", [&] { ran.push_back("f1"); });
  f.queue.schedule_update("u", [&] { ran.push_back("f2"); });
  EXPECT_EQ(f.queue.pending_count(), 1u);
  f.ui->run_idle();
  EXPECT_EQ(ran, std::vector<std::string>{"f2"});
  EXPECT_FALSE(f.queue.is_processing());
}

TEST(UIUpdateQueue, RunsOldestFirstAndKeepsFirstInsertionOrderOnTies) {
  struct Step {
    std::string id;
    double advance;  // seconds before the request
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  };
  // In the first case A is asked for at 1 s and again at 3 s and takes the later time, so B at 2 s
  // runs before it. At equal times the place of an id's first request decides, and asking again
  // does not move it.
  const Case cases[] = {
      {"A at 1, B at 2, A again at 3", {{"A", 1}, {"B", 1}, {"A", 1}}, {"B", "A"}},
      {"equal times keep first insertion", {{"C", 0}, {"A", 0}, {"B", 0}}, {"C", "A", "B"}},
      {"re-request at equal time keeps position", {{"A", 0}, {"B", 0}, {"A", 0}}, {"A", "B"}},
  };
  for (const auto& c : cases) {
    QueueFixture f;
    f.set_root(nullptr);  // collect everything first
    std::vector<std::string> ran;
    for (const auto& s : c.steps) {
      // The fake clock counts seconds here, while advance() on the timer hosts counts
      // milliseconds.
      f.clock->advance(s.advance);
      f.queue.schedule_update(s.id, [&ran, id = s.id] { ran.push_back(id); });
    }
    f.set_root(f.ui);
    f.retry->advance(20);  // the first retry finds the root
    f.ui->run_idle();
    EXPECT_EQ(ran, c.expected) << c.what;
  }
}

TEST(UIUpdateQueue, GivesUpAfterTwelveRetriesAndRunsOnceARootExists) {
  LineCapture capture;
  QueueFixture f;
  f.set_root(nullptr);
  int runs = 0;
  f.queue.schedule_update("x", [&] { ++runs; });
  // The delays add up to 20+40+80+160+320+640 = 1260 ms plus six of 1000 ms, which is 7260 ms, so
  // at 7259 the twelfth retry is still to come.
  f.retry->advance(7259);
  EXPECT_TRUE(capture.errors().empty()) << "still retrying before 7.26 s";
  f.retry->advance(1);
  ASSERT_EQ(capture.errors().size(), 1u);
  EXPECT_EQ(capture.errors()[0], "UIUpdateQueue: 主窗口长时间不可用，放弃本轮 UI 更新调度（共 12 次重试）");
  EXPECT_EQ(f.retry->pending(), 0u);
  EXPECT_EQ(f.queue.pending_count(), 1u);
  EXPECT_EQ(runs, 0);
  // The entry waits for the next request, which finds the root.
  f.set_root(f.ui);
  f.queue.schedule_update("y", [&] { ++runs; });
  f.ui->run_idle();
  EXPECT_EQ(runs, 2);
}

TEST(UIUpdateQueue, RetryDelaysDoubleUpToOneSecond) {
  QueueFixture f;
  f.set_root(nullptr);
  f.queue.schedule_update("x", [] {});
  // Retry n+1 is armed when retry n fires: 20, 40, 80 ... 640, then 1000 ms.
  const int expected[] = {20, 40, 80, 160, 320, 640, 1000, 1000};
  for (int delay : expected) {
    ASSERT_EQ(f.retry->pending(), 1u);
    f.retry->advance(delay - 1);
    EXPECT_EQ(f.retry->pending(), 1u) << delay;
    f.retry->advance(1);
  }
}

TEST(UIUpdateQueue, FailingUpdateDoesNotStopThePass) {
  LineCapture capture;
  QueueFixture f;
  bool second = false;
  f.queue.schedule_update("bad", [] { throw std::runtime_error("nope"); });
  f.queue.schedule_update("good", [&] { second = true; });
  f.ui->run_idle();
  EXPECT_TRUE(second);
  EXPECT_TRUE(capture.console_has("UI 更新失败 bad: nope"));
}

TEST(UIUpdateQueue, RequestFromAnUpdateRunsInALaterPass) {
  QueueFixture f;
  std::vector<int> ran;
  f.queue.schedule_update("a", [&] {
    ran.push_back(1);
    f.queue.schedule_update("b", [&] { ran.push_back(2); });
    // The pass took "a" out before calling it, so the nested request is the one entry waiting. The
    // single run_idle() below goes on into the later pass.
    EXPECT_EQ(f.queue.pending_count(), 1u);
  });
  f.ui->run_idle();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  EXPECT_EQ(f.queue.pending_count(), 0u);
}

TEST(UIUpdateQueue, UpdateOfAGoneOwnerDoesNothing) {
  QueueFixture f;
  auto owner = std::make_shared<int>(0);
  bool ran = false;
  // The watch does not keep the owner alive, so the reset below really ends it before the pass.
  f.queue.schedule_update("u", [&] { ran = true; }, LifeWatch(owner));
  owner.reset();
  f.ui->run_idle();
  EXPECT_FALSE(ran);
}

TEST(UIUpdateQueue, QueueGoneBeforeItsPassIsSafe) {
  auto clock = std::make_shared<FakeClock>();
  auto ui = std::make_shared<ManualTimerHost>(clock);
  bool ran = false;
  {
    UIUpdateQueue q([ui] { return ui; }, ui, clock);
    // The pass is now waiting on ui, which outlives the queue, so run_idle() below meets work
    // whose queue is gone.
    q.schedule_update("u", [&] { ran = true; });
  }
  ui->run_idle();
  EXPECT_FALSE(ran);
}

TEST(UIUpdateQueue, ManyThreadsScheduleWhileTheUiThreadDrains) {
  QueueFixture f;
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  std::atomic<bool> done{false};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads make 300 requests each over seven ids. Replaced requests do not run, so 1200
      // is only an upper bound.
      for (int i = 0; i < 300; ++i) f.queue.schedule_update("id" + std::to_string((i + t) % 7), [&] { ++ran; });
    });
  std::thread drain([&] {
    while (!done) f.ui->run_idle();
  });
  for (auto& t : threads) t.join();
  done = true;
  drain.join();
  // The drain thread may have left its loop with requests still waiting. It is joined first, so
  // this last pass has the host to itself.
  f.ui->run_idle();
  EXPECT_EQ(f.queue.pending_count(), 0u);
  EXPECT_GT(ran.load(), 0);
  EXPECT_LE(ran.load(), 1200);
}

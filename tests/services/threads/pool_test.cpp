/*
 * Checks how the worker count is chosen, how AsyncImageProcessor runs keyed tasks on its workers,
 * and how BackgroundTaskManager runs long tasks under ids. In the pool a key names its latest
 * task: a new submit replaces a waiting one, while a task that has started runs to its end and
 * still delivers its callback. The tests hold workers at a Gate and wait for a "started" promise
 * before they act, which fixes whether a task is waiting or running. They wait on the handle
 * before reading stats or keys, since a callback can fire before the pool has finished its
 * bookkeeping for that task.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "support/line_capture.hpp"
#include "services/threads/async_processor.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::LineCapture;

namespace {

// A gate a task waits at until the test opens it.
struct Gate {
  std::promise<void> opened;
  // Declared after the promise it is taken from. A shared future lets several threads wait at one
  // gate, and a wait that begins after open() returns at once, so no wake-up can be lost.
  std::shared_future<void> f = opened.get_future().share();
  // May be called once per gate: a second set_value() throws std::future_error.
  void open() { opened.set_value(); }
  void wait() const { f.wait(); }
};

// The loader holds its own copy of the value because it is called after the argument is gone. The
// nested braces build an object with one key, since nlohmann::json reads a list of pairs that
// start with a string as an object.
UserConfigLoader config_with(const nlohmann::json& value) {
  return [value]() -> std::optional<nlohmann::json> { return nlohmann::json{{"async_max_workers", value}}; };
}

}  // namespace

// A number from either source is held between 1 and the processor count. The environment wins over
// the settings unless it is empty or unset. Text there that isn't a whole number gives 3 even on 2
// processors, while an unusable settings value gives 3 limited to the processors, so "abc" yields
// 3 from the one and 2 from the other. A numeric setting is truncated towards zero: 2.9 gives 2,
// and -3.7 gives -3, which is raised to 1.
TEST(PoolSize, EnvironmentAndSettingsTable) {
  // Holds no function at all, which is a different case from a loader that returns nothing or
  // throws; all of these end in the smaller of 3 and the processor count.
  const UserConfigLoader none;
  const UserConfigLoader empty_config = []() -> std::optional<nlohmann::json> { return nlohmann::json::object(); };
  const UserConfigLoader unavailable = []() -> std::optional<nlohmann::json> { return std::nullopt; };
  const UserConfigLoader throwing = []() -> std::optional<nlohmann::json> { throw std::runtime_error("broken"); };
  struct Case {
    const char* what;
    std::optional<std::string> env;
    UserConfigLoader loader;
    unsigned cpus;
    int expected;
  };
  const Case cases[] = {
      {"env 0 gives 1", "0", none, 8, 1},
      {"env -2 gives 1", "-2", none, 8, 1},
      {"env 64 clamps to processors", "64", none, 8, 8},
      {"env with blanks and sign", "  +5 ", none, 8, 5},
      {"env abc: 3 without clamp", "abc", none, 2, 3},
      {"env 2.5 does not parse", "2.5", none, 8, 3},
      {"empty env falls to settings", "", config_with(2), 8, 2},
      {"env wins over settings", "4", config_with(2), 8, 4},
      {"settings text 2", std::nullopt, config_with("2"), 8, 2},
      {"settings 2.9 truncates", std::nullopt, config_with(2.9), 8, 2},
      {"settings -3.7 truncates to -3 then 1", std::nullopt, config_with(-3.7), 8, 1},
      {"settings 100 clamps", std::nullopt, config_with(100), 4, 4},
      {"settings text abc: 3 clamped", std::nullopt, config_with("abc"), 2, 2},
      {"settings list: 3", std::nullopt, config_with(nlohmann::json::array({1})), 8, 3},
      {"no key: min(3, cpus)", std::nullopt, empty_config, 2, 2},
      {"no key, many cpus", std::nullopt, empty_config, 16, 3},
      {"settings unavailable", std::nullopt, unavailable, 8, 3},
      {"settings failing", std::nullopt, throwing, 1, 1},
      {"no manager", std::nullopt, none, 1, 1},
      {"unknown processor count counts as 1", std::nullopt, none, 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(determine_max_workers(c.env, c.loader, c.cpus), c.expected) << c.what;
}

// With the only worker held at the gate, B's submit finds A still waiting and cancels it at once,
// before the gate opens, so neither A's work nor its callback runs.
TEST(Pool, SecondSubmitUnderKeyCancelsWaitingFirst) {
  AsyncImageProcessor pool(1);
  Gate gate;
  std::atomic<int> a_runs{0}, a_callbacks{0}, b_runs{0};
  std::promise<int> b_result;
  // Occupy the single worker so that A and B wait.
  ASSERT_TRUE(pool.submit_task("blocker", [&] { gate.wait(); return std::any(); }));
  auto a = pool.submit_task("K", [&] { ++a_runs; return std::any(1); }, [&](const std::any&) { ++a_callbacks; });
  auto b = pool.submit_task("K", [&] { ++b_runs; return std::any(2); },
                            [&](const std::any& r) { b_result.set_value(std::any_cast<int>(r)); });
  ASSERT_TRUE(a && b);
  EXPECT_TRUE((*a)->cancelled());
  gate.open();
  EXPECT_EQ(b_result.get_future().get(), 2);
  (*b)->wait();
  EXPECT_EQ(a_runs, 0);
  EXPECT_EQ(a_callbacks, 0);
  EXPECT_EQ(b_runs, 1);
  const auto stats = pool.get_stats();
  EXPECT_EQ(stats.tasks_cancelled, 1);
  // Submitted counts A although it was cancelled; completed counts just the blocker and B. The
  // worker thread stays alive when idle, so active_threads is still 1.
  EXPECT_EQ(stats.tasks_submitted, 3);
  EXPECT_EQ(stats.tasks_completed, 2);
  EXPECT_EQ(stats.pending_tasks, 0);
  EXPECT_EQ(stats.active_threads, 1);
}

TEST(Pool, RunningTaskFinishesAndLeavesNewerEntry) {
  AsyncImageProcessor pool(1);
  // B needs its own gate: without it B could finish right after A and drop the key before the test
  // sees that A's end left it in place.
  Gate release_a, release_b;
  std::promise<void> a_started;
  std::promise<int> a_callback;
  auto a = pool.submit_task(
      "K",
      [&] {
        a_started.set_value();
        release_a.wait();
        return std::any(10);
      },
      [&](const std::any& r) { a_callback.set_value(std::any_cast<int>(r)); });
  a_started.get_future().wait();
  std::atomic<bool> b_ran{false};
  // A has started and can't be withdrawn, so this submit only takes over the key. A still
  // finishes, delivers its callback and keeps its result.
  auto b = pool.submit_task("K", [&] {
    release_b.wait();
    b_ran = true;
    return std::any(20);
  });
  EXPECT_FALSE(pool.cancel_task("missing"));
  release_a.open();
  EXPECT_EQ(a_callback.get_future().get(), 10);
  (*a)->wait();
  // A's end left B's entry alone; B is the key's task now.
  EXPECT_TRUE(pool.has_key("K"));
  EXPECT_EQ(pool.get_stats().tasks_cancelled, 1);  // counted although A had started
  release_b.open();
  (*b)->wait();
  EXPECT_TRUE(b_ran);
  EXPECT_FALSE(pool.has_key("K"));
  ASSERT_TRUE((*a)->result().has_value());
  EXPECT_EQ(std::any_cast<int>(*(*a)->result()), 10);
}

TEST(Pool, CancelTaskOnRunningTaskIsFalseAndCallbackStillRuns) {
  AsyncImageProcessor pool(1);
  Gate release;
  std::promise<void> started;
  std::promise<void> callback;
  auto h = pool.submit_task("K", [&] { started.set_value(); release.wait(); return std::any(); },
                            [&](const std::any&) { callback.set_value(); });
  // Without this wait the cancel could reach the task while it is still queued, and would then
  // succeed.
  started.get_future().wait();
  EXPECT_FALSE(pool.cancel_task("K"));
  release.open();
  callback.get_future().wait();
  (*h)->wait();
}

TEST(Pool, CancelAllCountsOnlyWaitingTasks) {
  AsyncImageProcessor pool(1);
  Gate release;
  std::promise<void> started;
  std::atomic<int> ran{0};
  auto running = pool.submit_task("run", [&] { started.set_value(); release.wait(); return std::any(); });
  started.get_future().wait();
  pool.submit_task("w1", [&] { ++ran; return std::any(); });
  pool.submit_task("w2", [&] { ++ran; return std::any(); });
  // Returns 2 because the started task can't be withdrawn and is not counted. It loses its key all
  // the same, which is why pending_tasks is 0 while running_tasks is still 1.
  EXPECT_EQ(pool.cancel_all_tasks(), 2);
  EXPECT_EQ(pool.get_stats().pending_tasks, 0);
  EXPECT_EQ(pool.get_stats().tasks_cancelled, 2);
  // No key is held, but the started task still runs: what its callback
  // reaches must not go yet.
  EXPECT_EQ(pool.get_stats().running_tasks, 1);
  release.open();
  (*running)->wait();
  EXPECT_EQ(pool.get_stats().running_tasks, 0);
  // Waits for the workers to end, so a zero count afterwards is final and not just early.
  pool.shutdown(true);
  EXPECT_EQ(ran, 0);
}

// Shutting down without waiting cancels what is queued, leaves the started task to finish with its
// callback, and answers later submits with an error text instead of a handle.
TEST(Pool, ShutdownWithoutWaitingRefusesLaterSubmits) {
  AsyncImageProcessor pool(1);
  Gate release;
  std::promise<void> started;
  std::promise<void> callback;
  std::atomic<int> waiting_ran{0};
  auto running = pool.submit_task("run", [&] { started.set_value(); release.wait(); return std::any(); },
                                  [&](const std::any&) { callback.set_value(); });
  started.get_future().wait();
  auto w1 = pool.submit_task("w1", [&] { ++waiting_ran; return std::any(); });
  auto w2 = pool.submit_task("w2", [&] { ++waiting_ran; return std::any(); });
  pool.shutdown(false);  // returns although a task still runs
  EXPECT_EQ((*running)->state(), TaskHandle::State::running);
  auto later = pool.submit_task("later", [] { return std::any(); });
  EXPECT_FALSE(later);
  EXPECT_FALSE(later.error().empty());
  release.open();
  callback.get_future().wait();
  (*running)->wait();
  EXPECT_TRUE((*w1)->cancelled());
  EXPECT_TRUE((*w2)->cancelled());
  EXPECT_EQ(waiting_ran, 0);
}

TEST(Pool, FailingTaskGetsNoCallbackAndReleasesKey) {
  // Declared before the pool and so destroyed after it: workers may print until the pool is gone.
  LineCapture capture;
  AsyncImageProcessor pool(2);
  std::atomic<int> callbacks{0};
  auto h = pool.submit_task("bad", []() -> std::any { throw std::runtime_error("boom"); },
                            [&](const std::any&) { ++callbacks; });
  (*h)->wait();
  EXPECT_EQ(callbacks, 0);
  // The handle keeps the exception's text. A failed task releases its key like a finished one, but
  // is not counted as completed.
  EXPECT_EQ((*h)->failure().value_or(""), "boom");
  EXPECT_FALSE(pool.has_key("bad"));
  EXPECT_TRUE(capture.console_has("后台任务 bad 失败: boom"));
  EXPECT_EQ(pool.get_stats().tasks_completed, 0);
}

// The work itself succeeded, so the task counts as completed and its result stays readable; the
// callback's exception is only reported, with a different message from that of a failed task.
TEST(Pool, FailingCallbackStillCountsCompleted) {
  LineCapture capture;
  AsyncImageProcessor pool(1);
  auto h = pool.submit_task("k", [] { return std::any(5); },
                            [](const std::any&) { throw std::runtime_error("cb broke"); });
  (*h)->wait();
  EXPECT_EQ(pool.get_stats().tasks_completed, 1);
  EXPECT_EQ(std::any_cast<int>(*(*h)->result()), 5);
  EXPECT_TRUE(capture.console_has("后台任务异常: cb broke"));
}

TEST(Pool, AverageProcessingTimeUsesTheClock) {
  auto clock = std::make_shared<FakeClock>();
  AsyncImageProcessor pool(1, clock);
  for (double d : {0.2, 0.4}) {
    auto h = pool.submit_task("t", [&, d] { clock->advance(d); return std::any(); });
    (*h)->wait();
  }
  EXPECT_NEAR(pool.get_stats().average_processing_time, 0.3, 1e-9);
}

TEST(Pool, DeadOwnerSkipsTaskAndCallback) {
  AsyncImageProcessor pool(1);
  Gate release;
  std::promise<void> started;
  std::atomic<int> ran{0};
  // Keeps the only worker busy so that the owner is gone before the watched task gets its turn.
  pool.submit_task("block", [&] { started.set_value(); release.wait(); return std::any(); });
  started.get_future().wait();
  auto owner = std::make_shared<int>(1);
  auto h = pool.submit_task("k", [&] { ++ran; return std::any(); }, [&](const std::any&) { ++ran; },
                            LifeWatch(owner));
  owner.reset();
  release.open();
  (*h)->wait();
  // The skipped task still has to end its handle and release its key; otherwise the wait above
  // would never return.
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(pool.has_key("k"));
}

TEST(Pool, WorkersStartOnDemandUpToTheLimit) {
  AsyncImageProcessor pool(3);
  EXPECT_EQ(pool.get_stats().active_threads, 0);
  // Opens only when three tasks have started. Each of them then stays at the gate, so they must be
  // on three workers at once; with fewer workers the test would hang here.
  std::latch all_running(3);
  Gate release;
  std::vector<TaskHandlePtr> handles;
  for (int i = 0; i < 5; ++i)
    handles.push_back(*pool.submit_task("k" + std::to_string(i), [&, i] {
      // The last two tasks must not count down, since taking a latch below zero is undefined
      // behaviour. They also show that five tasks start no more than three threads.
      if (i < 3) {
        all_running.count_down();
        release.wait();
      }
      return std::any();
    }));
  all_running.wait();  // three different keys run at once
  release.open();
  for (auto& h : handles) h->wait();
  EXPECT_EQ(pool.get_stats().active_threads, 3);
}

TEST(Pool, ManyThreadsSubmitAndCancelConcurrently) {
  AsyncImageProcessor pool(3);
  std::atomic<int> ran{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        pool.submit_task("key" + std::to_string(i % 5), [&] { ++ran; return std::any(); });
        // Adding t makes the threads cancel keys that others are submitting under at the same
        // time.
        if (i % 7 == 0) pool.cancel_task("key" + std::to_string((i + t) % 5));
        if (i % 50 == 0) (void)pool.get_stats();
      }
    });
  for (auto& t : threads) t.join();
  pool.shutdown(true);
  const auto s = pool.get_stats();
  EXPECT_EQ(s.tasks_submitted, 800);
  // Compares completed with the runs and not with submitted minus cancelled, because a task
  // replaced while running counts both as cancelled and as completed.
  EXPECT_EQ(s.tasks_completed, ran.load());
}

TEST(BackgroundTasks, SecondStartUnderLiveIdIsRefused) {
  LineCapture capture;
  BackgroundTaskManager manager;
  std::promise<void> started;
  ASSERT_TRUE(manager.start_background_task("job", [&](const StopEvent& stop) {
    started.set_value();
    // A stop is only a signal that the task has to watch for; this wait keeps the id live until
    // stop_task() sets it.
    stop.wait();
  }));
  started.get_future().wait();
  EXPECT_FALSE(manager.start_background_task("job", [](const StopEvent&) {}));
  EXPECT_TRUE(capture.console_has("提示: 任务 job 已在运行，本次启动已忽略"));
  EXPECT_EQ(manager.get_active_tasks(), std::vector<std::string>{"job"});
  EXPECT_TRUE(manager.stop_task("job"));
  EXPECT_TRUE(manager.get_active_tasks().empty());
  // The id went with the first stop, so there is nothing left to stop.
  EXPECT_FALSE(manager.stop_task("job"));
}

TEST(BackgroundTasks, StopAllEndsEveryWatchingTask) {
  BackgroundTaskManager manager;
  std::atomic<int> ended{0};
  for (const char* id : {"a", "b"})
    manager.start_background_task(id, [&](const StopEvent& stop) {
      stop.wait();
      ++ended;
    });
  manager.stop_all_tasks();
  // Read straight after the call without further waiting, so stop_all_tasks() has to return only
  // once both tasks have ended.
  EXPECT_EQ(ended, 2);
  EXPECT_TRUE(manager.get_active_tasks().empty());
  // An ended task's id can be started again.
  std::promise<void> ran;
  EXPECT_TRUE(manager.start_background_task("a", [&](const StopEvent&) { ran.set_value(); }));
  ran.get_future().wait();
}

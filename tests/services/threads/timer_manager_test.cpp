/*
 * Checks SafeTimerManager, which keeps one-shot and repeating timers under names on top of a
 * TimerHost, along with the on/off switch parser and the real-time ThreadTimerHost. Most tests run
 * on a fake clock and fire timers by calling host->advance(), so due times are exact. The manager
 * prints its messages to the service console, where LineCapture collects them for comparison. A
 * name is active from scheduling until the timer has run, failed, reached its count or been
 * cancelled.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "support/line_capture.hpp"
#include "services/logging/service_console.hpp"
#include "services/threads/thread_timer_host.hpp"
#include "services/threads/timer_manager.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::LineCapture;

namespace {
struct Fixture {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<ManualTimerHost> host = std::make_shared<ManualTimerHost>(clock);
  double t0 = clock->now();
  int elapsed_ms() const { return static_cast<int>(std::lround((clock->now() - t0) * 1000)); }
};
}  // namespace

// Surrounding blanks and letter case are ignored, but only the listed words count: "y" and "2" are
// off, as are empty and unset values.
TEST(Switches, OnValuesTable) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{" Yes ", true}, {"TRUE", true}, {"on", true},  {"1", true},  {"2", false},
                        {"", false},     {"no", false},  {"y", false},  {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(switch_is_on(c.value), c.on) << c.value.value_or("<unset>");
}

TEST(SafeTimerManager, ScheduleUnderTheSameNameReplaces) {
  Fixture f;
  SafeTimerManager m(f.host, false);
  std::vector<std::pair<std::string, int>> ran;
  m.schedule_once("t", 100, [&] { ran.emplace_back("f", f.elapsed_ms()); });
  // Takes over the name, so the first timer must be gone from the host too; advancing to 500 ms
  // passes its 100 ms and would show it running.
  m.schedule_once("t", 50, [&] { ran.emplace_back("g", f.elapsed_ms()); });
  EXPECT_EQ(m.get_active_timers(), std::vector<std::string>{"t"});
  f.host->advance(500);
  EXPECT_EQ(ran, (std::vector<std::pair<std::string, int>>{{"g", 50}}));
  EXPECT_TRUE(m.get_active_timers().empty());
}

// The next run is armed when the callback has returned: it runs at 100 and ends at 110, runs at
// 210 and ends at 220, then runs at 320. The third run uses up the count and frees the name.
TEST(SafeTimerManager, RepeatStopsAtMaxCount) {
  Fixture f;
  SafeTimerManager m(f.host, false);
  std::vector<int> at;
  m.schedule_repeat("r", 100, [&] {
    at.push_back(f.elapsed_ms());
    f.clock->advance(0.010);  // the interval runs from the end of one run
  }, 3);
  f.host->advance(1000);
  EXPECT_EQ(at, (std::vector<int>{100, 210, 320}));
  EXPECT_TRUE(m.get_active_timers().empty());
}

TEST(SafeTimerManager, FailingCallbacks) {
  LineCapture capture;
  Fixture f;
  SafeTimerManager m(f.host, false);
  int runs = 0;
  // No count is given, so only the exception can end this timer: it throws in its second run at 20
  // ms, and the remaining 80 ms bring no further run.
  m.schedule_repeat("r", 10, [&] {
    if (++runs == 2) throw std::runtime_error("bad run");
  });
  m.schedule_once("o", 10, [] { throw std::runtime_error("bad once"); });
  f.host->advance(100);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(m.get_active_timers().empty());
  EXPECT_TRUE(capture.console_has("[ERROR] 重复定时器执行失败 [r]: bad run"));
  EXPECT_TRUE(capture.console_has("[ERROR] 定时器回调执行失败 [o]: bad once"));
}

TEST(SafeTimerManager, DestroyedManagerRunsAndAcceptsNothing) {
  LineCapture capture;
  Fixture f;
  SafeTimerManager m(f.host, false);
  int runs = 0;
  m.schedule_once("a", 10, [&] { ++runs; });
  m.schedule_repeat("b", 10, [&] { ++runs; });
  // Cancels both waiting timers in the host, so pending() is 0, and makes later scheduling return
  // nothing. Its message appears even though the manager was built with tracing off.
  m.destroy();
  EXPECT_TRUE(m.is_destroyed());
  EXPECT_FALSE(m.schedule_once("c", 10, [&] { ++runs; }).has_value());
  EXPECT_FALSE(m.schedule_repeat("d", 10, [&] { ++runs; }).has_value());
  f.host->advance(100);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(f.host->pending(), 0u);
  EXPECT_TRUE(capture.console_has("[DEBUG] 定时器管理器已销毁"));
}

TEST(SafeTimerManager, TracesOnlyWithDebugAndCancelOfUnknownNamePrintsNothing) {
  LineCapture capture;
  Fixture f;
  {
    SafeTimerManager quiet(f.host, false);
    quiet.schedule_once("x", 5, [] {});
    quiet.cancel_timer("x");
    quiet.cancel_timer("never");
  }
  // Read after the quiet manager is destroyed, so going out of scope prints nothing either, unlike
  // an explicit destroy().
  EXPECT_TRUE(capture.console().empty());
  SafeTimerManager loud(f.host, true);
  loud.schedule_once("show_window", 50, [] {});
  loud.schedule_repeat("tick", 20, [] {});
  loud.cancel_timer("never");
  loud.cancel_all();
  // cancel_all() prints one line for each timer and then the total; the unknown name leaves no
  // line even with tracing on.
  EXPECT_EQ(capture.console(), (std::vector<std::string>{
                                   "[DEBUG] 定时器已调度: show_window (50ms)",
                                   "[DEBUG] 重复定时器已调度: tick (20ms)",
                                   "[DEBUG] 定时器已取消: show_window",
                                   "[DEBUG] 定时器已取消: tick",
                                   "[DEBUG] 已取消所有定时器 (2个)",
                               }));
}

TEST(SafeTimerManager, CallbackThatCancelsItsOwnRepeatEndsIt) {
  Fixture f;
  SafeTimerManager m(f.host, false);
  int runs = 0;
  // The manager has to look again after the callback returns: the name is gone by then, so the
  // repeat must not be armed once more.
  m.schedule_repeat("r", 10, [&] {
    ++runs;
    m.cancel_timer("r");
  });
  f.host->advance(100);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(f.host->pending(), 0u);
}

TEST(SafeTimerManager, ArmingFailureIsReported) {
  LineCapture capture;
  auto host = std::make_shared<ThreadTimerHost>();
  host->shutdown();  // refuses every timer from now on
  SafeTimerManager m(host, false);
  EXPECT_FALSE(m.schedule_once("n", 10, [] {}).has_value());
  EXPECT_TRUE(m.get_active_timers().empty());
  ASSERT_EQ(capture.console().size(), 1u);
  // Finding the text at position 0 is a prefix test; what follows the name is left open. This
  // error is printed with tracing off.
  EXPECT_EQ(capture.console()[0].rfind("[ERROR] 定时器调度失败 [n]: ", 0), 0u);
}

// The host still exists when the manager goes, so advancing past 10 ms shows that the timer's
// callback no longer runs.
TEST(SafeTimerManager, ManagerGoneBeforeItsTimerFires) {
  Fixture f;
  int runs = 0;
  {
    SafeTimerManager m(f.host, false);
    m.schedule_once("a", 10, [&] { ++runs; });
  }
  f.host->advance(100);
  EXPECT_EQ(runs, 0);
}

TEST(ThreadTimerHost, FiresCancelsAndJoins) {
  ThreadTimerHost host;
  std::promise<void> fired;
  host.after(1, [&] { fired.set_value(); });
  int cancelled_runs = 0;
  const auto id = host.after(60000, [&] { ++cancelled_runs; });
  EXPECT_TRUE(host.after_cancel(id));
  EXPECT_FALSE(host.after_cancel(id));
  // Runs in real time, so the wait has a limit: a timer that never fires fails the test instead of
  // hanging it.
  ASSERT_EQ(fired.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  host.after(60000, [&] { ++cancelled_runs; });
  host.shutdown();  // cancels the waiting timer and joins every thread
  EXPECT_EQ(cancelled_runs, 0);
  EXPECT_TRUE(host.after(1, [] {}).empty());
}

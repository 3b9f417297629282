// The services' process-wide workers at the end of a test program: the stop
// of the process's workers waits for a task under way, joins the pool's,
// the background tasks' and the timers' threads, and every later request is
// refused instead of starting a thread again. In a child process, since the
// stop is final.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <string>
#include <thread>

#include "core/worker_stop.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/thread_timer_host.hpp"
#include "support/child_checks.hpp"
#include "support/process_threads.hpp"

using namespace kelvora;
using namespace kelvora::services;

namespace {

class ProcessEndTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// In the child: a task under way, a background task and a timer, then the
// stop and what it must have left.
[[noreturn]] void stop_with_work_under_way() {
  kelvora::testing::ChildChecks c;
  std::atomic<bool> stopping{false}, task_running{false}, task_finished{false};
  std::atomic<bool> background_saw_stop{false};
  // The task runs until the stop has begun: it is under way when the
  // stop comes, so the stop must wait for it.
  auto handle = submit_async_task("render", [&]() -> std::any {
    task_running = true;
    while (!stopping) std::this_thread::yield();
    task_finished = true;
    return {};
  });
  c.check(handle.has_value(), "the pool refused a task before the stop");
  while (!task_running) std::this_thread::yield();
  c.check(start_background_task("watcher", [&](const StopEvent& stop) {
          stop.wait();
          background_saw_stop = true;
        }),
        "a background task did not start before the stop");
  c.check(!background_timer_host()->after(60000, [] {}).empty(), "a timer was refused before the stop");
  // Registered last, so it runs first: the sets above are stopped after it.
  on_stop_process_workers([&] { stopping = true; });

  stop_process_workers();
  c.check(task_finished, "the stop returned before the running task ended");
  c.check(background_saw_stop, "the stop returned before the background task ended");
  for (const char* name : {"AsyncWorker", "BackgroundTask-"}) {
    for (const auto& t : kelvora::testing::live_thread_names())
      c.check(t.rfind(name, 0) != 0, "a thread outlived the stop: " + t);
  }
  c.check(background_timer_host()->pending() == 0, "a timer is still waiting after the stop");

  c.check(!submit_async_task("late", [] { return std::any{}; }).has_value(), "the pool took a task after the stop");
  c.check(!start_background_task("late", [](const StopEvent&) {}),
        "a background task started after the stop");
  c.check(background_timer_host()->after(0, [] {}).empty(), "a timer was armed after the stop");
  c.finish();
}

}  // namespace

TEST_F(ProcessEndTest, WorkersAreJoinedAndNothingStartsAfterwards) {
  EXPECT_EXIT(stop_with_work_under_way(), ::testing::ExitedWithCode(0), "");
}

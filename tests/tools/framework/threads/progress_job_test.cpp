// The framework's progress job, also under ThreadSanitizer: the work runs on
// a thread of its own behind the shared progress window, its step runs on
// the UI thread once the window is closed, a second start is refused while
// one runs, and a module destroyed while the work runs joins it and never
// runs the step.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "services/threads/call_marshaller.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "tools/framework/progress_job.hpp"

using namespace kelvora;
using namespace kelvora::tools;

namespace {

// Holds the work until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false;
  void wait() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  bool reached() {
    std::lock_guard lock(mu);
    return entered;
  }
};

class ProgressJobTest : public kelvora::testing::FrameworkTest {
 protected:
  void SetUp() override {
    FrameworkTest::SetUp();
    marshaller_ = std::make_shared<services::ThreadSafeCallMarshaller>(timers_, clock_);
    ASSERT_TRUE(marshaller_->start());
    services::set_default_marshaller(marshaller_);
    window_->marshalled = true;
  }
  void TearDown() override {
    gate_.release();
    FrameworkTest::TearDown();
    marshaller_->stop();
    services::set_default_marshaller(nullptr);
  }
  ui::themed::ProgressWindowOptions options() {
    ui::themed::ProgressWindowOptions o;
    o.title = "保存";
    o.heading = "💾 正在保存";
    o.message = "请稍候";
    o.transient_for = ".design";
    return o;
  }

  // Waits in real time for what the job's thread brings about, moving fake
  // time on so that the marshaller's polls run the posted calls.
  bool settle_until(const std::function<bool()>& done) {
    for (int i = 0; i < 30000; ++i) {
      if (done()) return true;
      advance(20);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }

  std::shared_ptr<services::ThreadSafeCallMarshaller> marshaller_;
  Gate gate_;
};

TEST_F(ProgressJobTest, TheWorkRunsOffTheUiThreadAndItsStepFollowsTheClosedWindow) {
  auto tool = make_tool();
  ProgressJob job;
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<bool> work_on_ui_thread{true};
  int value = 0;  // written by the step only
  bool window_open_at_step = true, running_at_step = true;
  ASSERT_TRUE(job.start(*tool, options(), [&, ui_thread]() -> ProgressJob::Finish {
    work_on_ui_thread = std::this_thread::get_id() == ui_thread;
    gate_.wait();
    return [&] {
      value = 42;
      window_open_at_step = !job.window().empty();
      running_at_step = job.running();
    };
  }));
  EXPECT_TRUE(job.running());
  const std::string window = job.window();
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(tk().run({"wm", "title", window}), "保存");
  ASSERT_TRUE(settle_until([&] { return gate_.reached(); }));
  // One at a time.
  EXPECT_FALSE(job.start(*tool, options(), [] { return ProgressJob::Finish(); }));
  advance(50);
  EXPECT_EQ(value, 0);

  gate_.release();
  ASSERT_TRUE(settle_until([&] { return value == 42; }));
  EXPECT_FALSE(work_on_ui_thread.load());
  EXPECT_FALSE(window_open_at_step);
  EXPECT_FALSE(running_at_step);
  EXPECT_EQ(tk().run({"winfo", "exists", window}), "0");
  EXPECT_EQ(window_->calls_off_ui_thread, 0);

  // A work that throws ends the job without a step.
  ASSERT_TRUE(job.start(*tool, options(), []() -> ProgressJob::Finish { throw std::runtime_error("写入失败"); }));
  ASSERT_TRUE(settle_until([&] { return !job.running(); }));
  EXPECT_TRUE(job.window().empty());
}

TEST_F(ProgressJobTest, AModuleDestroyedWhileTheWorkRunsJoinsItAndRunsNoStep) {
  auto tool = make_tool();
  auto job = std::make_unique<ProgressJob>();
  std::atomic<bool> step_ran{false};
  ASSERT_TRUE(job->start(*tool, options(), [&]() -> ProgressJob::Finish {
    gate_.wait();
    return [&] { step_ran = true; };
  }));
  ASSERT_TRUE(settle_until([&] { return gate_.reached(); }));
  const std::string window = job->window();
  tool->destroy();  // the module is going: its posts run nothing from now on
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate_.release();
  });
  job->join();  // as the module does when it goes
  opener.join();
  EXPECT_FALSE(job->running());
  EXPECT_EQ(tk().run({"winfo", "exists", window}), "0");
  for (int i = 0; i < 10; ++i) advance(50);
  EXPECT_FALSE(step_ran.load());
}

}  // namespace

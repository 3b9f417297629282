#include "shell/main_window.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/subprocess_utils.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/call_marshaller.hpp"
#include "shell/window_release.hpp"
#include "support/event_loop_wait.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/tk/tk.hpp"

using namespace kelvora;
using namespace kelvora::shell;
using Clock_ = std::chrono::steady_clock;

namespace {

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ui::tk::Tk::create();
    ASSERT_TRUE(r) << r.error();
    tk_ = std::move(r).value();
  }
  void TearDown() override {
    drop_window();
    tk_.reset();
  }
  void drop_window() { kelvora::testing::release_main_window(tk(), window_); }
  ui::tk::Tk& tk() { return *tk_; }

  MainWindowOptions options() {
    MainWindowOptions o;
    o.force_exit = [this](int code) { exit_codes_.push_back(code); };
    o.watchdog_seconds = 120;  // only the watchdog tests shorten it
    o.trace = [this](std::string_view s) { trace_.emplace_back(s); };
    o.print = [this](std::string_view s) { printed_.emplace_back(s); };
    return o;
  }
  std::shared_ptr<MainWindow> make(MainWindowOptions o) {
    window_ = MainWindow::create(tk(), std::move(o));
    return window_;
  }
  // Runs the event loop until `done` or a generous real-time limit (a bound, not a speed check).
  bool pump_until(const std::function<bool()>& done, double seconds = 10.0) {
    return kelvora::testing::event_loop_until(tk(), done, seconds);
  }
  // A quiet period: only after waiting for the action's own work (see event_loop_wait.hpp).
  void pump_for(double seconds) { kelvora::testing::event_loop_quiet_for(tk(), seconds); }
  // Whether the Tk timer `id` is still waiting to fire.
  bool timer_pending(const std::string& id) { return static_cast<bool>(tk().call({"after", "info", id})); }

  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<MainWindow> window_;
  std::vector<int> exit_codes_;
  std::vector<std::string> trace_;
  std::vector<std::string> printed_;
};

// A tool with nothing on screen; only its life-cycle calls are of interest here.
struct BareTool : tools::HostedModule {
  void show() override {}
  void pause_for_switch() override {}
  void hide_for_switch() override {}
  void cleanup_timers() override {}
  void destroy() override {}
  std::string design_frame_path() const override { return ""; }
  std::string function_frame_path() const override { return ""; }
};

struct RecordingTool : BareTool {
  std::string name;
  std::vector<std::string>* log;
  bool fail_destroy = false;
  RecordingTool(std::string n, std::vector<std::string>* l, bool fail = false)
      : name(std::move(n)), log(l), fail_destroy(fail) {}
  void cleanup_timers() override { log->push_back(name + ".cleanup_timers"); }
  void destroy() override {
    log->push_back(name + ".destroy");
    if (fail_destroy) throw std::runtime_error("broken tool");
  }
};

}  // namespace

TEST_F(ShellTest, TitleAndSizeOnDifferentScreens) {
  struct Case {
    std::pair<int, int> screen;
    std::string size;
    std::string minsize;
  };
  const Case cases[] = {
      {{1366, 768}, "1286x648", "1200 648"},
      {{1920, 1080}, "1440x860", "1200 700"},
      {{1, 1}, "1440x860", "1200 700"},  // unreadable screen: the base size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    if (window_) {
      drop_window();
      tk_.reset();
      SetUp();
    }
    auto o = options();
    o.screen_size = [s = c.screen] { return std::optional<std::pair<int, int>>(s); };
    auto w = make(std::move(o));
    EXPECT_EQ(tk().run({"wm", "title", "."}), "Kelvora v4.2.6 - 图像创作与版权保护工具");
    EXPECT_EQ(tk().run({"wm", "state", "."}), "withdrawn");  // built withdrawn
    EXPECT_EQ(w->status_text(), "已就绪");
    ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "ismapped", "."}) == "1"; }));
    // The centring at 100 ms sets the position too.
    pump_until([&] {
      const std::string g = tk().run({"wm", "geometry", "."});
      return g.substr(0, g.find('+')) == c.size;
    });
    const std::string geo = tk().run({"wm", "geometry", "."});
    EXPECT_EQ(geo.substr(0, geo.find('+')), c.size);
    EXPECT_EQ(tk().run({"wm", "minsize", "."}), c.minsize);
  }
}

TEST_F(ShellTest, StartUpScheduleHidesTheOverlayAndLoadsTheDefaultTool) {
  auto o = options();
  std::vector<std::string> shown;
  bool built = false, deferred = false;
  o.create_widgets = [&] { built = true; };
  o.show_module = [&](const std::string& key) { shown.push_back(key); };
  o.deferred_setup = [&] { deferred = true; };
  auto w = make(std::move(o));
  EXPECT_TRUE(w->overlay_shown());
  const std::string overlay = w->overlay_path();
  ASSERT_FALSE(overlay.empty());
  EXPECT_EQ(tk().run({"winfo", "exists", overlay}), "1");
  ASSERT_TRUE(pump_until([&] { return deferred && !shown.empty() && !w->overlay_shown(); }));
  EXPECT_TRUE(built);
  EXPECT_EQ(shown, std::vector<std::string>{"raster_interference"});
  EXPECT_FALSE(w->overlay_shown());
  auto still = tk().call({"winfo", "ismapped", overlay});
  EXPECT_FALSE(still && *still == "1");
  EXPECT_TRUE(w->loading_complete());
  EXPECT_EQ(w->status_text(), "正在加载 视觉水印设计...");
}

TEST_F(ShellTest, AfterFromAWorkerRunsOnTheUiThreadAndCanBeCancelled) {
  auto w = make(options());
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false}, cancelled_ran{false};
  std::thread::id ran_on;
  std::optional<std::string> id, cancel_id;
  std::optional<bool> cancel_answer;
  std::thread worker([&] {
    id = w->after(0, [&] {
      ran_on = std::this_thread::get_id();
      ran = true;
    });
    cancel_id = w->after(0, [&] { cancelled_ran = true; });
    cancel_answer = w->after_cancel(*cancel_id).cancelled;  // before the poll
  });
  worker.join();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->rfind("thread-call-", 0), 0u);
  EXPECT_EQ(cancel_answer, std::optional<bool>(true));
  ASSERT_TRUE(pump_until([&] { return ran.load(); }));
  EXPECT_EQ(ran_on, ui_thread);
  // Quiet period after the other post of the same poll has run: the cancelled one never does.
  pump_for(0.2);
  EXPECT_FALSE(cancelled_ran.load());

  // after_idle from a worker behaves like after(0).
  std::atomic<bool> idle_ran{false};
  std::thread([&] { EXPECT_EQ(w->after_idle([&] { idle_ran = true; })->rfind("thread-call-", 0), 0u); }).join();
  ASSERT_TRUE(pump_until([&] { return idle_ran.load(); }));

  // A Tk timer cancelled from a worker is cancelled on the UI thread at the next poll.
  bool tk_timer_ran = false;
  auto tk_id = w->after(400, [&] { tk_timer_ran = true; });
  ASSERT_TRUE(tk_id.has_value());
  EXPECT_NE(tk_id->rfind("thread-call-", 0), 0u);
  std::optional<std::string> posted;
  std::thread([&] { posted = w->after_cancel(*tk_id).posted_id; }).join();
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->rfind("thread-call-", 0), 0u);
  // Gone from Tk's timers: cancelled (or fired, which the check below catches).
  pump_until([&] { return !timer_pending(*tk_id); });
  EXPECT_FALSE(tk_timer_ran);
}

TEST_F(ShellTest, TrackedTimersAreSkippedOnceClosingAndPostsRefusedAfterwards) {
  auto w = make(options());
  bool fired = false;
  auto fired_id = w->after(0, [&] { fired = true; });
  ASSERT_TRUE(fired_id.has_value());
  EXPECT_TRUE(w->is_tracked(*fired_id));
  ASSERT_TRUE(pump_until([&] { return fired; }));
  EXPECT_FALSE(w->is_tracked(*fired_id));  // a fired job left the set
  // Due within the pump below, but the window closes first: no event loop
  // runs between the two, so a slow machine cannot let it fire early.
  bool ran = false;
  auto pending = w->after(300, [&] { ran = true; });
  ASSERT_TRUE(pending.has_value());
  ASSERT_TRUE(w->is_tracked(*pending));
  w->on_closing();
  // Gone from Tk's timers: cancelled, or come due and skipped.
  pump_until([&] { return !timer_pending(*pending); });
  EXPECT_FALSE(ran);
  EXPECT_EQ(w->tracked_after_jobs(), 0u);
  std::optional<std::string> late = std::string("x");
  std::thread([&] { late = w->after(0, [] {}); }).join();
  EXPECT_FALSE(late.has_value());
  EXPECT_TRUE(exit_codes_.empty());
}

TEST_F(ShellTest, ShutdownRunsOnceInOrderAndDisposesEveryToolOnce) {
  auto o = options();
  bool tasks_stopped = false, pool_down = false;
  o.stop_background_tasks = [&] { tasks_stopped = true; };
  o.shutdown_worker_pool = [&] { pool_down = true; };
  auto w = make(std::move(o));
  std::vector<std::string> log;
  auto a = std::make_shared<RecordingTool>("a", &log);
  auto b = std::make_shared<RecordingTool>("b", &log, true);
  auto c = std::make_shared<RecordingTool>("c", &log);
  w->current_tool = a;
  w->modules = {{"a", a}, {"b", b}, {"empty", nullptr}, {"c", c}};
  w->resize_timer = w->after(5000, [] {});
  std::weak_ptr<RecordingTool> weak_a = a;
  a.reset();
  b.reset();
  c.reset();

  w->after(200, [&] {
    // What the start-up printed before (on a loaded machine it may be far
    // along by now) is no part of the shutdown.
    printed_.clear();
    w->on_closing();
    w->on_closing();  // a second close request is ignored
  });
  const int code = tk().mainloop();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(trace_, (std::vector<std::string>{"closing", "watchdog", "announce_bar", "timer_fields",
                                               "ui_update_queue", "tracked_timers", "current_module",
                                               "cached_modules", "timer_manager_and_overlay",
                                               "event_throttle_timers", "memory_cleanup", "worker_pool",
                                               "marshaller", "window", "quit"}));
  EXPECT_EQ(log, (std::vector<std::string>{"a.cleanup_timers", "a.destroy", "b.cleanup_timers", "b.destroy",
                                            "c.cleanup_timers", "c.destroy"}));
  EXPECT_NE(std::find(printed_.begin(), printed_.end(), "[ERROR] 销毁模块 b 失败: broken tool"), printed_.end());
  EXPECT_EQ(printed_.front(), "[DEBUG] 开始关闭程序...");
  EXPECT_TRUE(tasks_stopped);
  EXPECT_TRUE(pool_down);
  EXPECT_TRUE(weak_a.expired());  // the window dropped its references
  EXPECT_TRUE(w->marshaller()->stopped());
  EXPECT_EQ(services::get_default_marshaller(), nullptr);
  EXPECT_FALSE(w->resize_timer.has_value());
  EXPECT_TRUE(exit_codes_.empty());  // the watchdog did not fire
}

TEST_F(ShellTest, WatchdogEndsTheProcessWhenACleanUpStepBlocks) {
  auto o = options();
  o.watchdog_seconds = 0.2;
  std::atomic<int> exited{-1};
  o.force_exit = [&](int code) { exited = code; };
  auto w = make(std::move(o));
  struct Blocking : BareTool {
    std::atomic<int>* exited;
    void cleanup_timers() override {
      // Blocks the UI thread until the watchdog has acted.
      const auto end = Clock_::now() + std::chrono::seconds(20);
      while (exited->load() < 0 && Clock_::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  auto tool = std::make_shared<Blocking>();
  tool->exited = &exited;
  w->current_tool = tool;
  w->on_closing();
  EXPECT_EQ(exited.load(), 0);
}

// Child role: a real process whose clean-up blocks forever; only the watchdog can end it.
// The blocking tool is the cached default tool and asks for the close when the
// start-up shows it, so the close meets it whatever the start-up's timing.
TEST(ShellChild, BlockedCleanUp) {
  if (!std::getenv("KELVORA_TEST_SHELL_CHILD")) GTEST_SKIP() << "child role of the watchdog test";
  auto tk = ui::tk::Tk::create();
  if (!tk) std::_Exit(9);
  MainWindowOptions o;
  o.print = [](std::string_view) {};
  auto w = MainWindow::create(**tk, o);
  struct Forever : BareTool {
    std::weak_ptr<MainWindow> window;
    void show() override {
      if (auto shown_in = window.lock()) shown_in->after(0, [weak = window] {
          if (auto w = weak.lock()) w->on_closing();
        });
    }
    void cleanup_timers() override {
      for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  };
  auto tool = std::make_shared<Forever>();
  tool->window = w;
  w->modules = {{MainWindow::DEFAULT_MODULE, tool}};
  (*tk)->mainloop();
  std::_Exit(8);  // never reached: the watchdog ends the process with 0
}

TEST(ShellProcess, BlockedCleanUpStillEndsWithZero) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["KELVORA_TEST_SHELL_CHILD"] = "1";
  platform::ProcessOptions o;
  o.env = env;
  // A hang runs into the time-out, which fails the run; an exit code of 0 is
  // the watchdog's, however slowly a loaded machine starts the child.
  o.timeout = 180.0;
  auto r = platform::run_hidden({"/proc/self/exe", "--gtest_filter=ShellChild.BlockedCleanUp"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->returncode, 0) << r->stdout_data << r->stderr_data;
}

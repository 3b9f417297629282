/*
 * Exercises the UI helpers against a real Tk interpreter: calls handed from worker threads to the
 * UI thread, a cache that skips repeated widget settings, removal of stale canvas items, throttled
 * event handlers and loading overlays. The marshaller tests use real Tk timers and turn the event
 * loop themselves, because a posted call runs only when the UI thread processes events or calls
 * run_due(). The handler and overlay tests use a fake clock, so their limits can be hit to the
 * millisecond. Widget results are mostly read back from Tk, not from the helper under test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "services/logging/service_console.hpp"
#include "services/ui/loading_overlay.hpp"
#include "services/ui/safe_event_handler.hpp"
#include "services/ui/ui_marshaller.hpp"
#include "services/ui/widget_state.hpp"
#include "ui/tk/timer_host.hpp"
#include "ui/tk_fixture.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::TkTest;

namespace {

// Console lines written during a test.
class Lines {
 public:
  // The printer captures this, so the object must outlive each line printed through it. The
  // destructor puts the old printer back, which means nested instances have to end in reverse
  // order.
  Lines() {
    old_ = set_console_printer([this](const std::string& l) {
      // Lines may be printed from other threads, so both writing and reading take the lock.
      std::lock_guard lk(mu_);
      lines_.push_back(l);
    });
  }
  ~Lines() { set_console_printer(old_); }
  // Compares whole lines, so a message that differs only in its prefix does not count.
  bool has(const std::string& line) {
    std::lock_guard lk(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  int count(const std::string& line) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  ConsolePrinter old_;
};

// Forwards to a real TkWidget and counts the configure calls, which shows whether the cache sent
// anything or answered from memory.
class CountingWidget final : public StatefulWidget {
 public:
  CountingWidget(ui::tk::Tk& tk, const std::string& path) : inner_(tk, path) {}
  std::string path() const override { return inner_.path(); }
  Status configure(const WidgetAttributes& a) override {
    // Counted before forwarding, so a call that Tk rejects is counted as well.
    ++configures;
    return inner_.configure(a);
  }
  bool exists() const override { return inner_.exists(); }
  int configures = 0;

 private:
  TkWidget inner_;
};

}  // namespace

class ServicesUi : public TkTest {
 protected:
  std::string get(std::initializer_list<ui::tk::Word> words) {
    // EXPECT is used because ASSERT cannot leave a function that returns a value. After an error
    // the caller gets an empty string, so a comparison with "" alone would also hold for a failed
    // command.
    auto r = tk().call(words);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::string();
  }

  // The UI thread's marshaller polling through Tk timers the test keeps.
  std::shared_ptr<ThreadSafeCallMarshaller> ui_marshaller(UiMarshallerOptions options = {}) {
    // Held by the fixture so that the timers live beyond this function. A second call replaces
    // them, so a test should build one marshaller at a time.
    polls_ = std::make_shared<ui::tk::TkTimerHost>(tk());
    return make_ui_marshaller(tk(), polls_, std::move(options));
  }

  static UiMarshallerOptions polls_every(int ms) {
    UiMarshallerOptions o;
    // Both intervals get the same value, so the poll rate does not depend on whether calls are
    // waiting.
    o.idle_interval_ms = o.active_interval_ms = ms;
    return o;
  }

  std::shared_ptr<ui::tk::TkTimerHost> polls_;
};

TEST_F(ServicesUi, WorkerPostToUiRunsOnTheUiThread) {
  auto marshaller = ui_marshaller();
  ASSERT_TRUE(marshaller->start());
  // The default marshaller is shared by the whole process and must be reset at the end, or later
  // tests would post to this one.
  set_default_marshaller(marshaller);
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::atomic<bool> on_ui{false};
  std::atomic<bool> posted{false};
  std::thread worker([&] {
    // has_value() says only that the call was accepted. It runs later, when this thread turns the
    // event loop.
    posted = post_to_ui([&] {
               on_ui = std::this_thread::get_id() == ui_thread;
               ran = true;
             }).has_value();
  });
  // The worker can be joined before any event is processed, because posting does not wait for the
  // call to run.
  worker.join();
  EXPECT_TRUE(posted);
  // The wait blocks inside Tk, and the poll timers keep ending it, so the deadline is looked at
  // again after each event.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ran && std::chrono::steady_clock::now() < deadline) tk().do_one_event(true);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(on_ui);
  marshaller->stop();
  set_default_marshaller(nullptr);
  // Without a default marshaller a post is refused instead of being kept for later.
  EXPECT_FALSE(post_to_ui([] {}).has_value());
}

// An event loop asleep in its wait is woken by a worker's post: the call
// runs without the poll (here an hour away), so a result never waits for the
// next poll, nor for a loop that sleeps longer on a loaded machine. A Tk
// timer far off only ends the wait should the wake never come.
TEST_F(ServicesUi, AWorkersPostWakesTheSleepingEventLoop) {
  const int hour_ms = 3600 * 1000;
  auto marshaller = ui_marshaller(polls_every(hour_ms));
  ASSERT_TRUE(marshaller->start());
  ui::tk::Scope scope(tk());
  bool gave_up = false;
  // Set to 30 s, far below the poll's hour, so a missing wake fails the test instead of hanging
  // it.
  scope.after(30000, [&] { gave_up = true; });
  const auto ui_thread = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::atomic<bool> on_ui{false};
  // Handles everything already waiting, so that leftover events from the window's start do not end
  // the blocking wait below in place of the post.
  while (tk().do_one_event(false)) {
  }
  // Whether the post comes before the loop sleeps or while it sleeps, the
  // blocking wait below must end with the call run.
  std::thread worker([&] {
    marshaller->post([&] {
      on_ui = std::this_thread::get_id() == ui_thread;
      ran = true;
    });
  });
  while (!ran && !gave_up) tk().do_one_event(true);
  worker.join();
  EXPECT_TRUE(ran) << "the posted call waited for the poll";
  EXPECT_TRUE(on_ui);
  EXPECT_FALSE(gave_up);
  marshaller->stop();
}

// A wake that comes while the owner takes no callbacks (a window that is
// closing) runs nothing and drops nothing: the call stays queued for the
// owner's own run (the poll, here an hour away, or a later wake).
TEST_F(ServicesUi, AWakeRunsNothingWhileTheOwnerRefuses) {
  const int hour_ms = 3600 * 1000;
  int asked = 0;
  bool open = false;
  UiMarshallerOptions options = polls_every(hour_ms);
  // asked and open are plain variables, which works only as long as may_run is called on this
  // thread. They are captured by reference, so the marshaller is stopped before they go out of
  // scope.
  options.may_run = [&] {
    ++asked;
    return open;
  };
  auto marshaller = ui_marshaller(options);
  ASSERT_TRUE(marshaller->start());
  ui::tk::Scope scope(tk());
  bool gave_up = false;
  scope.after(30000, [&] { gave_up = true; });
  std::atomic<int> runs{0};
  // Joined at once, so the call is already queued when the loop below starts to wait.
  std::thread([&] { marshaller->post([&] { ++runs; }); }).join();
  while (asked == 0 && !gave_up) tk().do_one_event(true);
  // Exactly one question: a refused wake does not keep asking in a loop.
  ASSERT_EQ(asked, 1) << "the post did not wake the event loop";
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(marshaller->pending_count(), 1u);
  open = true;
  // Runs the waiting call directly, standing in for the poll that is an hour away.
  marshaller->run_due();
  EXPECT_EQ(runs, 1);
  marshaller->stop();
}

TEST_F(ServicesUi, StoppedMarshallerRunsNothingMore) {
  auto marshaller = ui_marshaller();
  marshaller->start();
  std::atomic<int> runs{0};
  std::thread worker([&] {
    // The event loop does not turn between these posts and stop(), so all 20 calls are still
    // queued when the marshaller stops.
    for (int i = 0; i < 20; ++i) marshaller->post([&] { ++runs; });
  });
  worker.join();
  marshaller->stop();
  EXPECT_FALSE(marshaller->post([&] { ++runs; }).has_value());
  // The loop is turned for 150 ms after the stop, to give a leftover timer or wake the chance to
  // run one of the queued calls.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
  while (std::chrono::steady_clock::now() < until) tk().do_one_event(false);
  EXPECT_EQ(runs, 0);
}

TEST_F(ServicesUi, WidgetStateIsSentOnceAndAgainToAReplacedWidget) {
  WidgetStateCache cache;
  tk().run({"button", ".b", "-text", "ok"});
  auto b = std::make_shared<CountingWidget>(tk(), ".b");
  EXPECT_TRUE(cache.set_state(b, "disabled"));
  // False means that nothing was sent, which the unchanged count on the next line confirms.
  EXPECT_FALSE(cache.set_state(b, "disabled"));
  EXPECT_EQ(b->configures, 1);
  EXPECT_EQ(get({".b", "cget", "-state"}), "disabled");
  EXPECT_TRUE(cache.set_state(b, "normal"));
  EXPECT_EQ(get({".b", "cget", "-state"}), "normal");

  // Only the attributes that changed are sent, in one call.
  EXPECT_TRUE(cache.configure_if_changed(b, {{"state", "normal"}, {"text", "go"}}));
  // The three calls are disabled, normal and the text. In the last one "normal" was already
  // recorded, so only the text had to be sent.
  EXPECT_EQ(b->configures, 3);
  EXPECT_EQ(get({".b", "cget", "-text"}), "go");

  // A new button under the same path is configured again.
  tk().run({"destroy", ".b"});
  tk().run({"button", ".b"});
  auto b2 = std::make_shared<CountingWidget>(tk(), ".b");
  // "normal" was the last state recorded under the path .b, but for another button. Comparing by
  // path alone would skip this call and leave the new widget unconfigured.
  EXPECT_TRUE(cache.set_state(b2, "normal"));
  EXPECT_EQ(b2->configures, 1);

  // A failing configure records nothing.
  EXPECT_FALSE(cache.configure_if_changed(b2, {{"nonsense", "1"}}));
  // An empty set of attributes and a null widget are answered with false, not treated as errors.
  EXPECT_FALSE(cache.configure_if_changed(b2, {}));
  EXPECT_FALSE(cache.configure_if_changed(nullptr, {{"state", "normal"}}));
  const size_t before = cache.size();
  cache.forget(b2);
  EXPECT_LT(cache.size(), before);

  // The process-wide cache behaves the same.
  EXPECT_TRUE(set_widget_state(b2, "disabled"));
  EXPECT_FALSE(set_widget_state(b2, "disabled"));
}

TEST_F(ServicesUi, PastTheLimitEntriesOfDestroyedWidgetsArePruned) {
  WidgetStateCache cache(10);  // the floor is 256
  EXPECT_EQ(cache.limit(), 256u);
  // Holding the wrappers keeps the objects alive after their frames are destroyed, so pruning has
  // to go by whether the Tk widget exists and not by an expired pointer.
  std::vector<std::shared_ptr<TkWidget>> widgets;
  auto add = [&](int i) {
    const std::string path = ".w" + std::to_string(i);
    tk().run({"frame", path});
    widgets.push_back(std::make_shared<TkWidget>(tk(), path));
    cache.configure_if_changed(widgets.back(), {{"width", "5"}});
  };
  for (int i = 0; i < 150; ++i) add(i);
  for (int i = 0; i < 100; ++i) tk().run({"destroy", ".w" + std::to_string(i)});
  // Destroying widgets does not shrink the cache by itself. The 100 dead entries stay until new
  // ones push it past the limit.
  EXPECT_EQ(cache.size(), 150u);
  // These 110 additions would bring the total to 260, above 256. Pruning takes out the 100
  // destroyed frames and leaves 160.
  for (int i = 150; i < 260; ++i) add(i);
  EXPECT_EQ(cache.size(), 160u) << "the 100 destroyed frames are gone, the living ones stay";
}

TEST_F(ServicesUi, DropStaleCanvasImageDeletesOnlyTheOtherPathsItem) {
  tk().run({"canvas", ".c"});
  const std::string other = get({".c", "create", "rectangle", 0, 0, 10, 10});
  const std::string mine = get({".c", "create", "rectangle", 5, 5, 20, 20});
  const std::string handle = get({".c", "create", "oval", 1, 1, 4, 4});
  struct Case {
    const char* what;
    std::string field;
    std::string keep;
    bool dropped;
  };
  // The cases share one canvas, so the case that deletes comes last. An empty field and "0" both
  // stand for no item.
  const Case cases[] = {{"field equals the id kept", mine, mine, false},
                        {"empty field", "", mine, false},
                        {"zero field", "0", mine, false},
                        {"the other path's item", other, mine, true}};
  for (const auto& c : cases) {
    // The function clears the field it is given, so it works on a copy of the constant case.
    std::string field = c.field;
    EXPECT_EQ(drop_stale_canvas_image(&tk(), ".c", &field, c.keep), c.dropped) << c.what;
    if (c.dropped) {
      EXPECT_EQ(field, "") << c.what;
    }
  }
  // "find all" lists items in stacking order, lowest first, so the kept rectangle comes before the
  // oval drawn after it.
  EXPECT_EQ(get({".c", "find", "all"}), mine + " " + handle);
  std::string field = mine;
  // An empty canvas path, a null field and a null interpreter each end the call with false.
  EXPECT_FALSE(drop_stale_canvas_image(&tk(), "", &field, ""));
  EXPECT_FALSE(drop_stale_canvas_image(&tk(), ".c", nullptr, ""));
  EXPECT_FALSE(drop_stale_canvas_image(nullptr, ".c", &field, ""));
}

TEST_F(ServicesUi, ThrottledHandlerLetsOneEventThroughPer50Ms) {
  auto clock = std::make_shared<FakeClock>();
  SafeEventHandler handler(tk(), clock);
  tk().run({"frame", ".f", "-width", 200, "-height", 100});
  show(".f");
  int handled = 0;
  int later_bindings = 0;
  ASSERT_TRUE(handler.safe_bind(".f", "<Button-1>", [&](const EventInfo& e) {
    EXPECT_EQ(e.type, "ButtonPress");
    ++handled;
    // An empty result lets Tk go on to the bindings that follow, which is why later_bindings rises
    // with handled.
    return std::string();
  }));
  ui::tk::Scope scope(tk());
  // By default Tk runs the "all" bindings after those of the widget itself, so this counter shows
  // whether an event was stopped on the way.
  scope.bind("all", "<Button-1>", [&] { ++later_bindings; });
  struct Step {
    int advance_ms;
    bool passes;
  };
  // The events fall at 0, 30, 60, 109 and 110 ms. The span counts from the last event let through,
  // not from the last one seen: 60 passes because of 0, 109 is 49 ms after 60, and 110 passes at
  // exactly 50.
  const Step steps[] = {{0, true}, {30, false}, {30, true}, {49, false}, {1, true}};
  int expected = 0;
  for (const auto& s : steps) {
    clock->advance(s.advance_ms / 1000.0);
    tk().run({"event", "generate", ".f", "<Button-1>", "-x", 10, "-y", 10});
    if (s.passes) ++expected;
    EXPECT_EQ(handled, expected);
    EXPECT_EQ(later_bindings, expected) << "a throttled event ends with break";
  }
}

TEST_F(ServicesUi, InputBlockerSwallowsClicksAndKeys) {
  Lines lines;
  auto clock = std::make_shared<FakeClock>();
  SafeEventHandler handler(tk(), clock);
  tk().run({"frame", ".f", "-width", 200, "-height", 100});
  show(".f");
  handler.create_loading_blocker(".f");
  tk().run({"event", "generate", ".f", "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_TRUE(lines.has("[DEBUG] 阻止点击事件: ButtonPress"));
  // Moves the handler's clock far past the 50 ms span, so the key press cannot be lost to
  // throttling after the click.
  clock->advance(1);
  // Tk sends key events to the focus window, so the frame needs the focus before the key is
  // generated.
  tk().run({"focus", "-force", ".f"});
  tk().update();
  tk().run({"event", "generate", ".f", "<KeyPress-a>"});
  EXPECT_TRUE(lines.has("[DEBUG] 阻止键盘事件: a"));
  handler.unbind_all_safe(".f");
  EXPECT_TRUE(lines.has("[DEBUG] 所有事件绑定已安全解除"));
  EXPECT_EQ(get({"bind", ".f", "<Button-1>"}), "");
}

TEST_F(ServicesUi, OverlayShowsItsTextAndGoesAtTheControllersTimeout) {
  Lines lines;
  auto clock = std::make_shared<FakeClock>();
  auto timers = std::make_shared<ManualTimerHost>(clock);
  tk().run({"wm", "geometry", ".", "400x300"});
  tk().run({"button", ".under", "-text", "below"});
  show(".under");
  // The last option decides on the dark colours. Left null it gives the light background checked
  // below, while a function returning true gives the dark one in the next test.
  LoadingOverlayController controller(tk(), ".", OverlayOptions{timers, clock, nullptr});
  // Two timers start here: the controller's own 1500 ms and the overlay's fixed 3000 ms, which is
  // the one named in the log line.
  controller.create_overlay(1500);
  tk().update();
  const std::string frame = controller.overlay();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(get({"winfo", "ismapped", frame}), "1");
  EXPECT_EQ(get({"winfo", "width", frame}), get({"winfo", "width", "."}));
  EXPECT_EQ(get({"winfo", "height", frame}), get({"winfo", "height", "."}));
  LoadingOverlayManager* manager = controller.overlay_manager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(get({manager->loading_label(), "cget", "-text"}), "正在加载，请稍候...");
  EXPECT_EQ(get({manager->progress_bar(), "cget", "-mode"}), "indeterminate");
  EXPECT_EQ(get({frame, "cget", "-background"}), "#f0f0f0");
  EXPECT_TRUE(lines.has("[DEBUG] 加载遮罩已创建，3000ms后自动隐藏"));
  keep(capture("."), "loading_overlay.png");

  // The overlay covers the button: a click in the middle lands on the overlay.
  const int x = std::stoi(get({"winfo", "rootx", "."})) + 200;
  const int y = std::stoi(get({"winfo", "rooty", "."})) + 150;
  const std::string at = get({"winfo", "containing", x, y});
  EXPECT_NE(at, ".under");

  // While an overlay is held, a second request is refused with a warning and the first one stays.
  controller.create_overlay(1500);
  EXPECT_TRUE(lines.has("[WARNING] 加载遮罩已存在，跳过创建"));

  timers->advance(1499);
  EXPECT_EQ(get({"winfo", "exists", frame}), "1");
  timers->advance(1);
  EXPECT_EQ(get({"winfo", "exists", frame}), "0");
  EXPECT_EQ(controller.overlay(), "");
  EXPECT_FALSE(controller.is_created());
  EXPECT_EQ(timers->pending(), 0u) << "the overlay's own 3000 ms timer went with it";
  EXPECT_TRUE(lines.has("[DEBUG] 加载遮罩已隐藏"));

  // The line that starts a hide is logged once, so the timeout and a later manual hide do not both
  // run it.
  controller.hide_overlay();  // a second hide does nothing
  EXPECT_EQ(lines.count("[DEBUG] 开始隐藏加载遮罩..."), 1);
}

TEST_F(ServicesUi, OverlayWithoutControllerTimeoutGoesAfterItsOwn3000Ms) {
  Lines lines;
  auto clock = std::make_shared<FakeClock>();
  auto timers = std::make_shared<ManualTimerHost>(clock);
  LoadingOverlayController controller(tk(), ".", OverlayOptions{timers, clock, [] { return true; }});
  // With 0 the controller sets no timeout of its own, which leaves only the overlay's 3000 ms
  // timer.
  controller.create_overlay(0);
  const std::string frame = controller.overlay();
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(get({frame, "cget", "-background"}), "#2b2b2b");
  timers->advance(3000);
  EXPECT_EQ(get({"winfo", "exists", frame}), "0");
  // The overlay's own timer destroys the frame without telling the controller, so overlay() still
  // returns the old path and new overlays are refused until hide_overlay() clears it.
  EXPECT_EQ(controller.overlay(), frame) << "the controller still holds it until its own hide";
  controller.create_overlay(1500);
  EXPECT_TRUE(lines.has("[WARNING] 加载遮罩已存在，跳过创建"));
  controller.hide_overlay();
  EXPECT_FALSE(controller.is_created());
  controller.create_overlay(1500);
  EXPECT_FALSE(controller.overlay().empty()) << "a new overlay after the hide";
  controller.destroy();
  EXPECT_EQ(controller.overlay(), "");
  EXPECT_TRUE(lines.has("[DEBUG] 加载遮罩控制器已销毁"));
  // destroy() also cancels the timers of the overlay created just above, so none can fire after
  // the controller is gone.
  EXPECT_EQ(timers->pending(), 0u);
}

// The module framework with a real worker pool, run again under
// ThreadSanitizer: the configuration changed on the UI thread while workers
// render snapshots of it, the cache checked against its keys afterwards, and
// a tool destroyed while a worker still renders it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "services/threads/async_processor.hpp"
#include "services/threads/call_marshaller.hpp"
#include "tools/framework/framework_fakes.hpp"

using namespace kelvora;
using namespace kelvora::tools;
using kelvora::testing::FakeHostWindow;

namespace {

int red_of(const ImagePtr& img) { return img ? img->mat.ptr<uint8_t>(0)[0] : -1; }

// Renders slowly from the snapshot only.
class SlowTool : public BaseAlgorithmModule {
 public:
  SlowTool(const std::string& d, const std::string& f, ModuleHostWindow& w) : BaseAlgorithmModule(d, f, w) {
    config = Json{{"value", 0}, {"nested", {{"a", 1}}}};
  }
  void create_controls() override {}
  std::string get_title() const override { return "并发"; }
  std::string get_description() const override { return ""; }
  ImagePtr generate_image(const RenderSnapshot& s) override {
    {
      std::unique_lock lk(mu);
      ++at_gate;
      cv.wait(lk, [&] { return open; });
    }
    ++renders;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const int v = s.cfg().value("value", 0);
    if (post_from_render)
      ui_after(0, [this] {
        posted_call_ran_on_ui_thread = std::this_thread::get_id() == ui_thread;
        ++posted_calls_run;
      });
    return std::make_shared<const imaging::Image>(imaging::Image::create(imaging::Mode::RGB, 32, 24, cv::Scalar(v, 0, 0)));
  }
  void close_gate() {
    std::lock_guard lk(mu);
    open = false;
  }
  void open_gate() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  std::atomic<int> renders{0};
  std::atomic<int> at_gate{0};
  // When set, each render also asks for a call back on the UI thread, as a
  // tool does to hand a render's side results to its widgets.
  bool post_from_render = false;
  std::atomic<int> posted_calls_run{0};
  std::atomic<bool> posted_call_ran_on_ui_thread{false};
  std::thread::id ui_thread = std::this_thread::get_id();

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
};

// Holds the fitting of the picture of value 1 on its worker until released,
// as a slow resize of a large picture does.
class HeldFitTool : public SlowTool {
 public:
  using SlowTool::SlowTool;
  std::any prepare_display(const ImagePtr& final_image, const RenderSnapshot& s) override {
    if (s.cfg().value("value", 0) == 1) {
      std::unique_lock lk(fit_mu_);
      fit_held_ = true;
      fit_cv_.wait(lk, [&] { return fit_released_; });
    }
    return SlowTool::prepare_display(final_image, s);
  }
  bool fit_held() {
    std::lock_guard lk(fit_mu_);
    return fit_held_;
  }
  void release_fit() {
    {
      std::lock_guard lk(fit_mu_);
      fit_released_ = true;
    }
    fit_cv_.notify_all();
  }

 private:
  std::mutex fit_mu_;
  std::condition_variable fit_cv_;
  bool fit_held_ = false, fit_released_ = false;
};

// Notes the value of every picture it shows.
class ShownLogTool : public SlowTool {
 public:
  using SlowTool::SlowTool;
  void display_image(ImagePtr image) override {
    shown.push_back(red_of(image));
    SlowTool::display_image(std::move(image));
  }
  std::vector<int> shown;  // UI thread
};

class FrameworkConcurrency : public kelvora::testing::RealPoolTest {
 protected:
  // Fires due timers and gives the workers a moment.
  void pump(int fake_ms) {
    timers_->advance(fake_ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void settle(const std::shared_ptr<SlowTool>& tool) {
    for (int i = 0; i < 3000; ++i) {
      pump(20);
      if (!tool->bg_gen_running() && !tool->bg_gen_pending() && processor_->get_stats().pending_tasks == 0 &&
          timers_->pending() == 0)
        break;
    }
    pump(200);
    pump(200);
  }

};

TEST(FrameworkConfig, ReadsWritesAndSnapshotsFromManyThreadsStayWhole) {
  ModuleConfig cfg(Json{{"a", 0}, {"b", 0}});
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop) {
        Json s = cfg.snapshot();
        const std::string key = get_cache_key(s);
        if (key.empty() || !s.is_object()) ++torn;
        (void)cfg.value<int>("a", -1);
        cfg.mutate([](Json& j) { j["nested"]["n"] = j.value("a", 0); });
      }
    });
  for (int i = 0; i < 5000; ++i) {
    cfg.set("a", i);
    cfg.update(Json{{"b", i}, {"c", "文字"}});
    if (i % 500 == 0) cfg.erase("c");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(cfg.value<int>("a", -1), 4999);
  EXPECT_EQ(cfg.value<int>("b", -1), 4999);
}

TEST_F(FrameworkConcurrency, CachedImagesAlwaysMatchTheirKeysWhileControlsMove) {
  auto tool = BaseAlgorithmModule::create<SlowTool>(".design", ".function", *window_);
  tool->show();
  tk().update();
  pump(100);
  for (int i = 1; i <= 150; ++i) {
    tool->config.set("value", i % 40);
    tool->config.mutate([i](Json& j) { j["nested"]["a"] = i % 3; });
    if (i % 3 == 0)
      tool->update_preview();
    else
      tool->schedule_debounced_preview(20);
    pump(i % 5 == 0 ? 160 : 17);
  }
  settle(tool);
  EXPECT_GT(tool->renders, 3);
  ASSERT_GT(tool->cache_size(), 0u);
  for (const auto& key : tool->cache_keys()) {
    const Json cfg = Json::parse(key);
    EXPECT_EQ(red_of(tool->get_cached_image(cfg)), cfg.value("value", -1)) << key;
  }
  // The last picture shown is the last setting.
  EXPECT_EQ(red_of(tool->current_image), 150 % 40);
  tool->destroy();
}

// The lane is free again once a picture is made, while its worker still
// fits it: the next picture can be made and shown first. The older one,
// arriving after, must not replace it, yet still serves its own settings.
TEST_F(FrameworkConcurrency, APictureFittedLateNeverReplacesTheOneAskedForAfterIt) {
  auto tool = BaseAlgorithmModule::create<HeldFitTool>(".design", ".function", *window_);
  tool->show();
  tk().update();
  settle(tool);
  tool->config.set("value", 1);
  tool->update_preview();
  for (int i = 0; i < 3000 && !tool->fit_held(); ++i) pump(20);
  ASSERT_TRUE(tool->fit_held());
  tool->config.set("value", 2);
  tool->update_preview();
  for (int i = 0; i < 3000 && red_of(tool->current_image) != 2; ++i) pump(20);
  ASSERT_EQ(red_of(tool->current_image), 2) << "the next picture is shown while the first is fitted";
  tool->release_fit();
  // The released worker may still be finishing the fit after the queue is
  // empty: wait for its picture to reach the cache, however slow the machine.
  const auto first_cached = [&] {
    for (const auto& key : tool->cache_keys())
      if (Json::parse(key).value("value", -1) == 1) return red_of(tool->get_cached_image(Json::parse(key))) == 1;
    return false;
  };
  for (int i = 0; i < 30000 && !first_cached(); ++i) pump(20);
  settle(tool);
  EXPECT_EQ(red_of(tool->current_image), 2);
  EXPECT_TRUE(first_cached());
  tool->destroy();
}

// A forced refresh (a new photo, the photo taken away) starts the picture
// over: one asked for before it and still rendering is never shown, not even
// for the moment before the new one comes; it still serves its own settings.
TEST_F(FrameworkConcurrency, APictureAskedForBeforeAForcedRefreshIsNeverShown) {
  auto tool = BaseAlgorithmModule::create<ShownLogTool>(".design", ".function", *window_);
  tool->show();
  tk().update();
  settle(tool);
  tool->close_gate();
  const int at_gate = tool->at_gate;
  tool->config.set("value", 1);
  tool->update_preview();
  for (int i = 0; i < 3000 && tool->at_gate == at_gate; ++i) pump(20);
  ASSERT_GT(tool->at_gate, at_gate) << "the picture of value 1 is rendering";
  tool->config.set("value", 2);
  tool->force_refresh_display();
  const size_t shown_before = tool->shown.size();
  tool->open_gate();
  settle(tool);
  const std::vector<int> after(tool->shown.begin() + static_cast<long>(shown_before), tool->shown.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), 1), 0);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), 2);
  EXPECT_EQ(red_of(tool->current_image), 2);
  bool first_cached = false;
  for (const auto& key : tool->cache_keys())
    if (Json::parse(key).value("value", -1) == 1) first_cached = red_of(tool->get_cached_image(Json::parse(key))) == 1;
  EXPECT_TRUE(first_cached);
  tool->destroy();
}

TEST_F(FrameworkConcurrency, DestroyWhileAWorkerRendersIsSafe) {
  auto tool = BaseAlgorithmModule::create<SlowTool>(".design", ".function", *window_);
  tool->show();
  tk().update();
  tool->close_gate();
  pump(100);
  pump(0);
  for (int i = 0; i < 200 && tool->gen_seq_at_start() == 0; ++i) pump(0);
  ASSERT_EQ(tool->gen_seq_at_start(), 1u) << "the worker has started";
  tool->destroy();
  std::weak_ptr<SlowTool> weak = tool;
  tool.reset();  // the worker now holds the last reference
  timers_->advance(0);
  auto gate_owner = weak.lock();
  ASSERT_TRUE(gate_owner);
  gate_owner->open_gate();
  gate_owner.reset();
  processor_->shutdown(true);
  for (int i = 0; i < 10; ++i) pump(50);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(timers_->pending(), 0u);
}

// A render's call back to the UI thread goes through the process-wide
// marshaller and never through the host window, which a render on a worker
// may outlive (the window closed while the render ran).
TEST_F(FrameworkConcurrency, ARenderPostsToTheUiThreadWithoutTouchingTheHostWindow) {
  auto marshaller = std::make_shared<services::ThreadSafeCallMarshaller>(timers_, clock_);
  ASSERT_TRUE(marshaller->start());
  services::set_default_marshaller(marshaller);
  window_->marshalled = true;
  auto tool = BaseAlgorithmModule::create<SlowTool>(".design", ".function", *window_);
  tool->post_from_render = true;
  tool->show();
  tk().update();
  for (int i = 0; i < 3000 && tool->posted_calls_run == 0; ++i) pump(20);
  EXPECT_GE(tool->posted_calls_run, 1);
  EXPECT_TRUE(tool->posted_call_ran_on_ui_thread);
  EXPECT_EQ(window_->calls_off_ui_thread, 0);

  // The window goes while a render waits at its gate; the render's post
  // afterwards finds the marshaller stopped and is dropped.
  tool->close_gate();
  const int gate_before = tool->at_gate;
  tool->config.set("value", 7);
  tool->update_preview();
  for (int i = 0; i < 3000 && tool->at_gate == gate_before; ++i) pump(20);
  ASSERT_GT(tool->at_gate, gate_before) << "a render waits at the gate";
  const int before = tool->posted_calls_run;
  tool->destroy();
  marshaller->stop();
  services::set_default_marshaller(nullptr);
  window_.reset();
  tool->open_gate();
  processor_->shutdown(true);
  for (int i = 0; i < 10; ++i) timers_->advance(50);
  EXPECT_EQ(tool->posted_calls_run, before);
  window_ = std::make_unique<FakeHostWindow>(tk(), timers_);
}

}  // namespace

// The batch thread against a UI thread that edits the live configuration,
// drains posted progress and stops or drops the batch midway (run under
// ThreadSanitizer too).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"
#include "tools/framework/batch_export.hpp"

namespace kelvora::tools {
namespace {

// Two tests drive BatchExportEngine with a real batch thread while the test thread plays the UI.
// What the engine posts through `poster()` queues in `Ui` and runs when the test calls `drain()`,
// so the callbacks can write plain locals. `LiveTool` guards the configuration that is edited
// meanwhile, and the batch gets a copy of it at the start. Each `Ui` is declared before its engine
// and so outlives it, which the `this` captured by the poster needs.
struct Ui {
  std::mutex mu;
  std::deque<std::function<void()>> calls;
  UiPoster poster() {
    return [this](std::function<void()> fn) {
      std::lock_guard lk(mu);
      calls.push_back(std::move(fn));
      return true;
    };
  }
  // Takes the queue in one swap and runs it unlocked: a call that posts again would otherwise
  // deadlock on `mu`. Such a post waits for the next drain.
  void drain() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lk(mu);
      now.swap(calls);
    }
    for (auto& fn : now) fn();
  }
};

struct LiveTool {
  std::mutex mu;
  BatchConfig live = {{"text_size", 120}, {"pattern_density", 30}, {"pattern_intensity", 50}};
  BatchConfig copy() {
    std::lock_guard lk(mu);
    return live;
  }
  // Keeps the size within 100 to 149, so n = 57 gives 107.
  void edit(int n) {
    std::lock_guard lk(mu);
    live["text_size"] = 100 + n % 50;
  }
};

// Reads only its argument, so the batch and preview threads can run it at once. Size 120 gives a
// picture 33 wide (32 + 120 % 7) in grey 120.
std::optional<imaging::Image> render(const BatchVariant& v) {
  const int s = int(v.config["text_size"].get<double>());
  return imaging::Image::create(imaging::Mode::RGB, 32 + s % 7, 16, cv::Scalar::all(s % 255));
}

TEST(BatchThreads, UiEditsPreviewsAndStopsWhileTheBatchRuns) {
  kelvora::testing::TempDir dir;
  LiveTool tool;
  Ui ui;
  BatchExportEngine engine(3u);
  engine.set_pause_ms(1);
  std::atomic<bool> done{false};
  int progress_seen = 0;
  std::optional<BatchOutcome> outcome;
  BatchSettings s;
  s.count = 40;
  ASSERT_TRUE(engine.start(dir.path(), s, {tool.copy(), nullptr}, render, ui.poster(),
                           {[&](int, int) { ++progress_seen; }, [&](const BatchOutcome& o) {
                              outcome = o;
                              done = true;
                            }}));
  // A preview worker reading the live configuration meanwhile.
  std::atomic<bool> stop_preview{false};
  std::thread preview([&] {
    while (!stop_preview) (void)render({0, tool.copy(), std::nullopt, nullptr});
  });
  int n = 0;
  while (!done) {
    tool.edit(++n);
    ui.drain();
    // May ask again on later passes, since the loop ends only when a drain runs the finishing
    // callback.
    if (engine.current_progress() >= 10) engine.stop();
    std::this_thread::yield();
  }
  stop_preview = true;
  preview.join();
  engine.join();
  // Drained after the join, when the batch thread can post no more, so the progress count is
  // complete.
  ui.drain();
  ASSERT_TRUE(outcome);
  EXPECT_GE(outcome->successes, 10);
  EXPECT_LT(outcome->successes, 40);
  EXPECT_EQ(progress_seen, outcome->successes);
}

TEST(BatchThreads, DroppingTheEngineMidBatchEndsTheThread) {
  kelvora::testing::TempDir dir;
  Ui ui;
  // Atomic because the batch thread counts while the test thread polls.
  std::atomic<int> rendered{0};
  {
    BatchExportEngine engine(5u);
    BatchSettings s;
    s.count = 1000;
    ASSERT_TRUE(engine.start(dir.path(), s, {BatchConfig{{"text_size", 50}}, nullptr},
                             [&](const BatchVariant& v) {
                               ++rendered;
                               return render(v);
                             },
                             ui.poster(), {}));
    while (rendered < 2) std::this_thread::yield();
  }  // stops and joins
  // Read once the engine is gone; a render after this point would break the last check.
  const int after = rendered;
  EXPECT_LT(after, 1000);
  ui.drain();  // late posts run against their own shared state only
  EXPECT_EQ(rendered, after);
}

}  // namespace
}  // namespace kelvora::tools

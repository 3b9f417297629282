// The screen recorder in the whole application, as a new user tries it: a
// stop right after the start (also with both clicks queued together and work
// between them), and a second click on the save button while a save runs. The recorder's clock moves only when the test moves it, and its
// GIF writer waits at a gate, so that what the user sees does not depend on
// how fast the machine is.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "imaging/gif_animation.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/gif_recorder/core/fake_screen.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace fs = std::filesystem;
namespace th = kelvora::ui::themed;

namespace {

// A GIF writer that holds every save until the test opens it.
struct SaveGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  void release() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  gif_recorder::RecorderDeps::Writer writer() {
    return [this](std::FILE* f, const std::vector<imaging::ImagePtr>& frames, const std::vector<int>& delays,
                  int colors, int loop) {
      {
        std::unique_lock lock(mu);
        ++waiting;
        cv.wait(lock, [&] { return open; });
      }
      return imaging::write_shared_palette_gif(f, frames, delays, {colors, loop});
    };
  }
  int saves_waiting() {
    std::lock_guard lock(mu);
    return waiting;
  }
};

class GifRecorderQuickStopTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    gate_->release();  // a failed test must not leave the save thread waiting
    recorder_.reset();
    AppRoadTest::TearDown();
  }
  void open_recorder() {
    start([this](shell::MainWindowOptions& o) {
      o.recorder_window.home = home_.path().string();
      o.recorder_window.screen = screen_;
      o.recorder_window.clock = clock_;
      o.recorder_window.gif_writer = gate_->writer();
    });
    click(window_->sidebar_button("btn_gif_recorder_core"));
    recorder_ = window_->gif_recorder();
    ASSERT_TRUE(recorder_);
    ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "viewable", recorder_->path()}) == "1"; }));
    click(recorder_->controls().fullscreen);
    ASSERT_EQ(recorder_->area_text(), "📏 区域: 0, 0 | 尺寸: 320 x 180");
  }
  // The last message box: "title/text".
  std::string last_box() const {
    const auto boxes = dialogs_->messages();
    return boxes.empty() ? "" : boxes.back().message.title + "/" + boxes.back().message.message;
  }
  // After a stop that left no frame: "🎬 重新录制", and "💾 保存" enabled but
  // with nothing to save, which it says; no file is written.
  void expect_nothing_to_save() {
    const auto& c = recorder_->controls();
    EXPECT_EQ(text_of(c.start), "🎬 重新录制");
    ASSERT_TRUE(enabled(c.save));
    click(c.save);
    EXPECT_EQ(last_box(), "警告/没有录制内容可保存");
    EXPECT_FALSE(recorder_->saving());
    EXPECT_EQ(gate_->saves_waiting(), 0);
    EXPECT_FALSE(fs::exists(home_.path() / "Desktop"));
  }
  // The capture thread has gone round its loop many times at the present time.
  bool capture_waited() {
    const int from = clock_->sleeps();
    return pump_until([&] { return clock_->sleeps() >= from + 20; });
  }

  kelvora::testing::TempDir home_;
  std::shared_ptr<kelvora::testing::FakeScreen> screen_ = std::make_shared<kelvora::testing::FakeScreen>(320, 180);
  std::shared_ptr<kelvora::testing::HeldClock> clock_ = std::make_shared<kelvora::testing::HeldClock>();
  std::shared_ptr<SaveGate> gate_ = std::make_shared<SaveGate>();
  std::shared_ptr<gif_recorder::GifRecorderWindow> recorder_;
};

}  // namespace

TEST_F(GifRecorderQuickStopTest, AStopRightAfterTheStartRecordsNothingAndTheSaveSaysSo) {
  ASSERT_NO_FATAL_FAILURE(open_recorder());
  const auto& c = recorder_->controls();
  click(c.start);
  ASSERT_EQ(recorder_->recording_status(), "recording");
  // The user is quicker than one frame interval: the time never reaches it.
  ASSERT_TRUE(capture_waited());
  click(c.stop);
  EXPECT_EQ(recorder_->recording_status(), "stopped");
  EXPECT_EQ(recorder_->recorder()->get_status().frame_count, 0);
  EXPECT_EQ(screen_->grabs.load(), 1);  // the preview's grab only
  // The stop's line stays until the once-a-second poll, which a loaded
  // machine may reach within the click; the poll then says "就绪".
  EXPECT_TRUE(recorder_->status_text() == "录制已停止，共 0 帧" || recorder_->status_text() == "就绪")
      << recorder_->status_text();
  expect_nothing_to_save();
}

// "开始" and "停止" clicked so quickly that both clicks wait in the event queue
// together, with other work of the window between them (the start's own
// redraws, a picture the main window shows): that work takes a tenth of a
// second of the recording's clock, enough for two frames. The stop still
// ends a recording of nothing, and the save says so.
TEST_F(GifRecorderQuickStopTest, StartAndStopQueuedBackToBackRecordNothingThoughWorkLiesBetween) {
  ASSERT_NO_FATAL_FAILURE(open_recorder());
  const auto& c = recorder_->controls();
  auto* engine = recorder_->recorder();
  // The work between the clicks: the clock moves one frame interval at a
  // time, and each step waits until a running capture has taken its frame.
  ui::tk::Scope busy(tk());
  ASSERT_TRUE(busy.bind(recorder_->path(), "<<BetweenTheClicks>>", [&] {
    auto not_capturing = [&] { return engine->capture_held() || !engine->is_recording(); };
    const int from = clock_->sleeps();
    // A capture that runs has read its start time once it paces itself.
    ASSERT_TRUE(kelvora::testing::wait_for([&] { return not_capturing() || clock_->sleeps() > from; }, 30));
    for (int n = 1; n <= 2; ++n) {
      clock_->advance(0.05);
      ASSERT_TRUE(kelvora::testing::wait_for(
          [&] { return not_capturing() || engine->get_status().frame_count >= n; }, 30));
    }
  }));
  auto queue_click = [&](const th::Widget* b) {
    for (const char* e : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
      tk().run({"event", "generate", b->path(), e, "-x", 5, "-y", 5, "-when", "tail"});
  };
  queue_click(c.start);
  tk().run({"event", "generate", recorder_->path(), "<<BetweenTheClicks>>", "-when", "tail"});
  queue_click(c.stop);
  ASSERT_TRUE(pump_until([&] { return recorder_->recording_status() == "stopped"; }));
  EXPECT_EQ(recorder_->status_text(), "录制已停止，共 0 帧");
  EXPECT_EQ(engine->get_status().frame_count, 0);
  EXPECT_EQ(screen_->grabs.load(), 1);  // the preview's grab only
  EXPECT_FALSE(engine->is_recording());
  expect_nothing_to_save();

  // A recording started in the ordinary way still records from the moment
  // the window has shown it.
  click(c.start);
  ASSERT_TRUE(capture_waited());
  clock_->advance(0.05);
  ASSERT_TRUE(pump_until([&] { return engine->get_status().frame_count >= 1; }));
  click(c.stop);
  EXPECT_EQ(recorder_->status_text(), "录制已停止，共 1 帧");
}

TEST_F(GifRecorderQuickStopTest, ASecondClickOnSaveWhileASaveRunsGetsTheHint) {
  ASSERT_NO_FATAL_FAILURE(open_recorder());
  const auto& c = recorder_->controls();
  // Record six frames at 24 frames a second, one step of the clock each.
  click(c.start);
  ASSERT_TRUE(capture_waited());  // the capture has read its start time
  for (int n = 1; n <= 6; ++n) {
    clock_->advance(0.05);
    ASSERT_TRUE(pump_until([&] { return recorder_->recorder()->get_status().frame_count >= n; })) << n;
  }
  click(c.stop);
  const int frames = recorder_->recorder()->get_status().frame_count;
  ASSERT_EQ(frames, 6);

  // Save; the writer holds the save open.
  click(c.save);
  ASSERT_TRUE(recorder_->saving());
  EXPECT_EQ(text_of(c.save), "💾 保存中...");
  EXPECT_FALSE(enabled(c.save));
  ASSERT_TRUE(pump_until([&] { return gate_->saves_waiting() == 1; }));
  // A click on the disabled button does nothing.
  const size_t boxes_before = dialogs_->messages().size();
  click(c.save);
  EXPECT_EQ(dialogs_->messages().size(), boxes_before);

  // A recording started and stopped during the save enables the button while
  // its text still reads "💾 保存中...": a click now gets the hint.
  click(c.start);
  ASSERT_TRUE(capture_waited());
  click(c.stop);
  EXPECT_EQ(recorder_->recording_status(), "stopped");
  EXPECT_EQ(recorder_->recorder()->get_status().frame_count, 0);
  ASSERT_TRUE(enabled(c.save));
  EXPECT_EQ(text_of(c.save), "💾 保存中...");
  click(c.save);
  EXPECT_EQ(last_box(), "提示/正在保存中，请勿重复点击！");
  EXPECT_EQ(dialogs_->messages().back().message.parent, recorder_->path());
  EXPECT_EQ(gate_->saves_waiting(), 1);  // no second save began

  // The first save finishes with the frames it began with.
  gate_->release();
  ASSERT_TRUE(pump_until([&] { return !recorder_->saving(); }, 60));
  EXPECT_EQ(dialogs_->messages().back().message.title, "成功") << last_box();
  EXPECT_EQ(text_of(c.save), "💾 保存GIF");
  const auto gif = kelvora::testing::read_gif(recorder_->last_saved_file());
  ASSERT_TRUE(gif.ok) << gif.error;
  EXPECT_EQ(int(gif.frames.size()), frames);
  // The recording of the second start holds nothing to save.
  click(c.save);
  EXPECT_EQ(last_box(), "警告/没有录制内容可保存");
}

// A new recording started right after the save click, before the save thread
// has looked at the frames: the save keeps the frames it was clicked for, and
// a further click on save while it runs gets the hint, never an error box.
TEST_F(GifRecorderQuickStopTest, ARecordingStartedRightAfterTheSaveClickLeavesTheSaveItsFrames) {
  ASSERT_NO_FATAL_FAILURE(open_recorder());
  const auto& c = recorder_->controls();
  click(c.start);
  ASSERT_TRUE(capture_waited());
  for (int n = 1; n <= 6; ++n) {
    clock_->advance(0.05);
    ASSERT_TRUE(pump_until([&] { return recorder_->recorder()->get_status().frame_count >= n; })) << n;
  }
  click(c.stop);
  ASSERT_EQ(recorder_->recorder()->get_status().frame_count, 6);

  // "💾 保存" and "🎬 重新录制" within the same moment: no event runs between.
  tk().run({"event", "generate", c.save->path(), "<Button-1>", "-x", 5, "-y", 5});
  tk().run({"event", "generate", c.start->path(), "<Button-1>", "-x", 5, "-y", 5});
  ASSERT_TRUE(recorder_->saving());
  ASSERT_EQ(recorder_->recording_status(), "recording");
  ASSERT_TRUE(capture_waited());
  click(c.stop);
  EXPECT_EQ(recorder_->recorder()->get_status().frame_count, 0);
  // The save waits at the writer with the six frames.
  ASSERT_TRUE(pump_until([&] { return gate_->saves_waiting() == 1 || !recorder_->saving(); }));
  EXPECT_EQ(gate_->saves_waiting(), 1) << last_box();
  ASSERT_TRUE(recorder_->saving()) << last_box();
  EXPECT_EQ(text_of(c.save), "💾 保存中...");
  click(c.save);
  EXPECT_EQ(last_box(), "提示/正在保存中，请勿重复点击！");

  gate_->release();
  ASSERT_TRUE(pump_until([&] { return !recorder_->saving(); }, 60));
  EXPECT_EQ(dialogs_->messages().back().message.title, "成功") << last_box();
  for (const auto& box : dialogs_->messages()) EXPECT_NE(box.message.title, "错误") << box.message.message;
  const auto gif = kelvora::testing::read_gif(recorder_->last_saved_file());
  ASSERT_TRUE(gif.ok) << gif.error;
  EXPECT_EQ(int(gif.frames.size()), 6);
}

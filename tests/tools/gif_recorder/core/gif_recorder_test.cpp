// The recorder engine with a fake screen and a fake clock: settings, refusals,
// the three ways a recording ends by itself, pacing, and the frames it keeps.
#include "tools/gif_recorder/core/gif_recorder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/gif_recorder/core/fake_screen.hpp"

using namespace kelvora;
using namespace kelvora::gif_recorder;
using kelvora::testing::FakeScreen;
using kelvora::testing::wait_for;

namespace {

struct Rig {
  std::shared_ptr<FakeScreen> screen;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::optional<uint64_t> memory = uint64_t(1) << 34;
  std::unique_ptr<GifRecorder> recorder;
  explicit Rig(int w = 160, int h = 90) : screen(std::make_shared<FakeScreen>(w, h)) {
    RecorderDeps deps;
    deps.screen = screen;
    deps.clock = clock;
    deps.available_memory = [this] { return memory; };
    deps.home = "/nonexistent-home";
    recorder = std::make_unique<GifRecorder>(deps);
  }
};

}  // namespace

TEST(GifRecorderSettings, ParametersAreClampedAndDerivedValuesFollow) {
  struct Case {
    int fps, quality, loop, duration;
    int want_fps, want_quality, want_loop, want_duration;
  };
  const Case cases[] = {
      {0, 150, -3, -1, 1, 100, 0, 0},
      {75, 0, 2, 5, 60, 1, 2, 5},
      {24, 85, 0, 0, 24, 85, 0, 0},
  };
  Rig rig;
  for (const auto& c : cases) {
    rig.recorder->set_recording_params(c.fps, c.quality, c.loop, c.duration);
    EXPECT_EQ(rig.recorder->fps(), c.want_fps);
    EXPECT_EQ(rig.recorder->quality(), c.want_quality);
    EXPECT_EQ(rig.recorder->loop_count(), c.want_loop);
    EXPECT_EQ(rig.recorder->duration_seconds(), c.want_duration);
  }
  struct Colours {
    int quality, colors;
  };
  for (const Colours c : {Colours{100, 256}, {85, 256}, {80, 256}, {79, 128}, {55, 128}, {54, 64}, {30, 64},
                          {29, 32}, {1, 32}})
    EXPECT_EQ(colors_for_quality(c.quality), c.colors) << c.quality;
  struct Duration {
    int fps, ms;
  };
  for (const Duration d : {Duration{10, 100}, {16, 62}, {24, 42}, {30, 33}, {49, 20}, {60, 20}})
    EXPECT_EQ(frame_duration_ms(d.fps), d.ms) << d.fps;
  EXPECT_EQ(output_size(1920, 1080, 720), std::make_pair(720, 405));
  EXPECT_EQ(output_size(700, 300, 720), std::make_pair(700, 300));
  EXPECT_EQ(output_size(1920, 1080, 0), std::make_pair(1920, 1080));
  EXPECT_EQ(rig.recorder->output_path(), "/nonexistent-home/Desktop");
  const std::string name = rig.recorder->get_auto_filename();
  EXPECT_EQ(name.rfind("screen_record_", 0), 0u);
  EXPECT_EQ(name.size(), std::string("screen_record_20260101_120000.gif").size());
}

TEST(GifRecorderCapture, RefusesWhatItCannotStartAndFullScreenTakesTheVirtualScreen) {
  Rig rig(320, 200);
  EXPECT_FALSE(rig.recorder->start_recording());  // no area
  EXPECT_FALSE(rig.recorder->stop_recording());
  ASSERT_TRUE(rig.recorder->set_fullscreen_area());
  EXPECT_EQ(rig.recorder->record_area(), (RecordArea{0, 0, 320, 200}));
  rig.screen->close_gate();
  ASSERT_TRUE(rig.recorder->start_recording());
  EXPECT_FALSE(rig.recorder->start_recording());  // already recording
  EXPECT_TRUE(rig.recorder->get_status().recording);
  rig.screen->open_gate();
  EXPECT_TRUE(rig.recorder->stop_recording());
  EXPECT_FALSE(rig.recorder->is_recording());
  EXPECT_EQ(rig.recorder->last_stop_reason(), StopReason::Stopped);
  EXPECT_FALSE(rig.recorder->stop_recording());

  // A zero-width area ends at the first grab with no frames.
  rig.recorder->set_record_area(10, 10, 0, 50);
  ASSERT_TRUE(rig.recorder->start_recording());
  ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
  EXPECT_EQ(rig.recorder->get_status().frame_count, 0);
  EXPECT_EQ(rig.recorder->last_stop_reason(), StopReason::GrabFailed);
  // A failing grab keeps the frames taken before it.
  rig.recorder->set_record_area(0, 0, 100, 50);
  rig.screen->fail_at = rig.screen->grabs.load() + 3;
  ASSERT_TRUE(rig.recorder->start_recording());
  ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
  EXPECT_EQ(rig.recorder->get_status().frame_count, 3);
  EXPECT_EQ(rig.recorder->last_stop_reason(), StopReason::GrabFailed);
}

TEST(GifRecorderCapture, StopsByItselfAtTheTimeLimitTheFrameCapAndTheMemoryBudget) {
  struct Case {
    const char* name;
    int duration;
    int max_frames;
    int budget_frames;  // 0: plenty of memory
    StopReason reason;
    int frames;
  };
  const Case cases[] = {
      // The first frame falls at 0.1 s and the limit is checked before a grab: 0.1 .. 4.9 s.
      {"5 s at 10 fps", 5, 0, 0, StopReason::TimeLimit, 49},
      {"frame cap", 0, 30, 0, StopReason::FrameCap, 30},
      {"default cap", 0, DEFAULT_MAX_FRAMES, 0, StopReason::FrameCap, DEFAULT_MAX_FRAMES},
      {"memory budget", 0, 0, 7, StopReason::MemoryBudget, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(64, 36);
    const uint64_t frame_bytes = 64 * 36 * 3;
    if (c.budget_frames) rig.memory = 2 * frame_bytes * c.budget_frames;
    rig.recorder->set_record_area(0, 0, 64, 36);
    rig.recorder->set_recording_params(10, 85, 0, c.duration);
    rig.recorder->set_max_frames(c.max_frames);
    const double start = rig.clock->now();
    ASSERT_TRUE(rig.recorder->start_recording());
    ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
    const auto status = rig.recorder->get_status();
    EXPECT_FALSE(status.recording);
    EXPECT_EQ(status.frame_count, c.frames);
    EXPECT_EQ(rig.recorder->last_stop_reason(), c.reason);
    if (c.duration) {
      EXPECT_NEAR(rig.clock->now() - start, c.duration, 0.05);
    }
  }
}

TEST(GifRecorderCapture, FramesArePacedToTheirDueTimesAndReducedAtCapture) {
  struct Case {
    int fps;
    int delay_cs;
  };
  for (const Case c : {Case{10, 10}, {16, 6}, {24, 4}, {60, 2}}) {
    SCOPED_TRACE(c.fps);
    // A 16:9 screen larger than the output width (small enough to stay quick
    // under ThreadSanitizer on a loaded machine).
    Rig rig(960, 540);
    rig.recorder->set_fullscreen_area();
    rig.recorder->set_recording_params(c.fps);
    rig.recorder->set_output_max_width(720);
    rig.recorder->set_max_frames(12);
    const double start = rig.clock->now();
    ASSERT_TRUE(rig.recorder->start_recording());
    ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
    const auto times = rig.recorder->frame_times();
    ASSERT_EQ(times.size(), 12u);
    // The first frame is taken one interval after the start, not at once.
    EXPECT_NEAR(times[0] - start, 1.0 / c.fps, 1e-6);
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i] - times[0], double(i) / c.fps, 1e-6) << i;
    for (int d : delays_from_times(times, c.fps)) EXPECT_EQ(d, c.delay_cs);
    const auto frames = rig.recorder->frames();
    EXPECT_EQ(frames[0]->width(), 720);
    EXPECT_EQ(frames[0]->height(), 405);
    EXPECT_EQ(frames[0]->mode, imaging::Mode::RGB);
  }
  // A late frame is taken at once and the missed ones are not made up: the
  // delay written covers the real gap.
  const std::vector<double> late{0.0, 0.1, 0.35, 0.45};
  EXPECT_EQ(delays_from_times(late, 10), (std::vector<int>{10, 25, 10, 10}));
}

TEST(GifRecorderCapture, ACallbackSeesEveryCountAndItsFailureDoesNotStopTheCapture) {
  Rig rig;
  rig.recorder->set_record_area(0, 0, 32, 32);
  rig.recorder->set_max_frames(5);
  std::vector<int> seen;
  ASSERT_TRUE(rig.recorder->start_recording([&](int n) {
    seen.push_back(n);
    throw std::runtime_error("receiver failed");
  }));
  ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  // A new start discards the old frames.
  rig.recorder->set_max_frames(2);
  ASSERT_TRUE(rig.recorder->start_recording());
  ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
  EXPECT_EQ(rig.recorder->get_status().frame_count, 2);
}

TEST(GifRecorderCapture, SettingsStatusAndASaveRunBesideTheCaptureThread) {
  Rig rig(96, 64);
  rig.recorder->set_record_area(0, 0, 96, 64);
  rig.recorder->set_max_frames(300);
  ASSERT_TRUE(rig.recorder->start_recording());
  std::atomic<bool> saved{false};
  // The window's save thread saves what was recorded so far while frames come in.
  std::thread saver([&] {
    ASSERT_TRUE(wait_for([&] { return rig.recorder->get_status().frame_count >= 5; }));
    kelvora::testing::TempDir dir;
    saved = rig.recorder->save_gif((dir / "partial.gif").string());
  });
  int polls = 0;
  while (rig.recorder->is_recording()) {
    const auto status = rig.recorder->get_status();
    EXPECT_LE(status.frame_count, 300);
    TextWatermark text;
    text.enabled = polls % 2 == 0;
    text.text = "Kelvora " + std::to_string(polls);
    rig.recorder->set_text_watermark(text);
    rig.recorder->set_image_watermark({polls % 3 == 0, "/nonexistent/logo.png", 0.5, 0.1, "center"});
    ++polls;
  }
  saver.join();
  EXPECT_TRUE(saved.load());
  EXPECT_EQ(rig.recorder->get_status().frame_count, 300);
}

TEST(GifRecorderCapture, AStopRightAfterTheStartLeavesNoFrameAndNothingToSave) {
  // Time stands still: the stop comes before the first interval is over,
  // however slowly the machine runs.
  Rig rig;
  auto still = std::make_shared<kelvora::testing::HeldClock>();
  RecorderDeps deps;
  deps.screen = rig.screen;
  deps.clock = still;
  deps.available_memory = [] { return std::optional<uint64_t>(uint64_t(1) << 34); };
  GifRecorder recorder(deps);
  recorder.set_record_area(0, 0, 64, 36);
  std::atomic<int> seen{0};
  ASSERT_TRUE(recorder.start_recording([&](int) { ++seen; }));
  // Let the capture thread go round its loop a good many times.
  ASSERT_TRUE(wait_for([&] { return still->sleeps() >= 20; }));
  EXPECT_TRUE(recorder.stop_recording());
  EXPECT_EQ(recorder.get_status().frame_count, 0);
  EXPECT_EQ(seen.load(), 0);
  EXPECT_EQ(rig.screen->grabs.load(), 0);
  kelvora::testing::TempDir dir;
  EXPECT_FALSE(recorder.save_gif((dir / "empty.gif").string()));
  EXPECT_FALSE(std::filesystem::exists(dir / "empty.gif"));
}

// A held start (the window's): the capture reads no time and takes no frame
// until it is let begin, however much time passes; a stop before that ends
// a recording of nothing, and after it the first frame falls one interval on.
TEST(GifRecorderCapture, AHeldStartTakesNothingUntilItBeginsAndAStopBeforeEndsIt) {
  struct Row {
    const char* name;
    bool begin;
    int frames;
  } rows[] = {{"stopped while held", false, 0}, {"let begin, then one interval", true, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto screen = std::make_shared<FakeScreen>(64, 36);
    auto clock = std::make_shared<kelvora::testing::HeldClock>();
    RecorderDeps deps;
    deps.screen = screen;
    deps.clock = clock;
    deps.available_memory = [] { return std::optional<uint64_t>(uint64_t(1) << 34); };
    GifRecorder recorder(deps);
    recorder.set_record_area(0, 0, 64, 36);
    recorder.set_recording_params(24);
    ASSERT_TRUE(recorder.start_recording({}, /*held=*/true));
    EXPECT_TRUE(recorder.is_recording());
    EXPECT_TRUE(recorder.capture_held());
    // The capture thread is under way; a second of its clock passes while it
    // is held. A capture that had read its start time would now be late for
    // its first frame and take it at once.
    ASSERT_TRUE(wait_for([&] { return screen->sessions.load() >= 1; }));
    clock->advance(1.0);
    if (r.begin) {
      recorder.begin_capture();
      EXPECT_FALSE(recorder.capture_held());
      ASSERT_TRUE(wait_for([&] { return clock->sleeps() >= 20; }));
      EXPECT_EQ(recorder.get_status().frame_count, 0);  // the held second does not count
      clock->advance(1.0 / 24 + 0.001);
      ASSERT_TRUE(wait_for([&] { return recorder.get_status().frame_count >= 1; }));
    }
    EXPECT_TRUE(recorder.stop_recording());
    EXPECT_FALSE(recorder.is_recording());
    EXPECT_EQ(recorder.get_status().frame_count, r.frames);
    EXPECT_EQ(screen->grabs.load(), r.frames);
    recorder.begin_capture();  // a late release after the stop changes nothing
    EXPECT_EQ(recorder.get_status().frame_count, r.frames);
  }
}

TEST(GifRecorderCapture, ASaveOfASnapshotKeepsItsFramesWhileANewRecordingRuns) {
  Rig rig(64, 36);
  rig.recorder->set_record_area(0, 0, 64, 36);
  rig.recorder->set_max_frames(5);
  ASSERT_TRUE(rig.recorder->start_recording());
  ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
  // What the window takes at the save click.
  const GifRecorder::RecordedFrames taken = rig.recorder->recorded_frames();
  ASSERT_EQ(taken.frames.size(), 5u);
  ASSERT_EQ(taken.times.size(), 5u);
  // A new recording empties the recorder's list and fills it again while the
  // snapshot is saved beside it.
  rig.recorder->set_max_frames(40);
  ASSERT_TRUE(rig.recorder->start_recording());
  kelvora::testing::TempDir dir;
  bool saved = false;
  std::thread saver([&] { saved = rig.recorder->save_gif((dir / "taken.gif").string(), taken); });
  saver.join();
  ASSERT_TRUE(wait_for([&] { return !rig.recorder->is_recording(); }));
  EXPECT_TRUE(saved);
  const auto gif = kelvora::testing::read_gif(dir / "taken.gif");
  ASSERT_TRUE(gif.ok) << gif.error;
  EXPECT_EQ(gif.frames.size(), 5u);
  EXPECT_EQ(rig.recorder->get_status().frame_count, 40);
}

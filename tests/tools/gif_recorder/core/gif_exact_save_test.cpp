// A recording of at most as many colours as the quality allows is saved
// exactly: every frame read back with giflib equals the recorded frame, the
// width cap's reduction included, and each frame after the first holds only
// the part of the screen that changed.
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>

#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"
#include "tools/gif_recorder/core/fake_screen.hpp"
#include "tools/gif_recorder/core/gif_recorder.hpp"

using namespace kelvora;
using namespace kelvora::gif_recorder;
using kelvora::testing::FakeScreen;
namespace fs = std::filesystem;

TEST(GifExactSave, ARecordingOfFewColoursComesBackExactly) {
  struct Case {
    int quality;   // 85: 256 colours, 40: 64 colours
    int frames;    // the moving bar takes a new colour in every frame
    int screen_w, screen_h;
  };
  // The fake screen shows 3 colours and one more per frame.
  const Case cases[] = {{85, 200, 240, 135}, {40, 50, 160, 90}, {85, 1, 160, 90}};
  kelvora::testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frames);
    RecorderDeps deps;
    deps.screen = std::make_shared<FakeScreen>(c.screen_w, c.screen_h);
    deps.clock = std::make_shared<FakeClock>();
    deps.available_memory = [] { return std::optional<uint64_t>(uint64_t(1) << 34); };
    GifRecorder r(deps);
    r.set_fullscreen_area();
    r.set_recording_params(24, c.quality, 0, 0);
    r.set_max_frames(c.frames);
    ASSERT_TRUE(r.start_recording());
    ASSERT_TRUE(kelvora::testing::wait_for([&] { return !r.is_recording(); }));
    ASSERT_EQ(r.get_status().frame_count, c.frames);

    const fs::path file = dir / "exact.gif";
    ASSERT_TRUE(r.save_gif(file.string()));
    const auto gif = kelvora::testing::read_gif(file);
    ASSERT_TRUE(gif.ok) << gif.error;
    const auto frames = r.frames();
    ASSERT_EQ(gif.frames.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const cv::Mat got(gif.height, gif.width, CV_8UC3, const_cast<uint8_t*>(gif.frames[i].rgb.data()));
      cv::Mat want = frames[i]->mat;
      if (want.channels() == 4) cv::cvtColor(want, want, cv::COLOR_RGBA2RGB);  // the GIF keeps RGB only
      EXPECT_EQ(cv::norm(want, got, cv::NORM_INF), 0.0) << "frame " << i;
      // Only the moving bar and the ground it left are written.
      if (i > 0) {
        EXPECT_LT(gif.frames[i].width * gif.frames[i].height, gif.width * gif.height / 4) << i;
      }
    }
  }
}

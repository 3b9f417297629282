// A large photo loaded into the designer in the whole application under
// Xvfb, with a Tcl heartbeat running: the window keeps answering while the
// photo is decoded and reduced to the memory budget, and the photo that
// arrives is the right one. Also: the progress window and the disabled
// buttons while the load runs, and a switch to another tool in the middle of
// a load, which must leave the application standing.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "imaging/codec.hpp"
#include "services/files/picture_open_hook.hpp"
#include "shell/designer_app_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "support/worker_hold.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/background_budget.hpp"

using namespace kelvora;

namespace {

class DesignerLargeUploadTest : public kelvora::testing::DesignerAppTest {
 protected:
  // A 4000 × 3000 photo in the test's folder (fast PNG: the test waits less).
  std::filesystem::path write_large_photo(const std::string& name) {
    const std::filesystem::path file = dir_ / name;
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    EXPECT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(4000, 3000), file, fast));
    return file;
  }
};

}  // namespace

TEST_F(DesignerLargeUploadTest, TheWindowKeepsBeatingWhileALargePhotoLoads) {
  start();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 30.0));
  const auto file = write_large_photo("large_photo.png");

  // The worker is held before it opens the file until the test has seen the
  // window beat: a fast machine would otherwise finish the load first.
  kelvora::testing::WorkerHold hold([] { services::set_picture_open_hook_for_test(nullptr); });
  services::set_picture_open_hook_for_test([&](const auto&) { hold.hold(); });

  kelvora::testing::TclHeartbeat heartbeat(tk());
  // The decode starts right after this hook: ticks from here until the photo
  // arrives happened while the load was in flight.
  int ticks_at_decode = -1;
  designer_->before_photo_decode_for_test = [&](const std::string&) {
    ticks_at_decode = heartbeat.ticks();
    heartbeat.restart_gap();
  };
  dialogs_->file_answers.push_back({file.string()});
  click(w().upload_button);
  EXPECT_TRUE(pump_until(
      [&] {
        return hold.held() && ticks_at_decode >= 0 && heartbeat.ticks() - ticks_at_decode >= 3;
      },
      60.0));
  hold.release();
  ASSERT_TRUE(pump_until(
      [&] { return designer_->uploaded_image && designer_->uploaded_image_path() == file.string(); }, 60.0));
  const int ticks_in_flight = heartbeat.ticks() - ticks_at_decode;
  designer_->before_photo_decode_for_test = nullptr;
  // The hand-over and the first preview of the photo on the canvas are part of the upload.
  const int frames = designer_->frames_presented();
  ASSERT_TRUE(wait_for_settled_preview(frames, 120.0));
  const double cpu_gap = heartbeat.largest_cpu_gap_ms();
  std::printf("heartbeat during a 4000x3000 upload: %d ticks, largest gap %d ms, largest UI-thread CPU gap %.1f ms\n",
              ticks_in_flight, heartbeat.largest_gap_ms(), cpu_gap);
  ASSERT_GE(ticks_at_decode, 0);
  EXPECT_GE(ticks_in_flight, 3) << "the UI thread was blocked while the photo loaded";
  if (kelvora::testing::kUiCpuBudgetHeld) {
    EXPECT_LE(cpu_gap, kelvora::testing::kUiCpuBudgetMs) << "the UI thread worked too long in one stretch";
  }

  // The photo that arrived is the file reduced to the memory budget, pixel for pixel.
  const imaging::Image expected =
      tools::smart_compress_background(kelvora::testing::make_photo(4000, 3000), tools::kBackgroundBudgetMb);
  const auto& held = designer_->uploaded_image;
  ASSERT_EQ(held->width(), expected.width());
  ASSERT_EQ(held->height(), expected.height());
  EXPECT_EQ(cv::norm(held->mat, expected.mat, cv::NORM_INF), 0);
  EXPECT_EQ(text_of(w().file_info_label), "📁 large_photo.png | 📏 " + std::to_string(expected.width()) + "×" +
                                              std::to_string(expected.height()));
  EXPECT_EQ(text_of(w().upload_button), "🔍 选择图片");
  EXPECT_TRUE(enabled(w().upload_button));
  EXPECT_TRUE(enabled(w().clear_button));
  EXPECT_TRUE(dialogs_->messages().empty());
}

TEST_F(DesignerLargeUploadTest, TheLoadShowsProgressDisablesItsButtonsAndSurvivesASwitchAway) {
  start();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 30.0));
  const auto file = write_large_photo("large_photo.png");
  designer_->upload_progress_delay_ms = 0;  // the window at once: this test looks at it

  dialogs_->file_answers.push_back({file.string()});
  click(w().upload_button);
  ASSERT_TRUE(designer_->photo_upload_running());
  // A second load or a clear cannot start meanwhile.
  EXPECT_FALSE(enabled(w().upload_button));
  EXPECT_FALSE(enabled(w().clear_button));
  std::string progress;
  ASSERT_TRUE(pump_until(
      [&] {
        if (progress.empty()) progress = designer_->upload_progress_window();
        return !designer_->photo_upload_running();
      },
      60.0));
  ASSERT_FALSE(progress.empty()) << "no progress window while the photo loaded";
  screenshot("designer_large_upload_done");
  EXPECT_EQ(tk().run({"winfo", "exists", progress}), "0");
  ASSERT_TRUE(designer_->uploaded_image);
  EXPECT_TRUE(enabled(w().upload_button));
  EXPECT_TRUE(enabled(w().clear_button));

  // Another load, and the user switches to another tool while it runs
  // (before its progress window takes the pointer).
  designer_->upload_progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;
  const auto second = write_large_photo("second_photo.png");
  dialogs_->file_answers.push_back({second.string()});
  click(w().upload_button);
  ASSERT_TRUE(designer_->photo_upload_running());
  click(nav_button("phantom_qr"));
  ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 双层视觉图"; }, 60.0));
  ASSERT_TRUE(pump_until([&] { return !designer_->photo_upload_running() || designer_->destroyed(); }, 60.0));
  // Quiet period once the load has ended: no late box or fault follows.
  pump_for(0.3);
  // The application still stands and answers; no box was raised.
  EXPECT_EQ(tk().run({"winfo", "exists", "."}), "1");
  EXPECT_TRUE(dialogs_->messages().empty());
}

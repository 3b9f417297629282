// The dual-layer visual tool on a 4000 × 3000 background in the whole
// application under Xvfb, with a Tcl heartbeat running: the window keeps
// answering while 🎭 makes the picture, and the picture that arrives, and the
// file 💾 writes, are the composition of that background and code. Also: the
// progress window and the disabled buttons while a job runs, and a switch to
// another tool in the middle of a generation, which must leave the
// application standing.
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
#include "imaging/convert.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "support/worker_hold.hpp"
#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"
#include "tools/dual_layer/core/qr_canvas.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;

namespace {

class DualLayerLargeBackgroundTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  phantom_qr::PhantomQrPage& page() { return *tool_->page(); }

  // The tool from the sidebar, a generated code and a 4000 × 3000 background.
  void open_and_prepare() {
    click(nav_button("phantom_qr"));
    ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 双层视觉图"; }, 60.0));
    tool_ = shown_tool<phantom_qr::PhantomQRModule>();
    ASSERT_TRUE(tool_);
    ASSERT_TRUE(type_into(page().widgets().content->text_path(), "Kelvora large background",
                          [this] { return page().qr_content(); }));
    click(page().widgets().generate_qr);
    ASSERT_TRUE(pump_until([&] { return tool_->presenter()->qr_image() != nullptr; }));
    const auto file = dir_ / "large_background.png";
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(4000, 3000), file, fast));
    dialogs_->file_answers.push_back({file.string()});
    click(page().widgets().upload_background);
    ASSERT_TRUE(pump_until([&] { return tool_->presenter()->bg_image() != nullptr; }, 60.0));
  }

  std::shared_ptr<phantom_qr::PhantomQRModule> tool_;
};

}  // namespace

TEST_F(DualLayerLargeBackgroundTest, TheWindowKeepsBeatingWhileThePictureIsMadeAndSaved) {
  start();
  open_and_prepare();
  if (HasFatalFailure()) return;
  const auto bg = tool_->presenter()->bg_image();
  const auto qr = tool_->presenter()->qr_image();

  // The generation is held before it starts until the test has seen the
  // window beat: a fast machine would otherwise finish it first.
  kelvora::testing::WorkerHold hold([] { dual_layer::PhantomQrPresenter::set_generation_hook_for_test(nullptr); });
  dual_layer::PhantomQrPresenter::set_generation_hook_for_test([&] { hold.hold(); });

  kelvora::testing::TclHeartbeat heartbeat(tk());
  ASSERT_TRUE(pump_until([&] { return heartbeat.ticks() >= 2; }));
  heartbeat.restart_gap();
  const int ticks_before = heartbeat.ticks();
  click(page().widgets().generate_phantom_qr);
  EXPECT_TRUE(pump_until(
      [&] {
        return hold.held() && heartbeat.ticks() - ticks_before >= 3;
      },
      60.0));
  hold.release();
  ASSERT_TRUE(pump_until([&] { return tool_->presenter()->result_image() != nullptr; }, 120.0));
  const int ticks_in_flight = heartbeat.ticks() - ticks_before;
  const double cpu_gap = heartbeat.largest_cpu_gap_ms();
  std::printf(
      "heartbeat during a dual-layer generation on 4000x3000: %d ticks, largest gap %d ms, largest UI-thread CPU gap "
      "%.1f ms\n",
      ticks_in_flight, heartbeat.largest_gap_ms(), cpu_gap);
  EXPECT_GE(ticks_in_flight, 3) << "the UI thread was blocked while the picture was made";
  if (kelvora::testing::kUiCpuBudgetHeld) {
    EXPECT_LE(cpu_gap, kelvora::testing::kUiCpuBudgetMs) << "the UI thread worked too long in one stretch";
  }

  // The picture is the composition of that background and that code.
  const imaging::Image canvas = dual_layer::compose_qr_canvas_for_background(*qr, bg->width(), bg->height());
  const imaging::Image expected = dual_layer::PhantomTankCore::generate_phantom_tank(
      dual_layer::PhantomTankCore::light_process(*bg), dual_layer::PhantomTankCore::dark_process(canvas));
  const auto result = tool_->presenter()->result_image();
  ASSERT_EQ(result->mode, imaging::Mode::LA);
  ASSERT_EQ(result->width(), 4000);
  ASSERT_EQ(result->height(), 3000);
  EXPECT_EQ(cv::norm(result->mat, expected.mat, cv::NORM_INF), 0);
  ASSERT_TRUE(pump_until([&] { return text_of(page().widgets().status).rfind("双层二维码生成完成，用时 ", 0) == 0; }));
  EXPECT_EQ(page().shown_picture(dual_layer::PreviewSlot::Result).width(), 150);
  EXPECT_TRUE(enabled(page().widgets().generate_phantom_qr));

  // 💾: the file is written while the window beats, and it holds the result.
  const auto file = dir_ / "large_result.png";
  dialogs_->save_answers.push_back(file.string());
  heartbeat.restart_gap();
  const int ticks_before_save = heartbeat.ticks();
  click(page().widgets().save_result);
  ASSERT_TRUE(pump_until([&] { return !dialogs_->messages().empty(); }, 120.0));
  const double save_cpu_gap = heartbeat.largest_cpu_gap_ms();
  std::printf("heartbeat during the save of the 4000x3000 result: %d ticks, largest gap %d ms, largest UI-thread CPU "
              "gap %.1f ms\n",
              heartbeat.ticks() - ticks_before_save, heartbeat.largest_gap_ms(), save_cpu_gap);
  if (kelvora::testing::kUiCpuBudgetHeld) {
    EXPECT_LE(save_cpu_gap, kelvora::testing::kUiCpuBudgetMs) << "the UI thread worked too long in one stretch";
  }
  const auto box = dialogs_->messages().back().message;
  EXPECT_EQ(box.title, "成功");
  EXPECT_EQ(box.message, "已保存到:\n" + file.string());
  auto saved = imaging::decode_image_file(file);
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->mode, imaging::Mode::LA);
  EXPECT_EQ(cv::norm(saved->mat, result->mat, cv::NORM_INF), 0);
}

TEST_F(DualLayerLargeBackgroundTest, AJobShowsProgressDisablesTheButtonsAndSurvivesASwitchAway) {
  start();
  open_and_prepare();
  if (HasFatalFailure()) return;
  page().progress_delay_ms = 0;  // the window at once: this test looks at it

  click(page().widgets().generate_phantom_qr);
  ASSERT_TRUE(tool_->presenter()->busy());
  for (auto* b : {page().widgets().generate_phantom_qr, page().widgets().save_result, page().widgets().upload_background,
                  page().widgets().upload_qr, page().widgets().generate_qr, page().widgets().clear})
    EXPECT_FALSE(enabled(b)) << b->path();
  std::string progress;
  ASSERT_TRUE(pump_until(
      [&] {
        if (progress.empty()) progress = page().progress_window();
        return !tool_->presenter()->busy();
      },
      120.0));
  ASSERT_FALSE(progress.empty()) << "no progress window while the picture was made";
  EXPECT_EQ(tk().run({"winfo", "exists", progress}), "0");
  ASSERT_TRUE(tool_->presenter()->result_image());
  EXPECT_TRUE(enabled(page().widgets().generate_phantom_qr));
  EXPECT_TRUE(enabled(page().widgets().save_result));

  // Another generation, and the user switches to the designer while it runs
  // (before its progress window takes the pointer).
  page().progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;
  click(page().widgets().generate_phantom_qr);
  ASSERT_TRUE(tool_->presenter()->busy());
  click(nav_button("raster_interference"));
  ASSERT_TRUE(pump_until([&] { return window_->current_module() != tool_; }, 60.0));
  ASSERT_TRUE(pump_until([&] { return !tool_->presenter() || !tool_->presenter()->busy(); }, 120.0));
  // Quiet period after the action's own work has ended: nothing more follows.
  pump_for(0.3);
  EXPECT_EQ(tk().run({"winfo", "exists", "."}), "1");
  EXPECT_TRUE(dialogs_->messages().empty());
}

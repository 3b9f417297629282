// The background removal tool's start in the whole application under Xvfb,
// when the model file must be hashed before a run may begin (a file not yet
// verified in this process): the start asks the panel's worker, keeps the
// window live and the controls that would start a second run disabled while
// it hashes, and goes on with the run when the answer is posted back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "imaging/codec.hpp"
#include "shell/background_removal_model_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "support/matting_fixtures.hpp"
#include "support/matting_model.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"

using namespace kelvora;
namespace br = kelvora::background_removal;
namespace fs = std::filesystem;

namespace {

class BackgroundRemovalStartCheckTest : public kelvora::testing::RemovalModelRoadTest {
 protected:
  const br::BackgroundRemovalModule::Widgets& w() { return tool_->widgets(); }
  std::string status() { return text_of(w().status_label); }

  // Opens the tool, waits for the panel's first check, and chooses one picture.
  void open_tool_with_a_picture() {
    open_tool();
    ASSERT_TRUE(pump_until([&] { return enabled(w().btn_process); }, 60.0)) << text_of(w().model_status_label);
    const fs::path picture = dir_ / "photo.png";
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::red_square_on_blue(imaging::Mode::RGB), picture));
    dialogs_->file_answers.push_back({picture.string()});
    click_when_shown(w().btn_single);
    ASSERT_TRUE(pump_until([&] { return tool_->preview_kind() == "original"; }));
  }

  // The same bytes written again: a file this process has not verified yet.
  void touch_model() {
    const auto later = fs::last_write_time(model_) + std::chrono::seconds(3);
    fs::last_write_time(model_, later);
    ASSERT_FALSE(store_->readiness_without_hashing("u2net").has_value());
  }
};

}  // namespace

// A model file as long to hash as the real one: the click returns at once,
// the window beats while the worker's check waits to hash it (the test holds
// it there), the start controls are disabled meanwhile, and the run begins
// when the answer comes (the file, zeros, then fails to load as a model,
// which ends the run).
TEST_F(BackgroundRemovalStartCheckTest, TheStartWaitsForTheWorkersAnswerWithTheWindowLive) {
  use_model("", 200000000);
  start();
  open_tool_with_a_picture();
  touch_model();
  const uint64_t hashes = store_->readiness_hashes();
  start_heartbeat();
  gate_->hold_from_now();
  click_when_shown(w().btn_process);
  EXPECT_TRUE(tool_->start_waiting_for_model_check());
  EXPECT_FALSE(tool_->busy());
  for (const auto* b : {w().btn_process, w().btn_single, w().btn_batch, w().btn_output})
    EXPECT_FALSE(enabled(b)) << text_of(b);
  EXPECT_EQ(status(), "正在检测模型文件，请稍候...");
  // A second click meanwhile starts nothing.
  tool_->start_processing();
  EXPECT_EQ(status(), "正在检测模型文件，请稍候...");

  // The window keeps beating while the check waits to hash the file.
  ASSERT_NO_FATAL_FAILURE(window_beats_while_hash_is_held(1));
  EXPECT_TRUE(tool_->start_waiting_for_model_check());
  ASSERT_TRUE(pump_until([&] { return !tool_->start_waiting_for_model_check(); }, 120.0));
  EXPECT_EQ(store_->readiness_hashes(), hashes + 1);
  // The run went on with the answer (its first progress step), and ends: the zeros are no model.
  ASSERT_TRUE(pump_until(
      [&] {
        const auto& steps = tool_->progress_history();
        return std::find(steps.begin(), steps.end(), 0.05) != steps.end() && !tool_->busy();
      },
      120.0))
      << status();
}

// A small model, same road: the run started by the answer completes.
TEST_F(BackgroundRemovalStartCheckTest, TheRunStartedByTheAnswerCutsThePictureOut) {
  use_model(kelvora::testing::red_minus_blue_model());
  start();
  open_tool_with_a_picture();
  touch_model();
  click_when_shown(w().btn_process);
  ASSERT_TRUE(pump_until([&] { return status().rfind("✅ 处理完成", 0) == 0; }, 60.0)) << status();
  EXPECT_EQ(status(), "✅ 处理完成: 1/1 张图片 (成功率: 100.0%)");
  ASSERT_TRUE(pump_until([&] { return !tool_->busy(); }));
  EXPECT_TRUE(enabled(w().btn_process));
}

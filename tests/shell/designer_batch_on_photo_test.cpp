// The designer's batch export over a 4000 × 3000 photo in the whole
// application under Xvfb, with a Tcl heartbeat running: the variants are
// rendered and written on the batch thread while the window keeps answering,
// the batch's own settings and buttons cannot start or change a second batch
// meanwhile, and the box at the end names the folder that holds the files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "imaging/codec.hpp"
#include "shell/designer_app_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/simple_preview.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;

namespace {
class DesignerBatchOnPhotoTest : public kelvora::testing::DesignerAppTest {};
}  // namespace

TEST_F(DesignerBatchOnPhotoTest, ABatchOverALargePhotoLeavesTheWindowBeatingAndItsControlsWaiting) {
  start();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 30.0));
  upload_photo(kelvora::testing::make_photo(4000, 3000), "batch_photo.png");
  if (HasFatalFailure()) return;
  const int frames = designer_->frames_presented();
  ASSERT_TRUE(wait_for_settled_preview(frames));

  const std::filesystem::path chosen = dir_ / "batch";
  std::filesystem::create_directories(chosen);
  dialogs_->directory_answers.push_back(chosen.string());
  click(designer_->simple_preview->batch_export_button, 10, 10);
  th::Button* start_batch = nullptr;
  ASSERT_TRUE(pump_until([&] { return (start_batch = find_button(*designer_->control_panel, "开始批量导出")); }));
  th::Button* preview = find_button(*designer_->control_panel, "预览差异");
  ASSERT_NE(preview, nullptr);
  EXPECT_TRUE(enabled(preview));

  kelvora::testing::TclHeartbeat heartbeat(tk());
  const size_t boxes_before = dialogs_->messages().size();
  click(start_batch, 10, 10);
  // While the batch runs: its start and preview buttons wait, the window beats.
  EXPECT_EQ(text_of(start_batch), "导出中...");
  EXPECT_FALSE(enabled(start_batch));
  EXPECT_FALSE(enabled(preview));
  const int ticks_at_start = heartbeat.ticks();
  heartbeat.restart_gap();
  ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > boxes_before; }, 180.0));
  std::printf("heartbeat during a batch over a 4000x3000 photo: %d ticks, largest gap %d ms\n",
              heartbeat.ticks() - ticks_at_start, heartbeat.largest_gap_ms());
  EXPECT_GE(heartbeat.ticks() - ticks_at_start, 3);

  const auto box = dialogs_->messages().back().message;
  ASSERT_EQ(box.title, "批量导出完成") << box.message;
  const std::string marker = "保存位置: ";
  const auto at = box.message.find(marker);
  ASSERT_NE(at, std::string::npos) << box.message;
  const std::filesystem::path folder = box.message.substr(at + marker.size());
  EXPECT_EQ(folder.parent_path(), chosen);
  int pictures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto picture = imaging::decode_image_file(entry.path());
    ASSERT_TRUE(picture) << entry.path() << ": " << picture.error();
    EXPECT_EQ(picture->width(), designer_->uploaded_image->width());
    EXPECT_EQ(picture->height(), designer_->uploaded_image->height());
    ++pictures;
  }
  EXPECT_GE(pictures, 1);
  EXPECT_EQ(box.message.rfind("成功导出 " + std::to_string(pictures) + "/", 0), 0u) << box.message;
  // Afterwards the batch can be started and its variants looked at again.
  EXPECT_EQ(text_of(start_batch), "开始批量导出");
  EXPECT_TRUE(enabled(start_batch));
  EXPECT_TRUE(enabled(preview));
}

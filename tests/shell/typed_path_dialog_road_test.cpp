// A file name typed into the toolkit's own open dialog as a person types it:
// a picture whose name holds blanks and Chinese characters loads in the
// designer (a dialog that takes several files split such a name at its blanks
// and answered "File …/我的.png does not exist").
#include <gtest/gtest.h>

#include <filesystem>

#include "imaging/codec.hpp"
#include "shell/designer_app_fixture.hpp"
#include "support/tk_file_dialog_driver.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;

class TypedPathDialogRoadTest : public DesignerAppTest {};

TEST_F(TypedPathDialogRoadTest, ANameWithBlanksAndChineseCharactersLoadsInTheDesigner) {
  const fs::path folder = dir_.path() / "照片 文件夹";
  fs::create_directories(folder);
  ASSERT_TRUE(imaging::write_image_file(make_photo(320, 240), folder / "我的 图片.png"));
  window_dialogs_ = std::make_shared<ui::TkDialogService>();
  start();
  ASSERT_TRUE(wait_for_settled_preview(0));

  TkFileDialogDriver driver(tk(), "我的 图片.png", folder.string(), designer_->dialog_parent());
  driver.type_as_a_person();
  click(w().upload_button);
  ASSERT_TRUE(pump_until([&] { return driver.answered() || driver.timed_out(); }));
  ASSERT_TRUE(driver.answered()) << "the upload dialog never showed";
  ASSERT_TRUE(pump_until([&] { return driver.refused() || designer_->uploaded_image != nullptr; }, 30.0));
  EXPECT_FALSE(driver.refused()) << "the dialog did not take the typed name";
  ASSERT_TRUE(designer_->uploaded_image);
  EXPECT_EQ(designer_->uploaded_image->width(), 320);
  EXPECT_EQ(fs::path(designer_->uploaded_image_path()).filename(), "我的 图片.png");
}

}  // namespace
}  // namespace kelvora::testing

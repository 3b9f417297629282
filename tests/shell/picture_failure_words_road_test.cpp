// The words a user reads when a picked picture is refused, in the whole
// application under Xvfb with the toolkit's own dialogs: each file is picked
// in Tk's open dialog (its name typed as a person types it) and the error box
// that follows is read while it is on screen, then closed with "确定". The
// designer's upload goes through the upload file check: sizes over the decode
// limits (the built-in ones and the ones the environment lowers) in the
// limits' own words with the hint to shrink, a non-picture, a file over
// 50 MB, an extension it does not take and a file whose size cannot be read.
// The dual-layer tool's background and QR picture go through the safe
// opener: its message after the tool's lead, a decompression bomb included.
// A missing file cannot be typed into the open dialog (it refuses the name
// itself); the file check's own test covers it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shell/designer_app_fixture.hpp"
#include "support/damaged_files.hpp"
#include "support/message_box_driver.hpp"
#include "support/tk_file_dialog_driver.hpp"
#include "support/worded_picture_failures.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/message_box.hpp"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;
namespace th = ui::themed;

class PictureFailureWordsRoadTest : public DesignerAppTest {
 protected:
  void TearDown() override {
    dual_layer_.reset();
    DesignerAppTest::TearDown();
  }

  // The toolkit's own dialogs and boxes; the test reads and closes the boxes itself.
  void start_with_real_dialogs() {
    window_dialogs_ = std::make_shared<ui::TkDialogService>();
    *boxes_alive_ = false;
    start();
  }

  // Presses `button`, picks `file` in the open dialog it brings up (over
  // `dialog_parent`) and gives the error box that follows as "title|text".
  std::string box_after_picking(const th::Widget* button, const fs::path& file, const std::string& dialog_parent) {
    std::string seen;
    MessageBoxDriver box(
        tk(),
        [&](th::MessageBox& b) {
          seen = tk().run({"wm", "title", b.path()}) + "|" + b.message();
          MessageBoxDriver::click(tk(), b.button_path("确定"));
        },
        60);
    TkFileDialogDriver dialog(tk(), file.filename().string(), file.parent_path().string(), dialog_parent);
    dialog.type_as_a_person();
    click(button);
    EXPECT_TRUE(pump_until([&] { return box.acted() || dialog.timed_out() || dialog.refused(); }, 60.0));
    EXPECT_TRUE(dialog.answered()) << "the open dialog never showed";
    EXPECT_FALSE(dialog.refused()) << "the open dialog did not take " << file;
    // The box is closed and the tool has let go of the pick.
    EXPECT_TRUE(pump_until([&] { return th::MessageBox::innermost() == nullptr; }));
    return seen;
  }

  std::shared_ptr<phantom_qr::PhantomQRModule> dual_layer_;
};

TEST_F(PictureFailureWordsRoadTest, TheDesignersUploadSaysTheFileChecksOwnWords) {
  const fs::path folder = dir_.path() / "pictures";
  fs::create_directories(folder);
  start_with_real_dialogs();
  ASSERT_TRUE(wait_for_settled_preview(0));

  struct Row {
    std::string name;
    std::vector<std::pair<const char*, const char*>> environment;
    fs::path file;
    std::string box;
  };
  std::vector<Row> rows;
  for (const auto& worded : worded_picture_failures())
    rows.push_back({worded.name, worded.environment, worded.write(folder), "错误|" + worded.file_check});
  const fs::path big = folder / "big.png";
  write_bytes_to(big, "\x89PNG");
  fs::resize_file(big, 52'428'801);  // sparse: one byte over 50 MiB
  rows.push_back({"one byte over 50 MiB", {}, big, "错误|文件过大，请选择小于50MB的图片文件"});
  const fs::path tif = folder / "scan.tif";
  write_claimed_png(tif, 100, 100);
  rows.push_back({"a .tif name", {}, tif, "错误|不支持的文件类型: .tif"});
  // A named pipe exists, yet no size can be read from it: a failure of the check itself.
  const fs::path pipe = folder / "pipe.png";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  rows.push_back({"a named pipe", {}, pipe, "错误|文件验证失败: 文件读写失败，请检查文件和所在文件夹后重试"});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnvironment limits(row.environment);  // read on the UI thread by the file check
    EXPECT_EQ(box_after_picking(w().upload_button, row.file, designer_->dialog_parent()), row.box);
    ASSERT_TRUE(pump_until([&] { return !designer_->photo_upload_running(); }));
    EXPECT_EQ(designer_->uploaded_image, nullptr);
    EXPECT_EQ(text_of(w().upload_button), "🔍 选择图片");
  }
}

TEST_F(PictureFailureWordsRoadTest, TheDualLayerToolSaysTheSafeOpenersMessage) {
  const fs::path folder = dir_.path() / "pictures";
  fs::create_directories(folder);
  start_with_real_dialogs();
  click(nav_button("phantom_qr"));
  ASSERT_TRUE(pump_until([&] { return (dual_layer_ = shown_tool<phantom_qr::PhantomQRModule>()) != nullptr; }, 60.0));
  ASSERT_TRUE(dual_layer_->page());
  const auto& widgets = dual_layer_->page()->widgets();

  for (const auto& worded : worded_picture_failures()) {
    SCOPED_TRACE(worded.name);
    const fs::path file = worded.write(folder);
    // Set while no picture loads: the loader's worker reads it during the load.
    ScopedEnvironment limits(worded.environment);
    EXPECT_EQ(box_after_picking(widgets.upload_background, file, ""), "错误|加载背景失败:\n" + worded.opener_message);
    ASSERT_TRUE(pump_until([&] { return !dual_layer_->presenter()->busy(); }));
    EXPECT_FALSE(dual_layer_->presenter()->bg_image());
  }
  // The QR picture says the same message after its own lead.
  const auto worded = worded_picture_failures().back();
  EXPECT_EQ(box_after_picking(widgets.upload_qr, worded.write(folder), ""),
            "错误|加载二维码/图片失败:\n" + worded.opener_message);
  ASSERT_TRUE(pump_until([&] { return !dual_layer_->presenter()->busy(); }));
}

}  // namespace
}  // namespace kelvora::testing

// The Tk dialog service's file dialogs, shown for real under Xvfb: the type
// list reaches Tk's own dialog as -filetypes, and what Tk lists under each
// type is read back from the dialog.
#include <gtest/gtest.h>

#include <fstream>

#include "support/tk_file_dialog_driver.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/tk_fixture.hpp"

using namespace kelvora;
using kelvora::testing::TkFileDialogDriver;

namespace {

class TkFileDialogs : public kelvora::testing::TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    for (const char* name : {"a.png", "b.jpg", "c.jpeg", "my photo.png", "notes.txt", "README", "upper.PNG"})
      std::ofstream(folder_ / name) << "x";
  }
  kelvora::testing::TempDir folder_;
};

// Labels with spaces and Tcl's special characters, and patterns that each
// keep their own list element.
const ui::FileTypes kTypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg"}},
                              {"PNG文件", {"*.png"}},
                              {"Text {notes} [x] $y", {"*.txt"}},
                              {"所有文件", {"*.*"}}};

}  // namespace

TEST_F(TkFileDialogs, EveryTypeListsTheFilesOfItsPatternsInTheOpenAndTheSaveDialog) {
  struct Case {
    const char* kind;
    std::function<bool(ui::TkDialogService&, const ui::FileRequest&)> show;
  };
  const Case cases[] = {
      {"open", [](ui::TkDialogService& s, const ui::FileRequest& r) { return bool(s.open_files(r)); }},
      {"save", [](ui::TkDialogService& s, const ui::FileRequest& r) { return bool(s.save_file(r)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ui::TkDialogService service;
    ui::FileRequest request;
    request.title = "选择文件";
    request.filetypes = kTypes;
    request.initial_dir = folder_.path().string();
    TkFileDialogDriver driver(tk());
    ASSERT_TRUE(c.show(service, request));
    ASSERT_TRUE(driver.answered()) << "the dialog never showed";
    // Tk shows each type's patterns beside its label, one by one.
    using Names = std::vector<std::string>;
    std::vector<std::string> labels;
    for (const auto& l : driver.listings()) labels.push_back(l.label);
    EXPECT_EQ(labels, (Names{"图片文件 (*.png,*.jpg,*.jpeg)", "PNG文件 (*.png)", "Text {notes} [x] $y (*.txt)",
                             "所有文件 (*.*)"}));
    EXPECT_EQ(driver.files_of("图片文件 (*.png,*.jpg,*.jpeg)"), (Names{"a.png", "b.jpg", "c.jpeg", "my photo.png"}));
    EXPECT_EQ(driver.files_of("PNG文件 (*.png)"), (Names{"a.png", "my photo.png"}));
    EXPECT_EQ(driver.files_of("Text {notes} [x] $y (*.txt)"), (Names{"notes.txt"}));
    EXPECT_EQ(driver.files_of("所有文件 (*.*)"),
              (Names{"a.png", "b.jpg", "c.jpeg", "my photo.png", "notes.txt", "upper.PNG"}));
  }
}

TEST_F(TkFileDialogs, TheOpenDialogGivesBackTheFileOpenedInIt) {
  ui::TkDialogService service;
  ui::FileRequest request;
  request.title = "选择图片";
  request.filetypes = kTypes;
  request.initial_dir = folder_.path().string();
  TkFileDialogDriver driver(tk(), "my photo.png");
  auto chosen = service.open_files(request);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_FALSE(driver.refused());
  EXPECT_EQ(*chosen, std::vector<std::string>{(folder_.path() / "my photo.png").string()});
}

// The designer's single export as the user meets its end: the success box
// names the whole saved path (however long), and a write that fails half-way
// leaves the file that was there before whole (the picture goes to a
// temporary file beside it, renamed over it only when complete).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/file_size_limit.hpp"
#include "tools/designer/designer_module_fixture.hpp"

using namespace kelvora;
using kelvora::testing::DesignerModule;
using kelvora::testing::FileSizeLimit;
namespace fs = std::filesystem;

namespace {

std::string contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST_F(DesignerModule, TheSuccessBoxNamesTheWholeSavedPath) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  const fs::path folder = dir_ / "a folder whose name is long enough to be wrapped in any box" / "导出的图片";
  fs::create_directories(folder);
  const fs::path target = folder / "designer_1920.png";
  window_->scripted().save_answers.push_back(target.string());
  designer_->export_image();
  ASSERT_TRUE(pump_until([&] { return designer_->saves_in_flight() == 0 && !window_->boxes.empty(); }, 30.0));
  EXPECT_EQ(window_->boxes.back(), "成功|图像已保存到:\n" + target.string() + "|info");
  EXPECT_TRUE(fs::exists(target));
}

TEST_F(DesignerModule, AFailedSaveLeavesTheFileThatWasThereWhole) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  const fs::path folder = dir_ / "exports";
  fs::create_directories(folder);
  const fs::path target = folder / "kept.png";
  const std::string before = "the picture saved last week";
  std::ofstream(target, std::ios::binary) << before;

  window_->scripted().save_answers.push_back(target.string());
  {
    // The new picture is far larger than this: its write fails part-way.
    FileSizeLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    designer_->export_image();
    ASSERT_TRUE(pump_until([&] { return designer_->saves_in_flight() == 0 && !window_->boxes.empty(); }, 30.0));
  }
  EXPECT_EQ(window_->boxes.back().rfind("错误|保存失败:\n", 0), 0u) << window_->boxes.back();
  EXPECT_EQ(contents(target), before);
  // Nothing half-written is left beside it.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1);
}

// Saving the collage: the picture written at the background's full size in
// each fit mode, the formats (JPEG on white, PNG deaf to the quality), the
// texts of the success box and a failed write that leaves the old file whole.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "imaging/codec.hpp"
#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"
#include "tools/collage/core/collage_export.hpp"
#include "tools/collage/core/test_pictures.hpp"

using namespace kelvora;
using namespace kelvora::collage;
using imaging::Image;
using imaging::Mode;
namespace fs = std::filesystem;
using kelvora::collage::testing::read_back;
using kelvora::collage::testing::solid;

namespace {

// Where the picture holds pure red.
cv::Rect red_box(const Image& img) {
  cv::Mat rgb;
  cv::Mat channels[4];
  cv::split(img.mat, channels);
  cv::Mat red = (channels[0] > 250) & (channels[1] < 5) & (channels[2] < 5);
  return cv::boundingRect(red);
}

}  // namespace

// The three fit modes of the export table, each with its canvas size and
// layer, land the red layer where the background's own pixels say.
TEST(CollageSave, LayersLandInTheBackgroundsOwnPixels) {
  struct Case {
    const char* mode;
    int bw, bh, cw, ch;
    int lw, lh;
    double x, y;
    cv::Rect expected;
  } cases[] = {
      {"fit", 2000, 1000, 800, 600, 200, 100, 100, 150, {250, 125, 500, 250}},
      {"fill", 1000, 500, 800, 600, 120, 60, 0, 0, {167, 0, 100, 50}},
      {"stretch", 1000, 1000, 800, 500, 100, 100, 400, 250, {500, 500, 125, 200}},
  };
  kelvora::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(c.lw, c.lh, {255, 0, 0, 255}), {c.x, c.y})};
    MaskCache masks;
    const fs::path file = dir / (std::string(c.mode) + ".png");
    auto bytes = save_collage(layers, solid(c.bw, c.bh, {0, 0, 255}, Mode::RGB), c.mode, c.cw, c.ch, masks, file,
                              kFormatPng, 100);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, fs::file_size(file));
    const Image saved = read_back(file);
    EXPECT_EQ(saved.width(), c.bw);
    EXPECT_EQ(saved.height(), c.bh);
    EXPECT_EQ(red_box(saved), c.expected);
    // The whole background is there, also what the canvas cut off.
    EXPECT_EQ(saved.mat.at<cv::Vec4b>(c.bh - 1, c.bw - 1), cv::Vec4b(0, 0, 255, 255));
  }
}

TEST(CollageSave, JpegIsWhiteWhereClearAndPngIgnoresTheQuality) {
  kelvora::testing::TempDir dir;
  std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(50, 40, {255, 0, 0, 255}), {10, 10})};
  MaskCache masks;
  ASSERT_TRUE(save_collage(layers, nullptr, "fit", 300, 200, masks, dir / "a.jpg", kFormatJpeg, 90));
  const Image jpeg = read_back(dir / "a.jpg");
  ASSERT_EQ(jpeg.mode, Mode::RGB);
  EXPECT_EQ(jpeg.width(), 300);
  const cv::Vec3b corner = jpeg.mat.at<cv::Vec3b>(190, 290);
  for (int k = 0; k < 3; ++k) EXPECT_GE(corner[k], 250);

  ASSERT_TRUE(save_collage(layers, nullptr, "fit", 300, 200, masks, dir / "q60.png", kFormatPng, 60));
  ASSERT_TRUE(save_collage(layers, nullptr, "fit", 300, 200, masks, dir / "q100.png", kFormatPng, 100));
  EXPECT_EQ(kelvora::testing::read_file_text(dir / "q60.png"), kelvora::testing::read_file_text(dir / "q100.png"));
  const Image png = read_back(dir / "q60.png");
  EXPECT_EQ(png.mat.at<cv::Vec4b>(190, 290)[3], 0);  // clear where nothing lies
  // The chosen format decides the bytes, whatever the name says.
  ASSERT_TRUE(save_collage(layers, nullptr, "fit", 300, 200, masks, dir / "named.png", kFormatJpeg, 80));
  auto bytes = imaging::read_file_bytes(dir / "named.png");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(imaging::detect_format(*bytes), imaging::ImageFormat::JPEG);
}

TEST(CollageSave, ATargetThatCannotBeWrittenKeepsTheOldFile) {
  kelvora::testing::TempDir dir;
  const fs::path folder = dir / "locked";
  fs::create_directory(folder);
  std::vector<PuzzleLayer> layers{PuzzleLayer("layer_001", solid(50, 40, {255, 0, 0, 255}), {10, 10})};
  MaskCache masks;
  ASSERT_TRUE(save_collage(layers, nullptr, "fit", 300, 200, masks, folder / "old.png", kFormatPng, 100));
  const std::string before = kelvora::testing::read_file_text(folder / "old.png");
  layers[0].position = {100, 100};
  Result<std::uintmax_t> failed = Result<std::uintmax_t>::fail("");
  {
    kelvora::testing::ReadOnlyFolder locked(folder);
    ASSERT_TRUE(locked.enforced());
    failed = save_collage(layers, nullptr, "fit", 300, 200, masks, folder / "old.png", kFormatPng, 100);
  }
  EXPECT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(kelvora::testing::read_file_text(folder / "old.png"), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST(CollageSave, TextsOfTheSuccessBoxAndTheDefaultName) {
  EXPECT_EQ(size_in_mb(1572864), "1.50");
  EXPECT_EQ(size_in_mb(0), "0.00");
  EXPECT_EQ(save_success_text("PNG", 77, 1572864, "/tmp/a.png"),
            "拼图作品已保存！\n\n格式: PNG\n质量: 无损\n大小: 1.50 MB\n路径: /tmp/a.png");
  EXPECT_EQ(save_success_text("JPG", 85, 2048, "/tmp/a.jpg"),
            "拼图作品已保存！\n\n格式: JPG\n质量: 85%\n大小: 0.00 MB\n路径: /tmp/a.jpg");
  std::tm when{};
  when.tm_year = 2026 - 1900;
  when.tm_mon = 11;
  when.tm_mday = 15;
  when.tm_hour = 9;
  when.tm_min = 5;
  when.tm_sec = 7;
  when.tm_isdst = -1;
  const std::time_t t = std::mktime(&when);
  EXPECT_EQ(default_save_name("PNG", t), "自由拼图_20261215_090507.png");
  EXPECT_EQ(default_save_name("JPG", t), "自由拼图_20261215_090507.jpg");
}

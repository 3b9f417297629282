// The watermarks as frames get them: anchors, picture width, text opacity in
// the pixels, and a picture file that disappears or is replaced mid-recording.
#include "tools/gif_recorder/core/watermarks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgproc.hpp>

#include "imaging/codec.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::gif_recorder;

namespace {

imaging::Image black(int w, int h) { return imaging::Image::create(imaging::Mode::RGB, w, h); }

// The box of pixels that are not black, and the largest channel value seen.
struct Ink {
  cv::Rect box;
  int max_value = 0;
};
Ink ink_of(const imaging::Image& frame) {
  cv::Mat grey;
  cv::Mat channels[3];
  cv::split(frame.mat, channels);
  grey = cv::max(channels[0], cv::max(channels[1], channels[2]));
  Ink ink;
  ink.box = cv::boundingRect(grey);
  double mx = 0;
  cv::minMaxLoc(grey, nullptr, &mx);
  ink.max_value = int(mx);
  return ink;
}

void write_picture(const std::filesystem::path& file, int w, int h, cv::Scalar rgba) {
  ASSERT_TRUE(imaging::write_image_file(imaging::Image::create(imaging::Mode::RGBA, w, h, rgba), file));
}

}  // namespace

TEST(WatermarkAnchor, PlacesElementsTwentyPixelsFromTheEdges) {
  struct Case {
    const char* key;
    int w, h;
    std::pair<int, int> at;
  };
  const Case cases[] = {
      {"top_left", 100, 50, {20, 20}},        {"top_center", 100, 50, {150, 20}},
      {"top_right", 100, 50, {280, 20}},      {"center_left", 100, 50, {20, 125}},
      {"center", 100, 50, {150, 125}},        {"center_right", 100, 50, {280, 125}},
      {"bottom_left", 100, 50, {20, 230}},    {"bottom_center", 100, 50, {150, 230}},
      {"bottom_right", 100, 50, {280, 230}},  {"somewhere", 100, 50, {280, 230}},
      {"top_right", 500, 50, {-120, 20}},     {"center", 401, 301, {-1, -1}},
  };
  for (const auto& c : cases) EXPECT_EQ(anchor_point(c.key, 400, 300, c.w, c.h), c.at) << c.key << " " << c.w;
}

TEST(WatermarkPicture, WidthFollowsTheFrameAndAMissingOrReplacedFileShowsAtOnce) {
  kelvora::testing::TempDir dir;
  const auto file = dir / "logo.png";
  write_picture(file, 200, 100, cv::Scalar(255, 0, 0, 255));
  WatermarkPainter painter;
  struct Case {
    double scale;
    int width, height;
  };
  for (const Case c : {Case{0.05, 96, 48}, {0.2, 384, 192}, {0.0, 1, 1}}) {
    imaging::Image frame = black(1920, 1080);
    painter.paste_picture(frame, {true, file.string(), 1.0, c.scale, "top_left"});
    const Ink ink = ink_of(frame);
    EXPECT_EQ(ink.box, cv::Rect(20, 20, c.width, c.height)) << c.scale;
  }
  // Half opacity halves the picture's alpha.
  imaging::Image half = black(400, 300);
  painter.paste_picture(half, {true, file.string(), 0.5, 0.25, "center"});
  EXPECT_EQ(half.mat.at<cv::Vec3b>(150, 200)[0], 128);

  // Gone: the frame stays as it was. Back as a blue picture: blue from the next frame.
  std::filesystem::remove(file);
  imaging::Image frame = black(400, 300);
  painter.paste_picture(frame, {true, file.string(), 1.0, 0.25, "center"});
  EXPECT_EQ(cv::countNonZero(frame.mat.reshape(1)), 0);
  write_picture(file, 200, 100, cv::Scalar(0, 0, 255, 255));
  frame = black(400, 300);
  painter.paste_picture(frame, {true, file.string(), 1.0, 0.25, "center"});
  EXPECT_EQ(frame.mat.at<cv::Vec3b>(150, 200), cv::Vec3b(0, 0, 255));
  // Replaced in place by a green one of the same size.
  write_picture(dir / "next.png", 200, 100, cv::Scalar(0, 255, 0, 255));
  std::filesystem::rename(dir / "next.png", file);
  frame = black(400, 300);
  painter.paste_picture(frame, {true, file.string(), 1.0, 0.25, "center"});
  EXPECT_EQ(frame.mat.at<cv::Vec3b>(150, 200), cv::Vec3b(0, 255, 0));
  // A file that is not a picture leaves the frame alone.
  std::ofstream(dir / "bad.png") << "not a picture";
  frame = black(400, 300);
  painter.paste_picture(frame, {true, (dir / "bad.png").string(), 1.0, 0.25, "center"});
  EXPECT_EQ(cv::countNonZero(frame.mat.reshape(1)), 0);
}

TEST(WatermarkText, OpacityShowsInThePixelsAndEmptyTextDrawsNothing) {
  struct Case {
    const char* text;
    int alpha;
    bool shadow;
    int max_value;
  };
  const Case cases[] = {
      {"Kelvora", 255, false, 255},
      {"Kelvora", 127, false, 127},  // the window's 0.5 opacity
      {"Kelvora", 127, true, 127},
      {"水印Kelvora", 255, true, 255},
      {"", 255, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WatermarkPainter painter;
    imaging::Image frame = black(400, 300);
    TextWatermark text;
    text.enabled = true;
    text.text = c.text;
    text.font_size = 40;
    text.color = {255, 255, 255, c.alpha};
    text.shadow = c.shadow;
    text.position = "top_left";
    painter.apply(frame, text, {});
    const Ink ink = ink_of(frame);
    EXPECT_EQ(ink.max_value, c.max_value);
    if (c.max_value) {
      // The inked box starts at the anchor (the shadow lies below and right).
      EXPECT_EQ(ink.box.x, 20);
      EXPECT_EQ(ink.box.y, 20);
    }
  }
  EXPECT_TRUE(has_cjk("Kel水vora"));
  EXPECT_FALSE(has_cjk("Kelvora ©"));
}

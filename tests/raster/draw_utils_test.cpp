/*
 * Checks the reading of colour text, the contrast ratio, and the drawing of masks as coloured
 * images with transparency and outline, then shifting and rotation. The masks are tiny and set by
 * hand, so single pixels can be compared with values worked out beforehand.
 */
#include "raster/draw_utils.hpp"

#include <gtest/gtest.h>

using namespace kelvora::raster;

TEST(Colours, HexToRgb) {
  // Outer blanks are cut, and the leading "#" may be missing or repeated. Three digits are
  // doubled: "abc" becomes aa, bb, cc, which is 170, 187, 204.
  const std::pair<std::optional<std::string>, std::optional<Rgb>> cases[] = {
      {"  #abc ", Rgb{170, 187, 204}}, {"#FF8000", Rgb{255, 128, 0}}, {"ff8000", Rgb{255, 128, 0}},
      {"##000000", Rgb{0, 0, 0}},      {"#abcde", std::nullopt},      {"#gg0000", std::nullopt},
      {"Transparent", std::nullopt},   {std::nullopt, std::nullopt},  {"", std::nullopt}};
  for (const auto& [in, out] : cases) EXPECT_EQ(hex_to_rgb(in), out) << in.value_or("<none>");
}

TEST(Colours, NormalizeHexColor) {
  struct Case {
    std::optional<std::string> in;
    std::string def, out;
  };
  // An unreadable input gives way to the default, which is read by the same rules and ends as
  // "#000000" if it is unreadable too. "transparent" as default holds only for a missing input:
  // with "xyz" the result is "#000000".
  const Case cases[] = {{"abc", "#000000", "#AABBCC"},       {"xyz", "#F7F7F7", "#F7F7F7"},
                        {std::nullopt, "#fff", "#FFFFFF"},   {" TRANSPARENT ", "#000000", "transparent"},
                        {"#12345", "#D8D8D8", "#D8D8D8"},    {"zzzzzz", "nonsense", "#000000"},
                        {"#a1b2c3", "#000000", "#A1B2C3"},   {std::nullopt, " Transparent ", "transparent"},
                        {"xyz", "transparent", "#000000"},   {"xyz", " ##abc ", "#AABBCC"},
                        {"", "#123", "#112233"},             {std::nullopt, "#12345g", "#000000"},
                        {"#12345g", "#d8d8d8", "#D8D8D8"}};
  for (const auto& k : cases) EXPECT_EQ(normalize_hex_color(k.in, k.def), k.out) << k.in.value_or("<none>");
}

TEST(Colours, ContrastRatio) {
  // White has luminance 1 and black 0, so the ratio is (1 + 0.05) / (0 + 0.05) = 21.
  EXPECT_NEAR(calculate_color_contrast({0, 0, 0}, {255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(calculate_color_contrast({10, 20, 30}, {10, 20, 30}), 1.0, 1e-12);
}

TEST(MaskRendering, BinariseAndColour) {
  cv::Mat m = cv::Mat::zeros(3, 4, CV_8UC1);
  m.at<uint8_t>(1, 1) = 100;
  m.at<uint8_t>(0, 0) = 50;  // exactly the midpoint: background
  const cv::Mat fg = binarize_mask(m);
  EXPECT_EQ(cv::countNonZero(fg), 1);
  // A uniform mask of 4 is all pattern, so there is no fixed cut such as 127.
  EXPECT_EQ(cv::countNonZero(binarize_mask(cv::Mat(3, 3, CV_8UC1, cv::Scalar(4)))), 9);
  cv::Mat three(2, 2, CV_8UC3, cv::Scalar(0, 9, 9));
  three.at<cv::Vec3b>(0, 0) = cv::Vec3b(9, 0, 0);
  // The other two channels are 9 everywhere, so using them would count all 4 pixels.
  EXPECT_EQ(cv::countNonZero(binarize_mask(three)), 1);  // first channel only

  const auto img = render_mask_with_colors(m, "#zzzzzz", "transparent", false, false, 3, "#FFFFFF");
  EXPECT_EQ(img.mode, kelvora::imaging::Mode::RGB);
  EXPECT_EQ(img.mat.at<cv::Vec3b>(1, 1), cv::Vec3b(255, 255, 255));  // unreadable pattern colour: white
  EXPECT_EQ(img.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(255, 255, 255));  // "transparent" opaque background: white
  const auto rgba = render_mask_with_colors(m, "#102030", "#FFFFFF", true, false, 3, "#FFFFFF");
  EXPECT_EQ(rgba.mat.at<cv::Vec4b>(1, 1), cv::Vec4b(0x10, 0x20, 0x30, 255));
  // With transparency on, the given white background is ignored and even the colour bytes are
  // zero.
  EXPECT_EQ(rgba.mat.at<cv::Vec4b>(0, 0), cv::Vec4b(0, 0, 0, 0));
  // A mask of zeros is all background, unlike the uniform 4 above.
  const auto all_bg = render_mask_with_colors(cv::Mat::zeros(2, 2, CV_8UC1), "#000000", "#123456", false, false, 3, "");
  EXPECT_EQ(all_bg.mat.at<cv::Vec3b>(1, 1), cv::Vec3b(0x12, 0x34, 0x56));
}

TEST(MaskRendering, OutlineRingWidths) {
  // A one-pixel vertical line in column 5 of an 11-wide mask; the outline ring is
  // outline_width - 1 pixels wide on each side and never covers the line.
  cv::Mat line = cv::Mat::zeros(7, 11, CV_8UC1);
  line.col(5).setTo(255);
  // Each pair is the outline width and the ring expected per side. Width 8 would give 7, but only
  // 5 columns lie on either side of column 5.
  const std::pair<int, int> cases[] = {{1, 0}, {2, 1}, {3, 2}, {8, 5}};
  for (const auto& [width, each_side] : cases) {
    const auto img = render_mask_with_colors(line, "#000000", "#FFFFFF", false, true, width, "#FF0000");
    for (int x = 0; x < 11; ++x) {
      const cv::Vec3b px = img.mat.at<cv::Vec3b>(3, x);
      const int dist = std::abs(x - 5);
      const cv::Vec3b expected = dist == 0 ? cv::Vec3b(0, 0, 0)
                                 : dist <= each_side ? cv::Vec3b(255, 0, 0)
                                                     : cv::Vec3b(255, 255, 255);
      EXPECT_EQ(px, expected) << "width " << width << " x " << x;
    }
  }
  // Pattern pixels at the border stay pattern.
  cv::Mat edge = cv::Mat::zeros(5, 5, CV_8UC1);
  edge.col(0).setTo(255);
  const auto img = render_mask_with_colors(edge, "#000000", "#FFFFFF", false, true, 3, "#FF0000");
  EXPECT_EQ(img.mat.at<cv::Vec3b>(2, 0), cv::Vec3b(0, 0, 0));
  // Width 3 gives a ring of 2, so columns 1 and 2 are red and column 3 is background again.
  EXPECT_EQ(img.mat.at<cv::Vec3b>(2, 2), cv::Vec3b(255, 0, 0));
  EXPECT_EQ(img.mat.at<cv::Vec3b>(2, 3), cv::Vec3b(255, 255, 255));
}

TEST(MaskRendering, ShiftAndRotation) {
  cv::Mat m = cv::Mat::zeros(4, 4, CV_8UC1);
  m.at<uint8_t>(0, 0) = 255;
  // The row shift comes first, then the column shift: (0,0) moves to row 1, column 2.
  const cv::Mat s = shift_bool_mask(m, 1, 2);
  EXPECT_EQ(s.at<uint8_t>(1, 2), 255);
  EXPECT_EQ(cv::countNonZero(s), 1);
  EXPECT_EQ(cv::countNonZero(shift_bool_mask(m, -1, 0)), 0);  // no wrap-around
  auto img = kelvora::imaging::Image::create(kelvora::imaging::Mode::RGB, 4, 4, cv::Scalar(1, 2, 3));
  const auto same = apply_pattern_rotation(img, 0);
  // Angle 0 returns the same pixel buffer without a copy, so writing to the result would change
  // the input too.
  EXPECT_EQ(same.mat.data, img.mat.data);
  const auto rot = apply_pattern_rotation(img, 45);
  EXPECT_EQ(rot.mode, kelvora::imaging::Mode::RGBA);
  // The canvas is not enlarged to the diagonal, about 5.7 for a side of 4, so the turned corners
  // are cut off.
  EXPECT_EQ(rot.mat.size(), img.mat.size());
  EXPECT_EQ(rot.mat.at<cv::Vec4b>(0, 0)[3], 0);  // corner filled transparent
}

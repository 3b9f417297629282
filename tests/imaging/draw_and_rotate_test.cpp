// Hard-edged drawing and the turn into the enclosing box.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "imaging/draw.hpp"
#include "imaging/warp.hpp"

namespace kelvora::imaging {
namespace {

cv::Mat blank(int w, int h) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(0)); }

TEST(Draw, EllipseTouchesEdgeMidpointsIsSymmetricAndStaysInBox) {
  for (auto [w, h] : {std::pair{11, 7}, {12, 8}, {15, 15}, {16, 9}, {3, 20}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    cv::Mat canvas = blank(w + 6, h + 6);
    cv::Mat m = canvas(cv::Rect(3, 3, w, h));
    // Drawn on the larger canvas, offset by 3, so "stays in the box" is seen.
    fill_ellipse(canvas, Box{3, 3, 3.0 + w - 1, 3.0 + h - 1}, cv::Scalar(255));
    EXPECT_EQ(cv::countNonZero(canvas), cv::countNonZero(m));
    // The middle pixel(s) of each edge.
    EXPECT_TRUE(m.at<uint8_t>(0, (w - 1) / 2) || m.at<uint8_t>(0, w / 2));
    EXPECT_TRUE(m.at<uint8_t>(h - 1, (w - 1) / 2) || m.at<uint8_t>(h - 1, w / 2));
    EXPECT_TRUE(m.at<uint8_t>((h - 1) / 2, 0) || m.at<uint8_t>(h / 2, 0));
    EXPECT_TRUE(m.at<uint8_t>((h - 1) / 2, w - 1) || m.at<uint8_t>(h / 2, w - 1));
    cv::Mat flipped;
    cv::flip(m, flipped, 0);
    EXPECT_EQ(cv::countNonZero(flipped != m), 0);
    cv::flip(m, flipped, 1);
    EXPECT_EQ(cv::countNonZero(flipped != m), 0);
    EXPECT_EQ(m.at<uint8_t>(0, 0), 0);  // corners stay out
  }
}

TEST(Draw, QuarterPieLiesInTheLowerRightQuadrant) {
  cv::Mat m = blank(21, 21);
  fill_pie(m, Box{0, 0, 20, 20}, 0, 90, cv::Scalar(255));
  EXPECT_GT(cv::countNonZero(m), 60);
  EXPECT_EQ(cv::countNonZero(m(cv::Rect(0, 0, 21, 10))), 0);  // nothing above the centre row
  EXPECT_EQ(cv::countNonZero(m(cv::Rect(0, 0, 10, 21))), 0);  // nothing left of the centre column
  EXPECT_EQ(m.at<uint8_t>(15, 15), 255);
}

TEST(Draw, ArcIsStrokedInsideTheBox) {
  cv::Mat m = blank(41, 41);
  stroke_arc(m, Box{0, 0, 40, 40}, 0, 360, 3, cv::Scalar(255));
  EXPECT_EQ(m.at<uint8_t>(20, 0), 255);
  EXPECT_EQ(m.at<uint8_t>(20, 2), 255);
  EXPECT_EQ(m.at<uint8_t>(20, 4), 0);
  EXPECT_EQ(m.at<uint8_t>(20, 20), 0);
}

TEST(Draw, LinesAreAsWideAsAsked) {
  struct Case {
    int width;
  } cases[] = {{1}, {2}, {4}, {5}};
  for (const auto& c : cases) {
    cv::Mat m = blank(40, 40);
    draw_polyline(m, {{20, 5}, {20, 20}, {20, 35}}, c.width, cv::Scalar(255));
    EXPECT_EQ(cv::countNonZero(m.row(15)), c.width) << c.width;
    cv::Mat h = blank(40, 40);
    draw_line(h, {5, 20}, {35, 20}, c.width, cv::Scalar(255));
    EXPECT_EQ(cv::countNonZero(h.col(15)), c.width) << c.width;
  }
}

TEST(Draw, PolygonKeepsFractionsAndFlatPolygonsDrawNothing) {
  cv::Mat m = blank(10, 10);
  fill_polygon(m, {{1.6, 1.6}, {7.4, 1.6}, {7.4, 7.4}, {1.6, 7.4}}, cv::Scalar(255));
  EXPECT_EQ(cv::countNonZero(m), 36);  // pixel centres 2..7 both ways
  cv::Mat flat = blank(10, 10);
  fill_polygon(flat, {{5, 5}, {5, 5}, {5, 5}}, cv::Scalar(255));
  EXPECT_EQ(cv::countNonZero(flat), 0);
  // The warp's footprint keeps a flat quad as its line.
  EXPECT_GT(cv::countNonZero(polygon_mask({10, 10}, {{1, 1}, {8, 8}, {8, 8}, {1, 1}})), 0);
}

// The size of the turned picture: the turned corners' box widened to whole pixels.
cv::Size rotated_size(int width, int height, double degrees) {
  return rotate_expand(Image::create(Mode::RGBA, width, height), degrees, Filter::Nearest).mat.size();
}

TEST(RotateExpand, QuarterTurnsAreExactAndOtherTurnsGrowByTheRule) {
  Image strip = Image::create(Mode::RGBA, 3, 1);
  for (int x = 0; x < 3; ++x) strip.mat.at<cv::Vec4b>(0, x) = cv::Vec4b(uint8_t(10 * x), 1, 2, 255);
  const Image turned = rotate_expand(strip, 90, Filter::Nearest);
  ASSERT_EQ(turned.width(), 1);
  ASSERT_EQ(turned.height(), 3);
  // Counter-clockwise: the right end goes to the top.
  EXPECT_EQ(turned.mat.at<cv::Vec4b>(0, 0)[0], 20);
  EXPECT_EQ(turned.mat.at<cv::Vec4b>(2, 0)[0], 0);
  const Image piece = Image::create(Mode::RGBA, 45, 15, cv::Scalar(9, 9, 9, 255));
  const Image back = rotate_expand(piece, -90, Filter::Nearest);
  EXPECT_EQ(back.width(), 15);
  EXPECT_EQ(back.height(), 45);
  EXPECT_EQ(cv::countNonZero((back.mat.reshape(1) != 9) & (back.mat.reshape(1) != 255)), 0);
  // The box of the turned corners in the picture's own coordinates:
  // 10 × 10 at 45°: 5 ± 7.07 → ceil(12.07) − floor(−2.07) = 16; 20 × 10 at 30°: 24 × 20;
  // 15 × 15 at 30°: 7.5 ± 10.25 → ceil(17.75) − floor(−2.75) = 21.
  struct Case {
    int w, h;
    double degrees;
    cv::Size size;
  } cases[] = {{10, 10, 45, {16, 16}}, {20, 10, 30, {24, 20}}, {15, 15, 30, {21, 21}}};
  for (const auto& c : cases)
    EXPECT_EQ(rotated_size(c.w, c.h, c.degrees), c.size) << c.w << "x" << c.h << " " << c.degrees;
}

TEST(RotateExpand, AgreesWithOpenCvNearestWarp) {
  Image src = Image::create(Mode::RGBA, 61, 37);
  cv::RNG(7).fill(src.mat, cv::RNG::UNIFORM, 0, 256);
  for (double angle : {12.0, -33.0, 45.0, 137.5}) {
    const Image ours = rotate_expand(src, angle, Filter::Nearest);
    // The same turn built independently: about the centre into the grown box.
    const cv::Size out = ours.mat.size();
    cv::Mat m = cv::getRotationMatrix2D(cv::Point2f((src.width() - 1) / 2.0f, (src.height() - 1) / 2.0f), angle, 1.0);
    m.at<double>(0, 2) += (out.width - src.width()) / 2.0;
    m.at<double>(1, 2) += (out.height - src.height()) / 2.0;
    cv::Mat ref;
    cv::warpAffine(src.mat, ref, m, out, cv::INTER_NEAREST, cv::BORDER_CONSTANT, cv::Scalar::all(0));
    ASSERT_EQ(ours.mat.size(), ref.size());
    cv::Mat same;
    cv::compare(ours.mat.reshape(1), ref.reshape(1), same, cv::CMP_EQ);
    EXPECT_GE(cv::countNonZero(same), 0.99 * same.total()) << angle;
  }
}

}  // namespace
}  // namespace kelvora::imaging

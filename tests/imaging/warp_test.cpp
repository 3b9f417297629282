// The image core's projective sampler and the expanding rotation on it.
#include <gtest/gtest.h>

#include "imaging/warp.hpp"

using namespace kelvora::imaging;

namespace {
Image ramp(int w, int h) {
  Image img = Image::create(Mode::RGBA, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.mat.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(x * 7), uint8_t(y * 11), 90, 255);
  return img;
}
}  // namespace

TEST(ImagingWarp, IdentityAndShiftSampleExactly) {
  const Image src = ramp(20, 10);
  for (Filter f : {Filter::Nearest, Filter::Bilinear, Filter::Bicubic}) {
    const Image same = warp_projective(src, {1, 0, 0, 0, 1, 0, 0, 0}, cv::Rect(0, 0, 20, 10), f);
    EXPECT_EQ(cv::norm(same.mat, src.mat, cv::NORM_INF), 0.0) << filter_name(f);
    // Output (x, y) reads input (x + 3, y): a region shifted by three pixels.
    const Image shifted = warp_projective(src, {1, 0, 3, 0, 1, 0, 0, 0}, cv::Rect(0, 0, 17, 10), f);
    EXPECT_EQ(cv::norm(shifted.mat, src.mat(cv::Rect(3, 0, 17, 10)), cv::NORM_INF), 0.0) << filter_name(f);
  }
  // Outside the input: 0 in every channel.
  const Image outside = warp_projective(src, {1, 0, -100, 0, 1, 0, 0, 0}, cv::Rect(0, 0, 5, 5));
  EXPECT_EQ(cv::countNonZero(outside.mat.reshape(1)), 0);
  Image palette = Image::create(Mode::P, 4, 4);
  EXPECT_THROW(warp_projective(palette, {1, 0, 0, 0, 1, 0, 0, 0}, cv::Rect(0, 0, 4, 4)), std::invalid_argument);
}

TEST(ImagingWarp, RotateExpandSizesAndRightAngles) {
  struct Case {
    double degrees;
    int w, h;
  } cases[] = {{0, 200, 100}, {90, 100, 200}, {-90, 100, 200}, {450, 100, 200}, {180, 200, 100}, {45, 214, 214}, {30, 224, 188}};
  const Image src = Image::create(Mode::RGBA, 200, 100, cv::Scalar(10, 20, 30, 255));
  for (const Case& c : cases) {
    const Image out = rotate_expand(src, c.degrees);
    EXPECT_EQ(out.width(), c.w) << c.degrees;
    EXPECT_EQ(out.height(), c.h) << c.degrees;
  }
  // 90 degrees counter-clockwise: the top-right corner goes to the top-left.
  Image marked = ramp(20, 10);
  const Image turned = rotate_expand(marked, 90);
  EXPECT_EQ(turned.mat.at<cv::Vec4b>(0, 0), marked.mat.at<cv::Vec4b>(0, 19));
  // 45 degrees: the new corners are clear, the centre keeps the colour.
  const Image diamond = rotate_expand(src, 45);
  EXPECT_EQ(diamond.mat.at<cv::Vec4b>(0, 0)[3], 0);
  EXPECT_EQ(diamond.mat.at<cv::Vec4b>(107, 107), cv::Vec4b(10, 20, 30, 255));
}

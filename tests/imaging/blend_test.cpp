// Masked paste, the truncating channel multiply and the Gaussian blur of the
// image core.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "core/random.hpp"
#include "imaging/convert.hpp"
#include "imaging/filter.hpp"
#include "imaging/fixtures.hpp"

namespace kelvora::imaging {
namespace {

Image random_rgba(int w, int h, uint32_t seed) {
  Image img = Image::create(Mode::RGBA, w, h);
  cv::RNG rng(seed);
  rng.fill(img.mat, cv::RNG::UNIFORM, 0, 256);
  return img;
}

TEST(MaskedPaste, EveryChannelAlphaIncludedFollowsTheMask) {
  // One pixel of the piece over one of the canvas, per mask value.
  struct Case {
    uint8_t m;
    cv::Vec4b want;
  } cases[] = {
      {0, {10, 20, 30, 40}},       // the canvas untouched
      {255, {200, 100, 50, 255}},  // the piece exactly
      {128, {105, 60, 40, 148}},   // (200·128 + 10·127) / 255 = 105.37 -> 105; alpha 147.92 -> 148
      {1, {11, 20, 30, 41}},       // 10.75 -> 11 (rounded, not truncated); alpha 40.84 -> 41
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.m));
    Image canvas = Image::create(Mode::RGBA, 1, 1, cv::Scalar(10, 20, 30, 40));
    const Image piece = Image::create(Mode::RGBA, 1, 1, cv::Scalar(200, 100, 50, 255));
    masked_paste(canvas, piece, cv::Mat(1, 1, CV_8UC1, cv::Scalar(c.m)), 0, 0);
    EXPECT_EQ(canvas.mat.at<cv::Vec4b>(0, 0), c.want);
  }
}

TEST(MaskedPaste, StaysWithinOneOfOpenCvsLinearBlend) {
  const Image piece = random_rgba(64, 48, 1);
  const Image base = random_rgba(64, 48, 2);
  cv::Mat mask(48, 64, CV_8UC1);
  cv::RNG(3).fill(mask, cv::RNG::UNIFORM, 0, 256);
  Image ours = base.clone();
  masked_paste(ours, piece, mask, 0, 0);

  cv::Mat w1, w2;
  mask.convertTo(w1, CV_32F, 1.0 / 255.0);
  w2 = 1.0f - w1;
  cv::Mat theirs;
  cv::blendLinear(piece.mat, base.mat, w1, w2, theirs);
  EXPECT_LE(cv::norm(ours.mat, theirs, cv::NORM_INF), 1.0);
}

TEST(MaskedPaste, ClipsAtEveryEdgeAndUsesThePiecesAlphaByDefault) {
  Image canvas = Image::create(Mode::RGBA, 4, 4, cv::Scalar(0, 0, 0, 0));
  Image piece = Image::create(Mode::RGBA, 3, 3, cv::Scalar(255, 0, 0, 255));
  piece.mat.at<cv::Vec4b>(1, 1) = cv::Vec4b(0, 255, 0, 0);  // clear: leaves the canvas
  masked_paste(canvas, piece, -1, 2);                        // only columns 1..2 and rows 0..1 of the piece land
  EXPECT_EQ(canvas.mat.at<cv::Vec4b>(2, 0), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(canvas.mat.at<cv::Vec4b>(2, 1), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(canvas.mat.at<cv::Vec4b>(3, 0), cv::Vec4b(0, 0, 0, 0));  // the piece's clear pixel
  EXPECT_EQ(canvas.mat.at<cv::Vec4b>(2, 2), cv::Vec4b(0, 0, 0, 0));
  EXPECT_EQ(cv::countNonZero(canvas.mat.reshape(1)), 2 * 2 + 1 * 2);  // three pixels, two channels each

  Image rgb = Image::create(Mode::RGB, 2, 2, cv::Scalar(9, 9, 9));
  masked_paste(rgb, piece, 5, 5);  // wholly outside: converted, unchanged
  EXPECT_EQ(rgb.mode, Mode::RGBA);
  EXPECT_EQ(rgb.mat.at<cv::Vec4b>(0, 0), cv::Vec4b(9, 9, 9, 255));
  EXPECT_THROW(masked_paste(rgb, piece, cv::Mat(2, 2, CV_8UC1), 0, 0), std::invalid_argument);
}

TEST(MultiplyTruncating, RoundsDown) {
  struct Case {
    uint8_t a, b, want;
  } cases[] = {{2, 200, 1}, {255, 255, 255}, {255, 77, 77}, {0, 255, 0}, {128, 128, 64}, {254, 254, 253}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.a) + "*" + std::to_string(c.b));
    const cv::Mat a(1, 1, CV_8UC1, cv::Scalar(c.a)), b(1, 1, CV_8UC1, cv::Scalar(c.b));
    EXPECT_EQ(multiply_truncating(a, b).at<uint8_t>(0, 0), c.want);
  }
  const cv::Mat a(3, 5, CV_8UC3, cv::Scalar(2, 255, 100)), b(3, 5, CV_8UC3, cv::Scalar(200, 10, 100));
  EXPECT_EQ(multiply_truncating(a, b).at<cv::Vec3b>(2, 4), cv::Vec3b(1, 10, 39));
  EXPECT_THROW(multiply_truncating(a, cv::Mat(3, 5, CV_8UC1)), std::invalid_argument);
}

TEST(GaussianBlur, RadiusIsTheDeviationAndChannelsStayApart) {
  // A single bright pixel spreads as a Gaussian of that deviation: the share
  // left in the centre is about 1 / (2π σ²).
  cv::Mat dot = cv::Mat::zeros(41, 41, CV_32FC1);
  dot.at<float>(20, 20) = 1.0f;
  const cv::Mat blurred = gaussian_blur(dot, 3.0);
  EXPECT_NEAR(blurred.at<float>(20, 20), 1.0 / (2 * CV_PI * 9.0), 0.002);
  EXPECT_NEAR(cv::sum(blurred)[0], 1.0, 1e-3);

  // No radius: the same pixels. A flat channel stays flat, whatever its neighbours.
  const Image rgba = testing::pattern(Mode::RGBA, 16, 12);
  EXPECT_EQ(testing::max_diff(gaussian_blur(rgba, 0.0), rgba), 0);
  Image flat_alpha = rgba.clone();
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) flat_alpha.mat.at<cv::Vec4b>(y, x)[3] = 90;
  const Image out = gaussian_blur(flat_alpha, 2.0);
  EXPECT_EQ(out.mode, Mode::RGBA);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(out.mat.at<cv::Vec4b>(y, x)[3], 90);
}

}  // namespace
}  // namespace kelvora::imaging

// Pictures fitted for the screen: the whole-factor average that goes before
// the resampler (every source pixel counted once, clear pixels lending no
// colour) and the fitted picture, which must look as the one-step fit does.
#include "imaging/display_thumbnail.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "imaging/fixtures.hpp"

namespace kelvora::imaging {
namespace {

TEST(BlockAverage, EveryPixelCountsOnceAndClearPixelsLendNoColour) {
  struct Case {
    const char* name;
    Mode mode;
    int w, h, k;
    std::vector<uint8_t> pixels;  // row by row
    int ow, oh;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      // 5 x 1 by 2: blocks (10, 30), (50, 70) and the narrow last one (90).
      {"L, a narrower last block", Mode::L, 5, 1, 2, {10, 30, 50, 70, 90}, 3, 1, {20, 60, 90}},
      // 1 x 3 by 2: rows (0, 255) round half up, then the last row alone.
      {"L, a shorter last row of blocks", Mode::L, 1, 3, 2, {0, 255, 7}, 1, 2, {128, 7}},
      // An opaque red pixel beside a clear blue one: red at half alpha, no blue.
      {"RGBA, clear blue beside opaque red", Mode::RGBA, 2, 1, 2, {255, 0, 0, 255, 0, 0, 255, 0}, 1, 1,
       {255, 0, 0, 128}},
      // A quarter-opaque white with three clear black: white at a quarter alpha.
      {"RGBA, weighted by alpha", Mode::RGBA, 2, 2, 2,
       {255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 1, {255, 255, 255, 64}},
      {"RGBA, wholly clear", Mode::RGBA, 2, 1, 2, {9, 9, 9, 0, 200, 1, 2, 0}, 1, 1, {0, 0, 0, 0}},
      {"LA, weighted by alpha", Mode::LA, 2, 1, 2, {200, 255, 0, 85}, 1, 1, {150, 170}},
      {"RGB, plain mean", Mode::RGB, 2, 1, 2, {0, 100, 200, 10, 110, 210}, 1, 1, {5, 105, 205}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image src = Image::create(c.mode, c.w, c.h);
    ASSERT_EQ(c.pixels.size(), src.mat.total() * src.mat.elemSize());
    std::copy(c.pixels.begin(), c.pixels.end(), src.mat.data);
    const Image out = block_average(src, c.k);
    ASSERT_EQ(out.mode, c.mode);
    ASSERT_EQ(out.width(), c.ow);
    ASSERT_EQ(out.height(), c.oh);
    const std::vector<uint8_t> got(out.mat.data, out.mat.data + out.mat.total() * out.mat.elemSize());
    EXPECT_EQ(got, c.want);
  }
  EXPECT_THROW(block_average(Image::create(Mode::P, 4, 4), 2), std::invalid_argument);
}

TEST(DisplayThumbnail, FitsLikeTheOneStepLanczosAndNeverEnlarges) {
  // A smooth RGBA picture with a clear margin around an opaque disc, far
  // larger than the bound: the two-step fit has the size of the one-step fit
  // and nearly its pixels.
  Image big = Image::create(Mode::RGBA, 2400, 1800, cv::Scalar(0, 0, 255, 0));
  for (int y = 0; y < big.height(); ++y)
    for (int x = 0; x < big.width(); ++x) {
      auto* p = big.mat.ptr<uint8_t>(y) + 4 * x;
      p[0] = uint8_t(40 + 150 * x / big.width());
      p[1] = uint8_t(60 + 120 * y / big.height());
    }
  cv::circle(big.mat, {1200, 900}, 700, cv::Scalar(230, 120, 60, 255), cv::FILLED);
  const Image fitted = display_thumbnail(big, 440, 340);
  const Image reference = resize(big, 440, 330, Filter::Lanczos);
  ASSERT_EQ(fitted.width(), reference.width());
  ASSERT_EQ(fitted.height(), reference.height());
  // As shown: composited onto a canvas colour (clear pixels' own colour is never seen).
  const Image shown = flatten(fitted, {128, 128, 128}), expected = flatten(reference, {128, 128, 128});
  EXPECT_LT(testing::mean_diff(shown, expected), 1.0);
  EXPECT_LE(testing::max_diff(shown, expected), 48);  // only along the disc's edge
  // A picture that fits is not enlarged; a palette picture keeps its indices.
  const Image small = Image::create(Mode::RGB, 100, 50, cv::Scalar(1, 2, 3));
  const Image same = display_thumbnail(small, 440, 340);
  EXPECT_EQ(same.width(), 100);
  EXPECT_EQ(testing::max_diff(same, small), 0);
  Image indexed = Image::create(Mode::P, 900, 900, cv::Scalar(3));
  indexed.palette.assign(12, 0);
  const Image p = display_thumbnail(indexed, 100, 100);
  EXPECT_EQ(p.mode, Mode::P);
  EXPECT_EQ(p.width(), 100);
  EXPECT_EQ(p.mat.at<uint8_t>(50, 50), 3);
}

}  // namespace
}  // namespace kelvora::imaging

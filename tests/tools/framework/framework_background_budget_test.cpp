// The memory budget every backdrop photo is reduced to (both tools that lay
// their picture over a photo use it).
#include <gtest/gtest.h>

#include "tools/framework/background_budget.hpp"

namespace kelvora::tools {
namespace {

TEST(BackgroundBudget, SizesFromTheBudget) {
  struct Case {
    int w, h, ew, eh;
  } cases[] = {
      {4000, 3000, 687, 515}, {1920, 1080, 794, 446}, {700, 600, 643, 551},
      {628, 628, 595, 595},   {627, 627, 627, 627},   {640, 480, 640, 480},
      {10000, 50, 8424, 100},
      {1024, 384, 1024, 384},  // exactly 1.5 MiB: kept
      {1025, 384, 973, 364},   // one column more: reduced
  };
  for (const auto& c : cases) {
    const auto [w, h] = budget_size(c.w, c.h);
    EXPECT_EQ(w, c.ew) << c.w << "x" << c.h;
    EXPECT_EQ(h, c.eh) << c.w << "x" << c.h;
  }
}

TEST(BackgroundBudget, LargePhotoIsReducedAndSmallOneKept) {
  const auto big = imaging::Image::create(imaging::Mode::RGB, 1920, 1080, cv::Scalar(10, 200, 30));
  const auto reduced = smart_compress_background(big);
  EXPECT_EQ(reduced.width(), 794);
  EXPECT_EQ(reduced.height(), 446);
  EXPECT_EQ(reduced.mode, imaging::Mode::RGB);
  EXPECT_EQ(reduced.mat.at<cv::Vec3b>(200, 300), cv::Vec3b(10, 200, 30));

  const auto small = imaging::Image::create(imaging::Mode::RGBA, 640, 480);
  const auto kept = smart_compress_background(small);
  EXPECT_EQ(kept.width(), 640);
  EXPECT_EQ(kept.height(), 480);
}

}  // namespace
}  // namespace kelvora::tools

// Zigzag perspective pre-compensation, as standalone functions.
#include "raster/geometry/control_points.hpp"
#include "raster/geometry/zigzag_perspective_optimizer.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace kelvora::raster::geometry {
namespace {

using imaging::Image;
using imaging::Mode;
using Z = ZigzagPerspectiveOptimizer;

const Quad kLayer = rect_corners(Rect{0, 0, 200, 100});

TEST(GeometryZigzag, AnalysisPicksTheRedrawnZigzag) {
  struct Case {
    const char* name;
    Quad dst;
    double strength, avg;
    bool replaced;
    int period, stripe, swing;
  } cases[] = {
      {"shifted rectangle", rect_corners(Rect{35, 12, 200, 100}), 0.0, 1.0, false, 60, 12, 39},
      {"narrow top", {Point{80, 0}, Point{120, 0}, Point{200, 100}, Point{0, 100}}, 0.122, 0.741, true, 50, 10, 39},
      {"wider top", {Point{50, 0}, Point{150, 0}, Point{200, 100}, Point{0, 100}}, 0.051, 0.0, false, 60, 12, 39},
      {"doubled", rect_corners(Rect{-100, -50, 400, 200}), 0.0, 2.0, false, 60, 12, 39},
      {"a little more than doubled", {Point{-101, -50.5}, Point{301, -50.5}, Point{301, 150.5}, Point{-101, 150.5}},
       0.0, 2.01, true, 60, 12, 31},
      {"shrunk to a third", rect_corners(Rect{66, 33, 66, 33}), 0.0, 0.0, true, 60, 12, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PerspectiveAnalysis a = Z::analyze_perspective_transform(kLayer, c.dst);
    EXPECT_NEAR(a.perspective_strength, c.strength, 5e-4);
    if (c.avg > 0) {
      EXPECT_NEAR(a.avg_scale, c.avg, 5e-4);
    }
    const AdjustmentFactors f = Z::adjustment_factors(a);
    EXPECT_EQ(!f.neutral(), c.replaced);
    const ZigzagShape s = Z::zigzag_shape(f.density, f.width, f.height);
    EXPECT_EQ(s.period, c.period);
    EXPECT_EQ(s.stripe, c.stripe);
    EXPECT_EQ(s.swing, c.swing);
  }
  // The narrow top: factors 0.482 at the top, 1 at the bottom; vertical first.
  const PerspectiveAnalysis a =
      Z::analyze_perspective_transform(kLayer, {Point{80, 0}, Point{120, 0}, Point{200, 100}, Point{0, 100}});
  EXPECT_NEAR(a.min_scale, 0.482, 5e-4);
  EXPECT_NEAR(a.max_scale, 1.0, 1e-12);
  EXPECT_EQ(a.primary_direction, "vertical");
}

TEST(GeometryZigzag, RedrawnZigzagFollowsItsTriangleWave) {
  // Period 50, stripes 10, swing 39.
  const cv::Mat z = Z::regenerate_adaptive_zigzag(120, 100, 1.2, 0.85, 1.0);
  ASSERT_EQ(z.rows, 100);
  ASSERT_EQ(z.cols, 120);
  // Row 0: offset 0, stripes start at column 0.
  EXPECT_EQ(z.at<uint8_t>(0, 0), 255);
  EXPECT_EQ(z.at<uint8_t>(0, 9), 255);
  EXPECT_EQ(z.at<uint8_t>(0, 10), 0);
  // Row 25: half a period, full swing 39: column x is lit when (x + 39) mod 20 < 10.
  EXPECT_EQ(z.at<uint8_t>(25, 1), 255);  // 40 mod 20 = 0
  EXPECT_EQ(z.at<uint8_t>(25, 0), 0);    // 39 mod 20 = 19
  // The wave repeats every 50 rows.
  EXPECT_EQ(cv::countNonZero(z.row(7) != z.row(57)), 0);
}

TEST(GeometryZigzag, StrengthThresholdsChooseTheFilter) {
  Image layer = Image::create(Mode::RGB, 40, 20, cv::Scalar(100, 100, 100));
  layer.mat.at<cv::Vec3b>(10, 20) = cv::Vec3b(140, 140, 140);
  PerspectiveAnalysis a;
  a.perspective_strength = 0.099;
  EXPECT_EQ(Z::apply_precompensation_filter(layer, a).mat.data, layer.mat.data);
  // Exactly 0.1: no redraw on account of the strength, but the edge-enhance-more kernel.
  a.perspective_strength = 0.1;
  EXPECT_TRUE(Z::adjustment_factors(a).neutral());
  const Image sharp = Z::apply_precompensation_filter(layer, a);
  EXPECT_EQ(sharp.mat.at<cv::Vec3b>(10, 20), cv::Vec3b(255, 255, 255));  // 9 x 140 - 8 x 100
  EXPECT_EQ(sharp.mat.at<cv::Vec3b>(10, 21), cv::Vec3b(60, 60, 60));     // 9 x 100 - 7 x 100 - 140
  EXPECT_EQ(sharp.mat.at<cv::Vec3b>(5, 5), cv::Vec3b(100, 100, 100));
  // Above 0.3: unsharp mask, which leaves differences of 10 or less alone.
  a.perspective_strength = 0.31;
  const Image unsharp = Z::apply_precompensation_filter(layer, a);
  EXPECT_GT(unsharp.mat.at<cv::Vec3b>(10, 20)[0], 140);
  EXPECT_EQ(unsharp.mat.at<cv::Vec3b>(10, 21), cv::Vec3b(100, 100, 100));
}

TEST(GeometryZigzag, EdgeHardeningKeepsStepsAndSoftensThePixelBefore) {
  // Black left half, white right half, RGBA with a see-through alpha.
  Image layer = Image::create(Mode::RGBA, 20, 6, cv::Scalar(0, 0, 0, 90));
  layer.mat.colRange(10, 20).setTo(cv::Scalar(255, 255, 255, 90));
  const Image out = Z::enhance_zigzag_edges(layer, {});
  ASSERT_EQ(out.mode, Mode::RGBA);
  for (int y = 0; y < 6; ++y) {
    EXPECT_EQ(out.mat.at<cv::Vec4b>(y, 10), cv::Vec4b(255, 255, 255, 255));  // the step itself
    EXPECT_EQ(out.mat.at<cv::Vec4b>(y, 9), cv::Vec4b(27, 27, 27, 255));      // just before it
    // Two or more away from the step: unchanged.
    EXPECT_EQ(out.mat.at<cv::Vec4b>(y, 8), cv::Vec4b(0, 0, 0, 255));
    EXPECT_EQ(out.mat.at<cv::Vec4b>(y, 12), cv::Vec4b(255, 255, 255, 255));
  }
}

TEST(GeometryZigzag, WholeChainOnAPlainShiftKeepsTheTextButTurnsItGreyAndOpaque) {
  Image layer = Image::create(Mode::RGBA, 200, 100, cv::Scalar(0, 0, 0, 0));
  cv::rectangle(layer.mat, cv::Rect(50, 30, 60, 30), cv::Scalar(200, 30, 30, 255), cv::FILLED);
  const Image out = optimize_zigzag_perspective(layer, kLayer, rect_corners(Rect{35, 12, 200, 100}));
  ASSERT_EQ(out.mode, Mode::RGBA);
  const cv::Vec4b inside = out.mat.at<cv::Vec4b>(45, 80);
  EXPECT_EQ(inside[0], inside[1]);
  EXPECT_EQ(inside[3], 255);
  EXPECT_GT(inside[0], 0);  // the block is still there
  EXPECT_EQ(out.mat.at<cv::Vec4b>(5, 5), cv::Vec4b(0, 0, 0, 255));
  // A strong trapezoid replaces the layer by a grey zigzag.
  const Image replaced =
      optimize_zigzag_perspective(layer, kLayer, {Point{95, 0}, Point{105, 0}, Point{200, 100}, Point{0, 100}});
  EXPECT_GT(cv::countNonZero(replaced.mat.reshape(1).col(0)), 0);
}

}  // namespace
}  // namespace kelvora::raster::geometry

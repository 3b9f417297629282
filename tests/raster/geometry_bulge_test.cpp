// The concave/convex bulge warp.
#include "raster/geometry/bulge_warp.hpp"

#include <gtest/gtest.h>

namespace kelvora::raster::geometry {
namespace {

using imaging::Image;
using imaging::Mode;

// Grey value = column index: a sample's value tells where it was read from.
Image column_ramp(int w, int h) {
  Image img = Image::create(Mode::L, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.mat.at<uint8_t>(y, x) = uint8_t(x);
  return img;
}

TEST(GeometryBulge, TinyStrengthsLeaveTheLayerAlone) {
  const Image layer = column_ramp(120, 80);
  for (double s : {0.0, 0.0009, -0.0009}) {
    const Image out = preapply_concave_convex_to_pattern(layer, {true, s});
    EXPECT_EQ(out.mat.data, layer.mat.data) << s;
  }
  EXPECT_EQ(preapply_concave_convex_to_pattern(layer, {false, 0.8}).mat.data, layer.mat.data);
  // From 0.001 the whole layer is inside the warped region: even a corner pixel moves.
  const Image strong = preapply_concave_convex_to_pattern(layer, {true, -1.0});
  EXPECT_NE(strong.mat.data, layer.mat.data);
  EXPECT_NE(strong.mat.at<uint8_t>(0, 5), layer.mat.at<uint8_t>(0, 5));
  // The pre-warp needs more than 0.001; the warp itself runs from 0.001.
  EXPECT_EQ(preapply_concave_convex_to_pattern(layer, {true, 0.001}).mat.data, layer.mat.data);
  EXPECT_NE(apply_concave_convex_transform(layer, 60, 40, 0.001, 100).mat.data, layer.mat.data);
  EXPECT_EQ(apply_concave_convex_transform(layer, 60, 40, 0.0009, 100).mat.data, layer.mat.data);
}

TEST(GeometryBulge, LargeLayersAreWarpedAtAboutEightHundredBySixHundred) {
  struct Case {
    int w, h, ww, wh;
  } cases[] = {
      {800, 600, 800, 600}, {801, 600, 800, 599}, {4000, 3000, 960, 720},
      {960, 720, 800, 600}, {900, 1300, 900, 1300},  // tall, no wider than 960: full size
  };
  for (const Case& c : cases) {
    const BulgeWorkSize s = bulge_work_size(c.w, c.h);
    EXPECT_EQ(s.size, (Size{c.ww, c.wh})) << c.w << "x" << c.h;
  }
  // The reduced warp comes back at the layer's own size and mode.
  const Image big = Image::create(Mode::RGBA, 801, 600, cv::Scalar(10, 20, 30, 255));
  const Image out = apply_concave_convex_transform(big, 400, 300, 0.5, 200);
  EXPECT_EQ(out.width(), 801);
  EXPECT_EQ(out.height(), 600);
  EXPECT_EQ(out.mode, Mode::RGBA);
}

TEST(GeometryBulge, CentreIsMagnifiedOrShrunkByTheStrength) {
  const Image ramp = column_ramp(201, 201);
  struct Case {
    double strength;
    int offset;
    int lo, hi;  // where the sample was read from
  } cases[] = {
      // Convex at full strength: scale 0.4 at the centre, 2.5x magnification.
      {1.0, 1, 100, 100},
      {1.0, 10, 103, 105},
      {1.0, -10, 95, 97},
      // Concave at full strength: scale 1.5 at the centre.
      {-1.0, 10, 114, 116},
      {-1.0, -10, 84, 86},
  };
  for (const Case& c : cases) {
    const Image out = apply_concave_convex_transform(ramp, 100, 100, c.strength, 80);
    const int v = out.mat.at<uint8_t>(100, 100 + c.offset);
    EXPECT_GE(v, c.lo) << c.strength << " at " << c.offset;
    EXPECT_LE(v, c.hi) << c.strength << " at " << c.offset;
  }
  // Beyond 1.2 radii nothing changes.
  const Image out = apply_concave_convex_transform(ramp, 100, 100, 1.0, 50);
  EXPECT_EQ(out.mat.at<uint8_t>(100, 170), 170);
  EXPECT_EQ(out.mat.at<uint8_t>(100, 161), 161);
  EXPECT_NE(out.mat.at<uint8_t>(100, 159), 159);
}

TEST(GeometryBulge, ConcaveEdgesTakeTheBorderValues) {
  const Image ramp = column_ramp(100, 60);
  const Image out = preapply_concave_convex_to_pattern(ramp, {true, -1.0});
  // Samples beyond the right border are clipped to the last column, not wrapped.
  EXPECT_EQ(out.mat.at<uint8_t>(30, 99), 99);
  EXPECT_EQ(out.mat.at<uint8_t>(30, 0), 0);
}

}  // namespace
}  // namespace kelvora::raster::geometry

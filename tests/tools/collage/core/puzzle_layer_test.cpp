// The layer's picture: scale, rotation, warp and opacity, the one-entry
// cache, the warp's placement, and the lightweight transform.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>

#include "imaging/convert.hpp"
#include "tools/collage/core/lightweight_perspective.hpp"
#include "tools/collage/core/puzzle_layer.hpp"

using namespace kelvora;
using namespace kelvora::collage;
using imaging::Image;
using imaging::Mode;

namespace {

// The fourth value is the alpha of an RGBA picture; an RGB picture has no channel for it.
imaging::ImagePtr solid(int w, int h, Mode mode = Mode::RGBA) {
  return std::make_shared<const Image>(Image::create(mode, w, h, cv::Scalar(200, 120, 40, 255)));
}

// A smooth picture: gradients, no edges.
imaging::ImagePtr smooth(int w, int h) {
  // The channels stay within 40 to 190, 60 to 180 and 60 to 180, so no cast to uint8_t wraps round
  // and puts a hard edge into the gradients.
  Image img = Image::create(Mode::RGBA, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.mat.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(40 + 150.0 * x / w), uint8_t(60 + 120.0 * y / h),
                                              uint8_t(120 + 60.0 * std::sin(x * 0.02) * std::cos(y * 0.02)), 255);
  return std::make_shared<const Image>(std::move(img));
}

// The quad equals the picture's rectangle and perspective_modified keeps its default, so the warp
// is enabled but has nothing to do.
PuzzleLayer unedited_layer(int w, int h, Point at) {
  PuzzleLayer layer("layer_001", solid(w, h), at);
  layer.perspective_enabled = true;
  layer.perspective_points = Quad{Point{at.x, at.y}, Point{at.x + w, at.y}, Point{at.x + w, at.y + h},
                                  Point{at.x, at.y + h}};
  return layer;
}

}  // namespace

// Each size is at least 1 and is rounded half to even. At 45 degrees the turned picture spans (200
// + 100) x 0.7071 = 212.13 px; around the centre (100, 50) that is -6.07 to 206.07 across, and
// rounding both ends outward gives -7 to 207, the 214 expected here.
TEST(PuzzleLayerTransform, SizesOfScaleAndRotation) {
  struct Case {
    int w, h;
    double scale, rotation;
    int want_w, want_h;
  } cases[] = {
      {5, 5, 0.1, 0, 1, 1},     // never 0
      {5, 5, 0.5, 0, 2, 2},     // 2.5 -> 2 (half to even)
      {3, 3, 2.5, 0, 8, 8},     // 7.5 -> 8
      {200, 100, 1, 90, 100, 200},
      {200, 100, 1, -90, 100, 200},
      {200, 100, 1, 180, 200, 100},
      {200, 100, 1, 45, 214, 214},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " scale " << c.scale << " rot " << c.rotation);
    PuzzleLayer layer("layer_001", solid(c.w, c.h, Mode::RGB));
    layer.scale = c.scale;
    layer.rotation = c.rotation;
    auto out = layer.get_transformed_image();
    ASSERT_TRUE(out);
    // The source is RGB, but the result has alpha, which a turned picture needs for its clear
    // corners.
    EXPECT_EQ(out->mode, Mode::RGBA);
    EXPECT_EQ(out->width(), c.want_w);
    EXPECT_EQ(out->height(), c.want_h);
  }
}

TEST(PuzzleLayerTransform, RotationLeavesNewCornersClearAndOpacityTruncates) {
  PuzzleLayer layer("layer_001", solid(200, 100));
  layer.rotation = 45;
  auto turned = layer.get_transformed_image();
  EXPECT_EQ(turned->mat.at<cv::Vec4b>(0, 0)[3], 0);
  EXPECT_EQ(turned->mat.at<cv::Vec4b>(turned->height() / 2, turned->width() / 2)[3], 255);

  PuzzleLayer half("layer_002", solid(10, 10));
  half.opacity = 0.5;
  // 0.5 x 255 = 127.5, and the fraction is cut off, so 127 and not 128.
  EXPECT_EQ(half.get_transformed_image()->mat.at<cv::Vec4b>(5, 5)[3], 127);
  EXPECT_EQ(half.original_image->mat.at<cv::Vec4b>(5, 5)[3], 255);  // the source is untouched
}

TEST(PuzzleLayerTransform, MovesHitTheCacheAndAReplacedSourceMisses) {
  PuzzleLayer layer = unedited_layer(120, 80, {100, 100});
  layer.scale = 0.5;
  // The pointers are compared below, so equality means the very same picture came back. Holding
  // `first` also keeps its address occupied, so a newly made result cannot pass for it by landing
  // there.
  auto first = layer.get_transformed_image();
  layer.move_by(37, -12);
  EXPECT_EQ(layer.get_transformed_image(), first);  // neither position nor unedited points count
  EXPECT_EQ(layer.perspective_offset, (Point{0, 0}));  // never edited: never warped

  // A new picture of the same size, even one that reuses the old address, misses.
  layer.original_image = solid(120, 80);
  EXPECT_NE(layer.get_transformed_image(), first);
}

TEST(PuzzleLayerWarp, DraggedCornerShiftsTheOutputAndLandsOnThePoint) {
  const int w = 200, h = 100;
  PuzzleLayer layer = unedited_layer(w, h, {300, 200});
  (*layer.perspective_points)[0].x -= 30;  // top-left 30 px to the left
  // Without this flag the moved point would be ignored, as the unedited points are in the cache
  // test.
  layer.perspective_modified = true;
  auto out = layer.get_transformed_image();
  // get_transformed_image also sets perspective_offset, so it has to run first. The quad starts 30
  // px left of the layer, and a margin of 50 makes -80; across it is 230 px wide, plus 50 on both
  // sides, 330 = w + 130.
  EXPECT_EQ(layer.perspective_offset, (Point{-80, -50}));
  EXPECT_EQ(out->width(), w + 130);
  EXPECT_EQ(out->height(), h + 100);
  // The source's top-left corner lands on the dragged point (270, 200): the
  // pixel just inside it is opaque, the one outside clear.
  const int cx = int(270 - (300 - 80)), cy = int(200 - (200 - 50));
  // Here cx = 270 - 220 = 50 and cy = 200 - 150 = 50, so the pixels looked at are (51, 51) and
  // (48, 48).
  EXPECT_GT(out->mat.at<cv::Vec4b>(cy + 1, cx + 1)[3], 200);
  EXPECT_EQ(out->mat.at<cv::Vec4b>(cy - 2, cx - 2)[3], 0);
}

TEST(PuzzleLayerWarp, QuadFarRightIsNotCutOff) {
  PuzzleLayer layer("layer_001", solid(200, 100), {0, 0});
  layer.perspective_enabled = true;
  layer.perspective_modified = true;
  layer.perspective_points = Quad{Point{120, 0}, Point{400, 10}, Point{380, 100}, Point{130, 90}};
  auto out = layer.get_transformed_image();
  // The quad starts at 120, right of the layer's own origin, and the offset stays 0 instead of
  // turning positive. The output then has to reach from 0 to 400 plus the margin of 50; a width
  // taken from the quad's span of 280 would cut it off.
  EXPECT_EQ(layer.perspective_offset.x, 0);
  EXPECT_EQ(out->width(), 450);
}

// Four points on one line enclose no area, so no warp exists. With either engine the layer falls
// back to its picture at the plain 60 x 40.
TEST(PuzzleLayerWarp, CollinearQuadStaysUnwarped) {
  for (WarpEngine engine : {WarpEngine::Standard, WarpEngine::Lightweight}) {
    PuzzleLayer layer("layer_001", solid(60, 40), {0, 0});
    layer.perspective_enabled = true;
    layer.perspective_modified = true;
    layer.perspective_points = Quad{Point{0, 0}, Point{10, 10}, Point{20, 20}, Point{30, 30}};
    auto out = layer.get_transformed_image(engine);
    EXPECT_EQ(out->width(), 60);
    EXPECT_EQ(out->height(), 40);
  }
  // Asked directly, the transform reports the failure with a result that tests false; it is the
  // layer that turns this into an unwarped picture.
  EXPECT_FALSE(collage::get_lightweight_perspective().transform_image(
      *solid(60, 40), {{0, 0}, {60, 0}, {60, 40}, {0, 40}}, {{0, 0}, {10, 10}, {20, 20}, {30, 30}}));
}

TEST(PuzzleLayerWarp, MatchesTheMatrixLibrarysWarpOnASmoothPicture) {
  const int w = 300, h = 200;
  PuzzleLayer layer("layer_001", smooth(w, h), {100, 100});
  layer.perspective_enabled = true;
  layer.perspective_modified = true;
  layer.perspective_points = Quad{Point{80, 90}, Point{420, 120}, Point{390, 330}, Point{110, 280}};
  // Must come before the offset is read below, because this call computes it.
  auto ours = layer.get_transformed_image();

  // The same placement computed with the matrix library's own functions.
  const double ox = layer.perspective_offset.x, oy = layer.perspective_offset.y;
  std::vector<cv::Point2f> src{{0, 0}, {float(w), 0}, {float(w), float(h)}, {0, float(h)}}, dst;
  // From collage coordinates to pixels of the output: take off the layer's position, then the
  // offset. With an offset of -70 the first corner's x becomes 80 - 100 + 70 = 50, the margin.
  for (const Point& p : *layer.perspective_points) dst.emplace_back(float(p.x - 100 - ox), float(p.y - 100 - oy));
  cv::Mat m = cv::getPerspectiveTransform(src, dst);
  cv::Mat theirs;
  // The matrix leads from source to output, and warpPerspective inverts it itself. Taking the size
  // of our result lets the two be compared pixel by pixel.
  cv::warpPerspective(layer.original_image->mat, theirs, m, ours->mat.size(), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));
  ASSERT_EQ(theirs.size(), ours->mat.size());
  // Compare well inside the quad (both fully opaque there).
  cv::Mat inside(ours->mat.size(), CV_8UC1, cv::Scalar(0));
  std::vector<cv::Point> poly;
  for (const auto& p : dst) poly.emplace_back(cvRound(p.x), cvRound(p.y));
  cv::fillConvexPoly(inside, poly, cv::Scalar(255));
  // Four passes of the default 3 x 3 kernel take about 4 px off the border, where the two warps
  // may blend with the clear surroundings differently.
  cv::erode(inside, inside, cv::Mat(), cv::Point(-1, -1), 4);
  cv::Mat diff;
  cv::absdiff(ours->mat, theirs, diff);
  // A mean for each channel, alpha included, so single steps of rounding pass while a shifted or
  // wrongly scaled warp would raise it.
  const cv::Scalar mean = cv::mean(diff, inside);
  for (int c = 0; c < 4; ++c) EXPECT_LT(mean[c], 2.0) << "channel " << c;
}

TEST(LightweightPerspective, CoefficientsAndFallbacks) {
  const auto& lw = collage::get_lightweight_perspective();
  using raster::geometry::Quad;
  const Quad square{Point{0, 0}, Point{10, 0}, Point{10, 10}, Point{0, 10}};
  // Items 2 and 5 are the shifts, and 6 and 7 the perspective terms, which are 0 when the quads
  // are equal.
  const auto identity = lw.calculate_perspective_coefficients(square, square);
  const std::array<double, 8> want{1, 0, 0, 0, 1, 0, 0, 0};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(identity[i], want[i], 1e-9);
  // Four targets on a line: no exact solve; the affine map through the first
  // three pairs cannot be fixed either, so the identity.
  const Quad line{Point{0, 0}, Point{1, 1}, Point{2, 2}, Point{3, 3}};
  const auto fallback = lw.calculate_perspective_coefficients(square, line);
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(fallback[i], want[i], 1e-9);
  // Three pairs fix an affine map even when the fourth breaks the exact solve.
  const Quad shifted{Point{5, 5}, Point{15, 5}, Point{15, 15}, Point{15, 15}};
  const auto affine = lw.calculate_affine_coefficients(square, shifted);
  // The shift is negative because the coefficients lead from the target back to the source: target
  // (5, 5) comes from source (0, 0), and 5 - 5 = 0.
  EXPECT_NEAR(affine[2], -5, 1e-9);
  EXPECT_NEAR(affine[5], -5, 1e-9);
  EXPECT_DOUBLE_EQ(lw.polygon_area({{0, 0}, {10, 0}, {10, 10}, {0, 10}}), 100.0);
}

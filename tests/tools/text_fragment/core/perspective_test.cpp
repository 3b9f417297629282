// The corner quad and the two warps of the text layer.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "tools/text_fragment/core/perspective_quad.hpp"
#include "tools/text_fragment/core/perspective_warp.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"

namespace kelvora::text_fragment {
namespace {

using imaging::Image;
using imaging::Mode;

// Starts from the defaults and writes the changes in order, so a key given twice keeps its last
// value.
Config with(std::initializer_list<std::pair<const char*, Config>> changes) {
  Config c = default_config();
  for (const auto& [k, v] : changes) c[k] = v;
  return c;
}

// Corners run clockwise on the screen from the top left, so 0 and 2 are opposite. The checks below
// index by this order. Right and bottom are outer edges, one past the last pixel.
Quad box_corners(double l, double t, double r, double b) {
  return {cv::Point2d(l, t), cv::Point2d(r, t), cv::Point2d(r, b), cv::Point2d(l, b)};
}

// A smooth opaque picture: two gentle gradients.
Image smooth(int w, int h) {
  Image img = Image::create(Mode::RGBA, w, h);
  // Integer division keeps both ramps inside a byte: at 300 x 200 the first channel ends at 40 +
  // 149 = 189 and the second at 30 + 179 = 209.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.mat.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(40 + 150 * x / w), uint8_t(30 + 180 * y / h), 90, 255);
  return img;
}

TEST(QuadWarp, VisibleBoxCornersLandOnTheQuad) {
  Image layer = Image::create(Mode::RGBA, 220, 120);
  // The opaque box spans x 20 to 200 and y 10 to 110 inside a transparent margin. Mapping the
  // whole layer instead of this box would leave the visible corners short of the quad.
  layer.mat(cv::Rect(20, 10, 180, 100)).setTo(cv::Scalar(200, 100, 50, 255));
  const Quad source = box_corners(20, 10, 200, 110);
  const Quad quad{cv::Point2d(300, 200), cv::Point2d(760, 150), cv::Point2d(820, 520), cv::Point2d(260, 470)};
  const Image out = apply_advanced_perspective_transform(layer, source, quad, 1200, 800);
  ASSERT_EQ(out.width(), 1200);
  for (const auto& corner : quad) {
    // The nearest touched pixel centre lies within 1 px (plus half a pixel's diagonal).
    double nearest = 1e9;
    // Searches 9 x 9 pixels around the corner. Every corner lies well inside the canvas, so no
    // bounds check is needed, and if nothing was drawn there nearest stays at 1e9 and the check
    // fails.
    for (int y = int(corner.y) - 4; y <= int(corner.y) + 4; ++y)
      for (int x = int(corner.x) - 4; x <= int(corner.x) + 4; ++x)
        if (out.mat.at<cv::Vec4b>(y, x)[3] > 0) nearest = std::min(nearest, std::hypot(x + 0.5 - corner.x, y + 0.5 - corner.y));
    EXPECT_LE(nearest, 1.0 + 0.71) << corner;
  }
}

TEST(QuadWarp, AgreesWithOpenCvOnASmoothPicture) {
  const Image layer = smooth(300, 200);
  const Quad source = box_corners(0, 0, 300, 200);
  const Quad quad{cv::Point2d(200, 150), cv::Point2d(900, 100), cv::Point2d(1000, 650), cv::Point2d(150, 600)};
  const Image ours = apply_advanced_perspective_transform(layer, source, quad, 1200, 800);
  cv::Point2f from[4], to[4];
  for (int i = 0; i < 4; ++i) from[i] = cv::Point2f(float(source[i].x), float(source[i].y)), to[i] = cv::Point2f(float(quad[i].x), float(quad[i].y));
  cv::Mat ref;
  cv::warpPerspective(layer.mat, ref, cv::getPerspectiveTransform(from, to), cv::Size(1200, 800), cv::INTER_LINEAR,
                      cv::BORDER_CONSTANT, cv::Scalar::all(0));
  // Inside the quad, away from its outline.
  cv::Mat inside(800, 1200, CV_8UC1, cv::Scalar(0));
  std::vector<cv::Point> pts;
  for (const auto& p : quad) pts.emplace_back(int(p.x), int(p.y));
  cv::fillConvexPoly(inside, pts, cv::Scalar(255));
  // A 7 x 7 erosion takes 3 px off the mask's outline, which keeps differences in edge smoothing
  // out of the mean.
  cv::erode(inside, inside, cv::Mat::ones(7, 7, CV_8UC1));
  cv::Mat diff;
  cv::absdiff(ours.mat, ref, diff);
  const cv::Scalar mean = cv::mean(diff, inside);
  // The ramps change by less than one level per source pixel, so small differences in sampling
  // position cost little against the limit of 2. Alpha is held to the same limit.
  for (int c = 0; c < 4; ++c) EXPECT_LT(mean[c], 2.0) << c;
}

TEST(QuadWarp, DegenerateQuadsStillRender) {
  Image layer = Image::create(Mode::RGBA, 100, 50, cv::Scalar(10, 20, 30, 255));
  const Quad source = box_corners(0, 0, 100, 50);
  struct Case {
    const char* what;
    Quad quad;
  } cases[] = {
      {"collinear", {cv::Point2d(100, 100), cv::Point2d(300, 100), cv::Point2d(500, 100), cv::Point2d(700, 100)}},
      {"coinciding corners", {cv::Point2d(100, 100), cv::Point2d(100, 100), cv::Point2d(400, 300), cv::Point2d(100, 300)}},
  };
  for (const auto& c : cases) {
    // The first quad has no area and the second is a triangle. Only the road taken and the output
    // width are checked, not the pixels.
    const WarpedLayer w = apply_perspective_transform(layer, source, &c.quad, 800, 600, default_config());
    EXPECT_TRUE(w.through_quad) << c.what;
    EXPECT_EQ(w.image.width(), 800) << c.what;
  }
}

TEST(CornerQuad, RotationAboutTheCanvasCentre) {
  const Quad q = box_corners(700, 400, 800, 500);
  const auto turned = rotate_quad(q, 30, 1200, 800);
  ASSERT_TRUE(turned);
  // The corner lies (100, 0) from the centre (600, 400). Turned by 30 degrees that is (86.60, 50),
  // and with y pointing down a positive angle turns clockwise.
  EXPECT_NEAR((*turned)[0].x, 686.60, 0.005);
  EXPECT_NEAR((*turned)[0].y, 450.00, 0.005);
  // The threshold is on the angle's magnitude: 0.09 gives no quad, while -0.1 already turns.
  EXPECT_FALSE(rotate_quad(q, 0.09, 1200, 800));
  EXPECT_TRUE(rotate_quad(q, -0.1, 1200, 800));
}

TEST(CornerQuad, SetUpRescaleAndPresets) {
  // 10 px outside the bounds, clamped to the canvas.
  const auto q = quad_from_bounds({5, 100, 300, 790}, 10, 1200, 800);
  // Left is 5 - 10 = -5, clamped to 0; bottom is 790 + 10 = 800, just on the canvas edge.
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)[0], cv::Point2d(0, 90));
  EXPECT_EQ((*q)[2], cv::Point2d(310, 800));
  // Right lies left of left here, so there is no box to build a quad from.
  EXPECT_FALSE(quad_from_bounds({10, 10, 5, 20}, 10, 1200, 800));
  // A backdrop of half the width halves every x.
  const Quad half = rescale_quad(box_corners(100, 50, 900, 700), 1200, 800, 600, 800);
  EXPECT_EQ(half[1], cv::Point2d(450, 50));
  // An old size of zero leaves the quad as it is instead of dividing by it.
  EXPECT_EQ(rescale_quad(half, 0, 0, 5, 5)[1], half[1]);
  // Measuring afresh: two set-ups give one quad.
  FontCache fonts;
  const Config cfg = default_config();
  const Quad a = initial_quad(cfg, std::nullopt, 0.5, 0.5, fonts), b = initial_quad(cfg, std::nullopt, 0.5, 0.5, fonts);
  EXPECT_EQ(a, b);
  // The centre 0.5 falls at x = 600 on the default 1200 px canvas, so opposite corners must lie on
  // either side.
  EXPECT_LT(a[0].x, 600);
  EXPECT_GT(a[2].x, 600);
  ASSERT_EQ(perspective_presets().size(), 6u);
  EXPECT_STREQ(perspective_presets()[5].label, "旋转");
  EXPECT_EQ(perspective_presets()[5].z, 45);
  EXPECT_EQ(perspective_presets()[1].y, -30);
}

TEST(SimpleWarp, RotationThresholdAndTiltSizes) {
  const Image layer = smooth(200, 80);
  // Exactly 1 degree still counts as no rotation; only beyond it does the picture change size.
  EXPECT_EQ(apply_simple_perspective_transform(layer, with({{"rotation_z", 1.0}})).mat.size(), layer.mat.size());
  EXPECT_NE(apply_simple_perspective_transform(layer, with({{"rotation_z", 1.01}})).mat.size(), layer.mat.size());
  const double c30 = std::cos(30 * CV_PI / 180);
  const Image lean = apply_simple_perspective_transform(layer, with({{"rotation_y", -30.0}}));
  // Width shrinks by the cosine, 173.2 cut to 173. Height grows by half the width, since sin 30 is
  // 0.5: 80 + 100 = 180.
  EXPECT_EQ(lean.width(), int(200 * c30));
  EXPECT_EQ(lean.height(), int(80 + 200 / 2.0));
  const Image flip = apply_simple_perspective_transform(layer, with({{"rotation_x", -30.0}}));
  EXPECT_EQ(flip.height(), int(80 * c30));
  // Both tilts of one magnitude give one picture.
  const Image other = apply_simple_perspective_transform(layer, with({{"rotation_y", 30.0}}));
  // countNonZero takes one channel only, hence the reshape, which lays the four channels side by
  // side.
  EXPECT_EQ(cv::countNonZero(other.mat.reshape(1) != lean.mat.reshape(1)), 0);
  // The output is capped at 2000 px a side.
  const Image huge = apply_3d_perspective(Image::create(Mode::RGBA, 3000, 100, cv::Scalar(1, 1, 1, 255)), 0, -30);
  EXPECT_LE(std::max(huge.width(), huge.height()), 2000);
}

TEST(QuadWarp, NewTextRendersUnwarpedThenWarpedIntoItsQuad) {
  FontCache fonts;
  Random rng(1);
  RenderInput input;
  input.config = with({{"fragment_enabled", false}});
  const PreviewResult first = render_preview(input, fonts, rng);
  // With no quad in the input the render draws the text flat and hands back a quad to use next.
  // This must hold before the optionals are read below.
  ASSERT_TRUE(first.products.first_quad);
  EXPECT_FALSE(first.products.last_text_is_advanced);
  const Bounds b = *first.products.text_bounds;
  const Quad q = *first.products.first_quad;
  EXPECT_EQ(q[0], cv::Point2d(b[0] - 10, b[1] - 10));
  EXPECT_EQ(q[2], cv::Point2d(b[2] + 10, b[3] + 10));
  input.quad = q;
  const PreviewResult second = render_preview(input, fonts, rng);
  EXPECT_TRUE(second.products.last_text_is_advanced);
  // The visible text now fills the quad: its box reaches the quad's corners.
  cv::Mat alpha;
  // boundingRect then spans every pixel with any alpha. Its br() is one past the last pixel, which
  // makes it comparable with the quad's edge.
  cv::extractChannel(second.products.last_text_layer->mat, alpha, 3);
  const cv::Rect inked = cv::boundingRect(alpha);
  EXPECT_NEAR(inked.x, q[0].x, 1.0);
  EXPECT_NEAR(inked.br().x, q[2].x, 1.0);
  EXPECT_NEAR(inked.br().y, q[2].y, 1.0);
}

}  // namespace
}  // namespace kelvora::text_fragment

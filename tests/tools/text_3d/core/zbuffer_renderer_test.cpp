// Our renderer against pictures whose right answer is known.
#include "tools/text_3d/core/zbuffer_renderer.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <set>

#include "imaging/codec.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_3d/core/render_output.hpp"

using namespace kelvora::text_3d;
using kelvora::imaging::Image;

namespace {

// One quad as four x, y, z corners in outline order, with its colour and the middle point, which
// is projected to find a pixel well inside the face.
struct Face {
  std::array<float, 12> corners;
  std::array<double, 3> rgb;
  std::array<double, 3> centre;
};

// The unit cube's faces, one primary or secondary colour each.
std::vector<Face> cube_faces() {
  // The order is relied on: the visibility test picks faces by index. Channels are 0 or 1, so they
  // become exactly 0 or 255 in the picture, and red and blue faces both in view reveal swapped
  // channels.
  return {
      {{1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1}, {1, 0, 0}, {1, .5, .5}},  // +x red
      {{0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0}, {0, 1, 1}, {0, .5, .5}},  // −x cyan
      {{0, 1, 0, 0, 1, 1, 1, 1, 1, 1, 1, 0}, {1, 0, 1}, {.5, 1, .5}},  // +y magenta
      {{0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 1}, {0, 1, 0}, {.5, 0, .5}},  // −y green
      {{0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1}, {0, 0, 1}, {.5, .5, 1}},  // +z blue
      {{0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0}, {1, 1, 0}, {.5, .5, 0}},  // −z yellow
  };
}

// Covers exactly 0 to 1 on each axis, with no margin around the cube. The test that looks for the
// cube at the canvas edges depends on this.
AxisBox unit_box() {
  AxisBox box;
  box.centre = {0.5, 0.5, 0.5};
  box.half = {0.5, 0.5, 0.5};
  box.aspect = {1, 1, 1};
  return box;
}

// Keeps the order of the faces, so shuffling them beforehand changes the order in which the quads
// are drawn.
QuadSet quads_of(const std::vector<Face>& faces) {
  QuadSet q;
  for (const auto& f : faces) q.add(f.corners, f.rgb);
  return q;
}

// Takes x before y, as project returns them, while the matrix wants the row first. Fractions are
// cut off, and the point must lie inside the image.
cv::Vec4b pixel(const Image& img, double x, double y) {
  return img.mat.at<cv::Vec4b>(static_cast<int>(y), static_cast<int>(x));
}

TEST(ZBufferRenderer, UnitCubeShowsItsThreeNearFacesInTheirColours) {
  const int W = 400, H = 300;
  const ViewTransform view(unit_box(), 30, 45, W, H);
  const QuadSet quads = quads_of(cube_faces());
  // A layer is a pointer to its quads and an edge width; 0.0 draws no edge, so only the face
  // colours can appear.
  const Image img = render_quads(view, W, H, {{&quads, 0.0}});
  ASSERT_EQ(img.width(), W);
  ASSERT_EQ(img.height(), H);
  const auto faces = cube_faces();
  const std::set<int> visible = {0, 3, 4};  // +x, −y, +z
  std::set<std::tuple<int, int, int>> allowed;
  // Collects the three colours found at the face centres. The scan below then accepts no others,
  // so a hidden face showing through, or a blended pixel at an edge, fails the test.
  for (int f : visible) {
    const auto c = view.project(faces[f].centre[0], faces[f].centre[1], faces[f].centre[2]);
    const cv::Vec4b px = pixel(img, c[0], c[1]);
    SCOPED_TRACE(f);
    EXPECT_EQ(px[3], 255);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(px[ch], faces[f].rgb[ch] * 255);
    allowed.insert({px[0], px[1], px[2]});
  }
  for (auto [x, y] : {std::pair{0, 0}, {W - 1, 0}, {0, H - 1}, {W - 1, H - 1}}) EXPECT_EQ(img.mat.at<cv::Vec4b>(y, x)[3], 0);
  size_t opaque = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const cv::Vec4b p = img.mat.at<cv::Vec4b>(y, x);
      if (p[3] == 0) {
        ASSERT_EQ(p, cv::Vec4b(0, 0, 0, 0));
        continue;
      }
      ASSERT_EQ(p[3], 255);
      ASSERT_TRUE(allowed.count({p[0], p[1], p[2]})) << x << "," << y;
      ++opaque;
    }
  EXPECT_GT(opaque, static_cast<size_t>(W * H / 4));
  // The box fills the canvas: the cube touches two opposite canvas edges.
  bool left = false, right = false, top = false, bottom = false;
  for (int y = 0; y < H; ++y) left |= img.mat.at<cv::Vec4b>(y, 0)[3] != 0, right |= img.mat.at<cv::Vec4b>(y, W - 1)[3] != 0;
  for (int x = 0; x < W; ++x) top |= img.mat.at<cv::Vec4b>(0, x)[3] != 0, bottom |= img.mat.at<cv::Vec4b>(H - 1, x)[3] != 0;
  EXPECT_TRUE((left && right) || (top && bottom));
}

TEST(ZBufferRenderer, QuadsInAnyOrderGiveTheSamePixels) {
  const int W = 320, H = 240;
  const ViewTransform view(unit_box(), 18, 129, W, H);
  auto faces = cube_faces();
  const QuadSet forward = quads_of(faces);
  const Image a = render_quads(view, W, H, {{&forward, 0.0}});
  // The fixed seed makes a failure repeatable. Faces must be hidden by depth and not by drawing
  // order, and pixels along a shared edge must also go to the same face each time.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(faces.begin(), faces.end(), rng);
    const QuadSet shuffled = quads_of(faces);
    const Image b = render_quads(view, W, H, {{&shuffled, 0.0}});
    // The largest difference over all channels must be zero, so not even one pixel may change by
    // one step.
    ASSERT_EQ(cv::norm(a.mat, b.mat, cv::NORM_INF), 0.0) << round;
  }
}

TEST(ZBufferRenderer, QuadsSharingEdgesLeaveNoGaps) {
  // A 4 × 4 grid of unit squares on the top of a box, seen at an angle:
  // every pixel inside the grid's outline is covered.
  QuadSet grid;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      const float x0 = static_cast<float>(i), y0 = static_cast<float>(j);
      grid.add({x0, y0, 1, x0, y0 + 1, 1, x0 + 1, y0 + 1, 1, x0 + 1, y0, 1}, {0.5, 0.5, 0.5});
    }
  AxisBox box;
  box.centre = {2, 2, 1};
  box.half = {2, 2, 2};
  box.aspect = {1, 1, 1};
  const int W = 300, H = 300;
  const ViewTransform view(box, 37, 23, W, H);
  const Image img = render_quads(view, W, H, {{&grid, 0.0}});
  // The same area as one quad has no inner edges, so it serves as the reference: a gap between
  // grid squares, or a pixel outside the outline, shows up as a difference.
  QuadSet whole;
  whole.add({0, 0, 1, 0, 4, 1, 4, 4, 1, 4, 0, 1}, {0.5, 0.5, 0.5});
  const Image single = render_quads(view, W, H, {{&whole, 0.0}});
  size_t differing = 0, covered = 0;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      covered += single.mat.at<cv::Vec4b>(y, x)[3] != 0;
      differing += single.mat.at<cv::Vec4b>(y, x) != img.mat.at<cv::Vec4b>(y, x);
    }
  // Two empty pictures would also be equal, so this makes sure that a fair part of the 90,000
  // pixels was drawn.
  EXPECT_GT(covered, 10000u);
  EXPECT_EQ(differing, 0u);
}

TEST(ZBufferRenderer, EdgeBandsAreBlackAroundTheFace) {
  QuadSet top;
  top.add({0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1}, {0, 0, 1});
  AxisBox box = unit_box();
  const ViewTransform view(box, 90, 0, 200, 200);  // straight from above
  // Both pictures differ only in the edge width, so the black near the border comes from the band.
  // At width 6 it covers pixel 1 but has ended by pixel 10.
  const Image plain = render_quads(view, 200, 200, {{&top, 0.0}});
  const Image edged = render_quads(view, 200, 200, {{&top, 6.0}});
  EXPECT_EQ(plain.mat.at<cv::Vec4b>(100, 100), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(edged.mat.at<cv::Vec4b>(100, 100), cv::Vec4b(0, 0, 255, 255));
  // The square fills the canvas; its outline's band is black on the inside.
  EXPECT_EQ(edged.mat.at<cv::Vec4b>(100, 1), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(edged.mat.at<cv::Vec4b>(1, 100), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(edged.mat.at<cv::Vec4b>(100, 10), cv::Vec4b(0, 0, 255, 255));
}

TEST(CanvasSize, FigureInchesTimesTheSavingResolutionWithinThePixelCap) {
  struct Case {
    double w, h;
    long long dpi;
    double ssaa;
    int dpi_save, width, height;
    bool lowered;
  };
  // The saving resolution is dpi × supersampling: 140 × 2 = 280, and 16 × 280 = 4480 pixels. In
  // the last row 30 is raised to 50, which does not count as lowered.
  const Case cases[] = {
      {16, 12, 140, 2.0, 280, 4480, 3360, false}, {16, 12, 130, 1.0, 130, 2080, 1560, false},
      {16, 12, 185, 3.0, 555, 8880, 6660, false}, {14, 11, 30, 1.0, 50, 700, 550, false},
  };
  for (const auto& c : cases) {
    const CanvasSize s = canvas_size(c.w, c.h, c.dpi, c.ssaa);
    EXPECT_EQ(s.dpi_save, c.dpi_save);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.lowered, c.lowered);
  }
  // At 200 dpi this would be 200,000 pixels a side. The cap brings it to 8 dpi, or 8,000 a side,
  // so it may go below the minimum of 50 seen above.
  const CanvasSize huge = canvas_size(1000, 1000, 200, 1.0);
  EXPECT_TRUE(huge.lowered);
  EXPECT_LE(static_cast<long long>(huge.width) * huge.height, kMaxCanvasPixels);
  EXPECT_EQ(huge.dpi_save, 8);
}

TEST(FinishPicture, CropsToContentWithPadAndHalvesAtSupersampling2) {
  Image canvas = Image::create(kelvora::imaging::Mode::RGBA, 1000, 800);
  // The odd size is deliberate: with 20 pixels of pad on each side it gives 441 × 341, whose
  // halves end in .5 and so show which way the rounding goes.
  cv::rectangle(canvas.mat, cv::Rect(300, 200, 401, 301), cv::Scalar(10, 20, 30, 255), cv::FILLED);
  const auto region = content_region(canvas, false);
  ASSERT_TRUE(region.has_value());
  EXPECT_EQ(*region, cv::Rect(300 - 20, 200 - 20, 401 + 40, 301 + 40));  // pad = trunc(1000 × 0.02)
  const Image one = finish_picture(canvas, 1.0, false);
  EXPECT_EQ(one.width(), 441);
  EXPECT_EQ(one.height(), 341);
  const Image half = finish_picture(canvas, 2.0, false);
  EXPECT_EQ(half.width(), 220);   // 220.5 rounds to even
  EXPECT_EQ(half.height(), 170);  // 170.5 rounds to even
  // The middle keeps its colour through the shrinking, and the corner, which lies in the pad,
  // stays transparent.
  EXPECT_EQ(half.mat.at<cv::Vec4b>(85, 110), cv::Vec4b(10, 20, 30, 255));
  EXPECT_EQ(half.mat.at<cv::Vec4b>(0, 0)[3], 0);
  const Image blank = Image::create(kelvora::imaging::Mode::RGBA, 50, 40);
  // A picture without content has nothing to crop to and keeps its full width.
  EXPECT_EQ(finish_picture(blank, 1.0, true).width(), 50);
}

}  // namespace

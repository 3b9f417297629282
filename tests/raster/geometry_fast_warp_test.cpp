// The drag frame's nearest-neighbour four-point warp: where the layer lands,
// that every covered pixel is a layer pixel taken whole (no interpolation),
// the quad clipping, transparency, and the unchanged base without a quad.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "raster/geometry/fast_perspective_warp.hpp"

namespace kelvora::raster::geometry {
namespace {

using imaging::Image;
using imaging::Mode;

// A layer whose every pixel names its own position: R = x, G = y, B = 200.
Image position_layer(int w, int h) {
  Image img = Image::create(Mode::RGBA, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.mat.ptr<uint8_t>(y) + 4 * x;
      p[0] = uint8_t(x);
      p[1] = uint8_t(y);
      p[2] = 200;
      p[3] = 255;
    }
  return img;
}

cv::Vec4b px(const Image& img, int x, int y) { return img.mat.at<cv::Vec4b>(y, x); }

TEST(FastPerspectiveWarp, AxisAlignedQuadsSampleTheNearestLayerPixel) {
  // Rectangular quads: the map is affine, so the expected source pixel of
  // every output pixel is floor((x + 0.5 - left) * lw / qw) (and the same in y).
  struct Case {
    const char* name;
    double left, top, qw, qh;
  };
  const Case cases[] = {
      {"moved", 17, 9, 40, 30},
      {"enlarged twice", 5, 6, 80, 60},
      {"reduced to a third", 3, 2, 40.0 / 3.0 * 1.0, 10},
      {"stretched in x only", 0, 0, 120, 30},
  };
  const Image layer = position_layer(40, 30);
  const Image base = Image::create(Mode::RGB, 140, 90, cv::Scalar(1, 2, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Point> quad{{c.left, c.top}, {c.left + c.qw, c.top}, {c.left + c.qw, c.top + c.qh},
                                  {c.left, c.top + c.qh}};
    const Image out = apply_fast_perspective_transform(base, layer, quad);
    ASSERT_EQ(out.mode, Mode::RGBA);
    ASSERT_EQ(out.width(), 140);
    int covered = 0;
    for (int y = 0; y < out.height(); ++y)
      for (int x = 0; x < out.width(); ++x) {
        const double u = (x + 0.5 - c.left) * layer.width() / c.qw;
        const double v = (y + 0.5 - c.top) * layer.height() / c.qh;
        const cv::Vec4b got = px(out, x, y);
        // Pixels whose centre lies right on a cell boundary may go either way.
        const bool edge = std::abs(u - std::round(u)) < 1e-6 || std::abs(v - std::round(v)) < 1e-6;
        if (u >= 0 && u < layer.width() && v >= 0 && v < layer.height()) {
          if (edge) continue;
          ++covered;
          ASSERT_EQ(got, px(layer, int(std::floor(u)), int(std::floor(v)))) << x << "," << y;
        } else if (u < -0.5 || u > layer.width() + 0.5 || v < -0.5 || v > layer.height() + 0.5) {
          ASSERT_EQ(got, cv::Vec4b(1, 2, 3, 255)) << x << "," << y;
        }
      }
    EXPECT_GT(covered, 0);
  }
}

TEST(FastPerspectiveWarp, TrapezoidKeepsLayerColoursWholeAndStaysInsideTheQuad) {
  // A two-colour checkerboard through a true projective map: nearest
  // sampling gives only the two colours (bicubic or bilinear would mix them),
  // and nothing changes outside the quad.
  Image layer = Image::create(Mode::RGBA, 64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x)
      layer.mat.at<cv::Vec4b>(y, x) = ((x / 4 + y / 4) % 2) ? cv::Vec4b(250, 20, 20, 255) : cv::Vec4b(20, 250, 20, 255);
  const Image base = Image::create(Mode::RGBA, 200, 150, cv::Scalar(0, 0, 255, 255));
  const std::vector<Point> quad{{60, 20}, {140, 30}, {180, 130}, {20, 120}};
  const Image out = apply_fast_perspective_transform(base, layer, quad);
  std::vector<cv::Point> poly;
  for (const Point& p : quad) poly.emplace_back(int(p.x), int(p.y));
  int inside = 0;
  for (int y = 0; y < 150; ++y)
    for (int x = 0; x < 200; ++x) {
      const cv::Vec4b got = px(out, x, y);
      const bool is_base = got == cv::Vec4b(0, 0, 255, 255);
      const bool is_layer = got == cv::Vec4b(250, 20, 20, 255) || got == cv::Vec4b(20, 250, 20, 255);
      ASSERT_TRUE(is_base || is_layer) << x << "," << y;
      const double d = cv::pointPolygonTest(poly, cv::Point2f(x + 0.5f, y + 0.5f), true);
      if (d < -1.5) {
        ASSERT_TRUE(is_base) << x << "," << y;
      }
      if (d > 1.5) {
        ASSERT_TRUE(is_layer) << x << "," << y;
        ++inside;
      }
    }
  EXPECT_GT(inside, 5000);
}

TEST(FastPerspectiveWarp, AlphaAndMissingQuadLeaveTheBase) {
  const Image base = Image::create(Mode::RGB, 50, 40, cv::Scalar(10, 20, 30));
  Image layer = Image::create(Mode::RGBA, 10, 10, cv::Scalar(200, 100, 0, 0));
  layer.mat(cv::Rect(0, 0, 5, 10)).setTo(cv::Scalar(200, 100, 0, 255));
  const std::vector<Point> quad{{10, 10}, {30, 10}, {30, 30}, {10, 30}};
  const Image out = apply_fast_perspective_transform(base, layer, quad);
  EXPECT_EQ(px(out, 12, 15), cv::Vec4b(200, 100, 0, 255));  // opaque half of the layer
  EXPECT_EQ(px(out, 25, 15), cv::Vec4b(10, 20, 30, 255));   // transparent half: the photo
  // Fewer than four corners: the base as it came (mode included).
  for (size_t n : {0u, 3u, 5u}) {
    std::vector<Point> q(n, Point{5, 5});
    for (size_t i = 0; i < n; ++i) q[i] = {5.0 + 10 * double(i), 5.0 + 7 * double(i % 2)};
    const Image same = apply_fast_perspective_transform(base, layer, q);
    EXPECT_EQ(same.mode, Mode::RGB);
    EXPECT_EQ(cv::norm(same.mat, base.mat, cv::NORM_INF), 0.0);
  }
}

}  // namespace
}  // namespace kelvora::raster::geometry

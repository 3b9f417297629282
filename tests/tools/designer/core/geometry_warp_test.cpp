// The four-point perspective warp, the grid fill and the arc grid warp.
#include "imaging/convert.hpp"
#include "tools/designer/core/geometry/arc_warp.hpp"
#include "raster/geometry/control_points.hpp"
#include "raster/geometry/perspective_warp.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace kelvora::designer::geometry {
namespace {

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using namespace kelvora::raster::geometry;

using imaging::Image;
using imaging::Mode;

Image solid(Mode mode, int w, int h, cv::Scalar c) { return Image::create(mode, w, h, c); }

// An opaque layer whose every pixel differs from its neighbours.
Image gradient_layer(int w, int h) {
  Image img = Image::create(Mode::RGBA, w, h);
  // The casts keep the low eight bits, so a 60 px wide layer runs 255 at x = 51 and then 4 at x =
  // 52. Neighbours still differ by 5 across and 7 down, modulo 256, so a shift of one pixel shows
  // up in a comparison.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.mat.at<cv::Vec4b>(y, x) = cv::Vec4b(uint8_t(x * 5), uint8_t(y * 7), 90, 255);
  return img;
}

// The arc fields keep their defaults here; a test that bends an edge sets them afterwards. The
// corner list is taken as it comes, so a test can also hand in fewer than four points.
WarpGeometry geometry_for(Rect r, std::vector<Point> corners) {
  WarpGeometry g;
  g.pattern_rect = r;
  g.perspective_points = std::move(corners);
  return g;
}

std::vector<Point> corners_of(Rect r) {
  const Quad q = rect_corners(r);
  return {q.begin(), q.end()};
}

// Evaluates the eight coefficients as a projective map whose ninth term is fixed at 1. The tests
// feed it destination points and expect source points, since the coefficients run backwards, from
// the picture to the layer. The point must not lie where the denominator is zero.
Point apply(const PerspectiveCoefficients& k, Point p) {
  const double den = k[6] * p.x + k[7] * p.y + 1;
  return {(k[0] * p.x + k[1] * p.y + k[2]) / den, (k[3] * p.x + k[4] * p.y + k[5]) / den};
}

TEST(GeometryPerspective, IdentityCornersLandTheLayerOnItsRectangle) {
  const Image photo = solid(Mode::RGB, 120, 90, cv::Scalar(10, 200, 30));
  const Image layer = gradient_layer(40, 30);
  const Rect r{30, 20, 40, 30};
  const Image out = apply_perspective_transform(photo, layer, {geometry_for(r, corners_of(r)), {}, {}, {}});
  ASSERT_EQ(out.mode, Mode::RGBA);
  // The straight paste keeps the photo's RGB mode while the warp answers in RGBA, so the paste is
  // converted before the two are subtracted.
  const Image expected =
      imaging::convert(overlay_pattern_at_position_normal(photo, layer, r), Mode::RGBA);
  cv::Mat diff;
  cv::absdiff(out.mat, expected.mat, diff);
  // countNonZero takes a single channel only; the reshape lays the four channels side by side, so
  // a difference in alpha counts as well.
  EXPECT_EQ(cv::countNonZero(diff.reshape(1)), 0);
}

// Walks down the chain: the exact projective solution, then the affine fit, then the similarity
// built from the first edge. Each case names a destination quad that defeats the steps before the
// one it should reach.
TEST(GeometryPerspective, CoefficientChainTakesEachFallbackInTurn) {
  const Quad src{Point{0, 0}, Point{200, 0}, Point{200, 100}, Point{0, 100}};
  struct Case {
    const char* name;
    Quad dst;
    bool exact;
    bool similarity;  // the affine fit is singular too
  } cases[] = {
      {"trapezoid", {Point{80, 10}, Point{120, 10}, Point{200, 110}, Point{0, 110}}, true, false},
      {"two corners coincide", {Point{50, 50}, Point{50, 50}, Point{200, 150}, Point{0, 150}}, false, false},
      {"diagonal corners coincide", {Point{50, 50}, Point{250, 60}, Point{50, 50}, Point{0, 150}}, false, false},
      {"all on one line", {Point{0, 0}, Point{100, 50}, Point{200, 100}, Point{300, 150}}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto exact = solve_perspective_coefficients(src, c.dst);
    EXPECT_EQ(exact.has_value(), c.exact);
    const PerspectiveCoefficients k = calculate_perspective_coefficients(src, c.dst);
    if (c.exact) {
      // An exact solution must send all four corners back: for the trapezoid, (80, 10) returns to
      // (0, 0) and (120, 10) to (200, 0).
      for (int i = 0; i < 4; ++i) {
        const Point p = apply(k, c.dst[i]);
        EXPECT_NEAR(p.x, src[i].x, 1e-6);
        EXPECT_NEAR(p.y, src[i].y, 1e-6);
      }
      continue;
    }
    // With both of these at zero the denominator in apply is 1 everywhere, so the fallback map is
    // purely affine.
    EXPECT_EQ(k[6], 0.0);
    EXPECT_EQ(k[7], 0.0);
    const AffineCoefficients affine = calculate_affine_coefficients(src, c.dst);
    const AffineCoefficients sim = calculate_simple_affine(src, c.dst);
    for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(k[i], affine[i]);
    if (c.similarity) {
      // The four destination points lie on y = x / 2, which leaves an affine fit undetermined, so
      // the affine function itself has to answer with the similarity. A turn and scale that fits
      // is x' = 1.6x + 0.8y, y' = -0.8x + 1.6y: it takes (100, 50) to (200, 0). Only corners 0 and
      // 1 are checked, because the other two have no say in it.
      for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(affine[i], sim[i]);
      // The similarity carries the first destination edge back onto the first source edge.
      for (int i = 0; i < 2; ++i) {
        const Point p = apply(k, c.dst[i]);
        EXPECT_NEAR(p.x, src[i].x, 1e-9);
        EXPECT_NEAR(p.y, src[i].y, 1e-9);
      }
    }
  }
  // A zero-length first edge on both sides is a pure translation of the first corner.
  const Quad dot{Point{5, 5}, Point{5, 5}, Point{5, 5}, Point{5, 5}};
  // The shift is source minus destination, 5 - 9 = -4 and 5 - 7 = -2. The last two destination
  // corners differ from the first and must not affect the answer.
  const AffineCoefficients t = calculate_simple_affine(dot, Quad{Point{9, 7}, Point{9, 7}, Point{0, 0}, Point{0, 0}});
  EXPECT_EQ(t, (AffineCoefficients{1, 0, -4, 0, 1, -2}));
}

TEST(GeometryPerspective, BlendStrengthAndModeInsideAndOutsideTheQuad) {
  const Image photo = solid(Mode::RGB, 100, 80, cv::Scalar(200, 100, 50));
  const Image layer = solid(Mode::RGBA, 60, 40, cv::Scalar(128, 128, 128, 255));
  const Rect r{20, 20, 60, 40};
  const std::vector<Point> quad{{30, 15}, {70, 15}, {90, 65}, {10, 65}};
  struct Case {
    double strength;
    OverlayBlendMode mode;
    // The expected colour within the quad, in the photo's channel order. The blue value of the
    // first case tells truncation from rounding: 25 + 50 * 128 / 255 * 0.5 is 37.55, which must
    // come out as 37.
    cv::Vec4b inside;
  } cases[] = {
      // base*(1-A) + (base*128/255)*A with A = 0.5, truncated.
      {0.5, OverlayBlendMode::Multiply, cv::Vec4b(150, 75, 37, 255)},
      {1.0, OverlayBlendMode::Multiply, cv::Vec4b(100, 50, 25, 255)},
      {1.0, OverlayBlendMode::Normal, cv::Vec4b(128, 128, 128, 255)},
      {0.5, OverlayBlendMode::Normal, cv::Vec4b(164, 114, 89, 255)},
      {0.0, OverlayBlendMode::Multiply, cv::Vec4b(200, 100, 50, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    const Image out = apply_perspective_transform(photo, layer, {geometry_for(r, quad), {c.strength, c.mode}, {}, {}});
    ASSERT_EQ(out.mode, Mode::RGBA);
    // Mat::at with two integers takes the row first, so these probes are x = 50 at y = 40 and y =
    // 25. At y = 25 the slanted sides stand at x = 26 and x = 74.
    EXPECT_EQ(out.mat.at<cv::Vec4b>(40, 50), c.inside);
    EXPECT_EQ(out.mat.at<cv::Vec4b>(25, 50), c.inside);
    // The point (12, 20) lies within the quad's bounding box but left of its slanted side, which
    // is at x = 28 there. It catches a blend that covers the whole box.
    for (const cv::Point outside : {cv::Point(5, 5), cv::Point(95, 75), cv::Point(12, 20), cv::Point(50, 70)})
      EXPECT_EQ(out.mat.at<cv::Vec4b>(outside), cv::Vec4b(200, 100, 50, 255));
  }
  EXPECT_EQ(overlay_blend_mode_from_label("正片叠底"), OverlayBlendMode::Multiply);
  EXPECT_EQ(overlay_blend_mode_from_label("正常"), OverlayBlendMode::Normal);
}

TEST(GeometryPerspective, MissingGeometryFallsBackToTheStraightPaste) {
  const Image photo = solid(Mode::RGB, 50, 40, cv::Scalar(1, 2, 3));
  const Image layer = solid(Mode::RGBA, 10, 10, cv::Scalar(200, 0, 0, 255));
  int fades = 0;
  // Returns the layer as it is and only counts its calls, so the test can tell how often the
  // fallback path applies the filter.
  const LayerFilter fade = [&](const Image& l) {
    ++fades;
    return l;
  };
  // Three points: the layer goes straight onto the rectangle, faded once, in the photo's own mode.
  const Image pasted = apply_perspective_transform(
      photo, layer, {geometry_for(Rect{45, 35, 10, 10}, {{0, 0}, {1, 0}, {1, 1}}), {}, {}, fade});
  EXPECT_EQ(fades, 1);
  EXPECT_EQ(pasted.mode, Mode::RGB);
  // The 10 x 10 rectangle starts at (45, 35) on a 50 x 40 photo, so it runs off the right and
  // bottom edges and only a 5 x 5 part is drawn. The first probe lies in that part, the second
  // outside it.
  EXPECT_EQ(pasted.mat.at<cv::Vec3b>(36, 46), cv::Vec3b(200, 0, 0));
  EXPECT_EQ(pasted.mat.at<cv::Vec3b>(30, 40), cv::Vec3b(1, 2, 3));
  // No rectangle: the photo unchanged.
  WarpGeometry none;
  const Image same = apply_perspective_transform(photo, layer, {none, {}, {}, {}});
  // cv::norm requires both pictures to have the same size and type, so this also holds the result
  // to the photo's RGB mode.
  EXPECT_EQ(cv::norm(same.mat, photo.mat, cv::NORM_INF), 0.0);
}

// The quad goes round its outline while the grid is addressed by row and column, so q[2] belongs
// at (1, 1) and q[3] at (1, 0). Filling the bottom row in quad order would twist the single cell
// into a bow tie.
Grid two_by_two(Quad q) {
  Grid g(2, 2);
  g.at_x(0, 0) = q[0].x, g.at_y(0, 0) = q[0].y;
  g.at_x(0, 1) = q[1].x, g.at_y(0, 1) = q[1].y;
  g.at_x(1, 1) = q[2].x, g.at_y(1, 1) = q[2].y;
  g.at_x(1, 0) = q[3].x, g.at_y(1, 0) = q[3].y;
  return g;
}

TEST(GeometryGridFill, SourceChannelsDecideTheFillerAndItsColours) {
  const Quad sq{Point{0, 0}, Point{9, 0}, Point{9, 9}, Point{0, 9}};
  // A diamond: the bilinear filler clips to it, the nearest filler fills its whole box.
  const Quad dq{Point{20, 10}, Point{30, 20}, Point{20, 30}, Point{10, 20}};
  struct Case {
    Mode mode;
    cv::Scalar fill;
    cv::Vec4b centre;
    bool box_corner_drawn;
  } cases[] = {
      {Mode::RGBA, cv::Scalar(10, 20, 30, 40), cv::Vec4b(10, 20, 30, 40), false},
      {Mode::RGB, cv::Scalar(10, 20, 30), cv::Vec4b(10, 20, 30, 255), false},
      {Mode::L, cv::Scalar(77), cv::Vec4b(77, 77, 77, 255), false},
      // Grey and alpha: the bilinear filler refuses, the nearest filler draws opaque grey.
      {Mode::LA, cv::Scalar(77, 0), cv::Vec4b(77, 77, 77, 255), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(imaging::mode_name(c.mode));
    const Image src = solid(c.mode, 10, 10, c.fill);
    const auto out = designer::geometry::bilinear_transform(src, two_by_two(sq), two_by_two(dq), {40, 40});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->mat.at<cv::Vec4b>(20, 20), c.centre);
    // The pixel (11, 11) is in the diamond's box, which spans 10 to 30, but its distances from the
    // centre add up to 9 + 9 = 18 and the diamond ends at 10. Anything drawn there means the whole
    // box was filled.
    EXPECT_EQ(out->mat.at<cv::Vec4b>(11, 11) != cv::Vec4b(0, 0, 0, 0), c.box_corner_drawn);
    EXPECT_EQ(out->mat.at<cv::Vec4b>(35, 35), cv::Vec4b(0, 0, 0, 0));
  }
  // Without a photo the grid fill still gives an 800 x 600 array.
  const auto bare = designer::geometry::bilinear_transform(solid(Mode::L, 10, 10, cv::Scalar(1)), two_by_two(sq), two_by_two(dq), {0, 0});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->width(), 800);
  EXPECT_EQ(bare->height(), 600);
}

// The node count starts from 96, or 20 when either flag is set, unless the caller gives a number.
// It is then limited by the shorter side of the layer, and never falls below 2, because one cell
// needs two nodes: a 40 x 300 layer gets 40, a 1 x 300 layer gets 2.
TEST(GeometryArcWarp, GridResolutionFollowsDragFastStateAndLayerSize) {
  struct Case {
    GridQuality q;
    int w, h, n;
  } cases[] = {
      {{std::nullopt, false, false}, 500, 400, 96}, {{std::nullopt, true, false}, 500, 400, 20},
      {{std::nullopt, false, true}, 500, 400, 20},  {{10, false, false}, 500, 400, 10},
      {{std::nullopt, false, false}, 40, 300, 40},  {{std::nullopt, false, false}, 300, 24, 24},
      {{std::nullopt, true, false}, 12, 300, 12},   {{std::nullopt, false, false}, 1, 300, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(designer::geometry::choose_grid_resolution(c.q, c.w, c.h), c.n) << c.w << "x" << c.h;
}

TEST(GeometryArcWarp, OneBentEdgeBulgesByItsAmplitudeAndTheOutlineTrimsIt) {
  // Top edge of length 400 at strength 0.5.
  const Rect r{100, 100, 400, 300};
  const Quad corners = rect_corners(r);
  const std::array<double, 4> strengths{0.5, 0, 0, 0};
  const Grid src = build_source_grid(400, 300, 96);
  const Grid dst = calculate_arc_perspective_mapping(src, 400, 300, corners, strengths);
  double top = 1e9;
  for (int j = 0; j < dst.cols; ++j) top = std::min(top, dst.at_y(0, j));
  EXPECT_NEAR(100.0 - top, 36.0, 0.05);  // 0.18 x 0.5 x 400, less by the nearest node's 4t(1 - t)
  // An even number of nodes leaves none on the exact middle of the edge, so the peak must fall
  // strictly short of the full amplitude.
  EXPECT_LT(100.0 - top, 36.0);
  // The other edges stay where the corner blend puts them.
  const Grid blend = apply_perspective_to_grid(src, 400, 300, corners);
  // Column 48 is near the middle of the bottom edge, where a bend would move it furthest. A
  // strength of zero must add nothing at all, hence the exact comparison.
  EXPECT_EQ(dst.at_y(95, 48), blend.at_y(95, 48));
  EXPECT_DOUBLE_EQ(blend.at_x(0, 95), 100 + 399.0);  // the last column lands 1/w short

  const std::vector<Point> handles = arc_handles_from_strengths(corners, strengths);
  EXPECT_NEAR(handles[0].x, 300, 1e-9);
  EXPECT_NEAR(handles[0].y, 50, 1e-9);  // 0.25 x 0.5 x 400 out
  // Twenty samples on each of four edges give 80 points, so index 10 is halfway along the top
  // edge. The curve there rises 25, half of the handle's 50, as a quadratic curve does at its
  // middle when the handle is its control point.
  const std::vector<Point> outline = curved_boundary_points({corners.begin(), corners.end()}, handles, 20);
  ASSERT_EQ(outline.size(), 80u);
  EXPECT_NEAR(outline[10].y, 75, 1e-9);  // the outline's apex: 0.125 x 0.5 x 400 out

  // The whole warp on a black photo: the white layer reaches the outline, not the grid's edge.
  WarpGeometry g = geometry_for(r, {corners.begin(), corners.end()});
  g.arc_enabled = true;
  g.arc_strength = strengths;
  g.arc_control_points = handles;
  const Image out = designer::geometry::apply_arc_perspective_transform(solid(Mode::RGB, 600, 500, cv::Scalar(0, 0, 0)),
                                                    solid(Mode::RGBA, 400, 300, cv::Scalar(255, 255, 255, 255)),
                                                    designer::geometry::ArcWarpParams{g, {}, {}, {}, {}, nullptr});
  // The grid's top edge bulges up to about y = 64 and the outline only to y = 75. Row 77 is inside
  // both; row 72 is covered by the grid but must be cut away by the outline.
  EXPECT_EQ(out.mat.at<cv::Vec4b>(77, 300)[0], 255);
  EXPECT_EQ(out.mat.at<cv::Vec4b>(72, 300)[0], 0);
  // At x = 110 the outline has risen only about 2.4 px, to y = 97.6, so row 95 still shows the
  // photo.
  EXPECT_EQ(out.mat.at<cv::Vec4b>(95, 110)[0], 0);  // near the corner the edge stays close to the corners' line
  EXPECT_EQ(out.mat.at<cv::Vec4b>(200, 99)[0], 0);  // the straight edges stay put
  EXPECT_EQ(out.mat.at<cv::Vec4b>(200, 100)[0], 255);
}

TEST(GeometryArcWarp, StrengthOfExactlyOneHundredthLeavesItsEdgeStraight) {
  const Quad corners = rect_corners(Rect{0, 0, 200, 100});
  const Grid src = build_source_grid(200, 100, 20);
  const Grid blend = apply_perspective_to_grid(src, 200, 100, corners);
  // The comparison with 0.01 is strict and ignores the sign. The grid mapping and arcs_bent must
  // agree on it, so both are tried with the same four values.
  for (double s : {0.01, -0.01, 0.0101, -0.0101}) {
    const Grid dst = calculate_arc_perspective_mapping(src, 200, 100, corners, {s, s, s, s});
    // Compared bit for bit: an edge that counts as straight has to give the corner blend itself,
    // not something close to it.
    const bool moved = dst.x != blend.x || dst.y != blend.y;
    EXPECT_EQ(moved, std::abs(s) > 0.01) << s;
    WarpGeometry g;
    g.arc_enabled = true;
    g.arc_strength = {0, s, 0, 0};
    EXPECT_EQ(g.arcs_bent(), std::abs(s) > 0.01) << s;
  }
}

TEST(GeometryArcWarp, CachesReuseTheCornerBlendAndDropTheOldestOnTheNinthKey) {
  const Rect r{10, 10, 60, 40};
  const Quad corners = rect_corners(r);
  WarpGeometry g = geometry_for(r, {corners.begin(), corners.end()});
  const Image layer = gradient_layer(60, 40);
  designer::geometry::GridCaches caches;
  const Size photo{100, 80};
  const GridQuality q{};
  // The first pass fills both caches and the second reads them. The uncached run beside each one
  // shows that a reused grid gives the same pixels, and that a bend is not written back into the
  // shared corner blend.
  for (double s : {0.2, 0.4}) {
    g.arc_strength = {s, 0, 0, 0};
    const auto cached = designer::geometry::apply_arc_grid_transform(layer, 60, 40, g, photo, q, &caches);
    const auto fresh = designer::geometry::apply_arc_grid_transform(layer, 60, 40, g, photo, q, nullptr);
    ASSERT_TRUE(cached && fresh);
    EXPECT_EQ(cv::norm(cached->mat, fresh->mat, cv::NORM_INF), 0.0) << s;
    EXPECT_EQ(caches.corner.size(), 1u);  // another strength reuses the corner blend
    EXPECT_EQ(caches.source.size(), 1u);
  }
  // Nine distinct rectangle sizes: the first is evicted, the other eight stay.
  for (int w = 2; w <= 10; ++w) {
    // Only the layer's size changes; the geometry keeps its 60 x 40 rectangle. The entry {60, 40,
    // 40} is already stored, so the eighth slot fills at w = 8, w = 9 pushes that entry out and w
    // = 10 pushes out {2, 5, 2}.
    const Image small = gradient_layer(w, 5);
    ASSERT_TRUE(designer::geometry::apply_arc_grid_transform(small, w, 5, g, photo, q, &caches));
  }
  EXPECT_EQ(caches.source.size(), 8u);
  EXPECT_FALSE(caches.source.contains({60, 40, 40}));
  EXPECT_FALSE(caches.source.contains({2, 5, 2}));
  for (int w = 3; w <= 10; ++w) EXPECT_TRUE(caches.source.contains({w, 5, std::min(w, 5)})) << w;
  // The corner cache has a smaller bound of its own: ten layer sizes have passed through and six
  // entries remain.
  EXPECT_EQ(caches.corner.size(), 6u);
  // Storing a present key makes it the newest; reading does not.
  caches.source.find({3, 5, 3});
  caches.source.store({4, 5, 4}, std::make_shared<const Grid>(2, 2));
  caches.source.store({99, 5, 5}, std::make_shared<const Grid>(2, 2));
  EXPECT_FALSE(caches.source.contains({3, 5, 3}));
  EXPECT_TRUE(caches.source.contains({4, 5, 4}));
}

TEST(GeometryArcWarp, NarrowLayerShowsNoTransparentStripes) {
  // 40 px wide: a 96-node grid would give source cells under a pixel wide.
  const Rect r{80, 40, 40, 120};
  const Quad corners = rect_corners(r);
  WarpGeometry g = geometry_for(r, {corners.begin(), corners.end()});
  g.arc_enabled = true;
  g.arc_strength = {0.3, 0, 0, 0};
  g.arc_control_points = arc_handles_from_strengths(corners, g.arc_strength);
  const Image layer = solid(Mode::RGBA, 40, 120, cv::Scalar(255, 255, 255, 255));
  // With default quality the shorter side sets the grid to 40 nodes. This result is the warped
  // layer alone, before it meets the photo, so a gap shows as missing alpha.
  const auto warped = designer::geometry::apply_arc_grid_transform(layer, 40, 120, g, {200, 200}, {}, nullptr);
  ASSERT_TRUE(warped);
  const Image out = designer::geometry::apply_arc_perspective_transform(solid(Mode::RGB, 200, 200, cv::Scalar(0, 0, 0)), layer,
                                                    designer::geometry::ArcWarpParams{g, {}, {}, {}, {}, nullptr});
  // The two counts look at the two stages: holes finds pixels that are not opaque in the warped
  // layer, dark finds black photo showing through the white layer in the final picture. The window
  // stays just inside the rectangle so that its edge pixels do not count.
  int holes = 0, dark = 0;
  for (int y = 41; y < 158; ++y)
    for (int x = 81; x < 118; ++x) {
      holes += warped->mat.at<cv::Vec4b>(y, x)[3] != 255;
      dark += out.mat.at<cv::Vec4b>(y, x)[0] != 255;
    }
  EXPECT_EQ(holes, 0);
  EXPECT_EQ(dark, 0);
}

// The strength says the edge is bent but no arc control points are set, so the arc warp has no
// outline to trim to and must match the perspective warp exactly.
TEST(GeometryArcWarp, MissingHandlesUseThePlainWarpAndFadeOnce) {
  const Rect r{10, 10, 40, 30};
  const Quad corners = rect_corners(r);
  WarpGeometry g = geometry_for(r, {corners.begin(), corners.end()});
  g.arc_enabled = true;
  g.arc_strength = {0.3, 0, 0, 0};
  int fades = 0;
  const LayerFilter fade = [&](const Image& l) {
    ++fades;
    // Copying a cv::Mat shares its pixels, and the merge below writes into the existing buffer.
    // Without the clone each call would halve the caller's own layer.
    Image half = l.clone();
    std::vector<cv::Mat> ch;
    cv::split(half.mat, ch);
    ch[3] /= 2;
    cv::merge(ch, half.mat);
    return half;
  };
  const Image photo = solid(Mode::RGB, 60, 50, cv::Scalar(0, 0, 0));
  const Image layer = gradient_layer(40, 30);
  const Image arc = designer::geometry::apply_arc_perspective_transform(photo, layer, designer::geometry::ArcWarpParams{g, {}, {}, fade, {}, nullptr});
  // Checked before the plain warp runs, because that call uses the same filter and raises the
  // counter again.
  EXPECT_EQ(fades, 1);
  const Image plain = apply_perspective_transform(photo, layer, {g, {}, {}, fade});
  EXPECT_EQ(cv::norm(arc.mat, plain.mat, cv::NORM_INF), 0.0);
  // Half alpha over black: the layer's red at (0, 0) is 0, at x = 20 it is 100, halved.
  EXPECT_NEAR(arc.mat.at<cv::Vec4b>(15, 30)[0], 50, 1);
}

}  // namespace
}  // namespace kelvora::designer::geometry

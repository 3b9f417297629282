// Warp control points, handle drawing and the bulge wheel.
#include "tools/designer/core/geometry/bulge_control.hpp"
#include "raster/geometry/control_points.hpp"
#include "raster/geometry/handle_overlay.hpp"
#include "tools/designer/core/geometry/warp_controls.hpp"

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

// Sets nothing but the rectangle, so perspective and arcs begin in their default state.
WarpControlState state_with_rect(Rect r) {
  WarpControlState s;
  s.pattern_rect = r;
  return s;
}

TEST(GeometryControls, SwitchingPerspectiveClampsTheRectangleAndStartsStraight) {
  designer::geometry::WarpControlState s = state_with_rect(Rect{300, -20, 900, 200});
  const Size photo{800, 600};
  designer::geometry::PerspectiveToggleEffects on = toggle_perspective_mode(s, true, photo);
  ASSERT_TRUE(on.sliders);
  // The width is cut from 900 to 800, which leaves no room for an x offset, so x goes from 300 to
  // 0; y rises from -20 to 0.
  EXPECT_EQ(*s.pattern_rect, (Rect{0, 0, 800, 200}));
  // The position sliders come back empty; only width and height are reported.
  EXPECT_EQ(*on.sliders, (designer::geometry::SliderValues{std::nullopt, std::nullopt, 800, 200}));
  EXPECT_EQ(s.perspective_points, (std::vector<Point>{{0, 0}, {800, 0}, {800, 200}, {0, 200}}));
  // Handles sit at the edge midpoints in the order top, right, bottom, left, matching the indices
  // of the strength arrays.
  EXPECT_EQ(s.arc_control_points, (std::vector<Point>{{400, 0}, {800, 100}, {400, 200}, {0, 100}}));

  // Bend, drag a corner, then off and on again: the shape is gone, the last bounding box remains.
  s.arc_enabled = true;
  s.arc_strength = {0.49, 0, 0, 0};
  s.arc_at_limit = {true, false, false, false};
  s.arc_proximity = {0.98, 0, 0, 0};
  s.perspective_points[2] = {700, 300};
  // The corners now span 0 to 800 by 0 to 300, because corner 1 still holds x = 800. That box
  // becomes the rectangle and is what survives the switch-off.
  designer::geometry::update_pattern_rect_from_perspective_points(s);
  const PerspectiveToggleEffects off = toggle_perspective_mode(s, false, photo);
  // The caller learns from these flags that the dependent switches went off too.
  EXPECT_TRUE(off.arcs_switched_off && off.bulge_switched_off);
  EXPECT_EQ(off.bulge_hint, std::optional<std::string>("⚠️ 需要先启用透视模式"));
  EXPECT_TRUE(s.perspective_points.empty() && s.arc_control_points.empty());
  EXPECT_FALSE(s.arc_enabled);
  EXPECT_EQ(s.arc_strength, (std::array<double, 4>{}));
  designer::geometry::toggle_perspective_mode(s, true, photo);
  EXPECT_EQ(*s.pattern_rect, (Rect{0, 0, 800, 300}));
  // Corner 2 is at the rectangle's corner, not at the dragged (700, 300).
  EXPECT_EQ(s.perspective_points[2], (Point{800, 300}));
  EXPECT_EQ(s.arc_at_limit, (std::array<bool, 4>{}));
  EXPECT_EQ(s.arc_proximity, (std::array<double, 4>{}));

  // Without a photo nothing is made.
  designer::geometry::WarpControlState bare = state_with_rect(Rect{0, 0, 10, 10});
  designer::geometry::toggle_perspective_mode(bare, true, std::nullopt);
  EXPECT_TRUE(bare.perspective_points.empty());
  EXPECT_FALSE(designer::geometry::init_arc_control_points(bare));
}

TEST(GeometryControls, ArcSwitchAndResetKeepHandlesAndStrengthsConsistent) {
  designer::geometry::WarpControlState s = state_with_rect(Rect{100, 100, 400, 300});
  // Perspective off: the arc switch is refused.
  EXPECT_TRUE(designer::geometry::on_arc_toggle(s, true).switch_forced_off);
  EXPECT_FALSE(s.arc_enabled);
  designer::geometry::toggle_perspective_mode(s, true, Size{800, 600});
  // Cleared to show that switching the arcs on creates missing handles.
  s.arc_control_points.clear();
  EXPECT_TRUE(designer::geometry::on_arc_toggle(s, true).schedule_preview);
  ASSERT_EQ(s.arc_control_points.size(), 4u);
  // A bent edge's handle follows its strength when the arcs come back on.
  s.arc_strength = {0.5, 0, 0, -0.2};
  designer::geometry::on_arc_toggle(s, true);
  // A handle moves away from the centre by strength times a quarter of the edge length: 0.5 * 0.25
  // * 400 = 50, so the top midpoint (300, 100) goes up to y = 50.
  EXPECT_EQ(s.arc_control_points[0], (Point{300, 50}));
  EXPECT_NEAR(s.arc_control_points[3].x, 100 + 0.2 * 0.25 * 300, 1e-9);  // negative: towards the centre
  // Off: strengths cleared, handles left where they were.
  on_arc_toggle(s, false);
  EXPECT_EQ(s.arc_strength, (std::array<double, 4>{}));
  EXPECT_EQ(s.arc_control_points[0], (Point{300, 50}));
  // Reset: handles back to the midpoints.
  s.arc_strength = {0.3, 0.3, 0.3, 0.3};
  // Unlike switching off, the reset moves the handles as well as clearing the strengths.
  designer::geometry::reset_arc_curves(s);
  EXPECT_EQ(s.arc_control_points[0], (Point{300, 100}));
  EXPECT_EQ(s.arc_strength, (std::array<double, 4>{}));
}

TEST(GeometryControls, ResizeKeepsTheShapeFromTheTopLeftCorner) {
  designer::geometry::WarpControlState s = state_with_rect(Rect{100, 50, 400, 300});
  designer::geometry::toggle_perspective_mode(s, true, Size{800, 600});
  // Set directly, so pattern_rect keeps its 400x300 and remains the frame the corners are scaled
  // in.
  s.perspective_points = {{120, 60}, {480, 50}, {300, 200}, {100, 350}};  // corner 2 at the old centre
  const auto sliders = designer::geometry::resize_pattern_rect_preserve_transforms(s, Size{800, 600}, 200, 150);
  ASSERT_TRUE(sliders);
  EXPECT_EQ(*sliders, (designer::geometry::SliderValues{100, 50, 200, 150}));
  // Each corner's offset from the rectangle's top left (100, 50) is halved: corner 2 at (300, 200)
  // is offset by (200, 150), which becomes (100, 75).
  EXPECT_EQ(s.perspective_points[2], (Point{200, 125}));  // the new centre
  EXPECT_EQ(s.perspective_points[0], (Point{110, 55}));
  EXPECT_EQ(s.perspective_points[1], (Point{290, 50}));
  // Larger than the photo: clamped to the photo, moved only as far as needed.
  resize_pattern_rect_preserve_transforms(s, Size{800, 600}, 5000, 580);
  // The width is cut to 800 and x drops to 0. The height of 580 fits a photo of 600 only from y =
  // 20 upwards, so y goes from 50 to 20.
  EXPECT_EQ(*s.pattern_rect, (Rect{0, 20, 800, 580}));
  for (const Point& p : s.perspective_points) {
    EXPECT_GE(p.x, 0);
    EXPECT_LE(p.x, 800);
  }
  // Without a photo there is nothing to clamp against, and no sliders come back.
  EXPECT_FALSE(resize_pattern_rect_preserve_transforms(s, std::nullopt, 10, 10));
}

TEST(GeometryControls, DraggedCornerNeedsFivePixelsToEveryOtherCorner) {
  const std::vector<Point> c{{0, 0}, {100, 0}, {100, 100}, {0, 100}};
  // The longer side is 200, so coordinates may reach 600 beyond the photo origin, and the last
  // case checks the negative direction too.
  const Size photo{200, 100};
  struct Case {
    int index;
    double x, y;
    bool ok;
  } cases[] = {
      {2, 100, 5, true},    // exactly 5 from corner 1
      {2, 100, 4.9, false},  // closer than 5
      {0, 3, 4, true},       // 5 from its own old place does not matter; 5 from nobody else
      {0, 97, 96, true},
      {0, 97, 97, false},    // 4.24 from corner 2
      {1, 600, 0, true},     // within 3 x the longer side
      {1, 600.5, 0, false},
      {3, 0, -600.5, false},
  };
  for (const Case& k : cases) EXPECT_EQ(is_valid_perspective_point(c, photo, k.index, k.x, k.y), k.ok) << k.index << " " << k.x << "," << k.y;
  EXPECT_FALSE(is_valid_perspective_point(c, std::nullopt, 0, 50, 50));
  EXPECT_FALSE(is_valid_perspective_point({}, photo, 0, 50, 50));
}

TEST(GeometryControls, RectangleFollowsTheCornersCutTowardZero) {
  designer::geometry::WarpControlState s;
  s.perspective_points = {{10.7, 20.2}, {110.9, 15.5}, {100.1, 90.99}, {5.5, 80}};
  const auto v = designer::geometry::update_pattern_rect_from_perspective_points(s);
  ASSERT_TRUE(v);
  // The corners span 5.5 to 110.9 and 15.5 to 90.99. The origin is cut to (5, 15) and the size
  // 105.4 by 75.49 to 105 by 75; a rounding conversion would give a different origin.
  EXPECT_EQ(*s.pattern_rect, (Rect{5, 15, 105, 75}));
  EXPECT_EQ(*v, (designer::geometry::SliderValues{5, 15, 105, 75}));
}

TEST(GeometryControls, CurvedOutlineLiesOnTheEdgesWhenStraight) {
  const Quad q{Point{10, 10}, Point{210, 30}, Point{190, 150}, Point{0, 140}};
  const std::vector<Point> corners(q.begin(), q.end());
  // With the handles at the midpoints each curve has to collapse onto its straight edge.
  const std::vector<Point> outline = curved_boundary_points(corners, edge_midpoints(q), 20);
  ASSERT_EQ(outline.size(), 80u);
  for (size_t k = 0; k < outline.size(); ++k) {
    // Samples come edge after edge, 20 each, so the integer division gives the edge of sample k.
    const int e = int(k / 20);
    const Point a = q[edge_start(e)], b = q[edge_end(e)];
    const double cross = (b.x - a.x) * (outline[k].y - a.y) - (b.y - a.y) * (outline[k].x - a.x);
    // The cross product divided by the edge length is the distance from the edge's line in pixels.
    EXPECT_NEAR(cross / std::hypot(b.x - a.x, b.y - a.y), 0.0, 1e-9) << k;
  }
  EXPECT_EQ(outline[0], q[0]);
  // Each edge begins at its own start corner and leaves its end to the next edge, so corners are
  // not doubled.
  EXPECT_EQ(outline[20], q[1]);
  EXPECT_TRUE(curved_boundary_points(corners, {}, 20).empty());
  // The default is 16 samples per edge.
  EXPECT_EQ(curved_boundary_points(corners, edge_midpoints(q)).size(), 64u);
}

TEST(GeometryHandles, EdgeHandleColoursFollowProximityAndLimit) {
  struct Case {
    double proximity;
    bool limit;
    Rgb8 fill;
  } cases[] = {
      {0.0, false, {0, 255, 255}},  {0.5, false, {127, 210, 127}}, {1.0, false, {255, 165, 0}},
      {3.0, false, {255, 165, 0}}, {0.2, true, {255, 80, 80}},
  };
  // The fill blends from cyan to orange and is cut to whole numbers: halfway, 127.5 becomes 127.
  // Proximity above 1 counts as 1, and the limit flag overrides the blend.
  for (const Case& c : cases) EXPECT_EQ(edge_handle_fill(c.proximity, c.limit), c.fill) << c.proximity;

  designer::geometry::WarpControlState s = state_with_rect(Rect{100, 100, 400, 300});
  designer::geometry::toggle_perspective_mode(s, true, Size{800, 600});
  designer::geometry::on_arc_toggle(s, true);
  s.arc_strength = {0.25, 0.49, 0.0, 0.0};
  s.arc_proximity = {0.5, 0.98, 0, 0};
  s.arc_at_limit = {false, true, false, false};
  // The handles have to be moved after the strengths are set by hand and before the snapshot is
  // taken.
  designer::geometry::recalculate_arc_points_from_strength(s);
  const WarpGeometry g = s.snapshot();
  const std::vector<OverlayShape> shapes = perspective_selection_shapes(g);
  // Outline, four corner squares, four circles and two guide lines for each bent edge.
  ASSERT_EQ(shapes.size(), 1u + 4u + 4u + 4u);
  // A bent edge's guide lines follow its circle: the top circle is at 5 with its guides at 6 and
  // 7, so the right circle is at 8. The outline is at 0 and the corner squares at 1 to 4.
  EXPECT_EQ(shapes[0].outline, kQuadOutlineColor);
  EXPECT_EQ(shapes[1].fill, std::optional<Rgb8>(kCornerFill));
  EXPECT_EQ(shapes[5].fill, std::optional<Rgb8>(Rgb8{127, 210, 127}));
  EXPECT_EQ(shapes[6].outline, kArcGuideColor);
  EXPECT_EQ(shapes[8].outline, kEdgeHandleLimitOutline);

  // Drawn into the preview: the circles carry their fill (the guide lines end at
  // their centres, so look beside them), the corner its yellow.
  const Image photo = Image::create(Mode::RGB, 800, 600, cv::Scalar(20, 20, 20));
  const Image drawn = draw_selection_box(photo, g, true, *s.pattern_rect);
  const Point top = g.arc_control_points[0], right = g.arc_control_points[1];
  // The top handle is at (300, 75), and the probe five pixels above it misses the guide lines.
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(int(top.y) - 5, int(top.x)), cv::Vec3b(127, 210, 127));
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(int(top.y), int(top.x)), cv::Vec3b(255, 150, 0));
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(int(right.y), int(right.x) + 5), cv::Vec3b(255, 80, 80));
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(101, 101), cv::Vec3b(255, 255, 0));
  // Inside the outline the photo shows through unchanged.
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(300, 300), cv::Vec3b(20, 20, 20));
  EXPECT_EQ(photo.mat.at<cv::Vec3b>(101, 101), cv::Vec3b(20, 20, 20));  // drawn on a copy
}

TEST(GeometryHandles, PlainRectangleIsShortenedAtThePhotoEdge) {
  const Image photo = Image::create(Mode::RGB, 200, 100, cv::Scalar(0, 0, 0));
  const std::vector<OverlayShape> shapes = selection_box_shapes({}, false, {200, 100}, Rect{150, 20, 120, 40});
  ASSERT_EQ(shapes.size(), 1u);
  // The rectangle would end at x = 270 and is cut at the photo width of 200; points[1] is the
  // corner opposite the first.
  EXPECT_EQ(shapes[0].points[1], (Point{200, 60}));
  const Image drawn = draw_overlay(photo, shapes);
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(40, 150), cv::Vec3b(0, 150, 255));
  // Column 200 does not exist, so the shortened side has to appear in the last column.
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(40, 199), cv::Vec3b(0, 150, 255));
  EXPECT_EQ(drawn.mat.at<cv::Vec3b>(40, 170), cv::Vec3b(0, 0, 0));
  // Perspective on but fewer than four corners: nothing drawn.
  WarpGeometry three;
  three.perspective_points = {{0, 0}, {1, 0}, {1, 1}};
  EXPECT_TRUE(selection_box_shapes(three, true, {200, 100}, Rect{0, 0, 10, 10}).empty());
}

// A quadrilateral of 200 by 100 pixels with both prerequisites switched on; tests alter single
// fields from here.
BulgeControl::WheelContext wheel_over(Point pointer) {
  BulgeControl::WheelContext ctx;
  ctx.perspective_mode = true;
  ctx.arc_enabled = true;
  ctx.corners = {{100, 100}, {300, 100}, {300, 200}, {100, 200}};
  ctx.pointer = pointer;
  return ctx;
}

TEST(GeometryBulgeControl, TenNotchesGiveFiftyPercentAndStopAtTheLimit) {
  designer::geometry::BulgeControl b;
  EXPECT_EQ(b.label(), "平面 (0%)");
  EXPECT_FALSE(b.on_mouse_wheel(120, wheel_over({200, 150})));  // off: nothing
  ASSERT_FALSE(b.on_toggle(true, true, true).refused);
  // One notch of 120 adds 0.05. The result is compared with a tolerance because repeated additions
  // of 0.05 are not exact.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(b.on_mouse_wheel(120, wheel_over({200, 150})));
  EXPECT_NEAR(b.strength(), 0.5, 1e-12);
  EXPECT_EQ(b.label(), "凸起 (+50.0%)");
  for (int i = 0; i < 10; ++i) b.on_mouse_wheel(120, wheel_over({200, 150}));
  // Ten more notches must end at exactly 1.0.
  EXPECT_EQ(b.strength(), 1.0);
  EXPECT_FALSE(b.on_mouse_wheel(120, wheel_over({200, 150})));  // at the limit: no re-render
  b.set_invert_scroll(true);
  // With scrolling inverted the same positive notch lowers the strength, which also makes it leave
  // the limit.
  EXPECT_TRUE(b.on_mouse_wheel(120, wheel_over({200, 150})));
  EXPECT_NEAR(b.strength(), 0.95, 1e-12);
  EXPECT_TRUE(b.on_mouse_wheel_button(false, wheel_over({200, 150})));
  EXPECT_NEAR(b.strength(), 0.9, 1e-12);
  b.reset();
  EXPECT_EQ(b.label(), "平面 (0%)");
  // The reset clears the strength but leaves the control switched on.
  EXPECT_TRUE(b.enabled());

  struct LabelCase {
    double s;
    const char* text;
  } labels[] = {{0.05, "凸起 (+5.0%)"}, {-0.35, "凹陷 (-35.0%)"}, {0.0009, "平面 (0%)"}, {-1.0, "凹陷 (-100.0%)"}};
  // A tiny strength such as 0.0009 reads as flat rather than as +0.1%.
  for (const LabelCase& l : labels) EXPECT_EQ(designer::geometry::concave_convex_label(l.s), l.text);
}

TEST(GeometryBulgeControl, WheelActsOnlyWellInsideTheQuadrilateral) {
  designer::geometry::BulgeControl b;
  b.on_toggle(true, true, true);
  struct Case {
    Point p;
    bool acts;
  } cases[] = {
      {{200, 150}, true}, {{115, 115}, true}, {{114, 150}, false}, {{200, 186}, false},
      {{285, 185}, true}, {{50, 150}, false},
  };
  for (const Case& c : cases) {
    const double before = b.strength();
    EXPECT_EQ(b.on_mouse_wheel(120, wheel_over(c.p)), c.acts) << c.p.x << "," << c.p.y;
    // The return value must agree with a real change. Three acting cases reach 0.15, far from the
    // limit, where a notch would change nothing.
    EXPECT_EQ(b.strength() != before, c.acts);
  }
  // Arcs off or no pointer on the photo: nothing.
  BulgeControl::WheelContext ctx = wheel_over({200, 150});
  ctx.arc_enabled = false;
  EXPECT_FALSE(b.on_mouse_wheel(120, ctx));
  ctx = wheel_over({200, 150});
  ctx.pointer.reset();
  EXPECT_FALSE(b.on_mouse_wheel(120, ctx));
}

TEST(GeometryBulgeControl, SwitchIsRefusedWithoutPerspectiveAndArcs) {
  designer::geometry::BulgeControl b;
  struct Case {
    bool perspective, arcs;
    bool refused;
    const char* info;
  } cases[] = {
      {false, true, true, "⚠️ 需要先启用透视模式"},
      {false, false, true, "⚠️ 需要先启用透视模式"},
      {true, false, true, "⚠️ 需要先启用弧形变换"},
      {true, true, false, "💡 在透视区域内滚动鼠标滚轮控制凹凸"},
  };
  // All cases run on one control in this order: the refused ones must leave it off, and the last
  // leaves it on for the steps below. With both prerequisites missing, the perspective message
  // wins.
  for (const Case& c : cases) {
    BulgeControl::ToggleResult r = b.on_toggle(true, c.perspective, c.arcs);
    EXPECT_EQ(r.refused, c.refused);
    EXPECT_EQ(r.schedule_preview, !c.refused);
    EXPECT_EQ(b.enabled(), !c.refused);
    EXPECT_EQ(b.info(), c.info);
  }
  // On keeps the strength; off resets it.
  b.adjust_strength(0.3);
  EXPECT_EQ(b.on_toggle(false, true, true).was_reset, true);
  EXPECT_EQ(b.strength(), 0.0);
  // The refused adjustment must not be stored either; the next switch-on starts from 0.
  EXPECT_FALSE(b.adjust_strength(0.3));  // off: the wheel does nothing
  b.on_toggle(true, true, true);
  b.adjust_strength(0.3);
  // The control shows the caller's message as given, and the strength of 0.3 is lost.
  b.force_off("⚠️ 需要先启用弧形变换");
  EXPECT_FALSE(b.enabled());
  EXPECT_EQ(b.strength(), 0.0);
  EXPECT_EQ(b.info(), "⚠️ 需要先启用弧形变换");
}

}  // namespace
}  // namespace kelvora::designer::geometry

/*
 * Checks the geometry behind dragging on the designer canvas with plain numbers, so no window or
 * photo is needed. Corners run clockwise from the top left in y-down pixels, and edge i starts at
 * corner i. Pointer positions go through hit testing and arc or move functions, which return
 * clamped results. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tools/designer/core/canvas_handles.hpp"

namespace kelvora::designer {
namespace {

TEST(CanvasHandles, HitSquaresAreFifteenPixelsAndLowestIndexWins) {
  const std::vector<PointD> corners{{100, 100}, {300, 100}, {300, 300}, {100, 300}};
  struct Case {
    double x, y;
    // The reach is 15 px per axis, inclusive: (115, 115) hits corner 0 although it is about 21 px
    // away diagonally, while 16 px on one axis misses.
    std::optional<int> hit;
  } cases[] = {{115, 115, 0}, {116, 100, std::nullopt}, {100, 84, std::nullopt}, {285, 285, 2}, {200, 200, std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(handle_at(corners, c.x, c.y), c.hit) << c.x << "," << c.y;
  const std::vector<PointD> overlapping{{10, 10}, {12, 12}};
  EXPECT_EQ(handle_at(overlapping, 11, 11), 0);
}

TEST(CanvasHandles, InnerBoxIsTheBoundingBoxShrunkByFifteen) {
  const std::vector<PointD> slanted{{100, 100}, {300, 150}, {280, 300}, {120, 260}};
  EXPECT_TRUE(inside_inner_box(slanted, 115, 115));    // outside the slanted edge, inside the box
  EXPECT_FALSE(inside_inner_box(slanted, 114, 200));
  EXPECT_TRUE(inside_inner_box(slanted, 285, 285));
  const std::vector<PointD> narrow{{100, 100}, {129, 100}, {129, 300}, {100, 300}};
  EXPECT_FALSE(inside_inner_box(narrow, 114.5, 200));  // less than 30 across: no inner box
  // These three points span a box whose shrunk form, 15 to 85, contains (50, 50), so the refusal
  // comes from the corner count.
  EXPECT_FALSE(inside_inner_box({{0, 0}, {100, 0}, {100, 100}}, 50, 50));
}

TEST(CanvasHandles, ArcRuleTable) {
  // Top edge of length 200 (limit offset 50): outwards is up (negative y).
  const Quad q200{{{0, 100}, {200, 100}, {200, 300}, {0, 300}}};
  const Quad q400{{{0, 100}, {400, 100}, {400, 500}, {0, 500}}};
  // Strength is the outward offset divided by a quarter of the edge length, clamped to 0.5, and
  // proximity is its size relative to 0.5. For the 200 px edge, 24 px out gives 24 / 50 = 0.48 and
  // 0.96. The limit flag is already set at 0.98, before the clamp moves the handle.
  struct Case {
    const Quad* quad;
    PointD handle;
    double strength, proximity;
    bool at_limit;
    PointD placed;
  } cases[] = {
      {&q200, {100, 0}, 0.5, 1.0, true, {100, 75}},       // 100 px out, pinned 25 px outside
      {&q200, {100, 76}, 0.48, 0.96, false, {100, 76}},   // 24 px out
      {&q200, {100, 112}, -0.24, 0.48, false, {100, 112}},// 12 px in
      {&q200, {160, 100}, 0.0, 0.0, false, {100, 100}},   // along the edge: back to the midpoint
      {&q400, {200, 51}, 0.49, 0.98, true, {200, 51}},    // edge 400, 49 px out
  };
  for (const auto& c : cases) {
    const auto s = arc_from_handle(*c.quad, 0, c.handle);
    EXPECT_NEAR(s.strength, c.strength, 1e-9) << c.handle.x << "," << c.handle.y;
    EXPECT_NEAR(s.proximity, c.proximity, 1e-9);
    EXPECT_EQ(s.at_limit, c.at_limit);
    EXPECT_NEAR(s.handle.x, c.placed.x, 1e-9);
    EXPECT_NEAR(s.handle.y, c.placed.y, 1e-9);
  }
  // Edge 0 has zero length and thus no outward direction; the handle must come back unchanged,
  // with no division by zero.
  const Quad degenerate{{{50, 50}, {50, 50}, {200, 300}, {0, 300}}};
  const auto d = arc_from_handle(degenerate, 0, {70, 20});
  EXPECT_EQ(d.strength, 0.0);
  EXPECT_EQ(d.handle, (PointD{70, 20}));
}

TEST(CanvasHandles, HandlesFromStrengthsRoundTrip) {
  const Quad q{{{10, 20}, {250, 40}, {230, 260}, {30, 240}}};
  const std::vector<double> strengths{0.3, -0.2, 0.5, 0.0};
  const auto handles = arc_handles_from_strengths(q, strengths);
  for (int i = 0; i < 4; ++i)
    EXPECT_NEAR(arc_from_handle(q, i, handles[size_t(i)]).strength, strengths[size_t(i)], 1e-9) << i;
  // Missing strengths read 0: the handles sit on the midpoints; out-of-range strengths are clamped.
  const auto mids = arc_handles_from_strengths(q, {});
  EXPECT_EQ(mids[1], (PointD{240, 150}));
  EXPECT_EQ(arc_handles_from_strengths(q, {9.0})[0], arc_handles_from_strengths(q, {0.5})[0]);
}

TEST(CanvasHandles, QuadAndRegionMovesClampToThePhoto) {
  const Quad start{{{100, 100}, {300, 100}, {300, 300}, {100, 300}}};
  const auto pushed = move_quad(start, 800, 0, 1000, 800);
  // Each corner is clamped on its own: 100 + 800 fits, but 300 + 800 stops at the last pixel
  // column, 999.
  EXPECT_EQ(pushed[0].x, 900);
  EXPECT_EQ(pushed[1].x, 999);  // squashed against the border
  EXPECT_EQ(move_quad(start, 20, -10, 1000, 800)[2], (PointD{320, 290}));
  EXPECT_EQ(move_quad(start, 0, 0, 1000, 800), start);  // back within the same drag: shape restored

  // Pointer minus grab offset gives (980, 40), then x is held to 1000 - 300 = 700.
  EXPECT_EQ(move_region(990, 50, 10, 10, 300, 100, 1000, 800), (std::pair{700, 40}));
  // A region wider than the photo would get a negative upper bound, 1000 - 1200; 0 wins.
  EXPECT_EQ(move_region(500, 500, 0, 0, 1200, 100, 1000, 800), (std::pair{0, 500}));
  EXPECT_EQ(move_region(-40, -40, 0, 0, 100, 100, 1000, 800), (std::pair{0, 0}));
}

TEST(CanvasHandles, RegionFromCornersAndTheStaleCornerTest) {
  const std::vector<PointD> corners{{10.9, 20.2}, {210.5, 25}, {205, 220.99}, {12, 215}};
  // The width is truncated after subtracting: 210.5 - 10.9 = 199.6 gives 199, whereas truncating
  // both ends first would give 200.
  EXPECT_EQ(bounding_rect(corners), (RectI{10, 20, 199, 200}));
  EXPECT_TRUE(corners_match_region(corners, RectI{10, 20, 200, 200}));
  // Differences of up to 2 px from rounding still match; the 4 px shift below does not.
  EXPECT_TRUE(corners_match_region(corners, RectI{12, 19, 199, 202}));
  EXPECT_FALSE(corners_match_region(corners, RectI{14, 20, 200, 200}));
  EXPECT_FALSE(corners_match_region(corners, std::nullopt));
  EXPECT_FALSE(corners_match_region({{0, 0}}, RectI{0, 0, 0, 0}));
}

TEST(CanvasHandles, Cursors) {
  EXPECT_EQ(cursor_for_state("arc_hover"), "hand2");
  EXPECT_EQ(cursor_for_state("arc_dragging"), "sizing");
  EXPECT_EQ(cursor_for_state("perspective_dragging"), "crosshair");
  EXPECT_EQ(cursor_for_state("pattern_hover"), "fleur");
  EXPECT_EQ(cursor_for_state("perspective_area_dragging"), "fleur");
  EXPECT_EQ(cursor_for_state("default"), "");
  EXPECT_EQ(cursor_for_state("anything"), "");
}

}  // namespace
}  // namespace kelvora::designer

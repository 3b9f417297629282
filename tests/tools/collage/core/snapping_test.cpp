// Magnetic alignment: targets, guide lines, priorities, the threshold and
// how a snapped layer holds against small pointer steps.
#include <gtest/gtest.h>

#include "tools/collage/core/snapping.hpp"

using namespace kelvora::collage;

namespace {
SnapRequest on_empty_canvas(double x, double y) {
  SnapRequest r;
  r.x = x, r.y = y, r.width = 200, r.height = 100;
  r.area = ContentArea{0, 0, 850, 600};  // no background: no margin
  return r;
}
}  // namespace

TEST(CollageSnapping, CentresOnTheContentArea) {
  const SnapResult s = snap_position(on_empty_canvas(322, 248));
  EXPECT_EQ(s.x, 325);
  EXPECT_EQ(s.y, 250);
  ASSERT_EQ(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[0], (SnapLine{true, 425, "#4ECDC4"}));
  EXPECT_EQ(s.lines[1], (SnapLine{false, 300, "#4ECDC4"}));
}

TEST(CollageSnapping, ChoiceByDistanceThenPriorityThenOrder) {
  struct Case {
    const char* name;
    double x;
    std::vector<SnapNeighbour> others;
    int want_x;
    std::string want_colour;
  } cases[] = {
      // 3 px from the centre target (325) and from a layer's left edge (325): priority 2 beats 3.
      {"centre beats a layer edge", 322, {{"layer_001", 325, 400, 80, 80}}, 325, "#4ECDC4"},
      // Two layers' left edges at the same distance and priority: the earlier layer.
      {"earlier layer wins", 100, {{"layer_001", 104, 400, 80, 80}, {"layer_002", 96, 400, 80, 80}}, 104, "#FFD93D"},
      // Just after another layer (its right edge): attach.
      {"attach right", 153, {{"layer_001", 50, 400, 100, 80}}, 150, "#FF9FF3"},
      {"six snaps", 319, {}, 325, "#4ECDC4"},
      {"seven does not", 318, {}, 318, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapRequest r = on_empty_canvas(c.x, 400);
    r.others = c.others;
    const SnapResult s = snap_position(r);
    EXPECT_EQ(s.x, c.want_x);
    const SnapLine* vertical = nullptr;
    for (const auto& l : s.lines)
      if (l.vertical) vertical = &l;
    if (c.want_colour.empty()) {
      EXPECT_EQ(vertical, nullptr);
    } else {
      ASSERT_NE(vertical, nullptr);
      EXPECT_EQ(vertical->color, c.want_colour);
    }
  }
}

TEST(CollageSnapping, SmallStepsHoldALargerOneFrees) {
  // The drag adds each pointer step to the held position and snaps again.
  int x = snap_position(on_empty_canvas(322, 400)).x;
  ASSERT_EQ(x, 325);
  for (int step : {4, 6, -6, 3}) {
    x = snap_position(on_empty_canvas(x + step, 400)).x;
    EXPECT_EQ(x, 325) << "step " << step;
  }
  x = snap_position(on_empty_canvas(x + 7, 400)).x;
  EXPECT_EQ(x, 332);
}

// One step of a text drag: where the text centre is stored and how far the
// corner quad moves with it. Every row is worked out by hand: the centre is
// the pointer over the canvas widget's size, the quad moves by the change of
// that fraction times the output size.
#include <gtest/gtest.h>

#include "tools/text_fragment/core/perspective_quad.hpp"

namespace kelvora::text_fragment {
namespace {

struct DragRow {
  const char* name;
  int widget_w, widget_h;  // the preview canvas widget
  int image_w, image_h;    // the output (configured canvas) size
  double old_x, old_y;     // stored centre before the step
  double px, py;           // pointer on the canvas widget
  double want_x, want_y;   // stored centre after the step
  double shift_x, shift_y; // the quad's move in image pixels
};

const DragRow kRows[] = {
    // 200/800 = 0.25, 450/600 = 0.75; (0.25-0.5)*1200 = -300, (0.75-0.5)*800 = 200.
    {"quarter across", 800, 600, 1200, 800, 0.5, 0.5, 200, 450, 0.25, 0.75, -300, 200},
    // 1000/1000 = 1, 0/500 = 0; (1-0.25)*1200 = 900, (0-0.75)*800 = -600.
    {"far corner", 1000, 500, 1200, 800, 0.25, 0.75, 1000, 0, 1.0, 0.0, 900, -600},
    // Outside the widget: -80/800 = -0.1, 660/600 = 1.1; (-0.6)*1200 = -720, 0.6*800 = 480.
    {"outside the widget", 800, 600, 1200, 800, 0.5, 0.5, -80, 660, -0.1, 1.1, -720, 480},
    // A wide widget around a small output: 320/1280 = 0.25, 180/720 = 0.25;
    // (0.25-0.5)*640 = -160, (0.25-0.5)*480 = -120.
    {"small output", 1280, 720, 640, 480, 0.5, 0.5, 320, 180, 0.25, 0.25, -160, -120},
    // A widget of no size: 0.5 each; (0.5-0.2)*1200 = 360, (0.5-0.9)*800 = -320.
    {"no widget size", 0, 0, 1200, 800, 0.2, 0.9, 37, 58, 0.5, 0.5, 360, -320},
    // Standing still on the stored centre moves nothing: 343/686 = 0.5, 320/640 = 0.5.
    {"no move", 686, 640, 1200, 800, 0.5, 0.5, 343, 320, 0.5, 0.5, 0, 0},
};

TEST(TextDrag, CentreIsThePointerOverTheWholeWidgetAndTheQuadFollows) {
  for (const DragRow& r : kRows) {
    SCOPED_TRACE(r.name);
    const TextDragStep s = text_drag_step(r.px, r.py, r.widget_w, r.widget_h, r.old_x, r.old_y, r.image_w, r.image_h);
    EXPECT_DOUBLE_EQ(s.text_x, r.want_x);
    EXPECT_DOUBLE_EQ(s.text_y, r.want_y);
    EXPECT_NEAR(s.quad_shift.x, r.shift_x, 1e-9);
    EXPECT_NEAR(s.quad_shift.y, r.shift_y, 1e-9);
  }
}

}  // namespace
}  // namespace kelvora::text_fragment

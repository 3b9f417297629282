// One step of a text drag: where the text centre is stored and how far the
// corner quad moves with it; and the handles' place on the canvas. Every row is worked out by hand: the centre is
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

// The handles' mapping: s = min(cw / iw, ch / ih), centred on the widget.
TEST(CanvasMappingOfTheHandles, FitOfTheWholeWidgetCentred) {
  struct Row {
    const char* name;
    int widget_w, widget_h, image_w, image_h;
    cv::Point2d image, canvas;
  } rows[] = {
      // s = min(1000/1200, 600/800) = 0.75; ox = (1000 - 900) / 2 = 50, oy = 0.
      {"default output on 1000x600", 1000, 600, 1200, 800, {100, 100}, {125, 75}},
      // s = min(2.5, 2) = 2; ox = (1000 - 800) / 2 = 100, oy = 0.
      {"400x300 output on 1000x600", 1000, 600, 400, 300, {100, 100}, {300, 200}},
      // s = min(0.5, 1) = 0.5; ox = 0, oy = (600 - 300) / 2 = 150.
      {"wide output", 1000, 600, 2000, 600, {400, 200}, {200, 250}},
      // A widget of 1 pixel: one to one from the origin.
      {"no widget yet", 1, 1, 1200, 800, {100, 100}, {100, 100}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CanvasMapping m = canvas_mapping(r.widget_w, r.widget_h, r.image_w, r.image_h);
    const cv::Point2d c = m.to_canvas(r.image);
    EXPECT_DOUBLE_EQ(c.x, r.canvas.x);
    EXPECT_DOUBLE_EQ(c.y, r.canvas.y);
    const cv::Point2d back = m.to_image(r.canvas);
    EXPECT_NEAR(back.x, r.image.x, 1e-9);
    EXPECT_NEAR(back.y, r.image.y, 1e-9);
  }
}

// A press within 30 px of a corner's mapped place both ways grabs it; the
// lower index wins where two squares overlap.
TEST(CanvasMappingOfTheHandles, GrabSquareAroundTheMappedCorner) {
  const CanvasMapping m = canvas_mapping(1000, 600, 1200, 800);  // (100, 100) at (125, 75)
  const Quad quad{cv::Point2d(100, 100), cv::Point2d(1100, 100), cv::Point2d(1100, 700), cv::Point2d(100, 700)};
  struct Row {
    double dx, dy;
    int corner;
  } rows[] = {{30, 30, 0},  {-30, -30, 0}, {31, 0, -1}, {-31, 0, -1}, {0, 31, -1},
              {0, -31, -1}, {28, -5, 0},   {-29, 12, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.dx) + ", " + std::to_string(r.dy));
    EXPECT_EQ(corner_at(quad, m, 125 + r.dx, 75 + r.dy), r.corner);
  }
  Quad close = quad;
  close[1] = cv::Point2d(120, 100);  // 15 canvas px right of corner 0
  EXPECT_EQ(corner_at(close, m, 140, 75), 0);
  EXPECT_EQ(corner_at(close, m, 160, 75), 1);
}

}  // namespace
}  // namespace kelvora::text_fragment

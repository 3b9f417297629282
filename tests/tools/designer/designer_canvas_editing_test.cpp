// The designer's canvas as an editing surface under Xvfb: presses, motions,
// releases, crossings and wheel turns sent with `event generate` to the real
// canvas; results read back from the designer's geometry, the canvas cursor
// and the rendered pictures.
#include <gtest/gtest.h>

#include <cmath>

#include "core/numeric.hpp"
#include "imaging/codec.hpp"
#include "tools/designer/designer_module_fixture.hpp"
#include "tools/framework/simple_preview.hpp"

namespace kelvora::testing {
namespace {

using Pt = cv::Point2d;

class DesignerCanvasEditing : public DesignerModule {
 protected:
  void SetUp() override {
    DesignerModule::SetUp();
    // A canvas wider than the 1000 px test photos, so that every photo pixel
    // has a screen position of its own (fit scale at least 1).
    tk().run({"wm", "geometry", ".", "1700x1000+0+0"});
    tk().run({".design", "configure", "-width", 1300, "-height", 960});
    designer_->show();
    ASSERT_TRUE(pump_until([&] { return designer_->canvas_size().first > 1100; }, 10.0))
        << designer_->canvas_size().first;
    // The real pointer is parked in the screen's corner, where no test window
    // lies, so that windows of tests running beside this one never move in or
    // out under it: only the generated events cross the canvas border.
    tk().run({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", 1919, "-y", 1079});
    pump_until([&] { return tk().run({"winfo", "pointerxy", "."}) == "1919 1079"; }, 10.0);
  }

  // Loads a generated grey photo and binds the editing surface; waits for its first picture.
  void upload(int w, int h) {
    const auto path = dir_ / "photo.png";
    ASSERT_TRUE(imaging::write_image_file(Image::create(imaging::Mode::RGB, w, h, cv::Scalar(90, 120, 150)), path));
    ASSERT_TRUE(load_photo(path));
    designer_->bind_canvas_events();  // idempotent: the upload may have bound it already
    ASSERT_TRUE(pump_until([&] { return designer_->current_image && designer_->current_image->width() == w; }, 20.0));
    settle();
  }

  // Waits until no render is due or on its way.
  void settle() { ASSERT_TRUE(wait_for_idle_previews()); }
  size_t render_count() {
    std::lock_guard lk(mu_);
    return renders_.size();
  }

  // The widget position over photo pixel (px, py), checked through the designer's own mapping.
  std::pair<int, int> at(int px, int py) {
    const auto [cw, ch] = designer_->canvas_size();
    const auto [iw, ih] = designer_->uploaded_photo_size().value();
    const double s = std::min(double(cw) / iw, double(ch) / ih) * designer_->zoom_factor;
    const auto ox = numeric::floor_div(cw - int(iw * s), 2), oy = numeric::floor_div(ch - int(ih * s), 2);
    const double sx = std::atof(tk().run({designer_->canvas, "canvasx", 0}).c_str());
    const double sy = std::atof(tk().run({designer_->canvas, "canvasy", 0}).c_str());
    for (int dx : {0, -1, 1})
      for (int dy : {0, -1, 1}) {
        const int x = int(ox + std::ceil(px * s) + dx - sx), y = int(oy + std::ceil(py * s) + dy - sy);
        if (designer_->event_to_image_coords(x, y) == std::pair{px, py}) return {x, y};
      }
    ADD_FAILURE() << "no screen position for photo pixel " << px << "," << py;
    return {0, 0};
  }
  // Events a second apart unless asked otherwise, so that two presses in a
  // row are two presses, not a double press.
  void send(const std::string& ev, std::pair<int, int> w, int gap_ms = 1000) {
    time_ms_ += gap_ms;
    tk().run({"event", "generate", designer_->canvas, ev, "-x", w.first, "-y", w.second, "-time", time_ms_});
  }
  void double_press(std::pair<int, int> w, const std::function<void()>& after_second_press = {}) {
    send("<Button-1>", w);
    send("<ButtonRelease-1>", w, 50);
    send("<Button-1>", w, 50);
    if (after_second_press) after_second_press();
    send("<ButtonRelease-1>", w, 50);
  }
  long time_ms_ = 100000;
  void press(int px, int py) { send("<Button-1>", at(px, py)); }
  void drag(int px, int py) { send("<B1-Motion>", at(px, py)); }
  void release(int px, int py) { send("<ButtonRelease-1>", at(px, py)); }
  std::string cursor() { return tk().run({designer_->canvas, "cget", "-cursor"}); }
  // Perspective on with the region's corners (and, when asked, the edge handles).
  void perspective(bool arcs) {
    designer_->toggle_perspective_mode(true);
    if (arcs) designer_->on_arc_toggle(true);
    settle();
  }
  void set_corners(std::vector<Pt> pts) {
    designer_->warp.perspective_points = std::move(pts);
    if (designer_->warp.arc_enabled) designer_->recalculate_arc_points_from_strength();
  }
};

TEST_F(DesignerCanvasEditing, RegionDragFollowsTheGrabAndStaysOnThePhoto) {
  upload(1000, 300);
  struct Case {
    designer::PatternRect start;
    Pt grab, to;
    int x, y;
  } cases[] = {
      {{100, 60, 300, 100}, {150, 100}, {300, 150}, 250, 110},  // plain move keeps the grab offset
      {{100, 60, 300, 100}, {150, 100}, {990, 100}, 700, 60},   // 300 wide on 1000 stops at 700
      {{100, 60, 300, 100}, {150, 100}, {10, 5}, 0, 0},         // top-left border
      {{0, 0, 1100, 100}, {500, 50}, {800, 250}, 0, 200},       // wider than the photo: x stays 0
  };
  for (const auto& c : cases) {
    designer_->pattern_rect = c.start;
    press(int(c.grab.x), int(c.grab.y));
    EXPECT_TRUE(designer_->is_dragging_pattern);
    EXPECT_EQ(cursor(), "fleur");
    drag(int(c.to.x), int(c.to.y));
    // Motion off the photo (above it on the canvas) is ignored.
    const auto top = at(500, 0);
    send("<B1-Motion>", {top.first, top.second - 5});
    release(int(c.to.x), int(c.to.y));
    ASSERT_TRUE(designer_->pattern_rect);
    EXPECT_EQ(*designer_->pattern_rect, (designer::PatternRect{c.x, c.y, c.start.width, c.start.height}))
        << c.to.x << "," << c.to.y;
    EXPECT_FALSE(designer_->is_dragging_pattern);
    EXPECT_FALSE(designer_->drag_mode);
    EXPECT_EQ(cursor(), "");  // the real pointer is parked off the canvas
  }
}

TEST_F(DesignerCanvasEditing, PressHitsHandlesInOrderWithFifteenPixelSquares) {
  upload(1000, 300);
  perspective(false);
  const std::vector<Pt> square{{200, 60}, {800, 60}, {800, 240}, {200, 240}};
  const std::vector<Pt> short_top{{200, 60}, {220, 60}, {800, 240}, {200, 240}};  // corners 0 and 1 20 px apart
  enum Kind { None, Corner, Arc, Quad };
  struct Case {
    const std::vector<Pt>* corners;
    bool arcs;
    int px, py;
    Kind kind;
    int index;
  } cases[] = {
      {&square, false, 215, 75, Corner, 0},   // 15 px on both axes
      {&square, false, 216, 75, Quad, 0},     // 16 px right: not the corner but the inner box
      {&square, false, 200, 44, None, 0},     // 16 px above: nothing
      {&square, false, 785, 255, Corner, 2},
      {&square, false, 784, 225, Quad, 0},
      {&square, false, 500, 150, Quad, 0},
      {&short_top, false, 210, 60, Corner, 0},  // both corner squares hold it: the lower index wins
      {&short_top, true, 210, 60, Arc, 0},      // the edge handle beats both corners
      {&short_top, true, 234, 60, Corner, 1},   // outside the handle's square, inside corner 1's
  };
  for (const auto& c : cases) {
    if (c.arcs != designer_->warp.arc_enabled) designer_->on_arc_toggle(c.arcs);
    set_corners(*c.corners);
    press(c.px, c.py);
    const std::string where = std::to_string(c.px) + "," + std::to_string(c.py);
    EXPECT_EQ(designer_->is_dragging_perspective, c.kind == Corner) << where;
    EXPECT_EQ(designer_->is_dragging_arc, c.kind == Arc) << where;
    EXPECT_EQ(designer_->is_dragging_pattern, c.kind == Quad) << where;
    if (c.kind == Corner) {
      EXPECT_EQ(designer_->dragging_point_index, c.index) << where;
    }
    if (c.kind == Arc) {
      EXPECT_EQ(designer_->dragging_arc_index, c.index) << where;
    }
    const char* expected_cursor[] = {"", "crosshair", "sizing", "fleur"};
    if (c.kind != None) {
      EXPECT_EQ(cursor(), expected_cursor[c.kind]) << where;
    }
    EXPECT_TRUE(designer_->drag_mode);
    release(c.px, c.py);
    EXPECT_FALSE(designer_->is_dragging_perspective || designer_->is_dragging_arc || designer_->is_dragging_pattern);
  }
  settle();
}

TEST_F(DesignerCanvasEditing, CornerDragMovesTheRegionAndIsRefusedNearAnotherCorner) {
  upload(1000, 300);
  perspective(true);
  set_corners({{200, 60}, {800, 60}, {800, 240}, {200, 240}});
  press(800, 240);
  drag(850, 280);
  release(850, 280);
  EXPECT_EQ(designer_->warp.perspective_points[2], Pt(850, 280));
  EXPECT_EQ(*designer_->pattern_rect, (designer::PatternRect{200, 60, 650, 220}));
  // The edge handles follow the corners (straight edges: the midpoints).
  EXPECT_EQ(designer_->warp.arc_control_points[1], Pt(825, 170));

  // A drag that would put corner 2 within 5 px of corner 3 is refused.
  press(850, 280);
  drag(204, 242);
  EXPECT_EQ(designer_->warp.perspective_points[2], Pt(850, 280));
  drag(840, 270);  // a valid place in the same drag is taken
  release(840, 270);
  EXPECT_EQ(designer_->warp.perspective_points[2], Pt(840, 270));

  // While two corners are closer than 5 px, every corner drag is refused.
  set_corners({{200, 60}, {203, 60}, {800, 240}, {200, 240}});
  press(800, 240);
  drag(700, 200);
  release(700, 200);
  EXPECT_EQ(designer_->warp.perspective_points[2], Pt(800, 240));
  settle();
}

TEST_F(DesignerCanvasEditing, QuadMoveSquashesAtTheBorderRecoversAndKeepsItsCornersForTheBulge) {
  upload(1000, 300);
  perspective(true);
  const std::vector<Pt> start{{200, 60}, {800, 60}, {800, 240}, {200, 240}};
  set_corners(start);
  press(500, 150);
  ASSERT_TRUE(designer_->is_dragging_pattern);
  drag(800, 150);  // +300: the right corners stop at the border
  EXPECT_EQ(designer_->warp.perspective_points,
            (std::vector<Pt>{{500, 60}, {999, 60}, {999, 240}, {500, 240}}));
  EXPECT_EQ(*designer_->pattern_rect, (designer::PatternRect{500, 60, 499, 180}));
  drag(400, 120);  // back to -100, -30: the shape comes back in the same drag
  const std::vector<Pt> moved{{100, 30}, {700, 30}, {700, 210}, {100, 210}};
  EXPECT_EQ(designer_->warp.perspective_points, moved);
  release(400, 120);
  EXPECT_FALSE(designer_->initial_perspective_points);
  // The region follows the quad, so switching the bulge on keeps the corners.
  EXPECT_EQ(*designer_->pattern_rect, (designer::PatternRect{100, 30, 600, 180}));
  designer_->on_concave_convex_toggle(true);
  EXPECT_EQ(designer_->warp.perspective_points, moved);
  EXPECT_EQ(designer_->warp.arc_control_points[0], Pt(400, 30));
  settle();
}

TEST_F(DesignerCanvasEditing, BulgeSwitchRebuildsStaleCornersFromTheRegion) {
  upload(1000, 300);
  perspective(true);
  set_corners({{200, 60}, {800, 60}, {800, 240}, {200, 240}});
  designer_->pattern_rect = designer::PatternRect{203, 60, 597, 180};  // 3 px off on one side
  designer_->on_concave_convex_toggle(true);
  EXPECT_EQ(designer_->warp.perspective_points, (std::vector<Pt>{{203, 60}, {800, 60}, {800, 240}, {203, 240}}));
  settle();
}

TEST_F(DesignerCanvasEditing, EdgeHandleDragStoresTheBendAndTheOverlayShowsIt) {
  upload(1000, 300);
  designer_->pattern_rect = designer::PatternRect{300, 100, 200, 150};  // top edge 200 long
  perspective(true);
  struct Case {
    int to_y;
    double strength, proximity;
    bool at_limit;
    double handle_y;
  } cases[] = {
      {0, 0.5, 1.0, true, 75},         // 100 px out: pinned 25 px outside the midpoint
      {76, 0.48, 0.96, false, 76},     // 24 px out
      {112, -0.24, 0.48, false, 112},  // 12 px in
  };
  for (const auto& c : cases) {
    designer_->reset_arc_curves();
    press(400, 100);
    ASSERT_TRUE(designer_->is_dragging_arc);
    drag(400, c.to_y);
    release(400, c.to_y);
    EXPECT_NEAR(designer_->warp.arc_strength[0], c.strength, 1e-9) << c.to_y;
    EXPECT_NEAR(designer_->arc_proximity[0], c.proximity, 1e-9);
    EXPECT_EQ(designer_->arc_at_limit[0], c.at_limit);
    EXPECT_NEAR(designer_->warp.arc_control_points[0].x, 400, 1e-9);
    EXPECT_NEAR(designer_->warp.arc_control_points[0].y, c.handle_y, 1e-9);
  }
  // Bent to the limit and shown with the pointer over the canvas: the
  // handle is drawn red at its pinned place in the full-quality picture.
  designer_->reset_arc_curves();
  press(400, 100);
  drag(400, 0);
  release(400, 0);
  send("<Enter>", at(600, 200));
  settle();
  ASSERT_TRUE(designer_->show_selection_box);
  const auto& img = *designer_->current_image;
  ASSERT_EQ(img.width(), 1000);
  // 5 px below the handle's centre: inside its circle, clear of the guide lines that end at the centre.
  const uint8_t* p = img.mat.ptr<uint8_t>(80) + 400 * img.channels();
  EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{255, 80, 80}));
  keep(capture("."), "designer_canvas_arc_at_limit.png");
}

TEST_F(DesignerCanvasEditing, CursorAndOverlayFollowThePointer) {
  upload(1000, 300);
  designer_->pattern_rect = designer::PatternRect{300, 100, 200, 150};
  perspective(true);
  // Crossing the canvas border renders once each way; moving without the button renders nothing.
  const size_t before = render_count();
  send("<Enter>", at(600, 200));
  settle();
  EXPECT_EQ(render_count(), before + 1);
  EXPECT_TRUE(designer_->show_selection_box);
  send("<Motion>", at(610, 210));
  send("<Motion>", at(620, 220));
  settle();
  EXPECT_EQ(render_count(), before + 1);

  // A release with the pointer over an edge handle leaves the hand. The
  // pointer's screen position is given, as tests running side by side share
  // the one real pointer.
  const auto handle = at(400, 100);
  const int rx = std::atoi(tk().run({"winfo", "rootx", designer_->canvas}).c_str());
  const int ry = std::atoi(tk().run({"winfo", "rooty", designer_->canvas}).c_str());
  designer_->pointer_on_screen = [rx, ry, handle] { return std::optional{std::pair{rx + handle.first, ry + handle.second}}; };
  send("<Button-1>", handle);
  EXPECT_EQ(cursor(), "sizing");
  send("<ButtonRelease-1>", handle);
  EXPECT_EQ(cursor(), "hand2");
  EXPECT_EQ(designer_->cursor_state(), "arc_hover");
  EXPECT_EQ(designer_->cursor_index(), 0);
  settle();

  const size_t before_leave = render_count();
  send("<Leave>", at(600, 200));
  EXPECT_EQ(cursor(), "");
  EXPECT_FALSE(designer_->show_selection_box);
  settle();
  EXPECT_EQ(render_count(), before_leave + 1);
}

TEST_F(DesignerCanvasEditing, PressOffThePhotoStartsNoDragYetRendersOnceAtFullQuality) {
  upload(1000, 300);
  auto& cfg = designer_->designer_config();
  cfg["edge_fade_radius"] = 12;
  designer_->sync_framework_config();
  const auto region = *designer_->pattern_rect;
  {
    std::lock_guard lk(mu_);
    renders_.clear();
  }
  const auto top = at(500, 0);
  const std::pair<int, int> off{top.first, top.second - 20};
  ASSERT_EQ(designer_->event_to_image_coords(off.first, off.second), (std::pair{-1, -1}));
  send("<Button-1>", off);
  EXPECT_TRUE(designer_->drag_mode);
  EXPECT_FALSE(designer_->is_dragging_pattern || designer_->is_dragging_perspective || designer_->is_dragging_arc);
  send("<B1-Motion>", at(600, 200));
  send("<ButtonRelease-1>", at(600, 200));
  EXPECT_FALSE(designer_->drag_mode);
  EXPECT_EQ(cfg["edge_fade_radius"], 12);
  settle();
  EXPECT_EQ(*designer_->pattern_rect, region);
  std::lock_guard lk(mu_);
  ASSERT_EQ(renders_.size(), 1u);
  EXPECT_FALSE(renders_[0].fast);
}

TEST_F(DesignerCanvasEditing, WheelTurnsTheBulgeOnlyInsideTheInnerBox) {
  upload(1000, 300);
  perspective(true);
  designer_->on_concave_convex_toggle(true);
  ASSERT_TRUE(designer_->warp.concave_convex_enabled);
  const std::string c = designer_->canvas;
  const int rx = std::atoi(tk().run({"winfo", "rootx", c}).c_str());
  const int ry = std::atoi(tk().run({"winfo", "rooty", c}).c_str());
  auto wheel = [&](std::pair<int, int> w, int delta, int root_dx = 0) {
    tk().run({"event", "generate", c, "<MouseWheel>", "-delta", delta, "-x", w.first, "-y", w.second, "-rootx",
              rx + w.first + root_dx, "-rooty", ry + w.second});
  };
  struct Case {
    const char* what;
    std::function<void()> act;
    double strength;
  } cases[] = {
      {"wheel inside", [&] { wheel(at(500, 150), 120); }, 0.05},
      {"wheel on the photo outside the inner box", [&] { wheel(at(205, 150), 120); }, 0.05},
      {"half a notch inside", [&] { wheel(at(500, 150), 60); }, 0.075},
      {"pointer said to be off the canvas", [&] { wheel(at(500, 150), 120, 5000); }, 0.075},
      {"button 4 inside", [&] { send("<Button-4>", at(500, 150)); }, 0.125},
      {"button 5 outside the inner box", [&] { send("<Button-5>", at(790, 150)); }, 0.125},
      {"button 5 inside", [&] { send("<Button-5>", at(400, 100)); }, 0.075},
  };
  for (const auto& k : cases) {
    k.act();
    EXPECT_NEAR(designer_->warp.concave_convex_strength, k.strength, 1e-9) << k.what;
  }
  settle();
}

TEST_F(DesignerCanvasEditing, ResizedCanvasShowsThePictureAgainAtItsNewFit) {
  upload(1000, 300);
  const int frames = designer_->frames_presented();
  const int old_w = designer_->canvas_size().first;
  tk().run({"wm", "geometry", ".", "1500x1000+0+0"});
  ASSERT_TRUE(pump_until([&] { return designer_->canvas_size().first < old_w; }, 5.0));
  ASSERT_TRUE(pump_until([&] { return designer_->frames_presented() > frames; }, 5.0));
  // The window manager may hand the new size over in more than one step: the
  // picture follows each, so wait until it sits at the fit of the size now.
  const auto placed_now = [&] {
    const auto [cw, ch] = designer_->canvas_size();
    const auto p = designer::display_placement(cw, ch, 1000, 300, 1.0).value();
    const auto xy = tk().split_list(tk().run({designer_->canvas, "coords", designer_->canvas_main_image_id}));
    return xy && xy.value().size() == 2u && std::atoi(xy.value()[0].c_str()) == p.x &&
           std::atoi(xy.value()[1].c_str()) == p.y;
  };
  EXPECT_TRUE(pump_until(placed_now, 10.0));
  // Hit tests follow the new fit.
  press(210, 70);
  EXPECT_TRUE(designer_->is_dragging_pattern);
  release(210, 70);
  settle();
}

TEST_F(DesignerCanvasEditing, ClearedPhotoLeavesPressesDeadAndGivesTheCardItsZoomBack) {
  upload(1000, 300);
  auto card = designer_->simple_preview;
  ASSERT_TRUE(card);
  // While the photo is loaded the wheel and the double press belong to the designer.
  send("<Button-4>", at(500, 150));
  EXPECT_EQ(card->zoom_factor, 1.0);
  // A double press resets the designer's zoom; its second press starts no drag.
  designer_->zoom_factor = 1.5;
  const auto inside = at(500, 150);
  double_press(inside, [&] {
    EXPECT_EQ(designer_->zoom_factor, 1.0);
    EXPECT_FALSE(designer_->drag_mode);
    EXPECT_FALSE(designer_->is_dragging_pattern);
  });

  designer_->clear_uploaded_image();
  if (designer_->canvas_events_bound()) designer_->unbind_canvas_events();
  settle();
  const std::pair<int, int> mid{designer_->canvas_size().first / 2, designer_->canvas_size().second / 2};
  send("<Button-1>", mid);
  EXPECT_FALSE(designer_->drag_mode);
  EXPECT_FALSE(designer_->is_fast_preview());
  send("<ButtonRelease-1>", mid);
  send("<Button-4>", mid);
  EXPECT_DOUBLE_EQ(card->zoom_factor, 1.25);
  send("<Button-4>", mid);
  EXPECT_DOUBLE_EQ(card->zoom_factor, 1.5625);
  keep(capture("."), "designer_canvas_standalone_zoomed.png");
  double_press(mid);
  EXPECT_DOUBLE_EQ(card->zoom_factor, 1.0);
  settle();
}

// A quick picture that finishes after the full-quality request must not be
// served from the preview cache in its place (the cache key is the
// configuration, which both share).
TEST_F(DesignerModule, SlowQuickPictureIsNeverShownAsTheFullOne) {
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  ASSERT_TRUE(wait_for_idle_previews());
  designer_->before_generate_for_test = [this](const tools::RenderSnapshot& s) {
    const bool fast = fast_of(s);
    {
      std::lock_guard lk(mu_);
      renders_.push_back({now(), 0, fast});
    }
    // Slower than the 260 ms after which the full-quality picture is asked for.
    if (fast) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  };
  {
    std::lock_guard lk(mu_);
    renders_.clear();
  }
  designer_->designer_config()["锯齿条纹_config"]["pattern_density"] = 37.0;
  designer_->request_fast_then_full_preview(28);
  const bool full = pump_until(
      [&] {
        std::lock_guard lk(mu_);
        return renders_.size() >= 2 && !renders_.back().fast;
      },
      10.0);
  wait_for_idle_previews();
  // Quiet period once no preview is due: no quick picture replaces the full one later.
  pump_for(0.3);
  std::lock_guard lk(mu_);
  ASSERT_TRUE(full) << renders_.size() << " renders";
  EXPECT_TRUE(renders_.front().fast);
}

}  // namespace
}  // namespace kelvora::testing

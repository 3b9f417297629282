// Background fitting, content area, clamping, placement and sizing of new
// materials, and the canvas-to-picture mapping of the full-size picture.
#include <gtest/gtest.h>

#include "tools/collage/core/canvas_geometry.hpp"
#include "tools/collage/core/puzzle_layer.hpp"

using namespace kelvora::collage;

// The expected margins are 5% of the shorter side, held between 16 and 48: 800 gives 40, 150 would
// give 7.5 and is raised to 16, and 1500 would give 75 and is cut to 48.
TEST(CollageGeometry, SafeMargins) {
  struct Case {
    int w, h, margin;
  } cases[] = {{1200, 800, 40}, {200, 150, 16}, {2000, 1500, 48}, {850, 600, 30}};
  for (const Case& c : cases) EXPECT_EQ(safe_margin(c.w, c.h), c.margin) << c.w << "x" << c.h;
  // 30 is not more than twice 16: no margin.
  const ContentArea small = content_bounds(30, 30, std::nullopt, true);
  EXPECT_EQ(small, (ContentArea{0, 0, 30, 30}));
}

// "fit" takes the smaller of the two ratios: min(800 / 1000, 600 / 500) = 0.8 gives 800 x 400 and
// a gap of 100 above. "fill" takes the larger, 1.2, which gives 1200 x 600 and cuts (1200 - 800) /
// 2 = 200 from the left, counted in display pixels. "stretch" scales each axis by itself.
TEST(CollageGeometry, FitFillStretch) {
  struct Case {
    const char* mode;
    int cw, ch, ow, oh;
    int display_w, display_h;
    double offset_x, offset_y, crop_x;
    int placed_x, placed_y, shown_w, shown_h;
  } cases[] = {
      {"fit", 800, 600, 1000, 500, 800, 400, 0, 100, 0, 0, 100, 800, 400},
      {"fit", 800, 600, 100, 50, 200, 100, 300, 250, 0, 300, 250, 200, 100},  // at most twice
      {"fill", 800, 600, 1000, 500, 1200, 600, 0, 0, 200, 0, 0, 800, 600},
      {"stretch", 800, 600, 1000, 1000, 800, 600, 0, 0, 0, 0, 0, 800, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const BackgroundGeometry g = background_geometry(c.cw, c.ch, c.ow, c.oh, c.mode);
    EXPECT_EQ(g.display_w, c.display_w);
    EXPECT_EQ(g.display_h, c.display_h);
    EXPECT_DOUBLE_EQ(g.offset_x, c.offset_x);
    EXPECT_DOUBLE_EQ(g.offset_y, c.offset_y);
    EXPECT_DOUBLE_EQ(g.crop_x, c.crop_x);
    // The geometry has the whole scaled picture and the placement only the part on the canvas, so
    // "fill" shows 800 x 600 of its 1200 x 600.
    const BackgroundPlacement p = background_placement(c.cw, c.ch, g);
    EXPECT_EQ(p.x, c.placed_x);
    EXPECT_EQ(p.y, c.placed_y);
    EXPECT_EQ(p.width, c.shown_w);
    EXPECT_EQ(p.height, c.shown_h);
  }
  const BackgroundGeometry stretched = background_geometry(800, 500, 1000, 1000, "stretch");
  // The scales are 800 / 1000 = 0.8 and 500 / 1000 = 0.5, so code using this geometry must not
  // take one scale for both axes.
  EXPECT_NE(stretched.scale_x, stretched.scale_y);
  // "fill": the content area is the whole canvas less the margin.
  const BackgroundGeometry fill = background_geometry(800, 600, 1000, 500, "fill");
  EXPECT_EQ(content_bounds(800, 600, background_placement(800, 600, fill), true), (ContentArea{30, 30, 740, 540}));
}

TEST(CollageGeometry, PlacementAndClamping) {
  const ContentArea area = content_bounds(850, 600, std::nullopt, true);
  EXPECT_EQ(area, (ContentArea{30, 30, 790, 540}));
  // The first material is centred: 30 + (790 - 300) / 2 = 275 and 30 + (540 - 200) / 2 = 200.
  // Index 2 moves it by 20 per step on both axes, to (315, 240), so new materials do not hide one
  // another.
  EXPECT_EQ(initial_material_position(300, 200, 0, area), std::make_pair(275.0, 200.0));
  EXPECT_EQ(initial_material_position(300, 200, 2, area), std::make_pair(315.0, 240.0));
  // A material wider than the area cannot lie inside it, so it is centred whatever was proposed:
  // 30 + (790 - 900) / 2 = -25.
  EXPECT_EQ(clamp_to_content(500, 100, 900, 100, area).first, -25.0);
  EXPECT_EQ(clamp_to_content(-500, 100, 900, 100, area).first, -25.0);
  // The far limit leaves room for the material itself: 30 + 540 - 100 = 470.
  EXPECT_EQ(clamp_to_content(-10, 1000, 100, 100, area), std::make_pair(30.0, 470.0));
}

// A drag step as the canvas takes it: the proposed place, kept or clamped,
// then the layer and its four points moved by the difference.
TEST(CollageGeometry, AnEditedPerspectiveLeavesTheAreaWithItsQuadOthersStayInside) {
  const ContentArea area = content_bounds(850, 600, std::nullopt, true);  // (30, 30) 790 x 540
  struct Case {
    const char* what;
    bool edited;
    double w, h, proposed_x, proposed_y;
    double want_x, want_y;
  } cases[] = {
      {"edited, out past the left and bottom", true, 200, 100, -150, 650, -150, 650},
      {"unedited, the same proposal", false, 200, 100, -150, 650, 30, 470},
      {"unedited, wider than the area: centred", false, 900, 100, -150, 200, -25, 200},
      {"unedited, wider, proposed far right", false, 900, 100, 400, 200, -25, 200},
      {"edited, wider: goes where proposed", true, 900, 100, 400, 200, 400, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PuzzleLayer layer("layer_001", nullptr, Point{100, 100});
    layer.perspective_enabled = true;
    layer.perspective_modified = c.edited;
    // The first corner is off the layer's box on purpose: a quad rebuilt from the box, rather than
    // moved, would fail the check at the end.
    layer.perspective_points = Quad{Point{90, 95}, Point{100 + c.w, 100}, Point{100 + c.w, 100 + c.h},
                                    Point{100, 100 + c.h}};
    const Quad before = *layer.perspective_points;
    const auto [x, y] = drag_position(c.proposed_x, c.proposed_y, c.w, c.h, area, layer.perspective_modified);
    EXPECT_EQ(x, c.want_x);
    EXPECT_EQ(y, c.want_y);
    // The quad moves by the step actually taken, not the proposed one. In the first case that is
    // (-250, 550), so corner (90, 95) ends at (-160, 645).
    layer.move_by(x - layer.position.x, y - layer.position.y);
    EXPECT_EQ(layer.position, (Point{c.want_x, c.want_y}));
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ((*layer.perspective_points)[i], (Point{before[i].x + c.want_x - 100, before[i].y + c.want_y - 100}));
  }
}

// Without a background the longer side is limited to 300, so 600 x 200 becomes 300 x 100. On a
// 1000 x 500 area the 2000 x 400 picture shrinks by 0.36 to 720 wide, 72% of the area. The last
// row keeps its size but still expects resample, so that flag does not prove a change of size.
TEST(CollageGeometry, MaterialSizes) {
  struct Case {
    int w, h;
    bool background;
    int want_w, want_h;
    bool resample;
  } cases[] = {
      {600, 200, false, 300, 100, true}, {200, 600, false, 100, 300, true}, {300, 300, false, 300, 300, false},
      {301, 301, false, 300, 300, true}, {2000, 400, true, 720, 144, true},  {100, 100, true, 100, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.background ? " on a background" : ""));
    const auto area = c.background ? std::optional<ContentArea>(ContentArea{0, 0, 1000, 500}) : std::nullopt;
    const MaterialSize s = material_size(c.w, c.h, area);
    EXPECT_EQ(s.width, c.want_w);
    EXPECT_EQ(s.height, c.want_h);
    EXPECT_EQ(s.resample, c.resample);
  }
}

// The mapping undoes the display: subtract the offset, add the crop, then divide by the axis's
// scale. With "fit" at 0.4 and a top gap of 100, y = 150 becomes (150 - 100) / 0.4 = 125. With
// "fill", x = 0 becomes (0 + 200) / 1.2 = 166.67. Sizes are only divided.
TEST(CollageGeometry, CanvasToPictureMapping) {
  struct Case {
    const char* mode;
    int cw, ch, ow, oh;
    double x, y, w, h;
    double want_x, want_y;
    int want_w, want_h;
  } cases[] = {
      {"fit", 800, 600, 2000, 1000, 100, 150, 200, 100, 250, 125, 500, 250},
      {"fill", 800, 600, 1000, 500, 0, 0, 120, 60, 166.67, 0, 100, 50},
      {"stretch", 800, 500, 1000, 1000, 400, 250, 100, 100, 500, 500, 125, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const ExportMapping m = export_mapping(background_geometry(c.cw, c.ch, c.ow, c.oh, c.mode));
    const auto [x, y] = m.point(c.x, c.y);
    EXPECT_NEAR(x, c.want_x, 0.01);
    EXPECT_NEAR(y, c.want_y, 0.01);
    EXPECT_EQ(m.size(c.w, c.h), std::make_pair(c.want_w, c.want_h));
  }
  // Without a background the canvas is the picture, so points pass unchanged.
  EXPECT_EQ(export_mapping(std::nullopt).point(12.5, 7), std::make_pair(12.5, 7.0));
  EXPECT_EQ(fit_mode_from_label("充满"), "fill");
  // An unknown label falls back to "fit".
  EXPECT_EQ(fit_mode_from_label("别的"), "fit");
  EXPECT_EQ(fit_label_from_mode("stretch"), "拉伸");
}

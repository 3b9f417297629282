/*
 * Checks how the solid text gets its light and shape, from settings to faces. JSON settings go
 * through read_render_settings into face_intensities, giving one brightness per cube direction,
 * and hex_to_rgb01 supplies the base colour that those brightnesses scale. The geometry tests
 * build small voxel grids or top maps by hand, so that the rectangle merging, the polygon counts
 * and the axis box can be worked out on paper. Each test makes its own input, and they share only
 * the small helpers here.
 */
#include "tools/text_3d/core/shading.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvora::text_3d;
using json = nlohmann::ordered_json;

namespace {

// Rounds to three decimals so that a computed intensity can be compared with the table's short
// figures: 0.70712 becomes 707 / 1000, the same double as the literal 0.707.
double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

TEST(FaceLighting, BothCheckRows) {
  struct Row {
    const char* name;
    json cfg;
    double top, bottom, right, left, front, back;
  };
  const Row rows[] = {
      {"fixed key light 右下", {{"light_follow_view", false}, {"light_direction", "右下"}}, 0.707, 0.588, 0.836,
       0.492, 0.448, 0.276},
      {"following the view", {{"light_follow_view", true}, {"view_elevation", 30}, {"view_azimuth", 45}}, 1.030,
       0.349, 0.403, 0.463, 0.463, 0.640},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    json cfg = r.cfg;
    // Both rows get the same preset and material, so the differences between their figures come
    // from the light alone.
    cfg["lighting_preset"] = "写实";
    cfg["material"] = "塑料";
    const FaceIntensities f = face_intensities(read_render_settings(cfg));
    EXPECT_DOUBLE_EQ(round3(f.top), r.top);
    EXPECT_DOUBLE_EQ(round3(f.bottom), r.bottom);
    EXPECT_DOUBLE_EQ(round3(f.right), r.right);
    EXPECT_DOUBLE_EQ(round3(f.left), r.left);
    EXPECT_DOUBLE_EQ(round3(f.front), r.front);
    EXPECT_DOUBLE_EQ(round3(f.back), r.back);
  }
}

TEST(FaceLighting, UnknownNamesLightLikeTheDefaults) {
  // Compares the right face's intensity. The base config names no light direction, preset or
  // material, so it shows what the defaults give.
  auto top_of = [](const json& cfg) { return face_intensities(read_render_settings(cfg)).right; };
  const json base = {{"light_follow_view", false}};
  json unknown_light = base, unknown_preset = base, unknown_material = base, metal = base;
  unknown_light["light_direction"] = "北";
  unknown_preset["lighting_preset"] = "电影";
  unknown_material["material"] = "木头";
  metal["material"] = "金属";
  EXPECT_DOUBLE_EQ(top_of(unknown_light), top_of(base));
  EXPECT_DOUBLE_EQ(top_of(unknown_preset), top_of(base));
  EXPECT_DOUBLE_EQ(top_of(unknown_material), top_of(base));
  // Guards the three equalities above: a known material does change this face, so they can't pass
  // merely because it ignores the settings.
  EXPECT_NE(top_of(metal), top_of(base));
}

TEST(TextColour, SixHexDigitsAfterAnyHashes) {
  // The fallback's 0.27 is not 68 / 255 (about 0.267), so a short "#F44" that was expanded to
  // FF4444 would fail here. Extra characters after six digits are ignored, but a leading space
  // leads to the fallback.
  struct Case {
    const char* text;
    std::array<double, 3> rgb;
  };
  const Case cases[] = {
      {"#FF4444", {1.0, 68 / 255.0, 68 / 255.0}}, {"00ff80", {0.0, 1.0, 128 / 255.0}},
      {"##102030", {16 / 255.0, 32 / 255.0, 48 / 255.0}}, {"#F44", {1.0, 0.27, 0.27}},
      {"#GG0000", {1.0, 0.27, 0.27}},             {"", {1.0, 0.27, 0.27}},
      {"#102030zz", {16 / 255.0, 32 / 255.0, 48 / 255.0}}, {" #102030", {1.0, 0.27, 0.27}},
  };
  for (const auto& c : cases) {
    const auto rgb = hex_to_rgb01(c.text);
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(rgb[i], c.rgb[i]) << c.text;
  }
}

// Marks cells of an nx × ny top map from rows of '#' (marked) and '.'.
struct TopMap {
  int nx, ny;
  std::vector<uint8_t> mask;
  std::vector<int32_t> height;
};
// Rows run along x and characters along y, so cell (i, j) lies at i * ny + j. With the default h,
// '#' is height 5, any other mark such as '+' is 6, and '.' is 0. There must be at least one row,
// and rows must be equally long.
TopMap top_map(const std::vector<std::string>& rows, int32_t h = 5) {
  TopMap m{static_cast<int>(rows.size()), static_cast<int>(rows[0].size()), {}, {}};
  for (const auto& r : rows)
    for (char c : r) {
      m.mask.push_back(c != '.');
      m.height.push_back(c == '.' ? 0 : (c == '#' ? h : h + 1));
    }
  return m;
}

TEST(TopMerge, RectanglesLShapesAndHeights) {
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    size_t rects;
  };
  const Case cases[] = {
      {"3 × 2 flat top", {"##", "##", "##"}, 1},
      {"an L", {"#.", "#.", "##"}, 2},
      {"two heights side by side", {"#+", "#+"}, 2},
      {"nothing marked", {"..", ".."}, 0},
      {"a gap splits a row", {"#.#"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TopMap m = top_map(c.rows);
    const auto rects = merge_top_faces(m.mask, m.height, m.nx, m.ny);
    EXPECT_EQ(rects.size(), c.rects);
    // Every marked cell is covered exactly once, at its own height.
    std::vector<int> covered(m.mask.size(), 0);
    // The count alone would accept rectangles that overlap or miss cells. The bounds are
    // half-open: i1 and j1 lie one past the last cell.
    for (const auto& r : rects)
      for (int i = r.i0; i < r.i1; ++i)
        for (int j = r.j0; j < r.j1; ++j) {
          ++covered[static_cast<size_t>(i) * m.ny + j];
          EXPECT_EQ(m.height[static_cast<size_t>(i) * m.ny + j], r.height);
        }
    for (size_t n = 0; n < covered.size(); ++n) EXPECT_EQ(covered[n], m.mask[n] ? 1 : 0);
  }
}

TEST(Polygons, OneColumnGivesFourSidesPerLayerAndOneTop) {
  VoxelGrid g(1, 1, 3);
  std::fill(g.cells.begin(), g.cells.end(), 1);
  AmbientOcclusion off;
  FaceIntensities light{0.9, 0.1, 0.8, 0.2, 0.3, 0.4};
  const SolidPolygons p = build_polygons(g, off, light, {1.0, 0.5, 0.25});
  EXPECT_EQ(p.sides.size(), 3u * 4u + 1u);  // four walls per layer and the bottom
  ASSERT_EQ(p.tops.size(), 1u);
  EXPECT_FLOAT_EQ(p.tops.corners[2], 3.0f + kTopLift);
  // Without ambient occlusion every face has base colour × its intensity.
  EXPECT_FLOAT_EQ(p.tops.colours[0], 0.9f);
  EXPECT_FLOAT_EQ(p.tops.colours[1], 0.45f);
  EXPECT_FLOAT_EQ(p.sides.colours[0], 0.8f);  // the first side is "right"
}

TEST(AxisLimits, BoxAroundTheSurfaceWithItsAspect) {
  VoxelGrid g(12, 6, 10);
  for (int i = 1; i < 11; ++i)
    for (int j = 1; j < 5; ++j)
      for (int k = 0; k < 10; ++k) g.cells[g.index(i, j, k)] = 1;
  RenderSettings s;
  s.extrude_depth = 400;
  s.text_scale = 1.0;
  s.height_boost = 2.0;
  const AxisBox box = apply_axis_limits(surface_of(g), s, false);
  // Filled cells run from 1 to 10 along x, so the centre is (1 + 10) / 2 = 5.5. The z half is the
  // larger of 2.7 and 4.0, so 4.0, and its aspect is 4.0 / 5.4 × 2, about 1.48.
  EXPECT_DOUBLE_EQ(box.centre[0], 5.5);
  EXPECT_DOUBLE_EQ(box.half[0], 10 * 0.54);
  EXPECT_DOUBLE_EQ(box.half[2], std::max(10 * 0.54 * 0.5, 10 * 0.4));
  EXPECT_DOUBLE_EQ(box.aspect[2], box.half[2] / box.half[0] * 2.0);
}

}  // namespace

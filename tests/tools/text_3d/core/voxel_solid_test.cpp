/*
 * Checks the way from text points to a voxel solid. size_voxel_grid picks a cell size and layer
 * count that keep the estimated cell count within a budget, build_voxel_grid fills columns of
 * cells from the points, and surface_of and compute_ambient_occlusion then work on that filled
 * grid. The rotation of raw points is tested on its own. The expected numbers are small enough to
 * derive by hand.
 */
#include "tools/text_3d/core/voxel_solid.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvora::text_3d;
using json = nlohmann::ordered_json;

namespace {

TEST(VoxelSizing, BothWorkedSizingLines) {
  // The estimate can be checked by hand: 910 / 4 and 170 / 4 rounded down, plus 2, give 229 and
  // 44, and 80 layers plus 2 give 82; 229 × 44 × 82 = 826232.
  const VoxelSizing high = size_voxel_grid(910, 170, 400, "高清", true, false);
  EXPECT_EQ(high.log_line(), "[Worker] 体素降级: voxel_size=4, nz=80, est=826232, limit=1260000");
  const VoxelSizing fast = size_voxel_grid(910, 170, 400, "标准", true, true);
  EXPECT_EQ(fast.log_line(), "[Worker] 体素降级: voxel_size=7, nz=48, est=171600, limit=495000");
}

TEST(VoxelSizing, BudgetsByDepthQualityAndScript) {
  struct Case {
    long long dx, dy, depth;
    const char* quality;
    bool ascii, fast;
    long long limit;
    int max_nz;
  };
  // The budget steps at depths 250 and 400, hence the pairs on either side of each. "高清"
  // multiplies it by 1.4 (1,600,000 to 2,240,000); the fast row has 0.55 of the cells and 0.6 of
  // the layers (880,000 and 84).
  const Case cases[] = {
      {100, 100, 400, "标准", true, false, 900'000, 80},  {100, 100, 399, "标准", true, false, 1'200'000, 100},
      {100, 100, 250, "标准", true, false, 1'200'000, 100}, {100, 100, 249, "标准", true, false, 1'600'000, 140},
      {100, 100, 100, "高清", true, false, 2'240'000, 140}, {100, 100, 100, "快速", false, true, 880'000, 84},
  };
  for (const auto& c : cases) {
    const VoxelSizing s = size_voxel_grid(c.dx, c.dy, c.depth, c.quality, c.ascii, c.fast);
    EXPECT_EQ(s.limit_voxels, c.limit) << c.depth << c.quality;
    EXPECT_EQ(s.max_nz, c.max_nz) << c.depth << c.quality;
    EXPECT_LE(s.estimate, s.limit_voxels);
  }
  // Chinese-only text aims at fewer cells along the line than Latin text.
  EXPECT_GT(size_voxel_grid(2000, 300, 20, "标准", false, false).voxel_size,
            size_voxel_grid(2000, 300, 20, "标准", true, false).voxel_size);
}

TEST(VoxelGrid, ShallowDepthsStillMakeThreeLayers) {
  for (long long depth : {0LL, 1LL}) {
    PointSet p;
    p.x = {0.5, 10.5};
    p.y = {0.5, 0.5};
    p.z = {0, 0};
    RenderSettings s;
    s.text = "ab";
    const VoxelBuild b = build_voxel_grid(p, s, depth, false, nullptr);
    // The grid has two layers more than the sizing says, so one layer becomes three, and each of
    // the two separate points fills a column of three cells.
    EXPECT_EQ(b.sizing.nz, 1);
    EXPECT_EQ(b.filled.nz, 3);
    EXPECT_EQ(b.filled.filled_count(), 2u * 3u);
  }
}

TEST(VoxelGrid, LogsAndFillsColumnsThroughEveryLayer) {
  PointSet p;
  for (int x = 0; x < 20; ++x)
    for (int y = 0; y < 10; ++y) {
      p.x.push_back(x);
      p.y.push_back(y);
      p.z.push_back(0);
    }
  RenderSettings s;
  s.text = "block";
  std::vector<std::string> lines;
  const VoxelBuild b = build_voxel_grid(p, s, 20, false, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "[Worker] 创建体素网格: " + b.filled.shape_text());
  EXPECT_EQ(b.voxel_size, 1);
  // Points span 19 × 9, and each axis gets two more cells than its span: 21 × 11. The last row and
  // column stay empty, so 20 × 10 columns are filled.
  EXPECT_EQ(b.filled.shape_text(), "(21, 11, 22)");
  EXPECT_EQ(b.filled.filled_count(), 20u * 10u * 22u);

  const VoxelGrid surface = surface_of(b.filled);
  // A 20 × 10 × 22 block: everything but the 18 × 8 × 20 interior.
  EXPECT_EQ(surface.filled_count(), 20u * 10u * 22u - 18u * 8u * 20u);

  const AmbientOcclusion ao = compute_ambient_occlusion(b.filled, s);
  ASSERT_TRUE(ao.enabled);
  EXPECT_FLOAT_EQ(ao.map[b.filled.index(5, 5, 5)], 1.0f);    // enclosed
  EXPECT_FLOAT_EQ(ao.map[b.filled.index(0, 0, 0)], 0.5f);    // a corner: three neighbours
  // Three of six neighbours give 0.5, and the factor becomes 0.875.
  EXPECT_DOUBLE_EQ(ao.factor(b.filled.index(0, 0, 0)), 1.0 - 0.25 * 0.5);
  s.ao_enabled = false;
  EXPECT_DOUBLE_EQ(compute_ambient_occlusion(b.filled, s).factor(0), 1.0);
}

TEST(Rotation, RzRyRxAppliedToEveryPoint) {
  std::vector<double> x = {1, 0}, y = {0, 1}, z = {0, 0};
  apply_rotation_worker(x, y, z, 0, 0, 90);
  EXPECT_NEAR(x[0], 0, 1e-12);
  EXPECT_NEAR(y[0], 1, 1e-12);
  EXPECT_NEAR(x[1], -1, 1e-12);
  // Rx first, then Ry: (0, 1, 0) → Rx 90 → (0, 0, 1) → Ry 90 → (1, 0, 0).
  std::vector<double> a = {0}, b = {1}, c = {0};
  // The order matters: with Ry first, (0, 1, 0) would stay put and then Rx would take it to (0, 0,
  // 1), so c would end at 1 instead of a.
  apply_rotation_worker(a, b, c, 90, 90, 0);
  EXPECT_NEAR(a[0], 1, 1e-12);
  EXPECT_NEAR(b[0], 0, 1e-12);
  EXPECT_NEAR(c[0], 0, 1e-12);
}

}  // namespace

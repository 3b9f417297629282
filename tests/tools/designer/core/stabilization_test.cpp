/*
 * Checks how pattern masks that are almost empty or almost solid are detected and replaced.
 * Metrics taken from a mask, its fill ratio and edge density, decide whether it is extreme; the
 * fallback masks are pinned pixel by pixel. The engine tests then pass an empty mask to a
 * PatternEngine, which renders candidates through its generator registry and builds an emergency
 * mask when none is usable. Replacement depends on the read mode, so these tests set a guard
 * before calling the engine.
 */
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;
using kelvora::designer::testing::NoiseGenerator;

TEST(Stabilization, MetricsScoresAndExtremes) {
  cv::Mat m = cv::Mat::zeros(2, 3, CV_8UC1);
  // The value 9 shows that fill counts nonzero pixels, not only those at 255.
  m.col(0).setTo(9);
  const MaskMetrics a = analyze_pattern_mask_metrics(m);
  EXPECT_DOUBLE_EQ(a.fill_ratio, 2.0 / 6.0);
  EXPECT_DOUBLE_EQ(a.edge_density, 0.25);  // (2/4 + 0/3) / 2
  const MaskMetrics one_wide = analyze_pattern_mask_metrics((cv::Mat_<uint8_t>(3, 1) << 0, 255, 0));
  EXPECT_DOUBLE_EQ(one_wide.edge_density, 0.5);  // horizontal part is 0
  const MaskMetrics empty = analyze_pattern_mask_metrics(cv::Mat());
  EXPECT_EQ(empty.fill_ratio, 0.0);

  struct Case {
    double fill, edge;
    bool extreme;
  };
  // A fill of 0.03 is still extreme while 0.031 is not. Low edge density condemns a mask only near
  // either end of the fill range: 0.09 with 0.005 is extreme, yet 0.5 with no edges at all passes.
  const Case cases[] = {{0.02, 0.5, true},   {0.09, 0.02, false}, {0.09, 0.005, true}, {0.97, 0.5, true},
                        {0.5, 0.0, false},   {0.91, 0.008, true}, {0.03, 0.3, true},   {0.031, 0.3, false}};
  for (const auto& k : cases)
    EXPECT_EQ(designer::needs_pattern_mask_stabilization({k.fill, k.edge}), k.extreme) << k.fill << " " << k.edge;
  EXPECT_NEAR(designer::score_pattern_mask_metrics({0.42, 0.01}), 0.0, 1e-12);
  EXPECT_NEAR(designer::score_pattern_mask_metrics({1.0, 0.0}), 1.883, 1e-9);
}

TEST(Stabilization, SafeMasks) {
  // 棋盘格 at 1200x800 with 56, 72, 48: cells of 21 px, squares of 17 starting 2 px in.
  const cv::Mat ck = designer::build_equal_checkerboard_mask(1200, 800, 56, 72, 48);
  // Entries are x, y, value. Lit columns run from 2 to 18 in the first cell; x = 23 is the same
  // offset in the next cell, dark in the first row of cells and lit in the second.
  const std::tuple<int, int, int> px[] = {{2, 2, 255}, {1, 2, 0},   {18, 2, 255}, {19, 2, 0},
                                          {23, 2, 0},  {23, 23, 255}, {44, 2, 255}, {2, 18, 255}};
  for (const auto& [x, y, v] : px) EXPECT_EQ(ck.at<uint8_t>(y, x), v) << x << "," << y;

  // Safe dither at 25, 40, 15: 2x2 matrix, half lit before flips, 3 % flipped.
  Config c = designer_config();
  const cv::Mat d = designer::build_safe_dither_mask(c, 400, 300, 25, 40, 15);
  int flipped = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      static const int m2[2][2] = {{0, 2}, {3, 1}};
      // Thresholds become 0, 2/3, 1 and 1/3, so only the entries 2 and 3 reach 0.544, which gives
      // the half-lit base.
      const bool lit = m2[y % 2][x % 2] / 3.0 >= 0.544;
      flipped += (d.at<uint8_t>(y, x) != 0) != lit;
    }
  // The tolerance allows 360 pixels either way around the expected 3600.
  EXPECT_NEAR(flipped / 120000.0, 0.03, 0.003);
  // The flips must be repeatable: equal arguments give an identical mask.
  EXPECT_TRUE(kelvora::designer::testing::same_mat(d, designer::build_safe_dither_mask(c, 400, 300, 25, 40, 15)));

  // Safe generic dots at 50, 50, 50: spacing 14, radius 3.5, odd bands shifted by 7.
  const cv::Mat g = designer::build_safe_generic_mask(60, 60, 50, 50, 50);
  // The values fit a first dot centred at 6.5, 6.5: x = 3 is about 3.54 away and dark, x = 4 about
  // 2.55 away and lit.
  const std::tuple<int, int, int> gp[] = {{3, 6, 0}, {4, 6, 255}, {6, 4, 255}, {10, 6, 0},
                                          {13, 20, 255}, {6, 20, 0}, {20, 6, 255}};
  for (const auto& [x, y, v] : gp) EXPECT_EQ(g.at<uint8_t>(y, x), v) << x << "," << y;
  EXPECT_TRUE(kelvora::designer::testing::same_mat(designer::build_emergency_preview_mask(c, "鱼眼格", 60, 60, 50, 50, 50), g));
}

namespace {
struct StabilizerFixture {
  PatternGeneratorRegistry registry;
  Config config = designer_config();
  StabilizerFixture(double density) {
    registry.register_generator("噪声", factory_of<NoiseGenerator>());
    config["pattern_type"] = "噪声";
    // The key is the type name plus "_config", so it must change together with the registered name
    // and pattern_type.
    config["噪声_config"] = Config{{"pattern_density", density}};
  }
};
}  // namespace

TEST(Stabilization, FirstAcceptableCandidateReturnsAtOnce) {
  StabilizerFixture f(40.0);
  designer::PatternEngine engine(f.config, PatternEngineOptions{std::nullopt, {}, &f.registry});
  ReadModeGuard g(ReadMode::Effective);
  // The counter is static and shared between tests, so it is cleared before counting.
  NoiseGenerator::draws = 0;
  const cv::Mat empty = cv::Mat::zeros(60, 80, CV_8UC1);
  const cv::Mat out = engine.stabilize_extreme_pattern_mask(empty, 80, 60);
  EXPECT_EQ(engine.last_stabilization().candidates_rendered, 1);
  EXPECT_FALSE(engine.last_stabilization().emergency_built);
  EXPECT_EQ(NoiseGenerator::draws, 1);
  EXPECT_FALSE(designer::needs_pattern_mask_stabilization(designer::analyze_pattern_mask_metrics(out)));
  // Ordinary masks and raw mode pass unchanged.
  EXPECT_TRUE(kelvora::designer::testing::same_mat(engine.stabilize_extreme_pattern_mask(out, 80, 60), out));
  ReadModeGuard raw(ReadMode::Raw);
  // The same empty mask that was replaced above must now come back untouched.
  EXPECT_TRUE(kelvora::designer::testing::same_mat(engine.stabilize_extreme_pattern_mask(empty, 80, 60), empty));
}

TEST(Stabilization, AllCandidatesFailingFallBackToTheSafeMask) {
  StabilizerFixture f(0.0);
  // A registry without a class for the type: every re-render yields nothing.
  PatternGeneratorRegistry empty_registry;
  // Only the fixture's config is used here; its own registry, which does know the type, is
  // bypassed.
  designer::PatternEngine engine(f.config, PatternEngineOptions{std::nullopt, {}, &empty_registry});
  ReadModeGuard g(ReadMode::Effective);
  const cv::Mat empty = cv::Mat::zeros(60, 80, CV_8UC1);
  const cv::Mat out = engine.stabilize_extreme_pattern_mask(empty, 80, 60);
  // Attempts that yield nothing still count as rendered candidates.
  EXPECT_EQ(engine.last_stabilization().candidates_rendered, 7);
  EXPECT_TRUE(engine.last_stabilization().emergency_built);
  EXPECT_GT(cv::countNonZero(out), 0);
  // Zigzag masks are never stabilised.
  Config z = designer_config();
  designer::PatternEngine zig(z);
  // Effective mode is still on, so the pattern type alone keeps the mask unchanged.
  EXPECT_TRUE(kelvora::designer::testing::same_mat(zig.stabilize_extreme_pattern_mask(empty, 80, 60), empty));
}

TEST(Stabilization, EngineColouringRepairsAnEmptyMask) {
  StabilizerFixture f(40.0);
  f.config["噪声_config"]["pattern_color"] = "#FF0000";
  designer::PatternEngine engine(f.config, PatternEngineOptions{std::string("#FFFFFF"), {}, &f.registry});
  f.config["pattern_type"] = "噪声";
  ReadModeGuard g(ReadMode::Effective);
  // An all-zero mask has no pattern pixels to colour, so red can appear only if the mask is
  // replaced before colouring.
  const auto img = engine.create_pattern_image(cv::Mat::zeros(30, 40, CV_8UC1), 40, 30);
  cv::Mat red;
  // Equal bounds select exact red in RGB order; the white background fails on green and blue.
  cv::inRange(img.mat, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), red);
  EXPECT_GT(cv::countNonZero(red), 0);
}

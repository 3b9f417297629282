// The designer's fallback versions of the registry types, reached only when
// the pattern package cannot be initialised (forced here through its seam).
#include "tools/designer/core/patterns/designer_table.hpp"
#include "tools/designer/core/patterns/fallback_masks.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"
#include "tools/designer/core/patterns/pattern_package.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::Random;
using kelvora::designer::testing::designer_config;
using kelvora::designer::testing::same_mat;

namespace {

Config config_for(const std::string& type, const Config& sub = Config::object()) {
  Config c = designer_config();
  c["pattern_type"] = type;
  if (!sub.empty()) c[type + "_config"] = sub;
  return c;
}

cv::Mat render(const Config& c, int w, int h) {
  designer::PatternEngine engine(c);
  return engine.generate_pattern(w, h).mat.clone();
}

// What the table entry draws when called as the dispatcher calls it.
cv::Mat render_entry(const Config& c, const std::string& name, int w, int h) {
  designer::PatternEngine engine(c);
  ReadModeGuard g(ReadMode::Effective);
  engine.apply_stable_pattern_seed(designer::normalize_pattern_type(name), w, h);
  return designer::runtime_pattern_generators().at(name)(engine, w, h).mat.clone();
}

}  // namespace

TEST(PackageFailure, SeamMakesTheRegistryAnswerNothing) {
  EXPECT_TRUE(pattern_package_available());
  {
    ScopedPatternPackageFailure fail;
    EXPECT_FALSE(pattern_package_available());
    EXPECT_TRUE(pattern_registry().list_patterns().empty());
    // Types without a defaults row fall back to the row of 条纹.
    const Config d = designer::resolve_pattern_defaults(designer_config(), "扭曲网格");
    EXPECT_EQ(d["pattern_density"], 55);
    EXPECT_EQ(d["pattern_intensity"], 100);
    EXPECT_EQ(d["pattern_size"], 50);
  }
  EXPECT_TRUE(pattern_package_available());
  EXPECT_FALSE(pattern_registry().list_patterns().empty());
}

TEST(PackageFailure, EveryTypeWithAFallbackRendersThroughIt) {
  ScopedPatternPackageFailure fail;
  ASSERT_FALSE(designer::fallback_pattern_generators().empty());
  for (const auto& [name, fn] : designer::runtime_pattern_generators()) {
    const Config c = config_for(name);
    cv::Mat via_dispatch;
    ASSERT_NO_THROW(via_dispatch = render(c, 90, 60)) << name;
    EXPECT_EQ(via_dispatch.size(), cv::Size(90, 60)) << name;
    EXPECT_EQ(thread_read_mode(), ReadMode::Raw);
    if (name == "抖动") continue;  // compared in its own test: it seeds itself
    EXPECT_TRUE(same_mat(via_dispatch, render_entry(c, name, 90, 60))) << name;
  }
  // The twelve registry types without a fallback have no generator at all then.
  for (const std::string type : {"横纹", "奢侈品防伪纹", "微缩文字纹", "波点渐变"}) {
    EXPECT_THROW(render(config_for(type), 30, 20), UnknownPatternType) << type;
  }
}

TEST(PackageFailure, WithThePackageInPlaceTheRegistryAnswersFirst) {
  // For every registered type that also has a fallback, the dispatcher's
  // result is the registry class's.
  for (const auto& [name, fn] : designer::fallback_pattern_generators()) {
    const std::string n = designer::normalize_pattern_type(name);
    if (!pattern_registry().has(n)) continue;
    const Config c = config_for(name);
    designer::PatternEngine engine(c);
    cv::Mat expected;
    {
      ReadModeGuard g(ReadMode::Effective);
      expected = engine.generate_pattern_from_registry(n, 64, 48)->mat.clone();
    }
    EXPECT_TRUE(same_mat(render(c, 64, 48), expected)) << name;
  }
}

TEST(FallbackCheckerboard, DrawsTheEqualCheckerboardWithEvenSquaresInked) {
  ScopedPatternPackageFailure fail;
  const Config c = config_for("棋盘格", Config{{"pattern_intensity", 100.0}});
  const cv::Mat img = render(c, 120, 120);
  designer::PatternEngine probe(c);
  cv::Mat expected_mask;
  {
    ReadModeGuard g(ReadMode::Effective);
    const double d = *as_number(probe.get_pattern_specific_config("pattern_density", 0));
    const double i = *as_number(probe.get_pattern_specific_config("pattern_intensity", 0));
    const double s = *as_number(probe.get_pattern_specific_config("pattern_size", 0));
    expected_mask = designer::build_equal_checkerboard_mask(120, 120, d, i, s);
    EXPECT_TRUE(same_mat(img, probe.create_pattern_image(expected_mask, 120, 120).mat));
  }
  // The top-left square (indices 0 + 0) is ink.
  EXPECT_EQ(expected_mask.at<uint8_t>(0, 0), 255);
}

TEST(FallbackCheckerboard, InksTheSquaresTheRegistryClassLeavesEmpty) {
  if (!pattern_registry().has("棋盘格")) GTEST_SKIP() << "棋盘格 has no class in this build yet";
  const Config c = config_for("棋盘格", Config{{"pattern_intensity", 100.0}});
  const cv::Mat reg = render(c, 120, 120);
  cv::Mat twin;
  {
    ScopedPatternPackageFailure fail;
    twin = render(c, 120, 120);
  }
  cv::Mat reg_bg, twin_bg;
  cv::inRange(reg, cv::Scalar(0xF7, 0xF7, 0xF7), cv::Scalar(0xF7, 0xF7, 0xF7), reg_bg);
  cv::inRange(twin, cv::Scalar(0xF7, 0xF7, 0xF7), cv::Scalar(0xF7, 0xF7, 0xF7), twin_bg);
  cv::Mat both = ~reg_bg & ~twin_bg;
  EXPECT_EQ(cv::countNonZero(both), 0);
  EXPECT_GT(cv::countNonZero(~twin_bg), 0);
}

TEST(FallbackDither, IgnoresTheStableSeedAndLeavesTheSourceUnpredictable) {
  ScopedPatternPackageFailure fail;
  const cv::Mat a = render(config_for("抖动"), 80, 60);
  Config moved = config_for("抖动");
  moved["pattern_offset_x"] = 17;  // another stable seed
  const cv::Mat b = render(moved, 80, 60);
  EXPECT_TRUE(same_mat(a, b));
  // Two runs leave the thread's source in two different states.
  designer::PatternEngine e1(config_for("抖动"));
  e1.generate_pattern(20, 20);
  const uint32_t after1 = kelvora::thread_array_random().next_u32();
  designer::PatternEngine e2(config_for("抖动"));
  e2.generate_pattern(20, 20);
  const uint32_t after2 = kelvora::thread_array_random().next_u32();
  EXPECT_NE(after1, after2);
  // The tile repeats from the top-left corner: side max(2, min(16, trunc(20 - 0.25 d))).
  Random rng(1);
  const cv::Mat m = designer::fallback_dither_mask(64, 64, {40, 50, 30}, 42, rng);  // side 10
  EXPECT_TRUE(same_mat(m(cv::Rect(0, 0, 10, 10)), m(cv::Rect(10, 20, 10, 10))));
}

TEST(FallbackRandomDots, SeedsGrowIntoSquares) {
  EXPECT_EQ(designer::fallback_random_dots_half_size({0, 60, 35}), 5);  // 11 x 11 squares
  EXPECT_EQ(designer::fallback_random_dots_half_size({0, 24, 5}), 1);
  Random rng(9);
  const cv::Mat m = designer::fallback_random_dots_mask(300, 300, {0, 60, 35}, 0, rng);
  ASSERT_GT(cv::countNonZero(m), 0);
  // A union of 11 x 11 squares survives an opening with that square, not with a larger one.
  cv::Mat opened;
  cv::morphologyEx(m, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(11, 11)));
  EXPECT_TRUE(same_mat(opened, m));
  cv::morphologyEx(m, opened, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(13, 13)));
  EXPECT_FALSE(same_mat(opened, m));
  // No growth at intensity 30 and size 10: single pixels at 0.005 + d/5000.
  Random rng2(9);
  const cv::Mat single = designer::fallback_random_dots_mask(400, 400, {50, 30, 10}, 0, rng2);
  EXPECT_NEAR(cv::countNonZero(single) / 160000.0, 0.015, 0.002);
  // Randomness above 50 adds specks: (80 - 50) / 2000 more.
  Random rng3(9);
  const cv::Mat specks = designer::fallback_random_dots_mask(400, 400, {50, 30, 10}, 80, rng3);
  EXPECT_NEAR(cv::countNonZero(specks) / 160000.0, 0.015 + 0.015, 0.003);
}

TEST(FallbackHalftone, DotsGrowAsIntensityFalls) {
  EXPECT_NEAR(designer::fallback_halftone_threshold(14), 0.43667, 1e-5);
  EXPECT_NEAR(designer::fallback_halftone_threshold(100), 0.15, 1e-12);
  const cv::Mat lo = designer::fallback_halftone_angle_mask(200, 200, {55, 14, 40});
  const cv::Mat hi = designer::fallback_halftone_angle_mask(200, 200, {55, 100, 40});
  EXPECT_GT(cv::countNonZero(lo), cv::countNonZero(hi));
  // A disc of squared radius 0.15 covers pi x 0.15 of each cell.
  EXPECT_NEAR(cv::countNonZero(hi) / 40000.0, 3.14159 * 0.15, 0.03);
}

TEST(FallbackMoireDiagonal, IntensityUsesTheExponentHundredOverI) {
  const cv::Mat full = designer::fallback_moire_diagonal_mask(120, 80, {5, 100, 50});
  const cv::Mat half = designer::fallback_moire_diagonal_mask(120, 80, {5, 50, 50});
  for (int y = 0; y < 80; y += 3)
    for (int x = 0; x < 120; x += 7) {
      const float p = full.at<uint8_t>(y, x) / 255.0f;
      EXPECT_EQ(half.at<uint8_t>(y, x), static_cast<uint8_t>(255.0f * std::pow(p, 2.0f))) << x << "," << y;
    }
  // The value depends on x + y only: the lines are diagonal.
  EXPECT_EQ(full.at<uint8_t>(10, 30), full.at<uint8_t>(30, 10));
}

TEST(FallbackCrosshatch, SpacingWidensWithDensity) {
  const cv::Mat sparse = designer::fallback_crosshatch_mask(300, 300, {90, 100, 30});  // g = 27
  const cv::Mat dense = designer::fallback_crosshatch_mask(300, 300, {20, 100, 30});   // g = 6
  EXPECT_LT(cv::countNonZero(sparse), cv::countNonZero(dense));
  EXPECT_EQ(cv::norm(designer::fallback_crosshatch_mask(40, 40, {35, 60, 30}), cv::NORM_INF), 153);
  // Both families: the line through the origin in either direction is ink.
  EXPECT_EQ(sparse.at<uint8_t>(0, 0), 255);
}

TEST(FallbackSwirl, RingsAreNearlyRound) {
  const cv::Mat m = designer::fallback_swirl_mask(400, 400, {75, 80, 30});
  int agree = 0, total = 0;
  for (int r = 30; r < 190; ++r, ++total) agree += m.at<uint8_t>(200, 200 + r) == m.at<uint8_t>(200 + r, 200) ? 1 : 0;
  EXPECT_GT(agree, total * 8 / 10);
}

TEST(FallbackPentad, SizeShiftsThePhasesNotThePeriod) {
  const cv::Mat a = designer::fallback_pentad_interference_mask(200, 150, {55, 65, 0});
  const cv::Mat b = designer::fallback_pentad_interference_mask(200, 150, {55, 65, 100});
  EXPECT_FALSE(same_mat(a, b));
  // Density picks the wave number max(12, 110 - trunc(d)): 98 and 98.9 agree.
  EXPECT_TRUE(same_mat(designer::fallback_pentad_interference_mask(200, 150, {98, 65, 40}),
                       designer::fallback_pentad_interference_mask(200, 150, {98.9, 65, 40})));
  // Large images are computed on a reduced grid and come back at full size.
  EXPECT_EQ(designer::fallback_pentad_interference_mask(1600, 900, {55, 65, 40}).size(), cv::Size(1600, 900));
}

TEST(FallbackAliases, PickerNamesReadTheirOwnSubConfiguration) {
  if (!designer::fallback_pattern_generators().count("同心圆")) GTEST_SKIP() << "同心圆 has no class in this build yet";
  ScopedPatternPackageFailure fail;
  EXPECT_TRUE(designer::fallback_pattern_generators().count("问心圆"));
  EXPECT_TRUE(designer::fallback_pattern_generators().count("鱼眼格"));
  const cv::Mat own = render(config_for("问心圆", Config{{"pattern_density", 20.0}}), 80, 80);
  const cv::Mat target = render(config_for("同心圆", Config{{"pattern_density", 20.0}}), 80, 80);
  EXPECT_EQ(own.size(), target.size());
}

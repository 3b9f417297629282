// The designer's own pattern types: layouts at their baselines and at the
// ends of their bounds, the masks' geometry, and determinism through the
// dispatcher.
#include "tools/designer/core/patterns/designer_masks.hpp"
#include "tools/designer/core/patterns/designer_table.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::Random;
using kelvora::designer::testing::designer_config;
using kelvora::designer::testing::same_mat;

namespace {

constexpr double kPi = 3.14159265358979323846;

cv::Mat render(const std::string& type, int w, int h, const Config& extra = Config::object()) {
  Config c = designer_config();
  c["pattern_type"] = type;
  for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  designer::PatternEngine engine(c);
  return engine.generate_pattern(w, h).mat.clone();
}

// Number of separate ink runs met when walking a closed list of pixel values.
int circular_runs(const std::vector<bool>& on) {
  int runs = 0;
  for (size_t k = 0; k < on.size(); ++k)
    if (on[k] && !on[(k + on.size() - 1) % on.size()]) ++runs;
  return runs;
}

}  // namespace

TEST(QrCode, ModuleMarkAndChanceAcrossTheBounds) {
  struct Case {
    SliderValues v;
    int module;
    double prob;
  } cases[] = {
      {{25, 90, 40}, 13, 0.6},          // baseline
      {{88, 90, 24}, 1, 0.6},           // smallest module
      {{12, 100, 84}, 25, 2.0 / 3.0},   // largest module, highest chance
      {{25, 12, 40}, 13, 0.08},         // lowest chance
  };
  for (const auto& c : cases) {
    const QrLayout l = qrcode_layout(c.v);
    EXPECT_EQ(l.module, c.module) << c.v.density << "," << c.v.size;
    EXPECT_EQ(l.mark, 3 * c.module);
    EXPECT_NEAR(l.ink_prob, c.prob, 1e-12);
  }
}

TEST(QrCode, MarksAreHollowRingsAndNarrowImagesDropThem) {
  // Intensity 0: no random module is ink, only the marks remain.
  const SliderValues v{25, 0, 40};  // module 13, mark 39
  Random rng(7);
  const cv::Mat wide = designer::qrcode_mask(100, 30, v, rng);  // lower than three modules: no bottom-left mark
  // A mark cut at the bottom edge: 13 full rows, 4 rows of two borders, 13 full rows.
  const int cut_mark = 13 * 39 + 4 * 26 + 13 * 39;
  EXPECT_EQ(cv::countNonZero(wide), 2 * cut_mark);
  EXPECT_EQ(wide.at<uint8_t>(15, 19), 0);    // hole of the top-left mark
  EXPECT_EQ(wide.at<uint8_t>(5, 99), 255);   // top-right mark flush with the right edge
  EXPECT_EQ(wide.at<uint8_t>(15, 50), 0);    // between the marks
  const cv::Mat tall = designer::qrcode_mask(30, 100, v, rng);  // narrower than three modules: no top-right mark
  EXPECT_EQ(cv::countNonZero(tall), 2 * cut_mark);
  EXPECT_EQ(tall.at<uint8_t>(70, 5), 255);   // bottom-left mark
  const cv::Mat tiny = designer::qrcode_mask(5, 4, v, rng);  // the top-left mark alone, cut to the image
  EXPECT_EQ(cv::countNonZero(tiny), 20);
}

TEST(QrCode, ModulesFollowTheChanceAndTheStableSeed) {
  Random rng(11);
  const cv::Mat m = designer::qrcode_mask(1300, 1300, {25, 90, 40}, rng);
  int ink = 0, cells = 0;
  for (int y = 39; y + 13 <= 1300 - 39; y += 13)
    for (int x = 39; x + 13 <= 1300 - 39; x += 13, ++cells) ink += m.at<uint8_t>(y + 6, x + 6) ? 1 : 0;
  EXPECT_NEAR(static_cast<double>(ink) / cells, 0.6, 0.03);

  const cv::Mat a = render("二维码", 300, 200);
  EXPECT_TRUE(same_mat(a, render("二维码", 300, 200)));
  EXPECT_FALSE(same_mat(a, render("二维码", 300, 201)(cv::Rect(0, 0, 300, 200)).clone()));
  EXPECT_FALSE(same_mat(a, render("二维码", 300, 200, Config{{"pattern_offset_x", 5}})));
}

TEST(Chaos, SameForASeedDifferentForAnotherSize) {
  const cv::Mat a = render("混沌", 240, 160);
  EXPECT_TRUE(same_mat(a, render("混沌", 240, 160)));
  EXPECT_FALSE(same_mat(a, render("混沌", 240, 161)(cv::Rect(0, 0, 240, 160)).clone()));
  // The legacy name draws the same type through its own sub-configuration.
  EXPECT_TRUE(same_mat(a, render("龟裂纹", 240, 160)));
  EXPECT_FALSE(same_mat(a, render("龟裂纹", 240, 160, Config{{"龟裂纹_config", {{"pattern_size", 90.0}}}})));
}

TEST(Chaos, ScatterShareAcrossTheTextureBounds) {
  // A single row is never a jittered row and is too small for discs and stars:
  // only the scatter shows.
  for (const auto& [density, share] : {std::pair{4.0, 0.108}, std::pair{82.0, 0.264}}) {
    Random rng(3);
    const cv::Mat m = designer::chaos_mask(40000, 1, {density, 65, 35}, rng);
    EXPECT_NEAR(cv::countNonZero(m) / 40000.0, share, 0.008) << density;
  }
}

TEST(Chaos, FirstRowsAreNeverJitteredAndNarrowImagesHaveNoStars) {
  // b = 3, j = 6 at (45, 65, 35): rows 0-2 are never filled across.
  int full_rows_later = 0;
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Random rng(seed);
    const cv::Mat m = designer::chaos_mask(120, 60, {45, 65, 35}, rng);
    for (int y = 0; y < 60; ++y) {
      const bool full = cv::countNonZero(m.row(y).colRange(6, 114)) == 108;
      if (y < 3) EXPECT_FALSE(full) << "seed " << seed << " row " << y;
      else full_rows_later += full ? 1 : 0;
    }
  }
  EXPECT_GT(full_rows_later, 100);
  // 20 pixels wide with 10,000 pixels: no room for star centres.
  Random rng(5);
  cv::Mat narrow;
  ASSERT_NO_THROW(narrow = designer::chaos_mask(20, 500, {45, 65, 35}, rng));
  EXPECT_EQ(narrow.size(), cv::Size(20, 500));
  ASSERT_NO_THROW(render("混沌", 20, 500));
  ASSERT_NO_THROW(render("混沌", 500, 20));
}

TEST(Bricks, BaselineBricksJointsAndColours) {
  const BrickLayout l = brick_layout({35, 70, 45});
  EXPECT_EQ(l.brick_width, 18);
  EXPECT_EQ(l.brick_height, 10);
  EXPECT_EQ(l.row_shift, 9);
  // Black bricks on #F7F7F7: faces 0, joints luma 247 x 0.7 = 172.
  const cv::Mat m = designer::brick_mask(60, 40, {35, 70, 45}, false, {0, 0, 0}, {0xF7, 0xF7, 0xF7});
  EXPECT_EQ(m.at<uint8_t>(0, 5), 172);   // border joint, 1 pixel
  EXPECT_EQ(m.at<uint8_t>(5, 5), 0);     // face
  EXPECT_EQ(m.at<uint8_t>(5, 17), 172);  // right joint of brick 0
  EXPECT_EQ(m.at<uint8_t>(5, 18), 172);  // left joint of brick 1: joints are 2 pixels wide
  EXPECT_EQ(m.at<uint8_t>(5, 19), 0);
  EXPECT_EQ(m.at<uint8_t>(15, 8), 172);  // odd row: shifted by 9
  EXPECT_EQ(m.at<uint8_t>(15, 9), 172);
  EXPECT_EQ(m.at<uint8_t>(15, 17), 0);
  EXPECT_EQ(m.at<uint8_t>(9, 5), 172);   // bottom joint of row 0
  EXPECT_EQ(m.at<uint8_t>(10, 5), 172);  // top joint of row 1
  // Transparent background: solid bricks (255 x 0.7) with empty joints.
  const cv::Mat t = designer::brick_mask(60, 40, {35, 70, 45}, true, {0, 0, 0}, {0xF7, 0xF7, 0xF7});
  EXPECT_EQ(t.at<uint8_t>(5, 5), 178);
  EXPECT_EQ(t.at<uint8_t>(5, 18), 0);
}

TEST(Bricks, FinishedImageShowsJointsInThePatternColour) {
  const cv::Mat img = render("砖块纹", 60, 40);
  ASSERT_EQ(img.type(), CV_8UC3);
  EXPECT_EQ(img.at<cv::Vec3b>(5, 18), cv::Vec3b(0, 0, 0));           // joint in the pattern colour
  EXPECT_EQ(img.at<cv::Vec3b>(5, 5), cv::Vec3b(0xF7, 0xF7, 0xF7));  // face shows the background
}

TEST(RadialRipple, CentreAndInkLevels) {
  // Baseline (55, 98, 50): wavelength 65, threshold 0; the centre pixel is ink only for s > 50.
  EXPECT_EQ(designer::radial_ripple_mask(100, 100, {55, 98, 50}).at<uint8_t>(50, 50), 0);
  EXPECT_EQ(designer::radial_ripple_mask(100, 100, {55, 98, 51}).at<uint8_t>(50, 50), 255);
  // Half of each period is ink: distance 10 is ink, distance 40 is not.
  const cv::Mat m = designer::radial_ripple_mask(200, 200, {55, 98, 50});
  EXPECT_EQ(m.at<uint8_t>(100, 110), 255);
  EXPECT_EQ(m.at<uint8_t>(100, 140), 0);
  for (const auto& [intensity, level] : {std::pair{19.0, 255}, std::pair{20.0, 153}, std::pair{40.0, 204},
                                         std::pair{60.0, 255}, std::pair{80.0, 255}}) {
    const cv::Mat r = designer::radial_ripple_mask(200, 200, {55, intensity, 50});
    double lo, hi;
    cv::minMaxLoc(r, &lo, &hi);
    EXPECT_EQ(hi, level) << intensity;
  }
}

TEST(ConcentricSquares, BaselinePeriodBandAndValue) {
  const SquareRingLayout l = concentric_square_layout({68, 84, 62});
  EXPECT_NEAR(l.period, 30.62, 0.005);
  EXPECT_NEAR(l.band, 2.64, 0.005);
  EXPECT_EQ(l.value, 238);
  const cv::Mat m = designer::concentric_square_mask(200, 200, {68, 84, 62});
  EXPECT_EQ(m.at<uint8_t>(100, 100), 238);  // q = 0
  EXPECT_EQ(m.at<uint8_t>(115, 100), 0);    // q = 15
  EXPECT_EQ(m.at<uint8_t>(100, 131), 238);  // q = 31, next ring
  EXPECT_EQ(m.at<uint8_t>(131, 131), 238);  // square, not round: the corner is on it too
}

TEST(RadialHalftone, CapBindsAtBaselineGrowthShowsAtLowDensity) {
  const cv::Mat m = designer::radial_halftone_mask(180, 180, {55, 100, 50});  // pitch 9, radius 4.32
  auto cell_ink = [](const cv::Mat& mm, int x0, int y0, int p) {
    return cv::countNonZero(mm(cv::Rect(x0, y0, p, p)));
  };
  EXPECT_EQ(cell_ink(m, 0, 0, 9), cell_ink(m, 81, 81, 9));
  EXPECT_EQ(m.at<uint8_t>(4, 4), 255);
  EXPECT_EQ(m.at<uint8_t>(0, 0), 0);
  const cv::Mat g = designer::radial_halftone_mask(560, 560, {8, 100, 16});  // pitch 56
  EXPECT_GT(cell_ink(g, 0, 0, 56), cell_ink(g, 280, 280, 56));
  EXPECT_EQ(cv::norm(designer::radial_halftone_mask(40, 40, {55, 60, 50}), cv::NORM_INF), 229);  // 255 x 0.9
}

TEST(DistortedStripes, BentStripesAboutHalfInk) {
  const cv::Mat m = designer::distorted_stripe_mask(600, 400, {55, 100, 50});
  EXPECT_NEAR(cv::countNonZero(m) / 240000.0, 0.5, 0.02);
  EXPECT_FALSE(same_mat(m.row(0), m.row(12)));  // the flow field bends the stripes
  const cv::Mat thin = designer::distorted_stripe_mask(600, 400, {55, 20, 50});
  EXPECT_LT(cv::countNonZero(thin), cv::countNonZero(m));
}

TEST(BidirectionalInterference, RowZeroIsOneWaveAtEighteenDegrees) {
  // Baseline: period 35, tilt 18 degrees, threshold 0; on row 0 both waves agree.
  const cv::Mat m = designer::bidirectional_interference_mask(400, 50, {55, 100, 50});
  const double k = 2 * kPi / 35.0, c = std::cos(18.0 * kPi / 180.0);
  for (int x = 0; x < 400; ++x) {
    const double s = std::sin(k * x * c);
    if (std::abs(s) > 1e-9) {
      EXPECT_EQ(m.at<uint8_t>(0, x), s > 0 ? 255 : 0) << x;
    }
  }
  EXPECT_FALSE(same_mat(m.row(0), m.row(40)));  // the second wave turns the first one over
}

TEST(RotatedChecker, AngleFollowsSizeUpToThirtyDegrees) {
  const cv::Mat flat = designer::rotated_checker_mask(120, 90, {55, 100, 0});  // pitch 25, no turn
  for (int y = 0; y < 90; y += 7)
    for (int x = 0; x < 120; x += 5) EXPECT_EQ(flat.at<uint8_t>(y, x), ((x / 25 + y / 25) % 2 == 0) ? 255 : 0);
  EXPECT_TRUE(same_mat(designer::rotated_checker_mask(120, 90, {55, 100, 50}), designer::rotated_checker_mask(120, 90, {55, 100, 100})));
  EXPECT_FALSE(same_mat(designer::rotated_checker_mask(120, 90, {55, 100, 16}), designer::rotated_checker_mask(120, 90, {55, 100, 50})));
  EXPECT_EQ(cv::norm(designer::rotated_checker_mask(50, 50, {55, 50, 50}), cv::NORM_INF), 204);
}

TEST(Starburst, BaselineHasTwentyEightRays) {
  const StarburstLayout l = starburst_layout({66, 78, 48});
  EXPECT_EQ(l.rays, 28);
  EXPECT_NEAR(l.ring_spacing, 16.88, 1e-9);
  EXPECT_NEAR(l.ray_width, 0.0508, 1e-4);
  EXPECT_NEAR(l.ring_width, 1.49, 0.005);
  EXPECT_EQ(l.value, 231);
  EXPECT_EQ(designer::starburst_layout({66, 78, 18}).rays, 19);
  EXPECT_EQ(designer::starburst_layout({66, 78, 84}).rays, 39);
  // Walk a circle half-way between two rings and count the rays crossed.
  const int w = 400, h = 400;
  const cv::Mat m = designer::starburst_mask(w, h, {66, 78, 48});
  const double r = 16.88 * 8 + 8.44;
  std::vector<bool> on;
  for (int k = 0; k < 7200; ++k) {
    const double a = 2 * kPi * k / 7200;
    const int x = static_cast<int>(std::floor(w / 2.0 + r * std::cos(a)));
    const int y = static_cast<int>(std::floor(h / 2.0 + r * std::sin(a)));
    on.push_back(m.at<uint8_t>(y, x) == 231);
  }
  EXPECT_EQ(circular_runs(on), 28);
}

TEST(ArchimedeanSpiral, BaselinePeriodArmsBandAndValue) {
  const SpiralLayout l = archimedean_spiral_layout({72, 78, 42});
  EXPECT_NEAR(l.period, 13.99, 0.005);
  EXPECT_EQ(l.arms, 4);
  EXPECT_NEAR(l.band, 2.04, 0.005);
  EXPECT_EQ(l.value, 231);
  // Along a radius the bands lie one period apart: ten periods, ten bands.
  const cv::Mat m = designer::archimedean_spiral_mask(400, 400, {72, 78, 42});
  int runs = 0;
  bool prev = false;
  for (int x = 205; x < 205 + 140; ++x) {
    const bool on = m.at<uint8_t>(200, x) != 0;
    if (on && !prev) ++runs;
    prev = on;
  }
  EXPECT_NEAR(runs, 10, 1);
}

TEST(DesignerTable, HoldsTheOwnTypesAndEveryOneDrawsInk) {
  const std::vector<std::string> own = {"二维码", "混沌", "砖块纹", "径向波纹", "方形同心环", "径向网点屏",
                                        "条纹扰动", "双向干涉波", "旋转棋盘", "星芒放射", "阿基米德螺旋"};
  for (const auto& type : own) {
    ASSERT_TRUE(designer::legacy_pattern_generators().count(type)) << type;
    ASSERT_TRUE(designer::runtime_pattern_generators().count(type)) << type;
    const cv::Mat img = render(type, 160, 120);
    ASSERT_EQ(img.size(), cv::Size(160, 120)) << type;
    cv::Mat bg;
    cv::inRange(img, cv::Scalar(0xF7, 0xF7, 0xF7), cv::Scalar(0xF7, 0xF7, 0xF7), bg);
    EXPECT_GT(160 * 120 - cv::countNonZero(bg), 0) << type;
    EXPECT_GT(cv::countNonZero(bg), 0) << type;
  }
}

/*
 * Checks how slider values for density, intensity and size become effective values, and how their
 * distance from a baseline then changes a drawn mask. The mapping tests read through
 * read_pattern_specific_config, whose answer depends on a read mode that ReadModeGuard sets for
 * its own scope and thread. The mask tests hand density, intensity, size and a baseline map to
 * apply_param_effects_to_mask_values, move one slider away from 50 at a time where a count
 * matters, and compare pixel counts. The counts follow from geometry, so a changed step size or
 * threshold shows up as a wrong number.
 */
#include "raster/draw_utils.hpp"
#include "tools/designer/core/patterns/param_effects.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;

namespace {
// The sub-configuration is replaced by one holding just this key, so a read of another slider has
// to fall back. The top-level sliders from designer_config stay in place.
Config grid_config(const std::string& key, Config raw) {
  Config c = designer_config();
  c["pattern_type"] = "网格";
  c["网格_config"] = Config::object();
  c["网格_config"][key] = std::move(raw);
  return c;
}
// Baseline for the mask effects. They work on the difference from it: a size of 68 against 50 is a
// delta of 18.
Config base50() { return Config{{"pattern_density", 50}, {"pattern_intensity", 50}, {"pattern_size", 50}}; }
// With size 21 the pixel sits at (10, 10), ten pixels from the border, so the four dilations used
// at most below are not clipped and the pixel formula holds.
cv::Mat dot_mask(int size) {
  cv::Mat m = cv::Mat::zeros(size, size, CV_8UC1);
  m.at<uint8_t>(size / 2, size / 2) = 255;
  return m;
}
}  // namespace

// Raw 64 is the fixed point of the grid's density curve, while raw 0 and 100 land on its limits 12
// and 88. Values between are bent: 20 becomes 22.13 and 80 becomes 72.89.
TEST(ParamMapping, GridDensityInEffectiveAndRawModes) {
  const std::pair<double, double> cases[] = {{0, 12.0}, {20, 22.13}, {64, 64.0}, {80, 72.89}, {100, 88.0}};
  for (const auto& [raw, effective] : cases) {
    const Config c = grid_config("pattern_density", raw);
    {
      ReadModeGuard g(ReadMode::Effective);
      const Config v = designer::read_pattern_specific_config(c, "pattern_density", 50.0);
      EXPECT_TRUE(v.is_number_float());
      EXPECT_DOUBLE_EQ(v.get<double>(), effective) << raw;
    }
    // The guard has gone out of scope, so the same call returns the stored number again: 20, not
    // 22.13.
    EXPECT_DOUBLE_EQ(designer::read_pattern_specific_config(c, "pattern_density", 50.0).get<double>(), raw);
  }
  const auto p = designer::unified_param_profile("网格", "pattern_density");
  EXPECT_DOUBLE_EQ(p.low_span, 23.8);
  EXPECT_DOUBLE_EQ(p.high_span, 27.2);
  EXPECT_DOUBLE_EQ(p.curve_power, 1.08);
  EXPECT_EQ(p.min_effect, 12);
  EXPECT_EQ(p.max_effect, 88);
}

TEST(ParamMapping, ReadsFallBackAndModeIsPerThread) {
  Config c = grid_config("pattern_size", 100);
  c["pattern_unified_param_effect"] = false;
  c["网格_config"]["pattern_density"] = 33.333;
  ReadModeGuard g(ReadMode::Effective);
  // Switching the unified effect off skips the curve but not the rounding to two decimals: 33.333
  // reads as 33.33.
  EXPECT_DOUBLE_EQ(designer::read_pattern_specific_config(c, "pattern_density", 0).get<double>(), 33.33);
  // A missing slider value reads the type's default; a missing other key the caller's.
  c.erase("pattern_unified_param_effect");
  // Neither the caller's 0 nor the top-level pattern_intensity of 100 is used here.
  EXPECT_DOUBLE_EQ(designer::read_pattern_specific_config(c, "pattern_intensity", 0).get<double>(), 68.0);
  EXPECT_EQ(designer::read_pattern_specific_config(c, "zigzag_gap", 6.4), 6.4);
  // A text where a number is expected: the baseline.
  c["网格_config"]["pattern_density"] = "abc";
  EXPECT_DOUBLE_EQ(designer::read_pattern_specific_config(c, "pattern_density", 0).get<double>(), 64.0);
  Config other_thread_value;
  // The guard above covers this thread alone. The new thread reads the stored 100, where effective
  // mode would give 84. The join comes before the comparison, so the result is written by then.
  std::thread([&] { other_thread_value = designer::read_pattern_specific_config(c, "pattern_size", 0); }).join();
  EXPECT_EQ(other_thread_value, 100);  // raw on a thread that is not generating
  // A sub-configuration that is not a map: the engine answers the caller's default.
  c["网格_config"] = "broken";
  designer::PatternEngine engine(c);
  EXPECT_EQ(engine.get_pattern_specific_config("pattern_density", 7), 7);
}

TEST(ParamMapping, GridEffectiveExtremes) {
  ReadModeGuard g(ReadMode::Effective);
  EXPECT_DOUBLE_EQ(designer::read_pattern_specific_config(grid_config("pattern_size", 100), "pattern_size", 0).get<double>(), 84);
  EXPECT_DOUBLE_EQ(
      designer::read_pattern_specific_config(grid_config("pattern_intensity", 0), "pattern_intensity", 0).get<double>(), 12);
  // The last argument is the baseline. A value equal to it comes back unchanged, so 34 stays 34.
  const Config c = grid_config("pattern_size", 34);
  EXPECT_DOUBLE_EQ(designer::apply_unified_param_effect(c, "pattern_size", 34, 34).get<double>(), 34.0);
}

TEST(MaskEffects, SizeDifferencesDilateOrErode) {
  // k dilations of one pixel by the four-neighbour cross give 2k^2 + 2k + 1 pixels.
  const std::pair<double, int> grow[] = {{18, 2}, {30, 2}, {42, 4}, {5.99, 0}, {6, 1}, {100, 4}};
  Config c = designer_config();
  c["pattern_type"] = "条纹";  // phase-stable: no resample
  for (const auto& [delta, k] : grow) {
    // Density and intensity equal the baseline, which leaves size as the one active effect. For k
    // = 2 the cross grows to 8 + 4 + 1 = 13 pixels.
    const cv::Mat out = designer::apply_param_effects_to_mask_values(c, dot_mask(21), "条纹", 50, 50, 50 + delta, base50());
    EXPECT_EQ(cv::countNonZero(out), 2 * k * k + 2 * k + 1) << delta;
  }
  cv::Mat square = cv::Mat::zeros(20, 20, CV_8UC1);
  square(cv::Rect(5, 5, 10, 10)).setTo(200);
  const cv::Mat eroded = designer::apply_param_effects_to_mask_values(c, square, "条纹", 50, 50, 50 - 18, base50());
  EXPECT_EQ(cv::countNonZero(eroded), 36);  // 10x10 loses two rings
}

TEST(MaskEffects, IntensityDilatesOrThins) {
  Config c = designer_config();
  c["pattern_type"] = "条纹";
  // The steps agree with delta / 22 rounded half to even and capped at 3: 33 / 22 = 1.5 and 55 /
  // 22 = 2.5 both give 2. Deltas of 8 and -2 are too small to dilate or thin.
  const std::pair<double, int> grow[] = {{33, 2}, {55, 2}, {8, 0}, {-2, 0}, {100, 3}};
  for (const auto& [delta, k] : grow) {
    const cv::Mat out = designer::apply_param_effects_to_mask_values(c, dot_mask(21), "条纹", 50, 50 + delta, 50, base50());
    EXPECT_EQ(cv::countNonZero(out), 2 * k * k + 2 * k + 1) << delta;
  }
  // Thinning: p = min(0.55, -delta / 95) of the pattern pixels go, with a seed
  // from the type name as passed in.
  const cv::Mat full(200, 200, CV_8UC1, cv::Scalar(255));
  // The delta is -19, so p = 19 / 95 = 0.2 and about 8000 of 40000 pixels go. The tolerance of
  // 0.01 allows 400 pixels either way.
  const cv::Mat thin = designer::apply_param_effects_to_mask_values(c, full, "网格", 50, 50 - 19, 50, base50());
  EXPECT_NEAR(1.0 - cv::countNonZero(thin) / 40000.0, 0.2, 0.01);
  // A baseline intensity of 100 makes the delta -100. 100 / 95 is above 1, so the cap of 0.55
  // decides.
  const cv::Mat most = designer::apply_param_effects_to_mask_values(
      c, full, "网格", 50, 0, 50, Config{{"pattern_density", 50}, {"pattern_intensity", 100}, {"pattern_size", 50}});
  EXPECT_NEAR(1.0 - cv::countNonZero(most) / 40000.0, 0.55, 0.01);
  // Same inputs, same pixels: the seed does not depend on earlier calls.
  EXPECT_TRUE(kelvora::designer::testing::same_mat(
      thin, designer::apply_param_effects_to_mask_values(c, full, "网格", 50, 50 - 19, 50, base50())));
  // 网 is 32593 and 格 is 26684, together 59277, and 42 more gives 59319. Summing UTF-8 bytes
  // instead would change the seed and with it which pixels are thinned.
  EXPECT_EQ(code_point_sum("网格") + 42, 59319);
  EXPECT_EQ(code_point_sum("问心圆") + 42, 85217);
  // A byte that is not UTF-8 counts as itself, and the byte after it as itself.
  EXPECT_EQ(code_point_sum("\xC3" "A"), 0xC3 + 'A');
  EXPECT_EQ(code_point_sum("\x80\xFF"), 0x80 + 0xFF);
  const cv::Mat alias = designer::apply_param_effects_to_mask_values(c, full, "问心圆", 50, 50 - 19, 50, base50());
  const cv::Mat target = designer::apply_param_effects_to_mask_values(c, full, "同心圆", 50, 50 - 19, 50, base50());
  // The two names have different code point sums, so equal thinning strength removes different
  // pixels. Normalising the name before seeding would make these masks equal.
  EXPECT_FALSE(kelvora::designer::testing::same_mat(alias, target));
}

TEST(MaskEffects, SpecialTypesAndConstantMasks) {
  Config c = designer_config();
  // Three levels: a 5x10 block at 100, one pixel at 40, and background at 0.
  cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(0));
  grey(cv::Rect(0, 0, 5, 10)).setTo(100);
  grey.at<uint8_t>(0, 9) = 40;
  // Zigzag masks pass unchanged, grey levels included.
  EXPECT_TRUE(kelvora::designer::testing::same_mat(
      designer::apply_param_effects_to_mask_values(c, grey, "锯齿条纹", 90, 0, 100, base50()), grey));
  // 棋盘格: binarised only.
  const cv::Mat checker = designer::apply_param_effects_to_mask_values(c, grey, "棋盘格", 50, 0, 100, base50());
  // The 50 pixels are the block at 100. The pixel at 40 drops out, so being non-zero is not enough
  // to count as pattern. Intensity 0 and size 100 have no effect for this type.
  EXPECT_EQ(cv::countNonZero(checker), 50);
  // All 7s: all pattern. All zero: unchanged.
  const cv::Mat sevens(6, 6, CV_8UC1, cv::Scalar(7));
  // A uniform 7 counts as pattern although 40 did not above, so the cut cannot be one absolute
  // grey level.
  EXPECT_EQ(cv::countNonZero(designer::apply_param_effects_to_mask_values(c, sevens, "条纹", 50, 50, 50, base50())), 36);
  const cv::Mat zeros = cv::Mat::zeros(6, 6, CV_8UC1);
  EXPECT_EQ(cv::countNonZero(designer::apply_param_effects_to_mask_values(c, zeros, "条纹", 0, 0, 100, base50())), 0);
}

TEST(MaskEffects, DensityResampleOnlyForTypesWithoutOwnSpacing) {
  Config c = designer_config();
  cv::Mat stripes = cv::Mat::zeros(50, 60, CV_8UC1);
  // One white column in every six, ten in total, so sampling a smaller region visibly shifts the
  // columns.
  for (int x = 0; x < 60; x += 6) stripes.col(x).setTo(255);
  // 横纹 is resampled: a higher density samples a smaller central region.
  const cv::Mat coarse = designer::apply_param_effects_to_mask_values(c, stripes, "横纹", 90, 50, 50, base50());
  EXPECT_FALSE(kelvora::designer::testing::same_mat(coarse, stripes));
  EXPECT_TRUE(kelvora::designer::testing::same_mat(
      designer::apply_param_effects_to_mask_values(c, stripes, "条纹", 90, 50, 50, base50()), stripes));
  // |delta| below 0.8 leaves it.
  EXPECT_TRUE(kelvora::designer::testing::same_mat(
      designer::apply_param_effects_to_mask_values(c, stripes, "横纹", 50.79, 50, 50, base50()), stripes));
  // Names are accepted as the picker shows them: 问心圆 and 鱼眼格 are the aliases of 同心圆 and 鱼眼网格.
  EXPECT_TRUE(designer::should_apply_density_resample("问心圆") == false);
  EXPECT_TRUE(designer::should_apply_density_resample("旋转棋盘"));
  EXPECT_EQ(designer::pattern_effect_category("旋转棋盘"), "default");
  EXPECT_EQ(designer::pattern_effect_category("鱼眼格"), "structured");
}

TEST(MaskEffects, MorphologyTreatsOutsideAsUnset) {
  cv::Mat full(4, 5, CV_8UC1, cv::Scalar(255));
  // Pixels outside the image count as unset, so one erosion strips the border of a full 4x5 mask
  // and leaves 2x3. A negative step count leaves the mask as it is.
  EXPECT_EQ(cv::countNonZero(erode_bool_mask(full, 1)), 2 * 3);
  EXPECT_EQ(cv::countNonZero(erode_bool_mask(full, -3)), 20);
  cv::Mat corner = cv::Mat::zeros(4, 5, CV_8UC1);
  corner.at<uint8_t>(0, 0) = 255;
  // The cross has five cells, but two fall outside at the corner, leaving the pixel, its right
  // neighbour and the one below.
  EXPECT_EQ(cv::countNonZero(dilate_bool_mask(corner, 1)), 3);
}

#include "tools/designer/core/patterns/stripe_generator.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/patterns/zigzag_stripes_core.hpp"
#include "tools/designer/core/patterns/zigzag_style_config.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;

TEST(ZigzagSpecs, ClampAndSnap) {
  struct Case {
    const char* name;
    Config value;
    std::optional<Config> fallback;
    double expected;
  };
  const Case cases[] = {
      {"zigzag_density", 0.555, {}, 0.56}, {"zigzag_density", 0.545, {}, 0.54}, {"zigzag_width", 2.25, {}, 2.2},
      {"zigzag_width", 2.35, {}, 2.4},     {"zigzag_density", 5, {}, 3.0},      {"zigzag_width", 0, {}, 2.0},
      {"zigzag_height", "abc", Config(60.0), 60.0}, {"zigzag_height", "abc", {}, 5.0},
      {"zigzag_height", nullptr, Config(33.33), 33.3}, {"zigzag_gap", 40, {}, 30.0},
      {"zigzag_gap", " 6.44 ", {}, 6.4},   {"zigzag_density", -1, {}, 0.2},
  };
  for (const auto& k : cases)
    EXPECT_DOUBLE_EQ(clamp_zigzag_param(k.name, k.value, k.fallback), k.expected) << k.name << " " << k.value;
  EXPECT_EQ(format_zigzag_value("zigzag_density", 0.5), "0.50");
  EXPECT_EQ(format_zigzag_value("zigzag_width", 8.9), "8.9");
  try {
    get_zigzag_param_spec("zigzag_angle");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Unknown zigzag param: zigzag_angle");
  }
  EXPECT_THROW(clamp_zigzag_param("x", 1), std::out_of_range);
  EXPECT_EQ(get_zigzag_defaults("条纹"), get_zigzag_defaults());
  EXPECT_EQ(get_zigzag_defaults()["zigzag_gap"], 6.4);
}

TEST(ZigzagCore, VerticalPeriods) {
  const std::pair<double, int> cases[] = {{0.5, 120}, {0.96, 62}, {1.6, 38}, {0.32, 188}, {3.0, 20}, {2.99, 20}};
  for (const auto& [d, period] : cases) {
    Config c = Config::object();
    c["zigzag_density"] = d;
    c["contrast"] = 0.5;
    const cv::Mat m = generate_zigzag_stripes(100, period * 2 + 2, c);
    auto rows_equal = [&](int a, int b) { return cv::countNonZero(m.row(a) != m.row(b)) == 0; };
    EXPECT_TRUE(rows_equal(0, period)) << d;
    EXPECT_TRUE(rows_equal(1, period + 1)) << d;
    EXPECT_FALSE(rows_equal(0, period - 1)) << d;
    EXPECT_FALSE(rows_equal(0, period / 2)) << d;
  }
}

TEST(ZigzagCore, SoftBorderHardEdgeAndContrast) {
  Config c = Config::object();
  c["contrast"] = 0.5;
  c["zigzag_gap"] = 6.4;
  const cv::Mat m = generate_zigzag_stripes(60, 130, c);
  // Row 0: offset 0, stripes 8.9 wide every 15.3; soft zone 1.108 px.
  EXPECT_EQ(m.at<uint8_t>(0, 0), 127);
  EXPECT_EQ(m.at<uint8_t>(0, 1), 242);  // e = 1: 127.5 + 127.5 * (1 / 1.108)
  EXPECT_EQ(m.at<uint8_t>(0, 4), 255);
  EXPECT_EQ(m.at<uint8_t>(0, 12), 0);
  // Row 60 is shifted by 60 = 3 cycles + 14.1, so column 1 lies at u = 15.1.
  EXPECT_EQ(m.at<uint8_t>(60, 1), 104);
  // Gaps other than the slider range are drawn as given.
  Config wide = c;
  wide["zigzag_gap"] = 40;
  const cv::Mat w = generate_zigzag_stripes(60, 1, wide);
  EXPECT_EQ(w.at<uint8_t>(0, 30), 0);
  EXPECT_EQ(w.at<uint8_t>(0, 45), 0);  // with the slider's largest gap this would be a stripe
  // Contrast 0 maps 255 to 184 and 0 to 70.
  Config flat = c;
  flat["contrast"] = 0;
  const cv::Mat f = generate_zigzag_stripes(60, 10, flat);
  double mn, mx;
  cv::minMaxLoc(f, &mn, &mx);
  EXPECT_EQ(mn, 70);
  EXPECT_EQ(mx, 184);
  // Density 3.0 in the registry path sets the hard edge: no soft values at the right edge.
  Config hard = c;
  hard["zigzag_density"] = 3.0;
  hard["high_density_threshold"] = 3.0;
  const cv::Mat h = generate_zigzag_stripes(60, 1, hard);
  EXPECT_EQ(h.at<uint8_t>(0, 9), 0);    // u = 9: gap beside the right edge, within 2 px
  EXPECT_EQ(h.at<uint8_t>(0, 8), 255);  // u = 8: stripe within 2 px of the right edge
  hard["zigzag_density"] = 2.99;
  const cv::Mat s = generate_zigzag_stripes(60, 1, hard);
  EXPECT_GT(s.at<uint8_t>(0, 9), 0);
  EXPECT_GT(s.at<uint8_t>(0, 8), 0);
  EXPECT_LT(s.at<uint8_t>(0, 8), 255);  // soft border kept
}

TEST(ZigzagGenerator, ThroughTheMaskOnlyHostAndTheEngine) {
  Config c = designer_config();
  designer::MaskOnlyHost host(c);
  ZigzagStripePatternGenerator gen(host.config(), host);
  const auto one = gen.generate(1, 1);
  ASSERT_EQ(one.mat.total(), 1u);
  EXPECT_EQ(one.mat.at<uint8_t>(0, 0), 127);
  const auto mask = gen.generate(200, 130);
  EXPECT_EQ(mask.mat.at<uint8_t>(0, 0), 127);
  EXPECT_EQ(gen.get_default_config()["pattern_density"], 50);
  EXPECT_EQ(gen.zigzag_defaults()["width"], 8.9);

  // Colouring: the (0, 0) pixel is background (127 is not above the midpoint), (0, 1) pattern.
  designer::PatternEngine engine(c, PatternEngineOptions{std::string("#F7F7F7"), {}, nullptr});
  const auto img = engine.generate_pattern(200, 130);
  ASSERT_EQ(img.mode, kelvora::imaging::Mode::RGB);
  EXPECT_EQ(img.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(0xF7, 0xF7, 0xF7));
  EXPECT_EQ(img.mat.at<cv::Vec3b>(0, 1), cv::Vec3b(0, 0, 0));
  // A 1x1 request: a constant mask, coloured as pattern.
  EXPECT_EQ(engine.generate_pattern(1, 1).mat.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));

  Config off = c;
  off["pattern_enabled"] = false;
  designer::MaskOnlyHost off_host(off);
  ZigzagStripePatternGenerator off_gen(off_host.config(), off_host);
  EXPECT_EQ(cv::countNonZero(off_gen.generate(30, 20).mat), 0);
}

// The text fragment tool's configuration and its micro-text layout.
#include <gtest/gtest.h>

#include "tools/text_fragment/core/text_fragment_config.hpp"
#include "tools/text_fragment/core/text_micro_layout.hpp"

namespace kelvora::text_fragment {
namespace {

// Pins the tool's default settings and the repeated one-line text drawn as its micro-text texture.
// The configuration tests compare the ordered entry list with the keyed configuration, then the
// line-end clean-up. The layout tests go from text clean-up to a drawn layer and on to the mask
// that scales its alpha, so the last test needs a usable font before it can start.
TEST(TextFragmentConfig, EveryKeyOnceWithItsDefaultAndKind) {
  const auto& entries = default_entries();
  ASSERT_EQ(entries.size(), 63u);
  const Config c = default_config();
  // A keyed object holds one value per key, so a repeated key would leave it smaller than the list
  // of entries.
  EXPECT_EQ(c.size(), 63u) << "a key is listed twice";
  EXPECT_EQ(entries.front().first, "text");
  EXPECT_EQ(entries[22].first, "fusion_strength");
  EXPECT_EQ(entries[23].first, "enhance_enabled");
  EXPECT_EQ(entries.back().first, "unified_chroma");
  struct Case {
    const char* key;
    Config value;
  } cases[] = {
      {"text", "Kelvora"},           {"text_size", 200.0},       {"text_font", "微软雅黑"},
      {"text_color", "#FF6B35"},     {"render_mode", "碎片拼接"}, {"micro_text", "Kelvora 文字排布 隐藏效果"},
      {"micro_text_size", 14.0},     {"mapping_strength", 0.72}, {"canvas_width", 1200},
      {"canvas_height", 800},        {"fragment_enabled", true}, {"blend_mode", "正常"},
      {"fusion_brightness", 1.0},    {"fast_preview", true},     {"enhance_shadow_intensity", 40},
      {"shuffle_radius", 64},        {"unified_texture_mode", "关闭"}, {"keep_edge_ratio", 0.65},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    ASSERT_TRUE(c.contains(k.key));
    EXPECT_EQ(c[k.key], k.value);
    // JSON numbers compare by value, so 1200 equals 1200.0; this second check keeps the integer
    // and floating kinds apart.
    EXPECT_EQ(c[k.key].is_number_integer(), k.value.is_number_integer());
  }
}

TEST(TextFragmentConfig, LineEndsBecomeLineFeeds) {
  // A CR LF pair counts as one line end, while the blank line in "\n\r\n" survives as two line
  // feeds.
  EXPECT_EQ(normalize_line_ends("a\r\nb\rc\n\r\nd"), "a\nb\nc\n\nd");
  EXPECT_EQ(normalize_line_ends(""), "");
}

TEST(MicroTextLayout, NormalisesToOneLineWithFallbacks) {
  struct Case {
    const char* source;
    const char* fallback;
    const char* want;
  } cases[] = {
      {"a\tb\r\n c\u3000d", "x", "a b c d"},
      {"  one\n\ntwo  ", "x", "one two"},
      {"", "  big\ttext ", "big text"},
      {" \u3000\n", "", "Kelvora"},
      {"", " ", "Kelvora"},
  };
  // A source that is blank after trimming gives way to the fallback, which is cleaned the same
  // way; if that is blank too, "Kelvora" is used.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(normalize_micro_text(c.source, c.fallback), c.want);
  }
}

TEST(MicroTextLayout, RowsCoverTheLayerAndTheMaskMultipliesTruncating) {
  FontCache fonts;
  auto font = fonts.font("", 14, "Kelvora Ag国");
  ASSERT_TRUE(font);
  const auto layer = build_repeated_text_pattern(300, 120, "Kelvora", font, fonts, {10, 20, 30, 200}, 2, 0);
  ASSERT_EQ(layer.width(), 300);
  ASSERT_EQ(layer.height(), 120);
  // Letters in every band of rows, down to the bottom, and across the width.
  for (int band = 0; band < 120; band += 30) {
    cv::Mat alpha;
    cv::extractChannel(layer.mat(cv::Rect(0, band, 300, 30)), alpha, 3);
    EXPECT_GT(cv::countNonZero(alpha), 100) << "band at " << band;
  }
  cv::Mat right;
  cv::extractChannel(layer.mat(cv::Rect(250, 0, 50, 120)), right, 3);
  EXPECT_GT(cv::countNonZero(right), 50);
  double max_alpha = 0;
  cv::Mat a;
  cv::extractChannel(layer.mat, a, 3);
  cv::minMaxLoc(a, nullptr, &max_alpha);
  // The colour's own alpha is 200, so letters that piled up on each other would exceed it.
  EXPECT_LE(max_alpha, 200);

  // Truncation shows at alpha 199: 199 * 128 / 255 is 99.89 and must give 99, not 100.
  cv::Mat half(120, 300, CV_8UC1, cv::Scalar(128));
  const auto masked = apply_alpha_mask(layer, half);
  for (int y = 0; y < 120; ++y)
    for (int x = 0; x < 300; ++x)
      ASSERT_EQ(masked.mat.at<cv::Vec4b>(y, x)[3], layer.mat.at<cv::Vec4b>(y, x)[3] * 128 / 255);
  EXPECT_THROW(apply_alpha_mask(layer, cv::Mat(10, 10, CV_8UC1)), std::invalid_argument);
}

}  // namespace
}  // namespace kelvora::text_fragment

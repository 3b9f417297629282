// The text's point set: what reaches the solid from the glyph mask.
#include "tools/text_3d/core/glyph_mask.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace kelvora::text_3d;
using json = nlohmann::ordered_json;

namespace {

RenderSettings settings_of(const json& cfg) { return read_render_settings(cfg); }

std::pair<double, double> extent(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return {*lo, *hi};
}

TEST(GlyphMask, BlankTextGivesNoPoints) {
  for (const char* text : {"", "   ", " \n \r\n\t", "\u3000"}) {
    GlyphMaskFacts facts;
    EXPECT_TRUE(create_text_3d_data_worker(settings_of({{"text", text}}), &facts).empty()) << text;
    EXPECT_EQ(facts.width, 0) << "no mask is drawn for a blank text";
  }
}

TEST(GlyphMask, HighQualityDrawsDenserButTheSameSizeInFontUnits) {
  GlyphMaskFacts high, fast;
  const PointSet hp = create_text_3d_data_worker(settings_of({{"text", "高清"}, {"font_size", 160}, {"render_quality", "高清"}}), &high);
  const PointSet fp = create_text_3d_data_worker(settings_of({{"text", "高清"}, {"font_size", 160}, {"render_quality", "快速"}}), &fast);
  EXPECT_EQ(high.font_pixel_size, 400);
  EXPECT_DOUBLE_EQ(high.mask_ssaa, 2.5);
  EXPECT_EQ(fast.font_pixel_size, 160);
  ASSERT_FALSE(hp.empty());
  ASSERT_FALSE(fp.empty());
  EXPECT_GT(hp.size(), 4 * fp.size());  // 2.5² times the pixels
  const auto [hx0, hx1] = extent(hp.x);
  const auto [fx0, fx1] = extent(fp.x);
  const auto [hy0, hy1] = extent(hp.y);
  const auto [fy0, fy1] = extent(fp.y);
  // Two glyphs of about 160 units each: the same width and height in font units.
  EXPECT_NEAR(hx1 - hx0, fx1 - fx0, 6.0);
  EXPECT_NEAR(hy1 - hy0, fy1 - fy0, 6.0);
  EXPECT_GT(hx1 - hx0, 250.0);
  EXPECT_LT(hx1 - hx0, 340.0);
  // Centred on the mask: the ink straddles the origin.
  EXPECT_LT(hx0, 0.0);
  EXPECT_GT(hx1, 0.0);
  for (double z : hp.z) ASSERT_EQ(z, 0.0);
}

TEST(GlyphMask, ChineseTextFindsAFontThatDrawsIt) {
  GlyphMaskFacts facts;
  const PointSet p = create_text_3d_data_worker(settings_of({{"text", "三维文字"}, {"render_quality", "快速"}}), &facts);
  EXPECT_NE(facts.font_file.string().find("CJK"), std::string::npos) << facts.font_file;
  EXPECT_GT(p.size(), 10000u);
  // "三" drawn for real has three separate strokes one above the other (a
  // missing glyph's box would be one band of ink from top to bottom).
  const PointSet three = create_text_3d_data_worker(settings_of({{"text", "三"}, {"render_quality", "快速"}}));
  std::vector<double> ys = three.y;
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  int bands = ys.empty() ? 0 : 1;
  for (size_t i = 1; i < ys.size(); ++i) bands += ys[i] - ys[i - 1] > 1.5;
  EXPECT_EQ(bands, 3);
}

TEST(GlyphMask, ALongTextIsCappedBeforeItIsDrawn) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "Kelvora ";
  GlyphMaskFacts facts;
  const PointSet p = create_text_3d_data_worker(settings_of({{"text", text}, {"render_quality", "高清"}}), &facts);
  EXPECT_TRUE(facts.area_capped);
  const long long max_area = 1'200'000 * 3;
  EXPECT_LE(static_cast<long long>(facts.width) * facts.height, max_area);
  EXPECT_LT(facts.mask_ssaa, 2.5);
  EXPECT_LE(p.size(), 1'000'000u);
}

TEST(GlyphMask, PointsAreThinnedByAWholeStride) {
  cv::Mat mask(1000, 1500, CV_8UC1, cv::Scalar(255));
  const PointSet p = points_from_mask(mask, 140, 1.0);
  EXPECT_EQ(p.size(), 750'000u);  // 1.5 M ink pixels, every second kept
  EXPECT_DOUBLE_EQ(p.x[0], -750.0);
  EXPECT_DOUBLE_EQ(p.y[0], 500.0);
  EXPECT_DOUBLE_EQ(p.x[1], -748.0);
  const PointSet none = points_from_mask(cv::Mat(10, 10, CV_8UC1, cv::Scalar(139)), 140, 1.0);
  EXPECT_TRUE(none.empty());
}

TEST(GlyphMask, HolesInsideLettersStayOpenWithProtection) {
  // "O" at the fast quality: with the minimum filter the counter keeps
  // more empty cells than without it.
  const auto ink = [](bool protect) {
    return create_text_3d_data_worker(
               read_render_settings({{"text", "O"}, {"render_quality", "快速"}, {"hole_protect", protect}}))
        .size();
  };
  EXPECT_LT(ink(true), ink(false));
}

}  // namespace

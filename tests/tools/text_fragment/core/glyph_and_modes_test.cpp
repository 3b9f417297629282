// The glyph image and the three micro-text modes.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "raster/compositor/text_mask.hpp"
#include "tools/text_fragment/core/glyph_image.hpp"
#include "tools/text_fragment/core/micro_text_modes.hpp"

namespace kelvora::text_fragment {
namespace {

// Checks the drawn word and the three micro-text looks made from it. generate_text_image turns the
// configuration into an RGBA glyph, whose alpha then serves as the word mask for the mapping, fill
// and tonal modes. Their colours, alphas and sizes come from two plans computed from the
// configuration alone, so these can be pinned without drawing. The layers are checked against the
// mask pixel by pixel, and line positions are read back from the rows that hold ink.
Config with(std::initializer_list<std::pair<const char*, Config>> changes) {
  Config c = default_config();
  for (const auto& [k, v] : changes) c[k] = v;
  return c;
}

cv::Mat alpha(const imaging::Image& img) {
  cv::Mat a;
  cv::extractChannel(img.mat, a, 3);
  return a;
}

// First and last rows holding ink, per band of rows separated by blank rows.
std::vector<std::pair<int, int>> ink_bands(const cv::Mat& a) {
  std::vector<std::pair<int, int>> bands;
  bool in = false;
  for (int y = 0; y < a.rows; ++y) {
    const bool ink = cv::countNonZero(a.row(y)) > 0;
    // A band opens on the first inked row after a blank one and its end moves with each further
    // inked row, so ink reaching the last row needs no closing step.
    if (ink && !in) bands.push_back({y, y});
    if (ink) bands.back().second = y;
    in = ink;
  }
  return bands;
}

class Glyph : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no cached font carries over from one test to
  // the next.
  FontCache fonts;
};

TEST_F(Glyph, DrawnAt200AndResizedOnlyBeyondOnePercent) {
  const auto at200 = generate_text_image(with({{"text_size", 200.0}}), false, fonts);
  const auto at201 = generate_text_image(with({{"text_size", 201.0}}), false, fonts);
  const auto at203 = generate_text_image(with({{"text_size", 203.0}}), false, fonts);
  ASSERT_FALSE(at200.empty());
  // 201 / 200 is a scale of 1.005, within one percent, so the glyph is returned as drawn; 203
  // gives 1.015 and is resized, with both sides truncated.
  EXPECT_EQ(at201.mat.size(), at200.mat.size());
  EXPECT_EQ(cv::norm(at201.mat, at200.mat, cv::NORM_INF), 0.0);
  EXPECT_EQ(at203.width(), static_cast<int>(at200.width() * 1.015));
  EXPECT_EQ(at203.height(), static_cast<int>(at200.height() * 1.015));
  // With the corner quad in use the size slider does not reach the glyphs.
  const auto quad400 = generate_text_image(with({{"text_size", 400.0}}), true, fonts);
  EXPECT_EQ(quad400.mat.size(), at200.mat.size());
}

TEST_F(Glyph, LinesStandFiftyPixelsApartBelowTheCapitalLine) {
  const auto img = generate_text_image(with({{"text", "A\nA\nA"}}), false, fonts);
  const auto bands = ink_bands(alpha(img));
  ASSERT_EQ(bands.size(), 3u);
  auto font = fonts.font("微软雅黑", kGlyphDrawSize, "A");
  // Measured with the same font and size as the drawing, because the gap between lines depends on
  // how far the top of an "A" lies below its origin.
  const auto a = raster::measure_text(*font, "A");
  ASSERT_TRUE(a);
  // Padding of 20 px all round; the next line starts 50 px below the foot of
  // an "A" (plus the room above its cap in the next line).
  EXPECT_EQ(bands[0].first, kGlyphPadding);
  EXPECT_EQ(img.height() - 1 - bands[2].second, kGlyphPadding);
  // Subtracting one more counts the blank rows between two bands: ink ending on row 9 and starting
  // again on row 12 leaves 2.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(bands[i + 1].first - bands[i].second - 1, 50 + a->top) << i;
  EXPECT_EQ(bands[1].first - bands[0].first, bands[2].first - bands[1].first);
}

TEST_F(Glyph, EmptyTextDrawsKelvoraAndAMissingFontStillDraws) {
  const auto empty = generate_text_image(with({{"text", ""}}), false, fonts);
  const auto named = generate_text_image(with({{"text", "Kelvora"}}), false, fonts);
  EXPECT_EQ(cv::norm(empty.mat, named.mat, cv::NORM_INF), 0.0);
  const auto missing = generate_text_image(with({{"text_font", "/no/such/font.ttf"}, {"text", "文字 ok"}}), false, fonts);
  ASSERT_EQ(missing.mode, imaging::Mode::RGBA);
  EXPECT_GT(cv::countNonZero(alpha(missing)), 1000);
  // The text colour, as configured.
  const auto blue = generate_text_image(with({{"text_color", "#0000FF"}}), false, fonts);
  cv::Point p;
  // Finds the pixel of highest alpha, since the softened edge of a letter would not show the exact
  // text colour.
  cv::minMaxLoc(alpha(blue), nullptr, nullptr, nullptr, &p);
  EXPECT_EQ(blue.mat.at<cv::Vec4b>(p), cv::Vec4b(0, 0, 255, 255));
}

TEST(MicroTextPlans, ConstantsFollowTheConfiguration) {
  const auto t = texture_mapping_plan(default_config());
  EXPECT_EQ(t.base, (std::array<uint8_t, 3>{91, 65, 58}));
  EXPECT_EQ(t.alphas, (std::array<int, 4>{195, 159, 113, 225}));
  EXPECT_EQ(t.font_sizes, (std::array<int, 4>{14, 12, 11, 15}));
  EXPECT_EQ(t.secondary_offset, (std::array<int, 2>{6, 2}));
  EXPECT_EQ(t.tertiary_offset, (std::array<int, 2>{2, 7}));
  const auto n = tonal_plan(default_config());
  EXPECT_EQ(n.base, (std::array<uint8_t, 3>{255, 178, 150}));
  EXPECT_EQ(n.hidden, (std::array<uint8_t, 3>{57, 28, 20}));
  EXPECT_EQ(n.alpha_inside, 248);
  EXPECT_EQ(n.alpha_outside, 186);
  EXPECT_EQ(n.softness, 3);
  // Strength below the range acts as 0.1; the smallest text size stays 8.
  Config weak = with({{"mapping_strength", 0.05}, {"micro_text_size", 8.0}});
  Config tenth = with({{"mapping_strength", 0.1}, {"micro_text_size", 8.0}});
  // The two configurations differ only in strength, so equal alphas show that 0.05 was raised to
  // 0.1.
  EXPECT_EQ(texture_mapping_plan(weak).alphas, texture_mapping_plan(tenth).alphas);
  // The third size lies below the configured one, 11 for 14, so at 8 it would drop under 8 without
  // a floor.
  EXPECT_EQ(texture_mapping_plan(weak).font_sizes[2], 8);
}

TEST_F(Glyph, OutsideTheWordTheModesShowOnlyTheirTexture) {
  const Config c = default_config();
  const auto glyph = generate_text_image(c, false, fonts);
  const cv::Mat m = alpha(glyph);
  const auto base = texture_mapping_plan(c).base;

  const auto mapped = create_hidden_mapping_text_image(glyph, c, fonts);
  const auto filled = create_microtext_fill_text_image(glyph, c, fonts);
  const auto tonal = create_tonal_hidden_mapping_text_image(glyph, c, fonts);
  // All layers must have the glyph's size, because the loop below reads them at the mask's
  // coordinates.
  for (const auto* layer : {&mapped, &filled, &tonal}) ASSERT_EQ(layer->mat.size(), glyph.mat.size());
  long outside_letters = 0, inside_fill = 0;
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) {
      const auto px = mapped.mat.at<cv::Vec4b>(y, x);
      if (m.at<uint8_t>(y, x) == 0) {
        ASSERT_EQ(filled.mat.at<cv::Vec4b>(y, x)[3], 0) << x << "," << y;
        if (px[3] > 0) {
          ++outside_letters;
          // Outside the word the letters carry the base colour, with one step allowed for
          // rounding. Soft edge pixels, where the mask is neither 0 nor 255, are not judged.
          for (int i = 0; i < 3; ++i) ASSERT_NEAR(px[i], base[i], 1) << x << "," << y;
        }
      } else if (m.at<uint8_t>(y, x) == 255 && filled.mat.at<cv::Vec4b>(y, x)[3] > 0) {
        ++inside_fill;
      }
    }
  // The counts prove that the loop met letters on both sides; blank layers would pass the checks
  // inside it.
  EXPECT_GT(outside_letters, 1000);
  EXPECT_GT(inside_fill, 1000);
  // The tonal word: dark letters inside, light ones outside.
  const auto n = tonal_plan(c);
  cv::Point inside;
  cv::minMaxLoc(m, nullptr, nullptr, nullptr, &inside);
  const auto dark = tonal.mat.at<cv::Vec4b>(inside);
  // The distance to the hidden red of 57 must be under a quarter of that to the base red of 255,
  // so a red of 95 passes (38 < 40) and 96 does not (39 < 39).
  EXPECT_LT(std::abs(int(dark[0]) - n.hidden[0]), std::abs(int(dark[0]) - n.base[0]) / 4);
  // The corner lies in the 20 px padding, away from the word, so it shows the unmixed base colour.
  EXPECT_EQ(tonal.mat.at<cv::Vec4b>(0, 0)[0], n.base[0]);
}

}  // namespace
}  // namespace kelvora::text_fragment

// The designer panel's number and text rules, case by case.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/designer/panel/panel_rules.hpp"

using namespace kelvora::designer;

// With a photo, each maximum is the photo's side and each minimum 8 % of it: 1000 gives 80, 3125
// gives 250. Without one the range is fixed.
TEST(DesignerPanelRules, SizeBoundsFollowThePhoto) {
  struct Case {
    std::optional<std::pair<int, int>> photo;
    // Filled by position as min_w, max_w, min_h, max_h, so reordering the members of SizeBounds
    // would change what these rows mean.
    SizeBounds want;
  } cases[] = {
      {std::nullopt, {50, 2400, 50, 1600}},
      {std::pair{1000, 600}, {80, 1000, 48, 600}},
      {std::pair{200, 100}, {24, 200, 24, 100}},  // 16 and 8 are raised to 24
      {std::pair{10, 10}, {24, 24, 24, 24}},      // the maximum never falls below the minimum
      {std::pair{4000, 3125}, {320, 4000, 250, 3125}},
  };
  for (const auto& c : cases) {
    auto b = pattern_size_slider_bounds(c.photo);
    EXPECT_EQ(b.min_w, c.want.min_w);
    EXPECT_EQ(b.max_w, c.want.max_w);
    EXPECT_EQ(b.min_h, c.want.min_h);
    EXPECT_EQ(b.max_h, c.want.max_h);
  }
}

TEST(DesignerPanelRules, SizeLabels) {
  const auto photo = std::optional<std::pair<int, int>>(std::pair{1000, 600});
  EXPECT_EQ(format_canvas_size_value("width", 600, photo), "600 (60%)");
  EXPECT_EQ(format_canvas_size_value("height", 300, photo), "300 (50%)");
  // With no photo to take a share of, the bare number is shown, its fraction cut off instead of
  // rounded up to 1200.
  EXPECT_EQ(format_canvas_size_value("width", 1199.7, std::nullopt), "1199");
  // 125 of 1000 is 12.5 %: halves go to the even neighbour.
  EXPECT_EQ(format_canvas_size_value("width", 125, photo), "125 (12%)");
  // 13.5 % goes up to 14 while 12.5 % goes down to 12; rounding halves up would give 13 there.
  EXPECT_EQ(format_canvas_size_value("width", 135, photo), "135 (14%)");
}

// 200 is scaled by the square root of the canvas's share of 1200 x 800, then held within 64 to
// 200: 720 x 480 is 0.6 of each side, and 200 * sqrt(0.6) = 154.919.
TEST(DesignerPanelRules, AutomaticTextSize) {
  struct Case {
    double w, h, want;
  } cases[] = {{1200, 800, 200}, {720, 480, 154.919}, {240, 160, 89.443}, {100, 100, 64}, {2400, 1600, 200}, {0, 0, 64}};
  for (const auto& c : cases) EXPECT_NEAR(auto_text_size_for_pattern(c.w, c.h), c.want, 1e-3) << c.w << "x" << c.h;
}

TEST(DesignerPanelRules, SliderLabelsAndPositions) {
  EXPECT_EQ(format_slider_value(12.0), "12.0");
  EXPECT_EQ(format_slider_value(0.5), "0.50");
  EXPECT_EQ(format_slider_value(1.0), "1.00");
  EXPECT_EQ(format_slider_value(50, std::nullopt, true), "50");
  EXPECT_EQ(format_slider_value(0.5, 2), "0.50");
  EXPECT_EQ(format_slider_value(154.919, 1), "154.9");
  EXPECT_EQ(compact_slider_positions(0, 100, 0.1, false), 1000);
  // The count is the range divided by the step. With no step given, the last argument picks 0.01
  // (230 / 0.01 = 23000) or, when false, 1.
  EXPECT_EQ(compact_slider_positions(20.0, 250.0, std::nullopt, true), 23000);
  EXPECT_EQ(compact_slider_positions(0, 50, std::nullopt, false), 50);
  EXPECT_EQ(compact_slider_positions(0.2, 3.0, 0.01, true), 280);
  EXPECT_EQ(compact_slider_positions(5.0, 60.0, 0.1, true), 550);
}

// Values are held within 0 to 100 and rounded to tenths, NaN becoming 0. 0.25 is an exact tie and
// goes to the even 0.2; 0.35 is stored slightly below the tie, so it gives 0.3.
TEST(DesignerPanelRules, PatternValuesAreQuantised) {
  struct Case {
    double in, want;
  } cases[] = {{33.333, 33.3}, {-5, 0.0}, {120, 100.0}, {0.25, 0.2}, {0.35, 0.3}, {64, 64.0}, {NAN, 0.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(quantize_pattern_value(c.in), c.want) << c.in;
}

TEST(DesignerPanelRules, BulgeLabel) {
  EXPECT_EQ(bulge_strength_label(0.0), "平面 (0%)");
  EXPECT_EQ(bulge_strength_label(0.0009), "平面 (0%)");
  EXPECT_EQ(bulge_strength_label(0.25), "凸起 (+25.0%)");
  EXPECT_EQ(bulge_strength_label(-0.05), "凹陷 (-5.0%)");
}

TEST(DesignerPanelRules, PickerListAndPlacement) {
  ASSERT_EQ(picker_patterns().size(), 63u);
  EXPECT_EQ(picker_patterns().front(), "锯齿条纹");
  EXPECT_EQ(picker_patterns()[21], "问心圆");
  EXPECT_EQ(picker_patterns().back(), "波点渐变");
  // Selector bottom 300 px above the bottom of a 1080 px screen, more room above: opens above.
  auto p = place_pattern_dropdown(10, 740, 250, 40, 1080, 63);
  // The height grows with the number of entries up to 320; the three entries at the end need just
  // 96.
  EXPECT_EQ(p.height, 320);
  EXPECT_EQ(p.width, 180);
  EXPECT_TRUE(p.above);
  EXPECT_EQ(p.y, 740 - 320 - 2);
  // Enough room below (at least height + 50): opens below.
  p = place_pattern_dropdown(10, 100, 150, 32, 1080, 63);
  EXPECT_FALSE(p.above);
  EXPECT_EQ(p.y, 134);
  EXPECT_EQ(p.width, 150);
  // Short below but even less room above: stays below.
  p = place_pattern_dropdown(0, 20, 150, 32, 300, 63);
  EXPECT_FALSE(p.above);
  EXPECT_EQ(place_pattern_dropdown(0, 0, 100, 10, 1000, 3).height, 96);
}

// Blank lines inside the text count, trailing ones do not, and the result stays within 1 to 10.
TEST(DesignerPanelRules, LineRowsFollowTheRenderersNumbering) {
  struct Case {
    std::string text;
    int rows;
  } cases[] = {{"", 1},          {"a", 1},     {"a\nb\nc\nd", 4}, {"a\n\nb", 3},  // the empty line keeps its number
               {"a\nb\n", 2},    {"  \n \n", 1}, {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", 10}};
  for (const auto& c : cases) EXPECT_EQ(line_rows_for_text(c.text), c.rows) << c.text;
}

TEST(DesignerPanelRules, ViolationMessage) {
  kelvora::services::ContentCheckDetails d;
  d.reason = "赌博";
  d.matched_keywords = {"casino", "poker", "slots", "roulette"};
  d.matched_patterns = {"x", "y"};
  // Three of the four keywords are listed, while the patterns are only counted.
  EXPECT_EQ(content_violation_message(d),
            "⚠️ 输入内容违规\n\n违规原因：赌博\n\n违规关键词：casino, poker, slots\n匹配违规模式：2个\n"
            "\n本软件仅限用于版权、隐私与水印保护等合法合规的正常场景。\n严禁任何违法违规使用，请修改输入内容后重试。");
  kelvora::services::ContentCheckDetails none;
  // An empty reason falls back to a general one, and the keyword and pattern lines are left out.
  EXPECT_EQ(content_violation_message(none),
            "⚠️ 输入内容违规\n\n违规原因：内容违规\n\n"
            "\n本软件仅限用于版权、隐私与水印保护等合法合规的正常场景。\n严禁任何违法违规使用，请修改输入内容后重试。");
}

// The contrast rule of the themed layer: ratios as the web's accessibility
// guidelines compute them, and the least change that makes a text read.
#include <gtest/gtest.h>

#include <string>

#include "ui/themed/color.hpp"

namespace th = kelvora::ui::themed;
using kelvora::ui::tk::Rgb;

namespace {

Rgb rgb(const std::string& hex) { return th::to_rgb(hex).value(); }

TEST(ReadableText, ContrastRatiosOfKnownPairs) {
  struct Case {
    const char* a;
    const char* b;
    double ratio;
  };
  const Case cases[] = {
      {"#000000", "#FFFFFF", 21.0},
      {"#FFFFFF", "#FFFFFF", 1.0},
      {"#FFFFFF", "#10B981", 2.54},  // white on the light accent: the fault this rule mends
      {"#4A4E55", "#232427", 1.86},  // the dark neutral as text on a dark card
      {"#767676", "#FFFFFF", 4.54},  // the lightest grey that reads on white
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " on " + c.b);
    EXPECT_NEAR(th::contrast_ratio(rgb(c.a), rgb(c.b)), c.ratio, 0.01);
    EXPECT_NEAR(th::contrast_ratio(rgb(c.b), rgb(c.a)), c.ratio, 0.01);
  }
}

TEST(ReadableText, TextGivesWayOnlyAsFarAsItMust) {
  struct Case {
    const char* text;
    const char* background;
    int pixels;
    bool unchanged;
  };
  const Case cases[] = {
      {"#14171A", "#FFFFFF", 13, true},   // reads already
      {"#4A4E55", "#232427", 18, false},  // large text, 3:1 needed
      {"#4A4E55", "#232427", 13, false},
      {"#10B981", "#FFFFFF", 12, false},  // accent text on white
      {"#FFFFFF", "#10B981", 12, false},  // white cannot go whiter: it crosses to dark
      {"#999999", "#232427", 11, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " on " + c.background + " at " + std::to_string(c.pixels));
    const std::string shown = th::readable_text_color(c.text, c.background, c.pixels);
    EXPECT_EQ(shown == c.text, c.unchanged) << shown;
    EXPECT_GE(th::contrast_ratio(rgb(shown), rgb(c.background)) + 1e-9, th::required_contrast(c.pixels)) << shown;
  }
  // Not a colour, or nothing behind: left alone.
  EXPECT_EQ(th::readable_text_color("", "#FFFFFF", 12), "");
  EXPECT_EQ(th::readable_text_color("#123456", "", 12), "#123456");
}

}  // namespace

// The 3D text tool's intro picture in both appearances, read back pixel by
// pixel: the rule between the steps and the compliance section stands out
// from the picture's background as a graphic must (3:1), and the closing
// note reads as small text must (the card shows the picture at about half
// its size on a small screen).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tools/text_3d/text_3d_module.hpp"
#include "ui/themed/color.hpp"

namespace kelvora::text_3d {
namespace {

namespace th = ui::themed;

ui::tk::Rgb pixel(const imaging::Image& img, int x, int y) {
  const auto& p = img.mat.at<cv::Vec3b>(y, x);
  return {p[0], p[1], p[2]};
}

// The strongest contrast against `bg` of any pixel in the box.
double strongest(const imaging::Image& img, int x0, int y0, int x1, int y1, ui::tk::Rgb bg) {
  double best = 1.0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) best = std::max(best, th::contrast_ratio(pixel(img, x, y), bg));
  return best;
}

struct Case {
  const char* appearance;
};

class IntroPicture : public ::testing::TestWithParam<Case> {};

TEST_P(IntroPicture, RuleAndNoteStandOutFromTheBackground) {
  const IntroPalette palette = intro_palette_for(GetParam().appearance);
  const imaging::Image img = make_intro_image(palette);
  ASSERT_EQ(img.mat.cols, 1200);
  ASSERT_EQ(img.mat.rows, 760);
  const ui::tk::Rgb bg = pixel(img, 5, 5);
  EXPECT_EQ(bg, th::to_rgb(palette.bg).value());
  // The rule across the middle, between the third step (ending near 460)
  // and the section head (from 530): a column through it, away from text.
  const double rule = strongest(img, 1040 - 500, 470, 1041 - 500, 530, bg);
  EXPECT_GE(rule, 3.0) << GetParam().appearance << ": the rule is " << rule << ":1";
  // The closing note: the strongest ink of its glyphs.
  const double note = strongest(img, 200, 660, 560, 700, bg);
  EXPECT_GE(note, th::required_contrast(19 / 2)) << GetParam().appearance << ": the note is " << note << ":1";
  // The palette is the appearance's own: light and dark pictures differ.
  const IntroPalette other = intro_palette_for(std::string(GetParam().appearance) == "dark" ? "light" : "dark");
  EXPECT_NE(other.bg, palette.bg);
  EXPECT_NE(other.divider, palette.divider);
}

INSTANTIATE_TEST_SUITE_P(BothAppearances, IntroPicture, ::testing::Values(Case{"light"}, Case{"dark"}),
                         [](const auto& info) { return std::string(info.param.appearance); });

}  // namespace
}  // namespace kelvora::text_3d

// Text carried by the pattern, edge fade and rounded corners, and text
// fragmentation.
#include "tools/designer/core/compositor_support.hpp"
#include "raster/compositor/edge_fade.hpp"
#include "raster/compositor/fragmentation.hpp"
#include "tools/designer/core/compositor/text_blend.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace kelvora::designer {
namespace {

using namespace kelvora::raster;

using imaging::Image;
using imaging::Mode;
using testing::same_image;

// Black vertical lines 3 px wide every 12 px on #F7F7F7.
Image line_pattern(int w, int h) {
  Image p = Image::create(Mode::RGB, w, h, cv::Scalar(247, 247, 247));
  // The end of each line is clamped because colRange rejects a range past the last column: at a
  // width of 50 the line starting at 48 would otherwise end at 51.
  for (int x = 0; x < w; x += 12) p.mat.colRange(x, std::min(w, x + 3)).setTo(cv::Scalar(0, 0, 0));
  return p;
}

// The box has to lie inside w x h, since OpenCV rejects a region outside the matrix. Indexing with
// the box gives a view of the same pixels, so setTo writes into the mask itself.
Image box_mask(int w, int h, cv::Rect box) {
  Image m = Image::create(Mode::L, w, h);
  m.mat(box).setTo(255);
  return m;
}

TEST(CompositorBlend, DefaultSameTextureText) {
  const Config c = testing::default_designer_config();
  const Image pattern = line_pattern(240, 160);
  const Image glyphs = box_mask(240, 160, {60, 40, 120, 80});
  designer::BlendInputs in{c, "#000000", nullptr, nullptr, &glyphs};
  const Image out = designer::blend_pattern_and_text(pattern, glyphs, in);
  ASSERT_EQ(out.mode, Mode::RGB);
  // Deep inside the glyph (soft alpha 1): lines stay black and grow by one
  // pixel on each side; other gap pixels of 247 become 241.
  const int y = 80;
  // Columns 84 to 95 are exactly one 12 px period, 24 px or more from the box's sides at 60 and
  // 180. The pattern's line covers phases 0 to 2; growing by one pixel adds phases 3 and 11, so 84
  // to 87 and 95 are black and 88 to 94 are 241.
  for (int x = 84; x < 96; ++x) {
    const int phase = x % 12;
    const uint8_t want = (phase <= 3 || phase == 11) ? 0 : 241;
    EXPECT_EQ(out.mat.at<cv::Vec3b>(y, x)[0], want) << "x=" << x;
  }
  // Outside the glyph (beyond the blur) nothing changes.
  EXPECT_TRUE(same_image(Image::wrap(Mode::RGB, out.mat(cv::Rect(0, 0, 40, 160)).clone()),
                         Image::wrap(Mode::RGB, pattern.mat(cv::Rect(0, 0, 40, 160)).clone())));
}

TEST(CompositorBlend, OnePassLineEmbeddingMatchesTheSteps) {
  // The blend of an 8-bit pattern runs in one pass; at h = 1 it must give
  // exactly the effect of the separate steps, outline ring included.
  for (const char* bg : {"#F7F7F7", "#202020"}) {
    Config c = testing::default_designer_config();
    c["bg_color"] = bg;
    c["outline_enabled"] = true;
    c["pattern_line_embed_strength"] = 0.6;
    c["pattern_line_embed_darken"] = 0.7;
    c["text_color"] = "#3060C0";
    Image pattern = Image::create(Mode::RGBA, 90, 70, cv::Scalar(0x20, 0x20, 0x20, 255));
    if (std::string(bg) == "#F7F7F7") pattern.mat.setTo(cv::Scalar(247, 247, 247, 255));
    // The last line starts at 84 and ends at 86, inside the 90 columns, so no clamp is needed
    // here. Lines have alpha 200 and the rest 255, which makes the comparison cover the alpha
    // channel too.
    for (int x = 0; x < 90; x += 7) pattern.mat.colRange(x, x + 2).setTo(cv::Scalar(250, 240, 30, 200));
    Image glyphs = box_mask(90, 70, {20, 15, 50, 40});
    // The hole gives the glyph an inner edge as well, so the outline is compared inside the shape
    // and not just around it.
    glyphs.mat(cv::Rect(30, 25, 10, 10)).setTo(0);
    designer::BlendInputs in{c, "#FAF01E", nullptr, nullptr, &glyphs};
    const Image fast = designer::blend_pattern_and_text(pattern, glyphs, in);
    cv::Mat P;
    pattern.mat.convertTo(P, CV_32F);
    // The order matters: the embedding works on the float pattern, the outline goes over its
    // result, and the cut to 8 bits comes last, so no rounding happens between the steps.
    cv::Mat R = designer::apply_line_embed_text_outline(designer::apply_pattern_line_embed_effect(P, glyphs.mat, in), glyphs.mat, c);
    EXPECT_TRUE(same_image(fast, Image::wrap(Mode::RGBA, designer::truncate_to_u8(R)))) << bg;
  }
}

TEST(CompositorBlend, NothingChangesWithoutFullTextOrAtHideZero) {
  Config c = testing::default_designer_config();
  const Image pattern = line_pattern(60, 40);
  Image partial = box_mask(60, 40, {10, 10, 30, 20});
  partial.mat.setTo(254, partial.mat == 255);  // no pixel of 255: no text area
  for (bool embed : {true, false}) {
    c["pattern_line_embed_enabled"] = embed;
    c["hide_strength"] = 1.0;
    designer::BlendInputs in{c, "#000000", nullptr, nullptr, nullptr};
    const Image untouched = designer::blend_pattern_and_text(pattern, partial, in);
    // Comparing the data pointers asks for more than equal pixels: without a text area the call
    // has to hand back the pattern's own buffer, not a copy of it.
    EXPECT_EQ(untouched.mat.data, pattern.mat.data);  // the very pattern
    // `in` is used again after this edit, so the second half tests strength 0 just as long as `in`
    // refers to `c` and does not hold a copy.
    c["hide_strength"] = 0.0;
    const Image zero = blend_pattern_and_text(pattern, box_mask(60, 40, {10, 10, 30, 20}), in);
    EXPECT_TRUE(same_image(zero, pattern)) << "embed " << embed;
  }
}

TEST(CompositorBlend, PolarityOfTheLineEmbedding) {
  struct Case {
    const char* bg;
    const char* pattern;
    bool light;
  };
  // Light needs both a background luma below 96 and a pattern at least as bright as the
  // background. #5F5F5F (95) under white meets both; #606060 fails the first, #202020 (32) under
  // #101010 (16) fails the second.
  const Case cases[] = {
      {"#606060", "#FFFFFF", false},  // luma exactly 96 counts as bright
      {"#5F5F5F", "#FFFFFF", true},
      {"#202020", "#101010", false},  // the pattern must be at least as bright
      {"#F7F7F7", "#000000", false},
      {"transparent", "#FFFFFF", false},  // white background
  };
  for (const auto& c : cases) {
    Config cfg = testing::default_designer_config();
    cfg["bg_color"] = c.bg;
    designer::BlendInputs in{cfg, c.pattern, nullptr, nullptr, nullptr};
    EXPECT_EQ(designer::line_embed_polarity(in).light, c.light) << c.bg << " " << c.pattern;
  }
}

TEST(CompositorBlend, GapModeWithTheBoxAndBlendModes) {
  Config c = testing::default_designer_config();
  c["pattern_line_embed_enabled"] = false;
  c["hide_strength"] = 0.5;
  const Image pattern = line_pattern(60, 40);
  const Image area = box_mask(60, 40, {12, 5, 30, 30});
  Image text = Image::create(Mode::RGBA, 60, 40);
  text.mat(cv::Rect(12, 5, 30, 30)).setTo(cv::Scalar(255, 255, 255, 255));  // the white box
  designer::BlendInputs in{c, "#000000", nullptr, &text, nullptr};
  const Image out = designer::blend_pattern_and_text(pattern, area, in);
  // Column 18 is phase 6 of the 12 px period, a gap, so it becomes 247 * 0.5 + 255 * 0.5 = 251.
  // Column 12 starts a line and counts as foreground, which the text may not cover. Row 38 lies
  // below the area, which ends at row 34.
  EXPECT_EQ(out.mat.at<cv::Vec3b>(10, 18), cv::Vec3b(251, 251, 251));  // mean of 247 and 255
  EXPECT_EQ(out.mat.at<cv::Vec3b>(10, 12), cv::Vec3b(0, 0, 0));        // line pixel unchanged
  EXPECT_EQ(out.mat.at<cv::Vec3b>(38, 18), cv::Vec3b(247, 247, 247));  // outside the area

  // An unknown blend mode is no error: the pattern comes back with the text left out.
  c["blend_mode"] = "未知模式";
  designer::BlendInputs unknown{c, "#000000", nullptr, &text, nullptr};
  EXPECT_TRUE(same_image(designer::blend_pattern_and_text(pattern, area, unknown), pattern));

  // A pattern within 2 of the background has no foreground: the whole area takes the text.
  c["blend_mode"] = "对比度调制";
  c["hide_strength"] = 1.0;
  // The channels are off the background's 247 by -2, +2 and 0, the largest difference that still
  // counts as background. With strength 1 the red text then replaces all of it.
  Image faint = Image::create(Mode::RGB, 20, 20, cv::Scalar(245, 249, 247));
  Image all = box_mask(20, 20, {0, 0, 20, 20});
  Image red = Image::create(Mode::RGBA, 20, 20, cv::Scalar(255, 0, 0, 255));
  designer::BlendInputs in2{c, "#000000", nullptr, &red, nullptr};
  EXPECT_EQ(cv::countNonZero(designer::pattern_foreground_mask(cv::Mat_<cv::Vec3f>(faint.mat), c)), 0);
  EXPECT_TRUE(same_image(designer::blend_pattern_and_text(faint, all, in2), Image::create(Mode::RGB, 20, 20, cv::Scalar(255, 0, 0))));
}

TEST(CompositorBlend, BlendModeTable) {
  struct Case {
    const char* mode;
    float want;
  };
  // P = 100, T = 200 in every channel, h = 0.5.
  const Case cases[] = {
      {"对比度调制", 150.0f},
      {"亮度调制", 100.0f * (1 - 200.0f / 255 * 0.5f) + 200.0f * (200.0f / 255 * 0.5f)},
      {"饱和度调制", 86.0f * 0.5f + 100.0f},
      {"颜色反转", 155.0f * 0.5f + 100.0f},
      {"彩色文字叠加", 150.0f},
      {"别的", 100.0f},
  };
  // One float pixel is enough because each mode is worked out per pixel. For the first row that is
  // 100 + (200 - 100) * 0.5 = 150; for the second the weight is 200 / 255 * 0.5 = 0.392, giving
  // about 139.2. An unknown mode returns P.
  const cv::Mat P(1, 1, CV_32FC3, cv::Scalar::all(100)), T(1, 1, CV_32FC3, cv::Scalar::all(200));
  for (const auto& c : cases) {
    const cv::Mat out = designer::apply_blend_mode(P, T, 0.5, c.mode);
    EXPECT_NEAR(out.at<cv::Vec3f>(0, 0)[1], c.want, 1e-3) << c.mode;
  }
}

TEST(CompositorBlend, OutlineRingWidthIsClamped) {
  Config c = testing::default_designer_config();
  c["outline_enabled"] = true;
  cv::Mat glyph = cv::Mat::zeros(61, 61, CV_8UC1);
  glyph.at<uint8_t>(30, 30) = 255;
  struct Case {
    int width, ring;
  };
  // A four-neighbour diamond of radius r has 2r(r + 1) pixels besides its centre: 24 for r = 3,
  // 312 for r = 12 and 4 for r = 1. So width 20 is cut to 12 and width 0 raised to 1. The 61 x 61
  // mask leaves 30 px around the dot, so no diamond is clipped.
  for (const Case k : {Case{3, 24}, Case{20, 312}, Case{0, 4}}) {  // four-neighbour diamonds without the glyph
    c["outline_width"] = k.width;
    const auto ring = designer::text_outline_mask(glyph, c);
    ASSERT_TRUE(ring);
    EXPECT_EQ(cv::countNonZero(*ring), k.ring) << k.width;
  }
  c["outline_enabled"] = false;
  EXPECT_FALSE(designer::text_outline_mask(glyph, c));
}

TEST(CompositorBlend, GreyPercentOfTheHiddenControl) {
  // 85 % of 255 is 216.75, which rounds to 217 = D9. Percentages outside 0 to 100 are clamped
  // before the colour is made, and the clamped value is returned with it.
  EXPECT_EQ(designer::pattern_line_embed_gray_for_percent(85), (std::pair<double, std::string>{85.0, "#D9D9D9"}));
  EXPECT_EQ(designer::pattern_line_embed_gray_for_percent(150), (std::pair<double, std::string>{100.0, "#FFFFFF"}));
  EXPECT_EQ(designer::pattern_line_embed_gray_for_percent(-3), (std::pair<double, std::string>{0.0, "#000000"}));
  Config c = testing::default_designer_config();
  // The default colour reads back as 216 / 255, about 84.7 %, so it is close to but not the same
  // as the exact 85 that an unreadable colour falls back to.
  EXPECT_NEAR(designer::get_pattern_line_embed_gray_percent(c), 216.0 / 255 * 100, 1e-9);
  c["pattern_line_embed_color"] = "nonsense";
  EXPECT_EQ(designer::get_pattern_line_embed_gray_percent(c), 85.0);
}

// ---- edge fade and corners ----------------------------------------------------------

Image margin_layer(int w, int h, int margin) {
  // The content is opaque black inside a clear margin, so the tests can tell the content's border
  // from the layer's. The margin must be less than half of each side, or the rectangle has no
  // area.
  Image l = Image::create(Mode::RGBA, w, h);
  l.mat(cv::Rect(margin, margin, w - 2 * margin, h - 2 * margin)).setTo(cv::Scalar(0, 0, 0, 255));
  return l;
}

TEST(CompositorEdges, OffSettingsLeaveTheLayerAlone) {
  Config c = testing::default_designer_config();
  const Image rgb = Image::create(Mode::RGB, 30, 20, cv::Scalar(1, 2, 3));
  // With the default settings an RGB layer stays RGB and is not given an alpha channel on the way;
  // the corner step below even returns the same buffer.
  EXPECT_EQ(apply_edge_fade(rgb, c).mode, Mode::RGB);
  EXPECT_EQ(apply_corner_radius(rgb, c, false).mat.data, rgb.mat.data);
  // With both effects switched on, a fully clear layer has no content box to work from and has to
  // come through unchanged.
  const Image clear = Image::create(Mode::RGBA, 30, 20);
  c["edge_fade_radius"] = 10;
  c["corner_radius"] = 80;
  EXPECT_TRUE(same_image(apply_edge_fade(clear, c), clear));
  EXPECT_TRUE(same_image(apply_corner_radius(clear, c, false), clear));
}

TEST(CompositorEdges, CornerRadii) {
  const ContentBox box{10, 10, 310, 210};  // 300 x 200
  // 100 % means half of the short side, 200 / 2 = 100. The smaller settings are not a plain
  // percentage of that: 50 gives 49 and 25 gives 24.
  EXPECT_EQ(corner_radius_pixels(100, box), 100);
  EXPECT_EQ(corner_radius_pixels(50, box), 49);
  EXPECT_EQ(corner_radius_pixels(25, box), 24);
  // Fast preview renders 80 as 25.
  Config c = testing::default_designer_config();
  const Image layer = margin_layer(320, 220, 10);
  c["corner_radius"] = 80;
  const Image fast = apply_corner_radius(layer, c, true);
  c["corner_radius"] = 25;
  const Image capped = apply_corner_radius(layer, c, false);
  EXPECT_TRUE(same_image(fast, capped));
  // Rounded at the content, not at the margin: the content's corner is clear,
  // its edge midpoints and centre stay opaque.
  c["corner_radius"] = 100;
  const Image round = apply_corner_radius(layer, c, false);
  EXPECT_EQ(round.mat.at<cv::Vec4b>(10, 10)[3], 0);
  EXPECT_EQ(round.mat.at<cv::Vec4b>(10, 160)[3], 255);
  EXPECT_EQ(round.mat.at<cv::Vec4b>(110, 10)[3], 255);  // a half circle touches the short side's middle
  // The arc's centre is 100 px in from both content edges, at (110, 110). Row 40, column 20 is 70
  // and 90 px away from it, about 114 px in all, so it lies beyond the 100 px radius.
  EXPECT_EQ(round.mat.at<cv::Vec4b>(40, 20)[3], 0);     // inside the 100 px corner arc's outside
}

TEST(CompositorEdges, FadeFollowsTheContentAndRepeats) {
  Config c = testing::default_designer_config();
  c["edge_fade_radius"] = 5;
  const Image layer = margin_layer(120, 90, 12);
  // The two generators start from different seeds on purpose: a fade that drew from the one passed
  // in would differ between f1 and f2.
  Random a(1), b(999);
  const Image f1 = apply_edge_fade(layer, c, a);
  const Image f2 = apply_edge_fade(layer, c, b);
  EXPECT_TRUE(same_image(f1, f2));  // re-seeded from the configuration: the same fade
  // The margin stays clear; the content's border fades; its middle stays opaque.
  EXPECT_EQ(f1.mat.at<cv::Vec4b>(5, 60)[3], 0);
  EXPECT_LT(f1.mat.at<cv::Vec4b>(12, 60)[3], 128);
  EXPECT_EQ(f1.mat.at<cv::Vec4b>(45, 60)[3], 255);
  c["random_seed"] = 7;
  Random d(1);
  EXPECT_FALSE(same_image(apply_edge_fade(layer, c, d), f1));
  // Wide radii (noise smoothing, box blur) fade monotonically towards the middle.
  c["edge_fade_radius"] = 40;
  const Image wide = apply_edge_fade(margin_layer(300, 240, 10), c, d);
  // The content starts at column 10, so these samples lie 5 px and 50 px inside it, one within the
  // 40 px fade and one past it. Row 120 is far enough from the top and bottom edges that just the
  // left one matters.
  EXPECT_LT(wide.mat.at<cv::Vec4b>(120, 15)[3], wide.mat.at<cv::Vec4b>(120, 60)[3]);
  EXPECT_EQ(wide.mat.at<cv::Vec4b>(120, 150)[3], 255);
}

// ---- fragmentation ----------------------------------------------------------------

FragmentSettings settings(const char* type, double size, double spacing, double rotation = 25, double scatter = 0.45) {
  FragmentSettings s;
  s.type = type;
  s.size = size;
  s.spacing = spacing;
  s.rotation = rotation;
  s.scatter = scatter;
  return s;
}

TEST(CompositorFragments, EmptyMaskReturnsTheInputs) {
  const Image m = Image::create(Mode::L, 40, 30), t = Image::create(Mode::RGBA, 40, 30);
  Random r(3);
  auto [om, ot] = apply_fragment_mosaic_effect(m, t, 40, 30, settings("随机碎片", 12, 2), r);
  // An empty mask ends the work early, and the pointers show that the inputs themselves come back.
  EXPECT_EQ(om.mat.data, m.mat.data);
  EXPECT_EQ(ot.mat.data, t.mat.data);
}

TEST(CompositorFragments, StrokesInTheGapsBetweenCellsVanish) {
  struct Case {
    double size, spacing;
    int col_from, col_to;
    bool vanishes;
  };
  // The 28 px mask holds two cells per row. With size 12 and spacing 2 they cover columns 0 to 11
  // and 14 to 25, so a stroke on 12 and 13 falls into the gap. With 12.5 and 2.5 the stride is 15
  // but the cell width is cut to 12, so the gap is 12 to 14 and column 15 belongs to the second
  // cell.
  const Case cases[] = {
      {12.0, 2.0, 12, 14, true},   // stride 14, cells 12 wide
      {12.0, 2.0, 10, 12, false},
      {12.5, 2.5, 12, 15, true},   // stride 15, cells 12 wide
      {12.5, 2.5, 15, 16, false},
  };
  for (const auto& c : cases) {
    for (const char* kind : {"随机碎片", "规则网格", "有机形状"}) {
      Image m = Image::create(Mode::L, 28, 28);
      m.mat.colRange(c.col_from, c.col_to).setTo(255);
      // A new generator for each kind keeps the result independent of how many numbers the kind
      // before it drew.
      Random r(5);
      auto [om, ot] = apply_fragment_mosaic_effect(m, Image::create(Mode::RGBA, 28, 28), 28, 28,
                                                   settings(kind, c.size, c.spacing), r);
      EXPECT_EQ(cv::countNonZero(om.mat) == 0, c.vanishes) << kind << " cols " << c.col_from;
    }
  }
}

TEST(CompositorFragments, SameDrawsGiveSameFragmentsAndUnknownKindsGiveNothing) {
  Image m = Image::create(Mode::L, 80, 60);
  // A level of 200 instead of 255 shows whether fragments keep the mask's mean level or are simply
  // filled to full.
  m.mat(cv::Rect(5, 5, 70, 50)).setTo(200);
  Image t = Image::create(Mode::RGBA, 80, 60);
  t.mat(cv::Rect(5, 5, 70, 50)).setTo(cv::Scalar(0, 0, 255, 128));
  for (const char* kind : {"随机碎片", "规则网格", "有机形状", "条状碎片"}) {
    Random a(11), b(11);
    auto [m1, t1] = apply_fragment_mosaic_effect(m, t, 80, 60, settings(kind, 8, 2), a);
    auto [m2, t2] = apply_fragment_mosaic_effect(m, t, 80, 60, settings(kind, 8, 2), b);
    EXPECT_TRUE(same_image(m1, m2) && same_image(t1, t2)) << kind;
    EXPECT_GT(cv::countNonZero(m1.mat), 0) << kind;
    // Flat fills: the mean level and colour (alpha 128 half transparent).
    double maxv = 0;
    cv::minMaxLoc(m1.mat, nullptr, &maxv);
    EXPECT_EQ(maxv, 200) << kind;
    cv::Point p;
    // The position of the strongest mask pixel is surely inside a fragment, so the colour read
    // there is a fill and not the clear space between fragments.
    cv::minMaxLoc(m1.mat, nullptr, nullptr, nullptr, &p);
    EXPECT_EQ(t1.mat.at<cv::Vec4b>(p), cv::Vec4b(0, 0, 255, 128)) << kind;
  }
  Random r(1);
  // An unknown kind yields blank pictures, unlike an empty mask, which returns its inputs.
  auto [mu, tu] = apply_fragment_mosaic_effect(m, t, 80, 60, settings("旋涡", 8, 2), r);
  EXPECT_EQ(cv::countNonZero(mu.mat), 0);
  EXPECT_EQ(cv::countNonZero(tu.mat.reshape(1)), 0);
}

TEST(CompositorFragments, StillFragmentsSitAtTheCellCentres) {
  // Scatter 0 and rotation 0: an ellipse sits exactly at its cell's centre.
  Image m = Image::create(Mode::L, 14, 14);
  m.mat(cv::Rect(0, 0, 12, 12)).setTo(255);
  Random r(2);
  auto [om, ot] = apply_fragment_mosaic_effect(m, Image::create(Mode::RGBA, 14, 14), 14, 14,
                                               settings("有机形状", 12, 2, 0, 0), r);
  // 14 px is one stride, so the mask holds a single cell over 0 to 11. The binary moments give
  // each set pixel weight 1, and m10 / m00 and m01 / m00 are the centroid. Measured on pixel
  // indices a centred shape comes out near 5.5, which the tolerance of 0.6 around 6 allows for.
  const cv::Moments mo = cv::moments(om.mat, true);
  EXPECT_NEAR(mo.m10 / mo.m00, 6.0, 0.6);
  EXPECT_NEAR(mo.m01 / mo.m00, 6.0, 0.6);
  // Stripes with a spacing below 1 touch: every band of a full mask holds a bar.
  Image full = Image::create(Mode::L, 48, 30, cv::Scalar(255));
  Random r2(2);
  auto [sm, st] = apply_fragment_mosaic_effect(full, Image::create(Mode::RGBA, 48, 30), 48, 30,
                                               settings("条状碎片", 6, 0.7, 0, 0), r2);
  // 30 rows at a bar size of 6 make 5 bands. A spacing that widened the stride would move the bars
  // out of step with these bands.
  for (int band = 0; band < 5; ++band) EXPECT_GT(cv::countNonZero(sm.mat.rowRange(band * 6, band * 6 + 6)), 0) << band;
}

}  // namespace
}  // namespace kelvora::designer

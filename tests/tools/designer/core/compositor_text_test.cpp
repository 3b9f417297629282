// The text layers of a render: layout with the font's metrics, the text
// background box, per-line sizes, and the pixel-moving deformations.
#include "tools/designer/core/compositor_support.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace kelvora::designer {
namespace {

using namespace kelvora::raster;

using imaging::Image;
using imaging::Mode;
using testing::same_image;
using testing::shipped_font;

Config text_config(const std::string& text) {
  Config c = testing::default_designer_config();
  c["text"] = text;
  return c;
}

TextLayers render(const Config& c, int w = 1200, int h = 800) {
  Random rng(1);
  return generate_text_mask(c, w, h, shipped_font(), rng);
}

cv::Rect bbox(const Image& l) { return cv::boundingRect(l.mat); }

// Rows holding ink, split into runs of consecutive rows.
std::vector<std::pair<int, int>> ink_bands(const Image& mask) {
  std::vector<std::pair<int, int>> bands;
  int start = -1;
  for (int y = 0; y <= mask.height(); ++y) {
    const bool ink = y < mask.height() && cv::countNonZero(mask.mat.row(y)) > 0;
    if (ink && start < 0) start = y;
    if (!ink && start >= 0) {
      bands.emplace_back(start, y);
      start = -1;
    }
  }
  return bands;
}

TEST(CompositorText, EmptyTextGivesEmptyLayers) {
  const TextLayers l = render(text_config(""), 200, 100);
  EXPECT_EQ(cv::countNonZero(l.mask.mat), 0);
  EXPECT_EQ(cv::countNonZero(l.glyph_mask.mat), 0);
  EXPECT_EQ(cv::countNonZero(l.text_image.mat.reshape(1)), 0);
  EXPECT_EQ(l.text_image.mode, Mode::RGBA);
}

TEST(CompositorText, OneLineBoxReachesThirtyPixelsBeyondTheBlock) {
  for (bool per_line : {false, true}) {
    Config c = text_config("Kelvora");
    c["multi_line_sizes"] = per_line;
    c["line1_size"] = 100.0;  // one line: the block height stays the base size
    const TextLayers l = render(c);
    const auto font = shipped_font()(per_line ? 100 : 200);  // the line's own size
    const auto ink = measure_text(*font, "Kelvora");
    ASSERT_TRUE(ink);
    const int tw = ink->right - ink->left;
    const int x0 = (1200 - tw) / 2, y0 = (800 - 200) / 2;
    const int cx = x0 + tw / 2, cy = y0 + 100;
    const cv::Rect want(cx - (tw + 60) / 2, cy - (200 + 60) / 2, 2 * ((tw + 60) / 2) + 1, 2 * ((200 + 60) / 2) + 1);
    EXPECT_EQ(bbox(l.mask), want) << "per-line " << per_line;
    EXPECT_EQ(cv::countNonZero(l.mask.mat(want) == 255), want.area());  // a filled box
    // The glyph mask holds the glyphs only: their ink box, centred on the block.
    const cv::Rect g = bbox(l.glyph_mask);
    EXPECT_EQ(g.width, tw);
    EXPECT_EQ(g.x, x0);
    EXPECT_LT(cv::countNonZero(l.glyph_mask.mat), g.area());
    // The text image: box colour where there is no glyph, text colour in the glyphs.
    EXPECT_EQ(l.text_image.mat.at<cv::Vec4b>(want.y + 2, want.x + 2), cv::Vec4b(255, 255, 255, 255));
  }
}

TEST(CompositorText, WithoutBoxTheMaskIsTheGlyphs) {
  Config c = text_config("Kelvora");
  c["text_bg_enabled"] = false;
  const TextLayers l = render(c, 900, 400);
  EXPECT_TRUE(same_image(l.mask, l.glyph_mask));
  // The text image carries the text colour at full alpha in the glyph cores.
  cv::Mat core = l.glyph_mask.mat == 255;
  cv::Point p;
  cv::minMaxLoc(core, nullptr, nullptr, nullptr, &p);
  EXPECT_EQ(l.text_image.mat.at<cv::Vec4b>(p), cv::Vec4b(0, 0, 0, 255));
}

TEST(CompositorText, PerLineSizesAndBlankLinesAdvanceTheLines) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<double> sizes;
  };
  const Case cases[] = {
      {{"H", "H", "H"}, {200, 100, 50}},  // tops advance by 200, then by 100
      {{"H", " ", "H"}, {120, 120, 120}},  // the blank line still advances
  };
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.lines.size(); ++i) text += (i ? "\n" : "") + c.lines[i];
    Config cfg = text_config(text);
    cfg["multi_line_sizes"] = true;
    cfg["text_bg_enabled"] = false;
    for (size_t i = 0; i < c.sizes.size(); ++i) cfg["line" + std::to_string(i + 1) + "_size"] = c.sizes[i];
    const TextLayers l = render(cfg);
    const auto bands = ink_bands(l.glyph_mask);
    int bh = 0;
    for (double s : c.sizes) bh += static_cast<int>(s);
    const auto first = measure_text(*shipped_font()(static_cast<int>(c.sizes[0])), "H");
    ASSERT_TRUE(first);
    const int layout_top = 400 - bh / 2 - first->top;  // the first line's ink starts at H // 2 - BH // 2
    size_t band = 0;
    int advance = 0;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      if (c.lines[i] != " ") {
        ASSERT_LT(band, bands.size()) << text;
        const auto t = measure_text(*shipped_font()(static_cast<int>(c.sizes[i])), "H");
        EXPECT_EQ(bands[band].first, layout_top + advance + t->top) << text << " line " << i;
        ++band;
      }
      advance += static_cast<int>(c.sizes[i]);
    }
    EXPECT_EQ(band, bands.size()) << text;
  }
}

TEST(CompositorText, ThreeLineBlockHeightWithBox) {
  Config cfg = text_config("A\nB\nC");
  cfg["multi_line_sizes"] = true;
  cfg["line1_size"] = 200.0;
  cfg["line2_size"] = 100.0;
  cfg["line3_size"] = 50.0;
  const TextLayers l = render(cfg);
  // Box height: 350 + 2 x 30, both corners included.
  EXPECT_EQ(bbox(l.mask).height, 2 * ((350 + 60) / 2) + 1);
}

// A layer with a one-pixel-high bar across the whole width at row y.
std::pair<Image, Image> bar_layers(int w, int h, int row) {
  Image m = Image::create(Mode::L, w, h);
  Image t = Image::create(Mode::RGBA, w, h);
  m.mat.row(row).setTo(255);
  t.mat.row(row).setTo(cv::Scalar(10, 20, 30, 255));
  return {m, t};
}

int row_of(const Image& m, int x) {
  for (int y = 0; y < m.height(); ++y)
    if (m.mat.at<uint8_t>(y, x)) return y;
  return -1;
}

TEST(CompositorDeformation, ArchLiftsTheEdgesAndKeepsTheCentre) {
  auto [m, t] = bar_layers(1200, 800, 400);
  auto [dm, dt] = apply_arch_deformation(m, t, 1200, 800, 0.3, "向上");
  EXPECT_EQ(row_of(dm, 0), 355);    // 0.3 x 150 x 600² / (0.25 x 1200²) = 45
  EXPECT_EQ(row_of(dm, 600), 400);  // the centre column stays
  EXPECT_EQ(row_of(dm, 1199), 355);  // 400 - 44.85 = 355.15, truncated
  EXPECT_EQ(dt.mat.at<cv::Vec4b>(355, 0), cv::Vec4b(10, 20, 30, 255));
  auto [down, unused] = apply_arch_deformation(m, t, 1200, 800, 0.3, "向下");
  EXPECT_EQ(row_of(down, 0), 445);
}

TEST(CompositorDeformation, FisheyeMovesOutAndDropsBeyondTheRadius) {
  Image m = Image::create(Mode::L, 1200, 800);
  Image t = Image::create(Mode::RGBA, 1200, 800);
  m.mat.at<uint8_t>(400, 800) = 255;   // 200 px right of the centre
  m.mat.at<uint8_t>(400, 1000) = 255;  // 400 px: at the radius, vanishes
  auto [dm, dt] = apply_fisheye_deformation(m, t, 1200, 800, 0.3);
  EXPECT_EQ(dm.mat.at<uint8_t>(400, 837), 255);  // 200 x (1 + 0.75 x 0.25) = 237.5
  EXPECT_EQ(cv::countNonZero(dm.mat), 1);
}

TEST(CompositorDeformation, RotationTurnsCounterClockwise) {
  Image m = Image::create(Mode::L, 400, 300);
  m.mat(cv::Rect(300, 145, 20, 10)).setTo(255);  // right of the centre
  auto [dm, dt] = apply_rotation_deformation(m, Image::create(Mode::RGBA, 400, 300), 400, 300, 15.0);
  const cv::Rect b = bbox(dm);
  EXPECT_LT(b.y + b.height / 2, 150 - 20);  // moved up: counter-clockwise on screen
  EXPECT_EQ(dm.mat.at<uint8_t>(0, 0), 0);
}

TEST(CompositorDeformation, TypesOutsideTheSixLeaveTheLayersAlone) {
  auto [m, t] = bar_layers(300, 200, 50);
  Config c = testing::default_designer_config();
  c["deformation_type"] = "螺旋";
  auto [dm, dt] = apply_text_deformation_effect(m, t, 300, 200, c);
  EXPECT_TRUE(same_image(dm, m));
  EXPECT_TRUE(same_image(dt, t));
}

TEST(CompositorDeformation, EveryKindMovesAllThreeLayersAlike) {
  for (const char* kind : {"拱形", "波浪", "旋转", "扇形", "鱼眼", "扭曲"}) {
    Config c = text_config("Kelvora");
    c["text_bg_enabled"] = false;
    c["text_size"] = 80.0;
    const TextLayers plain = render(c, 600, 300);
    c["text_deformation_enabled"] = true;
    c["deformation_type"] = kind;
    const TextLayers bent = render(c, 600, 300);
    const auto [want_mask, want_text] = apply_text_deformation_effect(plain.mask, plain.text_image, 600, 300, c);
    EXPECT_TRUE(same_image(bent.mask, want_mask)) << kind;
    EXPECT_TRUE(same_image(bent.text_image, want_text)) << kind;
    EXPECT_TRUE(same_image(bent.glyph_mask, want_mask)) << kind;  // no box: glyphs = mask
    EXPECT_FALSE(same_image(bent.mask, plain.mask)) << kind;
  }
}

}  // namespace
}  // namespace kelvora::designer

// The fragment shapes on small glyph fixtures (alpha 0 or 255), seeded.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "tools/text_fragment/core/fragment_effect.hpp"

namespace kelvora::text_fragment {
namespace {

using imaging::Image;
using imaging::Mode;

// Draws fragment shapes over small synthetic glyphs and checks sizes, gaps, masks and random
// choices at chosen pixels. Some tests call a shape's function directly with whole sizes; others
// go through apply_fragment_effect, which picks the shape by its label and truncates the
// configured size and spacing. Spacing 0 keeps the canvas at the glyph's size, so cell positions
// can be computed from the cell size alone. Fixed seeds make the random choices repeat. The ink
// has no zero channel, which sets it apart from black shadows and lets non-zero counts stand for
// inked area.
const cv::Vec4b kInk(200, 60, 30, 255);

// A w × h glyph image with the box (x, y, bw, bh) inked.
Image glyph(int w, int h, cv::Rect ink) {
  Image g = Image::create(Mode::RGBA, w, h);
  // Intersecting with the image bounds clips a box that is too large, which OpenCV would otherwise
  // reject with an exception.
  g.mat(ink & cv::Rect(0, 0, w, h)).setTo(cv::Scalar(kInk[0], kInk[1], kInk[2], kInk[3]));
  return g;
}

Config with(std::initializer_list<std::pair<const char*, Config>> changes) {
  Config c = default_config();
  // Assignment adds a key that does not exist, so a misspelt name would silently leave the default
  // in force.
  for (const auto& [k, v] : changes) c[k] = v;
  return c;
}

// Takes x before y, while the matrix is indexed by row first.
uint8_t alpha_at(const Image& img, int x, int y) { return img.mat.at<cv::Vec4b>(y, x)[3]; }

bool same(const Image& a, const Image& b) {
  return a.mat.size() == b.mat.size() && cv::countNonZero(a.mat.reshape(1) != b.mat.reshape(1)) == 0;
}

TEST(FragmentShapes, CanvasGrowsByTheShapesFactorWithTruncatedSizes) {
  // Growth per shape, in units of the spacing and in the order of fragment_types(); reordering the
  // labels means reordering this list.
  const int growth[] = {10, 6, 8, 6, 8, 8, 8, 8, 6, 8, 8, 8, 8, 6, 8, 6, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8};
  ASSERT_EQ(fragment_types().size(), 28u);
  const Image g = glyph(60, 40, {5, 5, 50, 30});
  for (size_t i = 0; i < 28; ++i) {
    const std::string& label = fragment_types()[i];
    SCOPED_TRACE(label);
    EXPECT_EQ(fragment_growth(label), growth[i]);
    Random rng(3);
    const Image out = apply_fragment_effect(
        g, with({{"fragment_type", label}, {"fragment_size", 15.7}, {"fragment_spacing", 2.9}}), rng);
    // The spacing of 2.9 counts as 2: a factor of 10 widens 60 to 80, not to 89.
    EXPECT_EQ(out.width(), 60 + growth[i] * 2);
    EXPECT_EQ(out.height(), 40 + growth[i] * 2);
    EXPECT_GT(cv::countNonZero(out.mat.reshape(1).colRange(3 * 0, out.mat.reshape(1).cols)), 0);
  }
}

TEST(FragmentShapes, RegularGridCutsStraightGaps) {
  const Image g = glyph(60, 40, {0, 0, 60, 40});
  Random rng(1);
  // Spacing 0: the glyph comes back exactly.
  EXPECT_TRUE(same(create_grid_fragments(g, 15, 0, default_config(), rng), g));
  // Size 15.7 acts as 15 and spacing 2.9 as 2: cells every 17 px, shifted by 4.
  const Image out = apply_fragment_effect(
      g, with({{"fragment_type", "规则网格"}, {"fragment_size", 15.7}, {"fragment_spacing", 2.9}}), rng);
  // The first piece fills x = 4 to 18, the gap is 19 and 20, and the next piece starts at 21.
  // Probing both sides of each edge catches a shift of a single pixel.
  EXPECT_EQ(alpha_at(out, 4, 10), 255);
  EXPECT_EQ(alpha_at(out, 18, 10), 255);
  EXPECT_EQ(alpha_at(out, 19, 10), 0);
  EXPECT_EQ(alpha_at(out, 20, 10), 0);
  EXPECT_EQ(alpha_at(out, 21, 10), 255);
}

TEST(FragmentShapes, UnknownLabelRendersAsRandomFragments) {
  const Image g = glyph(60, 40, {5, 5, 50, 30});
  // Both generators need the same seed, since the two renders are compared pixel by pixel.
  Random a(11), b(11);
  const Image unknown = apply_fragment_effect(g, with({{"fragment_type", "不存在"}}), a);
  const Image random = apply_fragment_effect(g, with({{"fragment_type", "随机碎片"}}), b);
  EXPECT_TRUE(same(unknown, random));
  // And a seeded render repeats exactly.
  Random c(11);
  EXPECT_TRUE(same(apply_fragment_effect(g, with({{"fragment_type", "随机碎片"}}), c), random));
}

TEST(FragmentShapes, EmptyGlyphGivesAClearGrownCanvas) {
  const Image empty = Image::create(Mode::RGBA, 40, 30);
  for (const std::string& label : fragment_types()) {
    Random rng(2);
    const Image out = create_fragments(label, empty, 10, 3, with({{"enhance_enabled", true}}), rng);
    EXPECT_EQ(out.width(), 40 + fragment_growth(label) * 3) << label;
    // Counting all channels, not just alpha, also rules out colour left under clear pixels and
    // shadows cast by pieces that hold no ink.
    EXPECT_EQ(cv::countNonZero(out.mat.reshape(1)), 0) << label;
  }
}

TEST(FragmentShapes, MaskShowsEmptyGlyphPixelsAsOpaqueBlack) {
  // One inked pixel in the corner of a 15 × 15 cell; the diamond covers the centre.
  const Image g = glyph(15, 15, {0, 0, 1, 1});
  Random rng(5);
  const Image out = create_diamond_fragments(g, 15, 0, default_config(), rng);
  // The glyph is clear at the centre, yet the piece is opaque there: its alpha comes from the
  // shape's mask, and the single inked pixel is enough for the cell to be drawn.
  EXPECT_EQ(out.mat.at<cv::Vec4b>(7, 7), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(alpha_at(out, 0, 0), 0);  // the inked corner lies outside the diamond
}

TEST(FragmentShapes, DropoutRatesStayWithinBinomialBounds) {
  // 100 × 100 cells of 6 px. A solid glyph has no outline inside; thin stripes are all outline.
  const int n = 600, s = 6, cells = (n / s) * (n / s);
  Image stripes = Image::create(Mode::RGBA, n, n);
  // Stripes two pixels wide with two-pixel gaps put every inked pixel next to a clear one, so the
  // edge protection applies in all cells.
  for (int x = 0; x < n; x += 4) stripes.mat.colRange(x, x + 2).setTo(cv::Scalar(kInk[0], kInk[1], kInk[2], 255));
  struct Case {
    const char* what;
    Image glyph;
    double expected;
  } cases[] = {{"inside strokes: q", glyph(n, n, {0, 0, n, n}), 0.3},
               {"on outlines: q(1 - keep)", stripes, 0.3 * (1 - 0.65)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Random rng(9);
    // Shadows, rotation jitter and flow are set to zero so that no neighbour can spill into a
    // dropped cell and hide it from the count.
    const Config cfg = with({{"enhance_enabled", true}, {"dropout_rate", 0.3}, {"keep_edge_ratio", 0.65},
                             {"enhance_shadow_intensity", 0}, {"enhance_rot_jitter", 0.0}, {"enhance_flow_strength", 0.0}});
    const Image out = create_grid_fragments(c.glyph, s, 0, cfg, rng);
    int dropped = 0;
    for (int y = 0; y < n; y += s)
      for (int x = 0; x < n; x += s) {
        // A cell counts as dropped when all 36 of its pixels are clear.
        bool any = false;
        for (int j = 0; j < s && !any; ++j)
          for (int i = 0; i < s && !any; ++i) any = alpha_at(out, x + i, y + j) > 0;
        dropped += any ? 0 : 1;
      }
    // Standard deviation of a binomial count. For 10000 cells at 0.3 it is about 46, so the count
    // may stray by about 183 from 3000; at 0.105 it is about 31, which allows about 123 around
    // 1050.
    const double sd = std::sqrt(cells * c.expected * (1 - c.expected));
    EXPECT_NEAR(dropped, cells * c.expected, 4 * sd);
  }
}

TEST(FragmentShapes, CheckerDrawsCellsOfEqualParity) {
  const Image g = glyph(45, 30, {0, 0, 45, 30});
  Random rng(4);
  const Image out = create_checker_fragments(g, 15, 0, default_config(), rng);
  // The 45 × 30 glyph holds three by two cells of 15 px, and the +7 probes the middle of each.
  // Cells whose column and row add up to an even number are drawn.
  for (int row = 0; row < 2; ++row)
    for (int col = 0; col < 3; ++col)
      EXPECT_EQ(alpha_at(out, col * 15 + 7, row * 15 + 7), (col + row) % 2 == 0 ? 255 : 0) << col << "," << row;
}

TEST(FragmentShapes, RadialWedgeIsEmptyAtTheCentreCell) {
  const Image g = glyph(45, 45, {0, 0, 45, 45});
  Random rng(4);
  const Image out = create_radial_fragments(g, 15, 0, default_config(), rng);
  // Three by three cells make the middle one share its centre with the glyph. It stays clear,
  // while the corner cell does get a wedge.
  EXPECT_EQ(cv::countNonZero(out.mat(cv::Rect(15, 15, 15, 15)).reshape(1)), 0);
  EXPECT_GT(cv::countNonZero(out.mat(cv::Rect(0, 0, 15, 15)).reshape(1)), 0);
}

TEST(FragmentShapes, NoiseThresholdKeepsTheSamePixels) {
  const Image g = glyph(60, 40, {0, 0, 60, 40});
  // Different seeds on purpose: equal results show that the generator has no influence on this
  // shape's pixels here.
  Random a(1), b(2);
  const Image first = create_noise_threshold_fragments(g, 15, 0, default_config(), a);
  EXPECT_TRUE(same(first, create_noise_threshold_fragments(g, 15, 0, default_config(), b)));
  // A higher randomness leaves less of each piece.
  const Image sparse = create_noise_threshold_fragments(g, 15, 0, with({{"fragment_randomness", 1.0}}), a);
  EXPECT_LT(cv::countNonZero(sparse.mat.reshape(1)), cv::countNonZero(first.mat.reshape(1)));
}

TEST(FragmentShapes, DotGridOnATinyCellIsEmpty) {
  const Image g = glyph(20, 2, {0, 0, 20, 2});
  Random rng(1);
  // A cell cut down to 2 px of height gives a clear image, not an error.
  EXPECT_EQ(cv::countNonZero(create_dotgrid_fragments(g, 15, 0, default_config(), rng).mat.reshape(1)), 0);
}

TEST(FragmentShapes, LowPolyAlwaysKeepsADiagonalHalf) {
  const Image g = glyph(15, 15, {0, 0, 15, 15});
  int upper = 0, lower = 0;
  for (uint32_t seed = 0; seed < 20; ++seed) {
    Random rng(seed);
    const Image out = create_lowpoly_fragments(g, 15, 0, default_config(), rng);
    // The probes lie near the top right and bottom left corners, on opposite sides of the
    // diagonal, so exactly one may be inked.
    const bool up = alpha_at(out, 13, 1) == 255, down = alpha_at(out, 1, 13) == 255;
    EXPECT_NE(up, down);
    // Never a quadrilateral: the far corner of the missing half stays empty near the diagonal.
    EXPECT_EQ(up ? alpha_at(out, 3, 9) : alpha_at(out, 9, 3), 0);
    (up ? upper : lower)++;
  }
  // Both halves must turn up among the 20 seeds, which rules out a choice stuck on one side.
  EXPECT_GT(upper, 0);
  EXPECT_GT(lower, 0);
}

TEST(FragmentShapes, ZigzagTurnsAtLeastThreeTimesInAShortCell) {
  // A 15 × 6 cell: four points at x = 10, 4, 10, 4 on y = 0, 2, 4, 6.
  const Image g = glyph(15, 6, {0, 0, 15, 6});
  Random rng(1);
  const Image out = create_zigzag_fragments(g, 15, 0, default_config(), rng);
  EXPECT_EQ(alpha_at(out, 4, 2), 255);
  EXPECT_EQ(alpha_at(out, 10, 4), 255);
  // On row 4 the line is at its turn near x = 10, so x = 4 is clear; a straight stroke down the
  // left would fill it.
  EXPECT_EQ(alpha_at(out, 4, 4), 0);
}

TEST(FragmentShapes, EnhancementAtDefaultsDrawsOnlyShadowsRightOfThePieces) {
  const Image g = glyph(15, 15, {0, 0, 15, 15});
  for (uint32_t seed = 0; seed < 10; ++seed) {
    Random rng(seed);
    const Image out = apply_fragment_effect(g, with({{"fragment_type", "规则网格"}, {"fragment_spacing", 1.0},
                                                     {"enhance_enabled", true}}),
                                            rng);
    // The piece at (2, 2) .. (16, 16); its shadow 1 or 2 px to the right, none below.
    EXPECT_EQ(out.mat.at<cv::Vec4b>(9, 9), kInk);
    // Column 17 is the first one past the piece. A red of 0 with some alpha identifies shadow, as
    // the ink's red is 200.
    const cv::Vec4b right = out.mat.at<cv::Vec4b>(9, 17);
    EXPECT_GT(right[3], 0);
    EXPECT_EQ(right[0], 0);
    EXPECT_EQ(alpha_at(out, 19, 9), 0);
    // Clear rows directly below and above the piece show that the defaults neither rotate it nor
    // move it vertically.
    EXPECT_EQ(cv::countNonZero(out.mat(cv::Rect(0, 17, out.width(), 4)).reshape(1)), 0);
    EXPECT_EQ(cv::countNonZero(out.mat(cv::Rect(0, 0, out.width(), 2)).reshape(1)), 0);
  }
}

}  // namespace
}  // namespace kelvora::text_fragment

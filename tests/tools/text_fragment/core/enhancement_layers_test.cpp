// The enhancement mapping and its seven layers, and the contact sheets of the
// shapes and of the enhancement styles (pictures for a person).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_fragment/core/enhancement_layers.hpp"
#include "tools/text_fragment/core/fragment_effect.hpp"
#include "tools/text_fragment/core/glyph_image.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"

namespace kelvora::text_fragment {
namespace {

using imaging::Image;
using imaging::Mode;

// Checks how the compact unified_ controls become settings of single layers, what those layers do
// to pixels, and which of them the fast preview leaves out. Tests overlay a few values on the
// defaults, run the mapping where they need layer keys, and pass seeded generators so that two
// renders can be compared exactly. The later tests climb from single layers to the fragment stage
// and then to preview and export, which must agree. The last one writes two picture sheets to the
// artifacts directory and judges little beyond their being written.
Config with(std::initializer_list<std::pair<const char*, Config>> changes) {
  Config c = default_config();
  for (const auto& [k, v] : changes) c[k] = v;
  return c;
}

// The mapping runs in place after the overrides, so a layer key given here survives only if the
// mapping does not write it. The "关闭" case below depends on that.
Config mapped(std::initializer_list<std::pair<const char*, Config>> changes) {
  Config c = with(changes);
  map_unified_enhance_to_legacy(c);
  return c;
}

bool same(const Image& a, const Image& b) {
  // The size test has to come first, because OpenCV throws when matrices of different sizes are
  // compared. Reshaping to one channel is needed since countNonZero rejects multi-channel input;
  // it also means that colour under clear pixels counts as a difference.
  return a.mat.size() == b.mat.size() && cv::countNonZero(a.mat.reshape(1) != b.mat.reshape(1)) == 0;
}

TEST(EnhancementMapping, TableWithItsHalvesAndThresholds) {
  struct Case {
    const char* control;
    double value;
    const char* key;
    Config expected;
  } cases[] = {
      {"unified_roughness", 0.1, "erosion_enabled", true},   {"unified_roughness", 0.125, "erosion_pixels", 0},
      {"unified_roughness", 0.375, "erosion_pixels", 2},     {"unified_roughness", 0.625, "erosion_pixels", 2},
      {"unified_chroma", 0.875, "chroma_shift", 4},          {"unified_chroma", 0.375, "chroma_shift", 2},
      {"unified_chroma", 0.001, "chroma_enabled", false},    {"unified_direction_strength", 0.35, "motion_enabled", false},
      {"unified_direction_strength", 0.351, "motion_enabled", true},
      {"unified_direction_strength", 0.351, "motion_length", 11},
      {"unified_break_strength", 0.25, "shuffle_enabled", false},
      {"unified_break_strength", 0.002, "dropout_rate", 0.05 + 0.45 * 0.002},
      {"unified_break_strength", 0.0, "dropout_rate", 0.0},  {"unified_keep_edge", 3.0, "keep_edge_ratio", 1.0},
      {"unified_direction_angle", 170.0, "enhance_light_dir_deg", 170.0},
  };
  // The whole-number rows fit a factor of 4 rounded half to even: roughness 0.125 gives 0.5 and so
  // 0, 0.375 gives 1.5 and so 2, 0.625 gives 2.5 and so 2. The rest pin limits: motion is off at
  // exactly 0.35, dropout jumps from 0 to just over 0.05 as soon as the control leaves zero, and a
  // keep-edge of 3.0 is capped at 1.0.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.control) + " " + std::to_string(c.value) + " -> " + c.key);
    const Config m = mapped({{c.control, c.value}});
    // Computed fractions may differ in their last bits, so they get a tolerance; whole numbers and
    // switches must match exactly.
    if (c.expected.is_number_float())
      EXPECT_NEAR(m[c.key].get<double>(), c.expected.get<double>(), 1e-12);
    else
      EXPECT_EQ(m[c.key], c.expected);
  }
  // The styles: each writes its keys, and 0.001 or less leaves its layer off.
  const Config grain = mapped({{"unified_texture_mode", "颗粒"}, {"unified_texture_strength", 1.0}});
  EXPECT_EQ(grain["multiscale_enabled"], true);
  EXPECT_EQ(grain["multiscale_micro_size"].get<double>(), 4.0);
  EXPECT_EQ(grain["multiscale_alpha"], 220);
  const Config faint = mapped({{"unified_texture_mode", "线条"}, {"unified_texture_strength", 0.001}});
  EXPECT_EQ(faint["interference_enabled"], false);
  // The alpha is written even though the layer is off, so the enabled flag decides whether lines
  // are drawn, not a zero alpha.
  EXPECT_EQ(faint["interference_alpha"], 20);
  const Config blots = mapped({{"unified_texture_mode", "遮挡"}, {"unified_texture_strength", 0.5}});
  EXPECT_DOUBLE_EQ(blots["enhance_occlusion_rate"].get<double>(), 0.06 + 0.11);
  EXPECT_EQ(blots["multiscale_enabled"], false);
  // "关闭" writes no texture key but switches all three layers off.
  const Config off = mapped({{"unified_texture_mode", "关闭"}, {"multiscale_micro_size", 9.0}});
  EXPECT_EQ(off["multiscale_micro_size"].get<double>(), 9.0);
  // Occlusion is switched off through a zero rate, unlike the particle and line layers, which have
  // enabled flags.
  EXPECT_EQ(off["enhance_occlusion_rate"].get<double>(), 0.0);
}

TEST(EnhancementLayers, OcclusionCountAndItsPreviewCap) {
  // 120 × 120, blots of 10: n = int(24 ρ); 0.125 and 0.16 both give 3, 0.17 gives 4.
  const Image img = Image::create(Mode::RGBA, 120, 120, cv::Scalar(255, 255, 255, 255));
  // A new generator with the same seed on each call makes the blots start from the same draws, so
  // results differ through the settings and not through chance.
  auto occlude = [&](double rate, bool fast) {
    Random rng(21);
    return apply_occlusion_layer(img, with({{"enhance_occlusion_rate", rate}, {"enhance_occlusion_size", 10},
                                            {"enhance_occlusion_alpha", 200}, {"fast_preview", fast}}),
                                 rng);
  };
  EXPECT_TRUE(same(occlude(0.125, false), occlude(0.16, false)));
  EXPECT_FALSE(same(occlude(0.16, false), occlude(0.17, false)));
  // Under fast_preview every rate above 0.06 acts as 0.06.
  EXPECT_TRUE(same(occlude(0.28, true), occlude(0.06, false)));
  // Uncapped, 0.28 gives int(6.72) = 6 blots against int(1.44) = 1 for 0.06. This shows that the
  // match above comes from the cap.
  EXPECT_FALSE(same(occlude(0.28, false), occlude(0.06, false)));
  // Blots darken: black at alpha 200 over white.
  const Image dark = occlude(0.16, false);
  double lowest = 255;
  cv::minMaxLoc(dark.mat.reshape(1), &lowest);
  // Black at alpha 200 leaves 255 - 200 = 55 of white. Two blots compounding on one pixel would
  // leave about 12, so this also pins that none do here. Alpha is part of the minimum and must not
  // drop below 55 either.
  EXPECT_EQ(static_cast<int>(lowest), 55);
}

TEST(EnhancementLayers, ChromaticAberrationMovesChannelsTwoPixels) {
  Image img = Image::create(Mode::RGBA, 21, 21, cv::Scalar(0, 0, 0, 255));
  // Matrix access is row first, so (10, 8) below means two columns to the left and (8, 10) two
  // rows up. The channels are in RGBA order, not OpenCV's usual BGR.
  img.mat.at<cv::Vec4b>(10, 10) = cv::Vec4b(255, 255, 255, 255);
  const Image out = apply_chromatic_aberration(img, with({{"chroma_shift", 2}}));
  EXPECT_EQ(out.mat.at<cv::Vec4b>(10, 8), cv::Vec4b(255, 0, 0, 255));   // red moved left
  EXPECT_EQ(out.mat.at<cv::Vec4b>(10, 12), cv::Vec4b(0, 255, 0, 255));  // green moved right
  EXPECT_EQ(out.mat.at<cv::Vec4b>(8, 10), cv::Vec4b(0, 0, 255, 255));   // blue moved up
  // The three colours have left the centre but its alpha is still 255: the shift applies to colour
  // alone.
  EXPECT_EQ(out.mat.at<cv::Vec4b>(10, 10), cv::Vec4b(0, 0, 0, 255));
}

TEST(EnhancementLayers, ErosionOfOneIsANoOpAndThreeTakesAPixelOff) {
  Image img = Image::create(Mode::RGBA, 20, 20);
  img.mat(cv::Rect(5, 5, 10, 10)).setTo(cv::Scalar(9, 9, 9, 255));
  EXPECT_TRUE(same(apply_edge_erosion(img, with({{"erosion_pixels", 1}})), img));
  const Image eroded = apply_edge_erosion(img, with({{"erosion_pixels", 3}}));
  cv::Mat alpha;
  cv::extractChannel(eroded.mat, alpha, 3);
  // One pixel goes from each side, so the 10 × 10 square becomes 8 × 8. The setting thus acts like
  // a window width, where 1 changes nothing and 3 reaches one pixel.
  EXPECT_EQ(cv::countNonZero(alpha), 8 * 8);
}

TEST(EnhancementLayers, ShuffleTilesFollowTheConfiguredSize) {
  // The values fit twice the fragment size, truncated after doubling: 15.7 gives 31.4 and so 31,
  // where truncating first would give 30. The next two rows pin the limits, 10 raised to 16 and
  // 100 lowered to 64.
  EXPECT_EQ(shuffle_tile_size(with({{"fragment_size", 15.7}})), 31);
  EXPECT_EQ(shuffle_tile_size(with({{"fragment_size", 5.0}})), 16);
  EXPECT_EQ(shuffle_tile_size(with({{"fragment_size", 50.0}})), 64);
  Image img = Image::create(Mode::RGBA, 31, 31);
  cv::RNG(3).fill(img.mat, cv::RNG::UNIFORM, 0, 256);
  Random rng(1);
  // A 31 × 31 image holds exactly one 31 px tile, so even a ratio of 1.0 finds no partner to swap
  // with. The 200 px image below has room for several.
  EXPECT_TRUE(same(apply_local_shuffle(img, with({{"fragment_size", 15.7}, {"shuffle_ratio", 1.0}}), rng), img));
  Image big = Image::create(Mode::RGBA, 200, 200);
  cv::RNG(4).fill(big.mat, cv::RNG::UNIFORM, 0, 256);
  big.mat.forEach<cv::Vec4b>([](cv::Vec4b& p, const int*) { p[3] = 255; });
  EXPECT_FALSE(same(apply_local_shuffle(big, with({{"fragment_size", 15.7}, {"shuffle_ratio", 1.0}}), rng), big));
}

TEST(EnhancementLayers, FastPreviewSkipsThreeLayersOfTheFragmentStage) {
  Image g = Image::create(Mode::RGBA, 120, 60);
  g.mat(cv::Rect(10, 10, 100, 40)).setTo(cv::Scalar(30, 90, 200, 255));
  // Particles, shuffle and motion blur switched on; nothing else lays a layer.
  const Config heavy = with({{"enhance_enabled", true}, {"unified_texture_mode", "颗粒"},
                             {"unified_texture_strength", 1.0}, {"unified_direction_strength", 0.5},
                             {"unified_break_strength", 0.5}});
  // The effect receives the compact controls and maps them itself; this mapped copy serves to
  // check the switches and to draw the bare shape.
  Config snapshot = heavy;
  map_unified_enhance_to_legacy(snapshot);
  // Without this check the comparison below could pass merely because the three layers were never
  // switched on.
  ASSERT_TRUE(snapshot["multiscale_enabled"] && snapshot["shuffle_enabled"] && snapshot["motion_enabled"]);
  Random a(8), b(8);
  const Image fast = apply_fragment_effect(g, heavy, a);
  // Label, size 15 and spacing 3 have to match what the defaults in heavy lead to, and the seed
  // has to equal the other generator's, or the two images differ for reasons unrelated to the
  // preview.
  const Image shape_only = create_fragments("随机碎片", g, 15, 3, snapshot, b);
  EXPECT_TRUE(same(fast, shape_only));
  Config full = heavy;
  full["fast_preview"] = false;
  Random c(8);
  EXPECT_FALSE(same(apply_fragment_effect(g, full, c), shape_only));
}

cv::Mat alpha_of(const Image& rgba) {
  cv::Mat a;
  cv::extractChannel(rgba.mat, a, 3);
  return a;
}

int alpha_differences(const Image& a, const Image& b) {
  const cv::Mat x = alpha_of(a), y = alpha_of(b);
  // A size mismatch gives -1, which fails both kinds of check made below, "equals 0" and "greater
  // than 100".
  return x.size() == y.size() ? cv::countNonZero(x != y) : -1;
}

// The export is the picture the user looked at: with "快速预览(降耗)" on it
// lacks each of the three layers the preview leaves out, pixel for pixel.
TEST(EnhancementLayers, WithFastPreviewTheExportIsTheFastStage) {
  struct Row {
    const char *layer, *control;  // the layer, and the compact control that switches it on
    double value;
    const char* texture;
  } rows[] = {
      {"particles", "unified_texture_strength", 1.0, "颗粒"},
      {"local shuffle", "unified_break_strength", 0.6, "关闭"},
      {"motion blur", "unified_direction_strength", 0.6, "关闭"},
  };
  FontCache fonts;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.layer);
    RenderInput input;
    // Each row raises one control. The shuffle and blur rows set the texture to "关闭" so that
    // particles cannot account for a difference.
    input.config = with({{"enhance_enabled", true}, {"unified_texture_mode", r.texture}, {r.control, r.value},
                         {"canvas_width", 520}, {"canvas_height", 280}, {"text_size", 100.0}});
    // The corner quad in force, as the tool shows it: the stage is warped
    // onto a canvas-sized layer, which the export lays over transparency.
    input.quad = Quad{cv::Point2d(40, 50), cv::Point2d(480, 30), cv::Point2d(470, 250), cv::Point2d(60, 230)};
    ASSERT_TRUE(flag(input.config, "fast_preview", false));  // on by default
    Random preview_rng(31);
    const PreviewResult preview = render_preview(input, fonts, preview_rng);
    ASSERT_TRUE(preview.products.last_text_is_advanced);
    const Image& stage = *preview.products.last_text_layer;
    ASSERT_EQ(stage.mat.size(), cv::Size(520, 280));
    // The export needs its own generator with the preview's seed; carrying on with the preview's
    // would start from later draws and scatter the pieces differently.
    Random export_rng(31);
    const Image exported = *render_export(input, fonts, export_rng);
    // The stage as the tool lays it down: pasted through its own alpha onto
    // a transparent layer, over the transparent export background.
    Image placed = Image::create(Mode::RGBA, 520, 280);
    imaging::masked_paste(placed, stage, 0, 0);
    const Image expected = imaging::alpha_composite(Image::create(Mode::RGBA, 520, 280), placed);
    // Guards against an empty success: a blank stage would match a blank export.
    ASSERT_GT(cv::countNonZero(alpha_of(expected) == 255), 1000);
    EXPECT_EQ(alpha_differences(exported, expected), 0);
    EXPECT_TRUE(same(exported, expected));
    // The row's layer is really there when the switch is off.
    RenderInput full = input;
    full.config["fast_preview"] = false;
    Random full_rng(31);
    // Same seed and input with the switch off must change over 100 alpha values, which proves that
    // the missing layer would have been visible in the export.
    EXPECT_GT(alpha_differences(*render_export(full, fonts, full_rng), expected), 100);
  }
}

// ---- Contact sheets ----------------------------------------------------------

Image sample_glyph(FontCache& fonts, const std::string& text, double size) {
  Config c = with({{"text", text}, {"text_size", size}});
  // The false says that no corner quad is in use; with one, text_size would not affect the glyph.
  return generate_text_image(c, false, fonts);
}

void label(Image& sheet, FontCache& fonts, const std::string& caption, int x, int y) {
  // Without a font the caption is left out and the sheet is still written.
  if (auto font = fonts.font("", 14, caption)) draw_lines(sheet, *font, caption, x, y, 0, {20, 20, 20});
}

Image flatten_on_white(const Image& rgba) { return imaging::flatten(rgba, {255, 255, 255}); }

TEST(FragmentSheets, ShapesAndEnhancementStyles) {
  FontCache fonts;
  const Image glyph = sample_glyph(fonts, "Kelvora", 90);
  ASSERT_FALSE(glyph.empty());
  // The shapes grow the canvas by at most 10 times the spacing, here 3, so a cell allows 30 px for
  // that. The extra 20 and 30 px hold the margins and the caption, which sits above the picture.
  const int cell_w = glyph.width() + 10 * 3 + 20, cell_h = glyph.height() + 10 * 3 + 30;
  {
    // Four columns by seven rows give 28 cells, one for each shape; a further shape would need
    // another row.
    const int cols = 4, rows = 7;
    Image sheet = Image::create(Mode::RGBA, cols * cell_w, rows * cell_h, cv::Scalar(255, 255, 255, 255));
    for (size_t i = 0; i < fragment_types().size(); ++i) {
      // Seeds taken from the index make the sheet the same on every run.
      Random rng(static_cast<uint32_t>(i + 1));
      const Image out = create_fragments(fragment_types()[i], glyph, 15, 3, default_config(), rng);
      const int x = static_cast<int>(i % cols) * cell_w, y = static_cast<int>(i / cols) * cell_h;
      imaging::alpha_composite_at(sheet, out, x + 10, y + 24);
      label(sheet, fonts, std::to_string(i + 1) + " " + fragment_types()[i], x + 10, y + 4);
    }
    ASSERT_TRUE(imaging::write_image_file(flatten_on_white(sheet),
                                          kelvora::testing::artifacts_dir() / "text_fragment_shapes_contact_sheet.png")
                    .ok);
  }
  {
    struct Row {
      std::string caption;
      const char* key;
      Config value;
    };
    std::vector<Row> rows;
    // These six rows must stay first, and their captions must start with the style name and a
    // space: the drawing loop reads the texture mode back from the caption when i < 6.
    for (const char* style : {"颗粒", "线条", "遮挡"})
      for (double t : {0.5, 1.0})
        rows.push_back({std::string(style) + " " + (t < 1 ? "0.5" : "1"), "unified_texture_strength", t});
    // Dropping the first 8 characters removes "unified_" from the caption.
    for (const char* key : {"unified_direction_strength", "unified_break_strength", "unified_roughness",
                            "unified_chroma"})
      for (double v : {0.5, 1.0}) rows.push_back({std::string(key).substr(8) + (v < 1 ? " 0.5" : " 1"), key, v});
    const int cols = 2;
    // Rounds up so that an odd last picture still gets a row: 14 entries in 2 columns give 15 / 2
    // = 7.
    const int sheet_rows = static_cast<int>((rows.size() + cols - 1) / cols);
    Image sheet = Image::create(Mode::RGBA, cols * cell_w, sheet_rows * cell_h, cv::Scalar(255, 255, 255, 255));
    for (size_t i = 0; i < rows.size(); ++i) {
      // The fast preview has to be off here, or the particle, shuffle and motion pictures would
      // lack the layer they are meant to show.
      Config c = with({{"enhance_enabled", true}, {"fast_preview", false}, {rows[i].key, rows[i].value}});
      if (i < 6) c["unified_texture_mode"] = rows[i].caption.substr(0, rows[i].caption.find(' '));
      Random rng(static_cast<uint32_t>(i + 1));
      const Image out = apply_fragment_effect(glyph, c, rng);
      const int x = static_cast<int>(i % cols) * cell_w, y = static_cast<int>(i / cols) * cell_h;
      imaging::alpha_composite_at(sheet, out, x + 10, y + 24);
      label(sheet, fonts, rows[i].caption, x + 10, y + 4);
    }
    ASSERT_TRUE(imaging::write_image_file(flatten_on_white(sheet),
                                          kelvora::testing::artifacts_dir() / "text_fragment_enhancement_sheet.png")
                    .ok);
  }
}

}  // namespace
}  // namespace kelvora::text_fragment

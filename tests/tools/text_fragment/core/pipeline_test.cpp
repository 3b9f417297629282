// The render road: backgrounds, the blend, the caches and the hand-over of
// what a render made for the UI thread.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "tools/text_fragment/core/product_handover.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"

namespace kelvora::text_fragment {
namespace {

using imaging::Image;
using imaging::Mode;

// One flat colour, so a pixel of another value shows that something was drawn or blended there.
Image solid(int w, int h, cv::Scalar rgba) { return Image::create(Mode::RGBA, w, h, rgba); }

Config with(std::initializer_list<std::pair<const char*, Config>> changes) {
  Config c = default_config();
  for (const auto& [k, v] : changes) c[k] = v;
  return c;
}

TEST(TextFragmentBackground, PerModeAndRoad) {
  // A colour that neither the white background nor the grid uses. It is passed in every case, so
  // the rows without an upload also prove that it is ignored then.
  const Image backdrop = solid(40, 30, cv::Scalar(1, 2, 3, 255));
  struct Case {
    const char* mode;
    bool uploaded, for_export;
    cv::Vec4b top_left;
  } cases[] = {
      {"碎片拼接", false, false, {240, 240, 240, 100}}, {"碎片拼接", false, true, {0, 0, 0, 0}},
      {"笔画小字填充", false, false, {240, 240, 240, 100}}, {"笔画小字填充", false, true, {0, 0, 0, 0}},
      {"纹理映射", false, false, {255, 255, 255, 255}},  {"单层明暗字", false, true, {255, 255, 255, 255}},
      {"纹理映射", true, true, {1, 2, 3, 255}},          {"碎片拼接", true, false, {1, 2, 3, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.uploaded ? " uploaded" : "") + (c.for_export ? " export" : ""));
    // An uploaded picture wins over the mode on both roads. Without one, the first two modes get
    // the grid in the preview and full transparency in the export, and the others get white.
    const Config cfg = with({{"render_mode", c.mode}, {"use_uploaded_image", c.uploaded}});
    const Image bg = build_base_canvas(cfg, &backdrop, 40, 30, c.for_export);
    ASSERT_EQ(bg.mode, Mode::RGBA);
    EXPECT_EQ(bg.mat.at<cv::Vec4b>(0, 0), c.top_left);
  }
}

TEST(TextFragmentBackground, GridSquaresAlternateAndEdgeSquaresAreCut) {
  // Squares are 20 px wide, light where x / 20 + y / 20 is even. At 50 x 30 the last column and
  // row are cut to 10 px: (49, 29) gives 2 + 1 = 3, odd, hence 220.
  const Image g = create_grid_background(50, 30);
  ASSERT_EQ(g.width(), 50);
  ASSERT_EQ(g.height(), 30);
  struct Case {
    int x, y;
    uint8_t v;
  } cases[] = {{0, 0, 240}, {19, 19, 240}, {20, 0, 220}, {0, 20, 220}, {20, 20, 240}, {49, 0, 240}, {49, 29, 220}};
  for (const auto& c : cases) EXPECT_EQ(g.mat.at<cv::Vec4b>(c.y, c.x), cv::Vec4b(c.v, c.v, c.v, 100)) << c.x << "," << c.y;
}

TEST(TextFragmentBlend, BrightnessModeAndFusionThresholds) {
  const Image bg = solid(15, 15, cv::Scalar(2, 2, 2, 255));
  // The text is a 5 x 5 square over columns and rows 5 to 9, with (7, 7) at its centre. The
  // transparent rest has the same colour and differs in alpha alone.
  Image text = solid(15, 15, cv::Scalar(200, 200, 200, 0));
  text.mat(cv::Rect(5, 5, 5, 5)).setTo(cv::Scalar(200, 200, 200, 255));
  const Image plain = composite_with_mode(bg, text, default_config());
  EXPECT_EQ(plain.mat.at<cv::Vec4b>(7, 7), cv::Vec4b(200, 200, 200, 255));
  struct Case {
    // Centre values are cut, not rounded: 200 * 0.998 = 199.6 gives 199, and 200 * 2 / 255 = 1.57
    // gives 1. Changes as small as 0.0005 in brightness or 0.0001 in fusion are ignored.
    const char* what;
    Config cfg;
    uint8_t centre;       // red at the centre of the text
    bool same_as_plain;  // every pixel as the plain blend
  } cases[] = {
      {"brightness 1.0005 inert", with({{"fusion_brightness", 1.0005}}), 200, true},
      {"brightness 0.998 acts", with({{"fusion_brightness", 0.998}}), 199, false},
      {"multiply truncates", with({{"blend_mode", "正片叠底"}}), 1, false},
      {"unknown blend as normal", with({{"blend_mode", "滤色"}}), 200, true},
      {"fusion 0.0001 inert", with({{"fusion_strength", 0.0001}}), 200, true},
      {"fusion 1 takes the background", with({{"fusion_strength", 1.0}}), 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Image out = composite_with_mode(bg, text, c.cfg);
    EXPECT_EQ(out.mat.at<cv::Vec4b>(7, 7)[0], c.centre);
    // The infinity norm is the largest difference in any channel, so zero means that no pixel
    // differs.
    EXPECT_EQ(cv::norm(out.mat, plain.mat, cv::NORM_INF) == 0.0, c.same_as_plain);
  }
  // A little fusion already softens the text's edge with a radius of 1.
  const Image soft = composite_with_mode(bg, text, with({{"fusion_strength", 0.01}}));
  EXPECT_EQ(soft.mat.at<cv::Vec4b>(7, 1), plain.mat.at<cv::Vec4b>(7, 1));  // beyond the blur's reach
  EXPECT_LT(soft.mat.at<cv::Vec4b>(7, 5)[0], 200);                          // the edge blurred
}

// Each test gets a fresh fixture, so fonts and random state carry over between renders of one test
// but not between tests.
class TextFragmentRender : public ::testing::Test {
 protected:
  RenderInput input(Config cfg) {
    RenderInput in;
    in.config = std::move(cfg);
    // Set after the caller's configuration, so every render is 600 x 400 with its centre at (300,
    // 200).
    in.config["canvas_width"] = 600;
    in.config["canvas_height"] = 400;
    return in;
  }
  // Feeds the products of a render back the way the UI thread adopts them.
  void adopt(RenderInput& in, const RenderProducts& p) {
    // A render that reused a cache returns null for it. Copying only what is present keeps the
    // earlier product alive, as the next render still needs it.
    if (p.background) in.background_cache = p.background;
    if (p.text_layer) in.text_layer_cache = p.text_layer;
    if (p.first_quad) in.quad = p.first_quad;
  }
  FontCache fonts;
  Random rng{7};
};

TEST_F(TextFragmentRender, PreviewIsRgbOfTheCanvasAndSetsUpTheQuadAroundTheText) {
  RenderInput in = input(default_config());
  in.config["text"] = "Hi";
  const auto first = render_preview(in, fonts, rng);
  ASSERT_TRUE(first.image);
  EXPECT_EQ(first.image->mode, Mode::RGB);
  EXPECT_EQ(first.image->width(), 600);
  EXPECT_FALSE(first.force_pattern_preview);
  ASSERT_TRUE(first.products.text_bounds);
  ASSERT_TRUE(first.products.first_quad);
  const auto b = *first.products.text_bounds;
  // Centred on the canvas; the quad 10 px outside it.
  EXPECT_NEAR((b[0] + b[2]) / 2.0, 300, 1);
  EXPECT_NEAR((b[1] + b[3]) / 2.0, 200, 1);
  EXPECT_EQ((*first.products.first_quad)[0], cv::Point2d(b[0] - 10, b[1] - 10));
  EXPECT_EQ((*first.products.first_quad)[2], cv::Point2d(b[2] + 10, b[3] + 10));
  // With the quad in force the text is warped into it and no new quad comes.
  adopt(in, first.products);
  const auto second = render_preview(in, fonts, rng);
  EXPECT_TRUE(second.products.last_text_is_advanced);
  EXPECT_FALSE(second.products.first_quad);
  // Once warped, the text's bounds are those of the quad: the flat bounds widened by 10 px on each
  // side.
  EXPECT_EQ(*second.products.text_bounds, (Bounds{b[0] - 10, b[1] - 10, b[2] + 10, b[3] + 10}));

  in.config["render_mode"] = "笔画小字填充";
  EXPECT_TRUE(render_preview(in, fonts, rng).force_pattern_preview);
}

TEST_F(TextFragmentRender, BlendFusionAndPositionReuseTheLayerExportDoesNot) {
  RenderInput in = input(default_config());
  in.show_handles = false;
  const auto first = render_preview(in, fonts, rng);
  adopt(in, first.products);
  ASSERT_TRUE(in.text_layer_cache);
  // A stand-in layer under the right key shows whether a render reuses it.
  const Image marker = solid(100, 50, cv::Scalar(0, 0, 255, 255));
  // Keeps the key and swaps the picture, so a lookup still matches. The cached object is const,
  // hence a new one.
  in.text_layer_cache = std::make_shared<const CachedImage>(
      CachedImage{in.text_layer_cache->key, std::make_shared<const Image>(marker)});
  struct Case {
    const char* key;
    Config value;
  } cases[] = {{"blend_mode", "正片叠底"}, {"fusion_strength", 0.3}, {"fusion_brightness", 1.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Works on a copy, so each row changes one setting against the same starting point.
    RenderInput changed = in;
    changed.config[c.key] = c.value;
    const auto r = render_preview(changed, fonts, rng);
    EXPECT_FALSE(r.products.text_layer) << "the layer was made again";
    // The marker's 100 x 50 size shows that the cached layer was used, not merely that no new one
    // was reported.
    EXPECT_EQ(r.products.prewarp_text->mat.size(), marker.mat.size());
  }
  RenderInput moved = in;
  moved.text_x = 0.25;
  const auto r = render_preview(moved, fonts, rng);
  EXPECT_FALSE(r.products.text_layer);
  // A quarter of 600 is x = 150, at y = 200; at() takes the row first. Blue there means that the
  // cached marker was drawn at the new place without a new layer.
  EXPECT_EQ(r.image->mat.at<cv::Vec3b>(200, 150), cv::Vec3b(0, 0, 255));
  // A text change makes a new layer; the export never takes the cached one.
  RenderInput retyped = in;
  retyped.config["text"] = "Hi";
  EXPECT_TRUE(render_preview(retyped, fonts, rng).products.text_layer);
  const auto exported = render_export(in, fonts, rng);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->mode, Mode::RGBA);
  // The input still holds the blue marker under a matching key, so blue at the canvas centre would
  // mean that the export took it from the cache.
  EXPECT_NE(exported->mat.at<cv::Vec4b>(200, 300), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(exported->mat.at<cv::Vec4b>(0, 0)[3], 0);  // transparent corners
}

TEST(TextFragmentHandover, AProductCrossingADropIsLeftBehind) {
  RenderProducts p;
  // Empty images are enough, since only the presence of each product is checked.
  p.text_layer = std::make_shared<const CachedImage>();
  p.background = std::make_shared<const CachedImage>();
  p.first_quad = Quad{};
  p.text_bounds = Bounds{1, 2, 3, 4};
  struct Case {
    const char* what;
    DropCounters now;
    bool layer, quad, background;
  } cases[] = {
      {"nothing dropped", {}, true, true, true},
      {"text changed during the render", {1, 1, 0}, false, false, true},
      {"a layer control moved", {1, 0, 0}, false, false, true},
      {"quad dropped", {0, 1, 0}, true, false, true},
      {"backdrop changed", {0, 0, 1}, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The render began with all counters at zero, and a product is kept only if its counters have
    // not moved since. A dropped layer takes the quad and bounds with it, a dropped quad leaves
    // the layer, and the background depends on the third counter alone.
    const auto kept = adoptable_products(p, DropCounters{}, c.now);
    EXPECT_EQ(kept.text_layer != nullptr, c.layer);
    EXPECT_EQ(kept.first_quad.has_value(), c.quad);
    EXPECT_EQ(kept.text_bounds.has_value(), c.quad);
    EXPECT_EQ(kept.background != nullptr, c.background);
  }
}

}  // namespace
}  // namespace kelvora::text_fragment

// The designer's image pipeline: padding of the embedded layer, blending of
// the layer onto the photo, region handling of the embedded layout, export
// renders and their fallback, and renders running beside each other.
#include "tools/designer/core/compositor_support.hpp"

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

namespace kelvora::designer {
namespace {

using namespace kelvora::raster;

using imaging::Image;
using imaging::Mode;
using testing::default_designer_config;
using testing::same_image;
using testing::standalone_context;

TEST(CompositorPadding, FollowsRatioCapsAndFloor) {
  struct Case {
    long long w, h;
    EmbeddedPadding want;
  };
  // Padding is 5.5 % of each side: 400 gives 22 and leaves 400 - 44 = 356. For 1000 the result of
  // 55 is cut to 48 across and 40 down. A side of 10 would leave 10 - 16 = -6, which is raised to
  // 1. When either side is zero or negative there is no padding at all.
  const Case cases[] = {
      {400, 300, {22, 16, 356, 268}},    // 16.5 goes to the even 16
      {1000, 1000, {48, 40, 904, 920}},  // both caps
      {60, 60, {8, 8, 44, 44}},          // the floor of 8 beats the (60 - 32) // 2 cap and rnd(3.3)
      {0, 50, {0, 0, 1, 50}},
      {-5, -5, {0, 0, 1, 1}},
      {10, 10, {8, 8, 1, 1}},  // inner size never below 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(designer::get_embedded_content_padding(c.w, c.h), c.want) << c.w << "x" << c.h;
  }
}

TEST(CompositorPadding, PerspectiveLayerHasNoMargin) {
  designer::RenderContext ctx = standalone_context();
  ctx.geometry.perspective_mode = true;
  // Without text, the alpha channel counted below comes from the pattern alone.
  ctx.config["text"] = "";
  designer::Compositor c(ctx);
  auto layer = c.generate_embedded_pattern_with_text(120, 90);
  ASSERT_TRUE(layer);
  ASSERT_EQ(layer->mode, Mode::RGBA);
  // Every pixel of the layer carries pattern: no transparent margin.
  cv::Mat alpha;
  cv::extractChannel(layer->mat, alpha, 3);
  EXPECT_EQ(cv::countNonZero(alpha), 120 * 90);

  ctx.geometry.perspective_mode = false;
  designer::Compositor c2(ctx);
  auto padded = c2.generate_embedded_pattern_with_text(120, 90);
  ASSERT_TRUE(padded);
  cv::extractChannel(padded->mat, alpha, 3);
  // For 120 x 90 the ratio gives 7 and 5, both raised to the floor of 8, so 104 x 74 pixels should
  // be opaque. The two checks after the count pin the position as well: the first content pixel is
  // opaque and the one above it is clear.
  const EmbeddedPadding p = get_embedded_content_padding(120, 90);
  EXPECT_EQ(cv::countNonZero(alpha), p.inner_width * p.inner_height);
  EXPECT_EQ(alpha.at<uint8_t>(p.pad_y, p.pad_x), 255);
  EXPECT_EQ(alpha.at<uint8_t>(p.pad_y - 1, p.pad_x), 0);
}

TEST(CompositorBlending, ModesAndStrength) {
  const Image base = Image::create(Mode::RGB, 4, 4, cv::Scalar(200, 100, 50));
  struct Case {
    const char* mode;
    double s;
    cv::Scalar layer;
    cv::Vec3b want;
  };
  // Strength and the layer's alpha multiply into one weight, and results are truncated, not
  // rounded. In the row with alpha 128 the weight is 128 / 255 = 0.502, so 100 becomes 49.8 and
  // then 49, and 50 becomes 24.9 and then 24.
  const Case cases[] = {
      {"正常", 0.0, {0, 0, 0, 255}, {200, 100, 50}},       // strength 0 leaves the photo
      {"正片叠底", 1.0, {255, 255, 255, 255}, {200, 100, 50}},  // white multiply: unchanged
      {"正片叠底", 1.0, {0, 0, 0, 255}, {0, 0, 0}},            // black multiply: black
      {"正常", 1.0, {10, 20, 30, 255}, {10, 20, 30}},
      {"正常", 0.5, {0, 0, 0, 255}, {100, 50, 25}},
      {"正常", 1.0, {0, 0, 0, 128}, {99, 49, 24}},  // 200 * (1 - 128/255) = 99.6 truncated
      {"正片叠底", 0.5, {0, 0, 0, 255}, {100, 50, 25}},
  };
  for (const auto& c : cases) {
    const Image layer = Image::create(Mode::RGBA, 2, 2, c.layer);
    const Image out = designer::apply_pattern_blending(base, layer, 1, 1, c.s, c.mode);
    ASSERT_EQ(out.mode, Mode::RGBA) << c.mode;
    // The 2 x 2 layer is placed at (1, 1) of the 4 x 4 photo, so this pixel is covered while (0,
    // 0) is not and must keep the photo's colour with full alpha.
    const cv::Vec4b inside = out.mat.at<cv::Vec4b>(1, 1);
    EXPECT_EQ(cv::Vec3b(inside[0], inside[1], inside[2]), c.want) << c.mode << " s=" << c.s;
    const cv::Vec4b outside = out.mat.at<cv::Vec4b>(0, 0);
    EXPECT_EQ(outside, cv::Vec4b(200, 100, 50, 255));
  }
}

TEST(CompositorBlending, RgbaPhotoKeepsItsAlphaAndOpaqueLayerGivesRgb) {
  Image photo = Image::create(Mode::RGBA, 3, 3, cv::Scalar(90, 90, 90, 77));
  const Image layer = Image::create(Mode::RGBA, 3, 3, cv::Scalar(0, 0, 0, 255));
  // The photo's alpha of 77 survives although the layer is fully opaque, because blending changes
  // the colours and takes the alpha from the photo.
  const Image out = designer::apply_pattern_blending(photo, layer, 0, 0, 1.0, "正常");
  ASSERT_EQ(out.mode, Mode::RGBA);
  EXPECT_EQ(out.mat.at<cv::Vec4b>(2, 2), cv::Vec4b(0, 0, 0, 77));

  const Image opaque = Image::create(Mode::RGB, 3, 3, cv::Scalar(10, 10, 10));
  // A layer without an alpha channel takes another route: the photo's alpha is dropped, the result
  // is RGB, and half strength gives 90 * 0.5 + 10 * 0.5 = 50.
  const Image out2 = designer::apply_pattern_blending(photo, opaque, 0, 0, 0.5, "正常");
  ASSERT_EQ(out2.mode, Mode::RGB);
  EXPECT_EQ(out2.mat.at<cv::Vec3b>(0, 0), cv::Vec3b(50, 50, 50));
}

// A photo with a visible gradient, so that placement shows.
imaging::ImagePtr gradient_photo(int w, int h) {
  Image img = Image::create(Mode::RGB, w, h);
  // Red holds the column and green the row, each wrapping at 256, so a layer shifted by even one
  // pixel changes the values. Blue is constant.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(x % 256, y % 256, 128);
  return std::make_shared<const Image>(std::move(img));
}

RenderContext embedded_context(int pw, int ph) {
  RenderContext ctx = standalone_context();
  ctx.config["use_uploaded_image"] = true;
  ctx.photo = gradient_photo(pw, ph);
  return ctx;
}

TEST(CompositorEmbedded, StraightPlacementOfTheRegion) {
  struct Case {
    const char* name;
    PatternRect rect;
    bool unchanged;   // the photo comes back untouched
    cv::Point probe;  // a pixel that must be covered by pattern
  };
  // A region starting at x = 300 in a photo 300 wide has no column inside it, so nothing is drawn
  // and its probe is not used. For the other rows the probe is the region's corner plus the
  // padding of 8 plus 2 more, which lands in the layer's content.
  const Case cases[] = {
      {"region at the right edge", {300, 10, 100, 80}, true, {0, 0}},
      {"negative origin moves to 0", {-50, -40, 100, 80}, false, {8 + 2, 8 + 2}},
      {"inside", {20, 30, 100, 80}, false, {20 + 8 + 2, 30 + 8 + 2}},
  };
  for (const auto& c : cases) {
    designer::RenderContext ctx = embedded_context(300, 200);
    ctx.geometry.pattern_rect = c.rect;
    // The canvas is given the region's size, since a region of another size would be resized and
    // centred. That is also why no region is expected in the effects at the end of the loop.
    ctx.config["canvas_width"] = c.rect.width;
    ctx.config["canvas_height"] = c.rect.height;
    ctx.config["text"] = "";
    ctx.config["pattern_color"] = "#FF0000";
    designer::RenderOutcome out = render_preview(ctx);
    ASSERT_TRUE(out.image) << c.name << ": " << out.error;
    ASSERT_EQ(out.image->width(), 300);
    ASSERT_EQ(out.image->height(), 200);
    if (c.unchanged) {
      EXPECT_TRUE(same_image(imaging::convert(*out.image, Mode::RGB), *ctx.photo)) << c.name;
    } else {
      // The margin of the layer leaves the photo; its content replaces it.
      const Image rgb = imaging::convert(*out.image, Mode::RGB);
      // Two pixels in from the corner is inside the 8 px margin, so the photo must show there.
      // std::max repeats the move of a negative origin to 0.
      const cv::Vec3b margin = rgb.mat.at<cv::Vec3b>(std::max(0, c.rect.y) + 2, std::max(0, c.rect.x) + 2);
      EXPECT_EQ(margin, ctx.photo->mat.at<cv::Vec3b>(std::max(0, c.rect.y) + 2, std::max(0, c.rect.x) + 2))
          << c.name;
      const cv::Vec3b inner = rgb.mat.at<cv::Vec3b>(c.probe.y, c.probe.x);
      EXPECT_NE(inner, ctx.photo->mat.at<cv::Vec3b>(c.probe.y, c.probe.x)) << c.name;
    }
    EXPECT_FALSE(out.effects.pattern_rect) << c.name;
  }
}

TEST(CompositorEmbedded, RegionResizedToTheCanvasSizeIsCentredAndReturned) {
  designer::RenderContext ctx = embedded_context(300, 200);
  ctx.geometry.pattern_rect = designer::PatternRect{0, 0, 50, 50};
  ctx.config["canvas_width"] = 500;  // wider than the photo: clamped
  ctx.config["canvas_height"] = 100;
  designer::RenderOutcome out = render_preview(ctx);
  ASSERT_TRUE(out.image) << out.error;
  ASSERT_TRUE(out.effects.pattern_rect);
  // The canvas of 500 x 100 is clamped to 300 x 100 and centred in the 300 x 200 photo: x = (300 -
  // 300) / 2 = 0 and y = (200 - 100) / 2 = 50. The new region travels back in the effects, and the
  // caller has to store it.
  EXPECT_EQ(*out.effects.pattern_rect, (designer::PatternRect{0, 50, 300, 100}));
  // The context itself is never written.
  EXPECT_EQ(*ctx.geometry.pattern_rect, (designer::PatternRect{0, 0, 50, 50}));
}

TEST(CompositorEmbedded, WithoutPhotoGivesTheGreyPlaceholder) {
  designer::RenderContext ctx = standalone_context();
  ctx.config["use_uploaded_image"] = true;
  designer::RenderOutcome out = render_preview(ctx);
  ASSERT_TRUE(out.image);
  // The placeholder is 100 x 100 whatever the configured canvas, and a missing photo does not
  // count as a failed render.
  EXPECT_TRUE(same_image(*out.image, Image::create(Mode::RGB, 100, 100, cv::Scalar(247, 247, 247))));
}

TEST(CompositorEmbedded, WarpHooksAndTheirFallbacks) {
  struct Case {
    bool arc_on;
    double arc;
    bool set_arc, set_persp;
    bool arc_fails;
    const char* want;  // which hook produced the picture ("" = straight)
  };
  // The arc is tried first, then the perspective, then the straight placement. An arc that is too
  // weak, has no hook or returns nothing passes the work on to the next in line.
  const Case cases[] = {
      {true, 0.2, true, true, false, "arc"},
      {true, 0.01, true, true, false, "persp"},  // 0.01 is not above the threshold
      {true, 0.2, true, true, true, "persp"},    // arc fails -> perspective
      {true, 0.2, false, false, false, ""},      // no hooks: straight placement
  };
  for (const auto& c : cases) {
    designer::RenderContext ctx = embedded_context(200, 150);
    ctx.config["text"] = "";
    ctx.geometry.pattern_rect = designer::PatternRect{10, 10, 120, 100};
    ctx.config["canvas_width"] = 120;
    ctx.config["canvas_height"] = 100;
    ctx.geometry.perspective_mode = true;
    // The four corners match the region of 120 x 100 at (10, 10): 10 + 120 = 130 and 10 + 100 =
    // 110.
    ctx.geometry.perspective_points = {{10, 10}, {130, 10}, {130, 110}, {10, 110}};
    ctx.geometry.arc_enabled = c.arc_on;
    ctx.geometry.arc_strength = {c.arc, 0, 0, 0};
    auto marker = [](uint8_t v, bool fail) -> WarpHook {
      return [v, fail](const Image& base, const Image&, const RenderContext&, RenderEffects&) -> std::optional<Image> {
        if (fail) return std::nullopt;
        return Image::create(base.mode, base.width(), base.height(), cv::Scalar::all(v));
      };
    };
    if (c.set_arc) ctx.hooks.arc = marker(1, c.arc_fails);
    if (c.set_persp) ctx.hooks.perspective = marker(2, false);
    designer::RenderOutcome out = render_preview(ctx);
    ASSERT_TRUE(out.image) << out.error;
    // The first byte of the top left pixel is enough to tell the results apart. The gradient photo
    // has red 0 there and the region starts at (10, 10), so a straight placement leaves 0, while
    // the hooks leave 1 or 2.
    const uint8_t v = out.image->mat.ptr<uint8_t>(0)[0];
    const std::string got = v == 1 ? "arc" : v == 2 ? "persp" : "";
    EXPECT_EQ(got, c.want) << "arc=" << c.arc << " fails=" << c.arc_fails;
  }
}

TEST(CompositorEmbedded, HandlesOnlyInOnScreenRenders) {
  designer::RenderContext ctx = embedded_context(160, 120);
  ctx.config["text"] = "";
  ctx.flags.show_selection_box = true;
  int calls = 0;
  // The overlay blackens a clone, because the picture it receives is const and must stay intact as
  // the version without handles. An all-black result proves that the overlay's picture is the one
  // shown.
  ctx.hooks.edit_overlay = [&calls](const Image& img, const PatternRect&, const RenderContext&) {
    ++calls;
    Image out = img.clone();
    out.mat.setTo(cv::Scalar::all(0));
    return out;
  };
  designer::RenderOutcome preview = render_preview(ctx);
  ASSERT_TRUE(preview.image);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(preview.image_without_handles);
  EXPECT_NE(preview.image.get(), preview.image_without_handles.get());
  EXPECT_EQ(cv::countNonZero(preview.image->mat.reshape(1)), 0);

  designer::RenderOutcome exported = render_export_image(ctx);
  ASSERT_TRUE(exported.image);
  // The selection box flag is still set in the context, so it is the export that leaves the
  // handles out. Its picture must equal the preview's version without them.
  EXPECT_EQ(calls, 1);  // no handles in the export
  EXPECT_TRUE(same_image(*exported.image, *preview.image_without_handles));
}

TEST(CompositorEmbedded, DragReusesTheCachedLayerAndRefillsTheCache) {
  designer::RenderContext ctx = embedded_context(200, 150);
  ctx.config["text"] = "";
  ctx.geometry.pattern_rect = designer::PatternRect{20, 20, 100, 80};
  ctx.config["canvas_width"] = 100;
  ctx.config["canvas_height"] = 80;
  // The key holds the pattern type and the layer size, so a change in either makes the cached
  // layer unusable. Settings left out of this key, such as colours, would not cause a miss.
  ctx.hooks.pattern_cache_key = [](const Config& c, int w, int h) {
    return c.value("pattern_type", std::string()) + "|" + std::to_string(w) + "x" + std::to_string(h);
  };
  const std::string key = "锯齿条纹|100x80";
  // The cached layer is solid red, which the real pattern is not, so a red pixel in the result can
  // come from nowhere but the cache.
  ctx.drag_cache = designer::DragLayerCache{key, std::make_shared<const Image>(
                                           Image::create(Mode::RGBA, 100, 80, cv::Scalar(255, 0, 0, 255)))};

  // Dragging with a valid cache: the cached layer is placed, the cache is left alone.
  ctx.flags.drag_mode = true;
  designer::RenderOutcome hit = render_preview(ctx);
  ASSERT_TRUE(hit.image) << hit.error;
  // Row 60, column 60 is inside the region, which covers columns 20 to 119 and rows 20 to 99.
  EXPECT_EQ(imaging::convert(*hit.image, Mode::RGB).mat.at<cv::Vec3b>(60, 60), cv::Vec3b(255, 0, 0));
  // An unset drag_cache in the effects means that the caller keeps what it has. A set one replaces
  // it, even when its layer is null, which is how the cache is emptied further down.
  EXPECT_FALSE(hit.effects.drag_cache);

  // Another size misses: a fresh layer, kept for the next drag frame under its key.
  ctx.geometry.pattern_rect = designer::PatternRect{20, 20, 90, 80};
  ctx.config["canvas_width"] = 90;
  designer::RenderOutcome miss = render_preview(ctx);
  ASSERT_TRUE(miss.image);
  ASSERT_TRUE(miss.effects.drag_cache);
  ASSERT_TRUE(miss.effects.drag_cache->layer);
  EXPECT_EQ(miss.effects.drag_cache->key, "锯齿条纹|90x80");
  EXPECT_EQ(miss.effects.drag_cache->layer->width(), 90);

  // Not dragging: the cache is emptied.
  ctx.flags.drag_mode = false;
  designer::RenderOutcome still = render_preview(ctx);
  ASSERT_TRUE(still.effects.drag_cache);
  EXPECT_FALSE(still.effects.drag_cache->layer);
}

TEST(CompositorStandalone, DragAndQuickSliderPicturesRenderAtHalfSizeAndEnlarge) {
  designer::RenderContext ctx = standalone_context();
  // Odd sides make the halves inexact: 301 x 201 halves to 150 x 100, and enlarging that must
  // still give 301 x 201 and not 300 x 200.
  ctx.config["canvas_width"] = 301;
  ctx.config["canvas_height"] = 201;
  const RenderOutcome full = render_preview(ctx);
  ASSERT_TRUE(full.image);
  // The half-size picture blended at 150 x 100, as the quick picture has it.
  designer::RenderContext small_ctx = ctx;
  small_ctx.config["canvas_width"] = 150;
  small_ctx.config["canvas_height"] = 100;
  const RenderOutcome small = render_preview(small_ctx);
  ASSERT_TRUE(small.image);
  enum class Want { Full, DragHalf, QuickHalf };
  struct Case {
    const char* what;
    bool drag_mode, drag_optimization, fast_preview, clean;
    Want want;
  };
  // The flags have an order of precedence. `clean` gives full quality whatever else is set, either
  // drag flag gives the drag picture even with the fast flag raised, and the fast flag decides
  // when it stands alone.
  const Case cases[] = {
      {"region or handle drag", true, false, false, false, Want::DragHalf},
      {"drag optimisation", false, true, false, false, Want::DragHalf},
      {"drag that also raised the fast flag", true, false, true, false, Want::DragHalf},
      {"quick picture of a slider move", false, false, true, false, Want::QuickHalf},
      {"export during a slider move", false, false, true, true, Want::Full},
      {"export during a drag", true, true, false, true, Want::Full},
  };
  // Holds the first drag picture of the loop; the later drag rows are compared with it, so the
  // order of the rows does not matter.
  std::optional<Image> drag_half;
  for (const Case& c : cases) {
    designer::RenderContext k = ctx;
    k.flags.drag_mode = c.drag_mode;
    k.flags.drag_optimization_active = c.drag_optimization;
    k.flags.fast_preview = c.fast_preview;
    k.flags.clean = c.clean;
    const RenderOutcome out = render_preview(k);
    ASSERT_TRUE(out.image) << c.what;
    EXPECT_EQ(out.image->width(), 301) << c.what;
    EXPECT_EQ(out.image->height(), 201) << c.what;
    // This is null unless the picture carries its half-size original along, which just the quick
    // pictures do. A drag picture is also drawn from half-size parts, but it is blended at full
    // size and has no such original.
    const Image* source = designer::picture_source(out.image);
    switch (c.want) {
      case Want::Full:
        EXPECT_TRUE(same_image(*out.image, *full.image)) << c.what;
        EXPECT_EQ(source, nullptr) << c.what;
        break;
      case Want::DragHalf:
        // Pattern and layers enlarged, then blended at full size: every drag
        // picture is the same picture, whatever asked for it.
        EXPECT_FALSE(same_image(*out.image, *full.image)) << c.what;
        EXPECT_EQ(source, nullptr) << c.what;
        if (!drag_half) drag_half = *out.image;
        EXPECT_TRUE(same_image(*out.image, *drag_half)) << c.what;
        break;
      case Want::QuickHalf:
        // Blended at half size and carried along for the canvas; the picture
        // itself repeats the half-size pixels.
        ASSERT_NE(source, nullptr) << c.what;
        EXPECT_TRUE(same_image(*source, *small.image)) << c.what;
        EXPECT_TRUE(same_image(*out.image, imaging::resize(*small.image, 301, 201, imaging::Filter::Nearest)))
            << c.what;
        EXPECT_TRUE(same_image(*out.image_without_handles, *out.image)) << c.what;
        break;
    }
  }
}

// Quick pictures of a slider move keep their text layers for the next quick
// picture; a kept layer is used only where drawing afresh gives the same.
TEST(CompositorStandalone, QuickPicturesKeepTheirTextOnlyWhileItWouldBeDrawnTheSame) {
  designer::RenderContext quick = standalone_context();
  quick.config["canvas_width"] = 301;
  quick.config["canvas_height"] = 201;
  quick.config["pattern_type"] = "网格";
  quick.flags.fast_preview = true;
  const RenderOutcome first = render_preview(quick);
  ASSERT_TRUE(first.image);
  // The effect has two levels: the optional tells whether the render says anything about the kept
  // text, and the pointer inside it whether there is any. Both are tested before the pointer is
  // used.
  ASSERT_TRUE(first.effects.text_memo && *first.effects.text_memo) << "a quick picture hands its text back";
  const std::shared_ptr<const TextLayerMemo> kept = *first.effects.text_memo;
  EXPECT_EQ(kept->width, 150);
  EXPECT_EQ(kept->height, 100);

  // A font source that hands out other faces (smaller glyphs) for the same sizes.
  const FontSource other_faces = [base = testing::shipped_font()](int size) { return base(size * 4 / 5); };
  struct Case {
    const char* what;
    std::function<void(designer::RenderContext&)> change;
    bool kept_used;
    bool hands_back;  // text drawn afresh is handed back, unless it drew random numbers
  };
  const Case cases[] = {
      {"another slider setting of the pattern",
       [](RenderContext& k) { k.config["网格_config"]["pattern_density"] = 71.5; }, true, false},
      {"another text", [](RenderContext& k) { k.config["text"] = "Other"; }, false, true},
      {"another text colour", [](RenderContext& k) { k.config["text_color"] = "#AA2200"; }, false, true},
      {"another canvas size", [](RenderContext& k) { k.config["canvas_width"] = 321; }, false, true},
      {"other font faces", [&](RenderContext& k) { k.hooks.font = other_faces; }, false, true},
      {"fragments, which draw random numbers",
       [](RenderContext& k) { k.config["text_fragmentation_enabled"] = true; }, false, false},
  };
  for (const Case& c : cases) {
    // Both contexts get the same change and differ in nothing but the kept text. Drawing afresh is
    // the reference, so a memo used where it no longer fits shows up as a difference between the
    // pictures.
    designer::RenderContext with = quick;
    c.change(with);
    designer::RenderContext without = with;
    with.text_memo = kept;
    const RenderOutcome a = render_preview(with);
    const RenderOutcome b = render_preview(without);
    ASSERT_TRUE(a.image && b.image) << c.what;
    EXPECT_TRUE(same_image(*a.image, *b.image)) << c.what;
    EXPECT_TRUE(same_image(*designer::picture_source(a.image), *designer::picture_source(b.image))) << c.what;
    const bool handed_back = a.effects.text_memo && *a.effects.text_memo;
    EXPECT_EQ(handed_back, c.hands_back) << c.what;
    // The kept layers were used exactly when they hold what would be drawn.
    if (c.kept_used) {
      EXPECT_FALSE(handed_back) << c.what;
    }
  }
  // Only quick pictures read or hand back kept text.
  designer::RenderContext full = quick;
  full.flags.fast_preview = false;
  full.text_memo = kept;
  const RenderOutcome f = render_preview(full);
  EXPECT_FALSE(f.effects.text_memo) << "a full-quality picture";
  // This copy still has the fast flag, so it also shows that `clean` wins over it for the text
  // memo.
  designer::RenderContext clean = quick;
  clean.flags.clean = true;
  clean.text_memo = kept;
  EXPECT_FALSE(designer::render_preview(clean).effects.text_memo) << "an export";
}

TEST(CompositorBackgroundCut, PhotoShowsThroughTheLines) {
  struct Case {
    double brightness;
    bool embed;
    double hide;
    cv::Vec3b want_line;  // a pattern-line pixel away from the text
  };
  // Brightness is a percentage applied to the photo's (200, 100, 60): 50 gives (100, 50, 30), and
  // 250 gives (500, 250, 150) with the red cut to 255.
  const Case cases[] = {
      {100.0, true, 0.2, {200, 100, 60}},
      {50.0, true, 0.2, {100, 50, 30}},
      {250.0, true, 0.2, {255, 250, 150}},
  };
  for (const auto& c : cases) {
    designer::RenderContext ctx = standalone_context();
    ctx.config["use_uploaded_image"] = true;
    ctx.config["bg_texture_embed_enabled"] = true;
    ctx.config["bg_cut_brightness"] = c.brightness;
    ctx.config["pattern_line_embed_enabled"] = c.embed;
    ctx.config["hide_strength"] = c.hide;
    ctx.config["bg_color"] = "#F7F7F7";
    ctx.config["text"] = "";
    ctx.photo = std::make_shared<const Image>(Image::create(Mode::RGB, 240, 160, cv::Scalar(200, 100, 60)));
    designer::RenderOutcome out = render_preview(ctx);
    ASSERT_TRUE(out.image) << out.error;
    ASSERT_EQ(out.image->width(), 240);
    // Every pixel is either the background colour or the (brightened) photo.
    int lines = 0, gaps = 0;
    // Each pixel must match one of the two colours exactly, so a blended edge between line and gap
    // would leave the sum short of 240 * 160 = 38400. The two lower limits rule out a picture that
    // is all line or all gap.
    for (int y = 0; y < 160; ++y)
      for (int x = 0; x < 240; ++x) {
        const cv::Vec3b p = out.image->mat.at<cv::Vec3b>(y, x);
        if (p == c.want_line) ++lines;
        else if (p == cv::Vec3b(247, 247, 247)) ++gaps;
      }
    EXPECT_EQ(lines + gaps, 240 * 160) << c.brightness;
    EXPECT_GT(lines, 1000) << c.brightness;
    EXPECT_GT(gaps, 1000) << c.brightness;
  }
}

TEST(CompositorBackgroundCut, FullHideStrengthPaintsTheGlyphsInTheTextColour) {
  designer::RenderContext ctx = standalone_context();
  ctx.config["use_uploaded_image"] = true;
  ctx.config["bg_texture_embed_enabled"] = true;
  ctx.config["pattern_line_embed_enabled"] = false;
  ctx.config["hide_strength"] = 1.0;
  ctx.config["text_color"] = "#123456";
  ctx.config["text_size"] = 80.0;
  ctx.photo = std::make_shared<const Image>(Image::create(Mode::RGB, 400, 200, cv::Scalar(200, 100, 60)));
  // The compositor is used directly because the test needs its glyph mask, which render_preview
  // does not return. generate_image has to run before text_layers is read.
  designer::Compositor c(ctx);
  const auto out = c.generate_image();
  ASSERT_TRUE(out);
  const cv::Mat glyph = c.text_layers().glyph_mask.mat;
  ASSERT_GT(cv::countNonZero(glyph), 100);
  int wrong = 0;
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x)
      if (glyph.at<uint8_t>(y, x) && out->mat.at<cv::Vec3b>(y, x) != cv::Vec3b(0x12, 0x34, 0x56)) ++wrong;
  EXPECT_EQ(wrong, 0);
}

TEST(CompositorExport, NeverAbortedAndIgnoresPreviewOnlyState) {
  auto latest = std::make_shared<std::atomic<uint64_t>>(7);
  designer::RenderContext ctx = standalone_context();
  ctx.config["canvas_width"] = 240;
  ctx.config["canvas_height"] = 160;
  // The shared counter stands at 7 while this render carries number 3, so the preview gives up
  // without a picture and reports it as superseded, not as an error.
  ctx.generation = {latest, 3};  // a newer preview exists
  ctx.flags.drag_mode = true;
  ctx.flags.fast_preview = true;

  designer::RenderOutcome preview = render_preview(ctx);
  EXPECT_TRUE(preview.superseded);
  EXPECT_FALSE(preview.image);

  designer::RenderOutcome exported = render_export_image(ctx);
  ASSERT_TRUE(exported.image) << exported.error;

  // The same through a superseded-test hook (the module framework's counters).
  designer::RenderContext hooked = ctx;
  // Clearing the counter leaves the hook as the one thing that can stop the render.
  hooked.generation = {};
  int asked = 0;
  hooked.hooks.superseded = [&asked] {
    ++asked;
    return true;
  };
  EXPECT_TRUE(designer::render_preview(hooked).superseded);
  // Proves that the preview really asked the hook. The export that follows must produce its
  // picture although the hook would answer true each time.
  EXPECT_GT(asked, 0);
  designer::RenderOutcome exported2 = render_export_image(hooked);
  ASSERT_TRUE(exported2.image);
  EXPECT_TRUE(same_image(*exported2.image, *exported.image));

  // The reference takes over just the configuration: the drag and fast flags and the outdated
  // number stay behind, so this is a plain full-quality render.
  designer::RenderContext full = standalone_context(ctx.config);
  designer::RenderOutcome reference = render_preview(full);
  ASSERT_TRUE(reference.image);
  // Full quality: the same picture as an undragged render.
  EXPECT_TRUE(same_image(*exported.image, *reference.image));
}

TEST(CompositorExport, FallbackToPreviewIsToldAndNeedsAHandleFreePreview) {
  designer::RenderContext ctx = standalone_context();
  ctx.config["pattern_type"] = "没有这种图案";  // every clean render fails
  // At 8 x 8 this picture cannot be mistaken for a real render, so the checks can tell which of
  // the two was returned.
  const auto preview = std::make_shared<const Image>(Image::create(Mode::RGB, 8, 8, cv::Scalar(1, 2, 3)));

  designer::ExportOutcome with_preview = prepare_export_image(ctx, preview);
  ASSERT_TRUE(with_preview.image);
  EXPECT_TRUE(with_preview.used_preview);
  EXPECT_EQ(with_preview.user_message, designer::kExportUsedPreviewMessage);
  EXPECT_TRUE(same_image(*with_preview.image, *preview));

  designer::ExportOutcome without = prepare_export_image(ctx, nullptr);
  EXPECT_FALSE(without.image);
  EXPECT_FALSE(without.used_preview);
  EXPECT_EQ(without.user_message, designer::kExportFailedMessage);

  designer::RenderContext good = standalone_context();
  good.config["canvas_width"] = 100;
  good.config["canvas_height"] = 80;
  // The preview is offered here too, but a render that succeeds takes precedence: the width is
  // 100, not 8, and there is no message for the user.
  designer::ExportOutcome ok = prepare_export_image(good, preview);
  ASSERT_TRUE(ok.image);
  EXPECT_FALSE(ok.used_preview);
  EXPECT_TRUE(ok.user_message.empty());
  EXPECT_EQ(ok.image->width(), 100);
}

TEST(CompositorSnapshot, LiveChangesDuringARenderDoNotReachIt) {
  Config live = default_designer_config();
  live["canvas_width"] = 300;
  live["canvas_height"] = 200;
  auto ctx = std::make_shared<designer::RenderContext>(standalone_context(live));
  const RenderContextPtr snapshot = ctx;
  // The reference is rendered before the worker starts and before `live` is changed, so it shows
  // the configuration as it was when the context was built.
  designer::RenderOutcome reference = designer::render_preview(*snapshot);
  ASSERT_TRUE(reference.image);

  std::atomic<bool> done{false};
  designer::RenderOutcome during;
  std::thread worker([&] {
    during = designer::render_preview(*snapshot);
    // Set after `during` has been assigned, and it does no more than end the loop below. `during`
    // itself is read after the join, so the two threads do not touch it at once.
    done = true;
  });
  // The UI thread keeps changing its own configuration meanwhile.
  for (int i = 0; !done; ++i) {
    // Text and pattern colour are both visible settings, so a render that still read `live` would
    // differ from the reference.
    live["text"] = "changed " + std::to_string(i);
    live["pattern_color"] = (i % 2) ? "#FF0000" : "#00FF00";
    std::this_thread::yield();
  }
  worker.join();
  ASSERT_TRUE(during.image);
  EXPECT_TRUE(same_image(*during.image, *reference.image));
}

TEST(CompositorSnapshot, PreviewAndExportAtOnceMatchOneAfterTheOther) {
  designer::RenderContext preview_ctx = standalone_context();
  preview_ctx.config["canvas_width"] = 360;
  preview_ctx.config["canvas_height"] = 240;
  preview_ctx.config["text_deformation_enabled"] = true;
  preview_ctx.config["text_fragmentation_enabled"] = true;
  // The two contexts differ on purpose, standalone against embedded, and both use effects that
  // draw random numbers, such as fragments, the edge fade and the random dots. A generator or
  // buffer shared between renders would change at least one picture.
  designer::RenderContext export_ctx = embedded_context(320, 240);
  export_ctx.config["edge_fade_radius"] = 12;
  export_ctx.config["corner_radius"] = 40;
  export_ctx.config["pattern_type"] = "随机点";

  // Both references are made one after the other, before any thread exists, and each concurrent
  // round is compared with them.
  const RenderOutcome p1 = render_preview(preview_ctx);
  const RenderOutcome e1 = render_export_image(export_ctx);
  ASSERT_TRUE(p1.image) << p1.error;
  ASSERT_TRUE(e1.image) << e1.error;

  for (int round = 0; round < 2; ++round) {
    designer::RenderOutcome p2, e2;
    // Each thread writes its own outcome and reads its own context, and the results are looked at
    // after both joins, so the test itself adds no sharing between the renders.
    std::thread a([&] { p2 = designer::render_preview(preview_ctx); });
    std::thread b([&] { e2 = designer::render_export_image(export_ctx); });
    a.join();
    b.join();
    ASSERT_TRUE(p2.image && e2.image);
    EXPECT_TRUE(same_image(*p2.image, *p1.image));
    EXPECT_TRUE(same_image(*e2.image, *e1.image));
  }
}

TEST(CompositorErrorImage, WhiteCanvasWithRedLines) {
  const Image img = designer::create_error_image("numeric module missing", 400, 300, testing::shipped_font());
  ASSERT_EQ(img.mode, Mode::RGB);
  ASSERT_EQ(img.width(), 400);
  ASSERT_EQ(img.height(), 300);
  int red = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 400; ++x) {
      const cv::Vec3b p = img.mat.at<cv::Vec3b>(y, x);
      // Full red with the other two channels below 128 also accepts the softer edge pixels of the
      // letters, while the white background, with all channels at 255, is not counted.
      if (p[0] == 255 && p[1] < 128 && p[2] < 128) ++red;
    }
  EXPECT_GT(red, 50);
  // Lines start at H // 2 - 75 = 75: nothing above row 70.
  EXPECT_EQ(cv::countNonZero(255 - img.mat.rowRange(0, 70).reshape(1)), 0);
}

}  // namespace
}  // namespace kelvora::designer

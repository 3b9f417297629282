// End-to-end renders of the designer for a person to look at: the default
// configuration standalone (zigzag stripes carrying "Kelvora" in their lines)
// and embedded in a photo, written to build/artifacts.
#include "tools/designer/core/compositor_support.hpp"
#include "tools/designer/core/contact_sheet.hpp"

#include "imaging/codec.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace kelvora::designer {
namespace {

using namespace kelvora::raster;

using imaging::Image;
using imaging::Mode;

// The same configuration is rendered twice, with and without its text, and the two pictures are
// subtracted, so whatever differs was put there by the text.
TEST(CompositorArtifact, DefaultStandaloneRender) {
  designer::RenderContext ctx = testing::standalone_context();
  const RenderOutcome out = render_preview(ctx);
  ASSERT_TRUE(out.image) << out.error;
  ASSERT_EQ(out.image->width(), 1200);
  ASSERT_EQ(out.image->height(), 800);
  ASSERT_EQ(out.image->mode, Mode::RGB);

  designer::RenderContext plain_ctx = testing::standalone_context();
  plain_ctx.config["text"] = "";
  const RenderOutcome plain = render_preview(plain_ctx);
  ASSERT_TRUE(plain.image);
  // The text shows only in the middle of the picture; the rim is the bare pattern.
  cv::Mat diff;
  // absdiff keeps the size of each channel's change without sign. The grey conversion then makes
  // one channel of it, which countNonZero needs; its rounding drops a change of a few levels in
  // blue alone.
  cv::absdiff(out.image->mat, plain.image->mat, diff);
  cv::Mat changed;
  cv::cvtColor(diff, changed, cv::COLOR_RGB2GRAY);
  // The rectangle is centred in the 1200 x 800 picture, and 5000 is under 3 % of its 180000
  // pixels. The rim check below covers the top 150 rows over the full width.
  EXPECT_GT(cv::countNonZero(changed(cv::Rect(300, 250, 600, 300))), 5000);
  EXPECT_EQ(cv::countNonZero(changed(cv::Rect(0, 0, 1200, 150))), 0);

  const auto path = kelvora::testing::artifacts_dir() / "compositor_default_standalone.png";
  ASSERT_TRUE(imaging::write_image_file(*out.image, path).ok);
}

TEST(CompositorArtifact, EmbeddedRenderOnAPhoto) {
  Image photo = Image::create(Mode::RGB, 960, 640);
  // The gradients stay inside a byte over the whole photo, so no channel wraps: at x = 959 and y =
  // 639 they reach 60 + 159 = 219, 90 + 127 = 217 and 170 - 95 = 75.
  for (int y = 0; y < 640; ++y)
    for (int x = 0; x < 960; ++x)
      photo.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(60 + x / 6, 90 + y / 5, 170 - x / 10);
  designer::RenderContext ctx = testing::standalone_context();
  ctx.config["use_uploaded_image"] = true;
  ctx.config["canvas_width"] = 576;
  ctx.config["canvas_height"] = 384;
  ctx.config["text_size"] = 96.0;
  ctx.config["edge_fade_radius"] = 12;
  ctx.config["corner_radius"] = 30;
  ctx.config["overlay_blend_mode"] = "正片叠底";
  ctx.config["text_deformation_enabled"] = true;
  ctx.photo = std::make_shared<const Image>(std::move(photo));
  const RenderOutcome out = render_preview(ctx);
  ASSERT_TRUE(out.image) << out.error;
  // An embedded render has the photo's size, not that of the 576 x 384 canvas.
  ASSERT_EQ(out.image->width(), 960);
  const auto path = kelvora::testing::artifacts_dir() / "compositor_embedded_photo.png";
  ASSERT_TRUE(imaging::write_image_file(*out.image, path).ok);
}

TEST(CompositorArtifact, TextEffectsContactSheet) {
  std::vector<testing::SheetTile> tiles;
  // The configuration comes in by value, so the edits for one tile do not reach `base` or the next
  // tile.
  auto tile = [&](const std::string& label, Config c, bool in_lines, bool box = false) {
    c["canvas_width"] = 480;
    c["canvas_height"] = 320;
    c["text_size"] = 90.0;
    c["text_bg_enabled"] = box;
    c["text_bg_color"] = "#FFD060";
    if (!in_lines) {  // plain text in the gaps shows the effect best
      c["pattern_line_embed_enabled"] = false;
      c["text_color"] = "#C03020";
    }
    const RenderOutcome out = render_preview(testing::standalone_context(c));
    ASSERT_TRUE(out.image) << label << ": " << out.error;
    tiles.push_back({label, out.image->mat});
  };
  const Config base = testing::default_designer_config();
  tile("同纹理文字", base, true);
  for (const char* kind : {"拱形", "波浪", "旋转", "扇形", "鱼眼", "扭曲"}) {
    Config c = base;
    c["text_deformation_enabled"] = true;
    c["deformation_type"] = kind;
    tile(kind, c, false);
  }
  for (const char* kind : {"随机碎片", "规则网格", "有机形状", "条状碎片"}) {
    Config c = base;
    c["text_fragmentation_enabled"] = true;
    c["fragmentation_type"] = kind;
    c["fragment_size"] = 6.0;
    tile(kind, c, false, true);  // fragments of the box and the glyphs
  }
  // 1 plain tile, 6 deformations and 4 fragmentations. An ASSERT that fails inside the lambda
  // leaves just the lambda and the loops go on, so this count is what stops an incomplete sheet
  // from being written.
  ASSERT_EQ(tiles.size(), 11u);
  const cv::Mat sheet = testing::make_contact_sheet(tiles, 480, 320, 4);
  EXPECT_TRUE(testing::write_sheet_png(sheet, kelvora::testing::artifacts_dir() / "compositor_text_effects.png"));
}

}  // namespace
}  // namespace kelvora::designer

// The warps and handles reached through the designer's render path.
#include "tools/designer/core/compositor_support.hpp"
#include "raster/geometry/control_points.hpp"
#include "tools/designer/core/geometry/designer_warp_hooks.hpp"

#include <gtest/gtest.h>

namespace kelvora::designer::geometry {
namespace {

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using namespace kelvora::raster::geometry;

using imaging::Image;
using imaging::Mode;

// A pure red photo: no pixel of the black-on-grey pattern layer is pure red.
RenderContext red_photo_context(int w, int h, PatternRect rect) {
  RenderContext ctx = testing::standalone_context();
  ctx.config["use_uploaded_image"] = true;
  ctx.config["text"] = "";
  ctx.config["canvas_width"] = rect.width;
  ctx.config["canvas_height"] = rect.height;
  ctx.photo = std::make_shared<const Image>(Image::create(Mode::RGB, w, h, cv::Scalar(255, 0, 0)));
  ctx.geometry.pattern_rect = rect;
  ctx.geometry.perspective_mode = true;
  const Quad q = rect_corners(Rect{rect.x, rect.y, rect.width, rect.height});
  for (const Point& p : q) ctx.geometry.perspective_points.emplace_back(p.x, p.y);
  return ctx;
}

int photo_pixels_inside(const Image& img, cv::Rect inner) {
  int n = 0;
  for (int y = inner.y; y < inner.y + inner.height; ++y)
    for (int x = inner.x; x < inner.x + inner.width; ++x) {
      const uint8_t* p = img.mat.ptr<uint8_t>(y) + x * img.channels();
      n += p[0] == 255 && p[1] == 0 && p[2] == 0;
    }
  return n;
}

TEST(GeometryHooks, NarrowLayerWithTheArcWarpHasNoTransparentStripes) {
  // 40 px wide: a 96-node grid would cut it into transparent stripes.
  const PatternRect rect{80, 40, 40, 120};
  designer::RenderContext ctx = red_photo_context(200, 200, rect);
  ctx.geometry.arc_enabled = true;
  ctx.geometry.arc_strength = {0.3, 0, 0, 0};
  const Quad q = rect_corners(Rect{rect.x, rect.y, rect.width, rect.height});
  for (const Point& p : arc_handles_from_strengths(q, ctx.geometry.arc_strength))
    ctx.geometry.arc_control_points.emplace_back(p.x, p.y);
  designer::geometry::install_geometry_hooks(ctx.hooks, std::make_shared<designer::geometry::GridCaches>());
  const RenderOutcome out = render_export_image(ctx);
  ASSERT_TRUE(out.image) << out.error;
  EXPECT_EQ(photo_pixels_inside(*out.image, cv::Rect(81, 41, 37, 117)), 0);
  EXPECT_GT(photo_pixels_inside(*out.image, cv::Rect(81, 30, 4, 4)), 0);  // the photo around it stays
}

TEST(GeometryHooks, PerspectiveWarpAndHandlesThroughTheRenderPath) {
  const PatternRect rect{30, 20, 100, 80};
  designer::RenderContext ctx = red_photo_context(160, 120, rect);
  ctx.geometry.perspective_points[1] = {120, 30};  // pull the top-right corner in
  ctx.flags.show_selection_box = true;
  designer::geometry::install_geometry_hooks(ctx.hooks, nullptr);
  const RenderOutcome preview = render_preview(ctx);
  ASSERT_TRUE(preview.image) << preview.error;
  ASSERT_TRUE(preview.image_without_handles);
  // Above the pulled-in edge the photo shows; inside the quad the pattern.
  EXPECT_GT(photo_pixels_inside(*preview.image_without_handles, cv::Rect(110, 21, 8, 4)), 0);
  EXPECT_EQ(photo_pixels_inside(*preview.image_without_handles, cv::Rect(40, 40, 60, 40)), 0);
  // The corner handle is drawn in the on-screen picture only.
  const uint8_t* handle = preview.image->mat.ptr<uint8_t>(30) + 120 * preview.image->channels();
  EXPECT_EQ(cv::Vec3b(handle[0], handle[1], handle[2]), cv::Vec3b(255, 255, 0));
  const RenderOutcome clean = render_export_image(ctx);
  ASSERT_TRUE(clean.image);
  EXPECT_TRUE(testing::same_image(*clean.image, *preview.image_without_handles));
}

}  // namespace
}  // namespace kelvora::designer::geometry

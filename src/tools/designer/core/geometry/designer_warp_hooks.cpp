/*
 * Translates a render's geometry and config into the parameter structs the warps take, then calls
 * the warp or the handle drawing. install_geometry_hooks puts these calls behind the three
 * callbacks of RenderHooks. Parameters are rebuilt from the context on every call, so the one
 * thing kept between renders is the grid cache pointer held by the arc callback.
 */
#include "tools/designer/core/geometry/designer_warp_hooks.hpp"

#include "core/random.hpp"
#include "raster/compositor/edge_fade.hpp"
#include "raster/geometry/handle_overlay.hpp"
#include "raster/geometry/perspective_warp.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::designer::geometry {

using imaging::Image;

// A missing pattern rectangle stays unset in the result, and the point lists are copied in their
// given order with no check on their length.
raster::geometry::WarpGeometry warp_geometry_of(const designer::WarpGeometry& g) {
  raster::geometry::WarpGeometry out;
  if (g.pattern_rect) out.pattern_rect = raster::geometry::Rect{g.pattern_rect->x, g.pattern_rect->y, g.pattern_rect->width, g.pattern_rect->height};
  for (const cv::Point2d& p : g.perspective_points) out.perspective_points.push_back({p.x, p.y});
  out.arc_enabled = g.arc_enabled;
  out.arc_strength = g.arc_strength;
  for (const cv::Point2d& p : g.arc_control_points) out.arc_control_points.push_back({p.x, p.y});
  // The limit flags and proximities follow from the strengths.
  for (int e = 0; e < raster::geometry::kEdgeCount; ++e) {
    // Proximity grows with the size of the bend in either direction: -0.25 gives 0.5, and from 0.5
    // on it stays at 1. The limit flag already switches on at 0.49, where proximity is 0.98.
    out.arc_proximity[e] = std::min(1.0, 2.0 * std::abs(g.arc_strength[e]));
    out.arc_at_limit[e] = std::abs(g.arc_strength[e]) >= 0.49;
  }
  return out;
}

raster::geometry::BulgeSettings bulge_settings_of(const designer::WarpGeometry& g) {
  return {g.concave_convex_enabled, g.concave_convex_strength};
}

// A key that is absent or holds the wrong type is skipped, so the default in BlendSettings stands
// and a malformed config cannot make the typed reads throw.
raster::geometry::BlendSettings blend_settings_of(const raster::Config& config) {
  raster::geometry::BlendSettings b;
  const auto s = config.find("blend_strength");
  if (s != config.end() && s->is_number()) b.strength = s->get<double>();
  const auto m = config.find("overlay_blend_mode");
  if (m != config.end() && m->is_string()) b.mode = raster::geometry::overlay_blend_mode_from_label(m->get<std::string>());
  return b;
}

namespace {

// The layout's edge fade, seeded per render so renders on two threads never
// share a random source.
raster::geometry::LayerFilter edge_fade_of(const RenderContext& ctx) {
  // The config is captured by reference, so this filter must not outlive the render context. The
  // hooks build it as a temporary parameter for one warp call, while the random source is created
  // anew each time the filter runs.
  return [&config = ctx.config](const Image& layer) {
    Random rng;
    return raster::apply_edge_fade(layer, config, rng);
  };
}

}  // namespace

std::optional<Image> perspective_warp_hook(const Image& base, const Image& layer, const RenderContext& ctx) {
  return raster::geometry::apply_perspective_transform(base, layer,
                                     raster::geometry::PerspectiveWarpParams{warp_geometry_of(ctx.geometry), blend_settings_of(ctx.config),
                                                           bulge_settings_of(ctx.geometry), edge_fade_of(ctx)});
}

std::optional<Image> arc_warp_hook(const Image& base, const Image& layer, const RenderContext& ctx,
                                   std::shared_ptr<GridCaches> caches) {
  ArcWarpParams params{warp_geometry_of(ctx.geometry), blend_settings_of(ctx.config), bulge_settings_of(ctx.geometry),
                       edge_fade_of(ctx), {}, std::move(caches)};
  // Only this flag is set; resolution and fast_preview keep their defaults. The grid therefore
  // starts from 20 when the context asks for a coarse one and from 96 otherwise, before the layer
  // size limits it.
  params.quality.dragging = ctx.coarse_warp_grid();
  return apply_arc_perspective_transform(base, layer, params);
}

// The region is handed over beside the geometry, which carries its own optional pattern rectangle.
Image edit_overlay_hook(const Image& image, const PatternRect& region, const RenderContext& ctx) {
  return draw_selection_box(image, warp_geometry_of(ctx.geometry), ctx.geometry.perspective_mode,
                            raster::geometry::Rect{region.x, region.y, region.width, region.height});
}

void install_geometry_hooks(RenderHooks& hooks, std::shared_ptr<GridCaches> caches) {
  hooks.perspective = [](const Image& base, const Image& layer, const RenderContext& ctx, RenderEffects&) {
    return perspective_warp_hook(base, layer, ctx);
  };
  // The callback owns a share of the caches, so they live at least as long as the hook, and each
  // render receives its own copy of the pointer.
  hooks.arc = [caches = std::move(caches)](const Image& base, const Image& layer, const RenderContext& ctx,
                                           RenderEffects&) { return arc_warp_hook(base, layer, ctx, caches); };
  hooks.edit_overlay = [](const Image& image, const PatternRect& region, const RenderContext& ctx) {
    return edit_overlay_hook(image, region, ctx);
  };
}

}  // namespace kelvora::designer::geometry

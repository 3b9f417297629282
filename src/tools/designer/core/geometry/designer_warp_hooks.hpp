#pragma once
// Connects the warps and the edit handles to the designer's render context:
// the embedded layout calls these hooks on the rendering thread with the
// render's own snapshot.
#include "tools/designer/core/compositor/render_context.hpp"
#include "tools/designer/core/geometry/arc_warp.hpp"

#include <memory>

namespace kelvora::designer::geometry {

// The render's warp state in the warps' own terms.
raster::geometry::WarpGeometry warp_geometry_of(const designer::WarpGeometry& g);
raster::geometry::BulgeSettings bulge_settings_of(const designer::WarpGeometry& g);
// `blend_strength` (default 1.0) and `overlay_blend_mode` (default "正常").
raster::geometry::BlendSettings blend_settings_of(const raster::Config& config);

// The plain perspective warp (bulge pre-warp included) with the layout's edge fade.
std::optional<imaging::Image> perspective_warp_hook(const imaging::Image& base, const imaging::Image& layer,
                                                    const RenderContext& ctx);
// The arc grid warp; the coarse grid only in on-screen renders that ask for it.
std::optional<imaging::Image> arc_warp_hook(const imaging::Image& base, const imaging::Image& layer,
                                            const RenderContext& ctx, std::shared_ptr<GridCaches> caches);
// The edit handles over an on-screen render.
imaging::Image edit_overlay_hook(const imaging::Image& image, const PatternRect& region, const RenderContext& ctx);

// Sets the perspective and arc warps and the edit overlay of `hooks`. The
// grid caches belong to the designer and are shared by all its renders
// (they lock themselves); null means no caching.
void install_geometry_hooks(RenderHooks& hooks, std::shared_ptr<GridCaches> caches);

}  // namespace kelvora::designer::geometry

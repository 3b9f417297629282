#pragma once
// Everything one designer render reads, taken on the UI thread when the render
// is submitted, and everything it wants changed afterwards.
//
// Life of a render:
//   1. UI thread: build a RenderContext from the designer's configuration,
//      geometry, photo and flags (copies and shared, immutable images only);
//      wrap it in a shared_ptr<const RenderContext>.
//   2. Worker (preview worker, export or batch thread): call
//      render_preview / render_export_image / prepare_export_image
//      (compositor.hpp). The render reads nothing but the context, calls no
//      Tk, and writes no live state; it may run beside another render.
//   3. UI thread: show the image and apply RenderOutcome::effects (the
//      re-centred pattern region, the drag cache, and the `ui_actions`, which
//      must only be run on the UI thread).
//
// A configuration changed on the UI thread while a render runs does not reach
// that render: the context holds its own copy.
#include "imaging/image.hpp"
#include "raster/pattern_config.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "services/fonts/text_font.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::designer {

// A pattern region in photo pixels.
struct PatternRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PatternRect&) const = default;
};

// The warp state of the embedded layout, as the editor holds it.
struct WarpGeometry {
  std::optional<PatternRect> pattern_rect;  // nothing before the first embedded render
  bool perspective_mode = false;
  // Empty, or four corners in photo pixels: top-left, top-right, bottom-right, bottom-left.
  std::vector<cv::Point2d> perspective_points;
  bool arc_enabled = false;
  std::array<double, 4> arc_strength{0.0, 0.0, 0.0, 0.0};  // edges top, right, bottom, left; -0.5..0.5
  std::vector<cv::Point2d> arc_control_points;              // empty or four, same edge order
  bool concave_convex_enabled = false;
  double concave_convex_strength = 0.0;  // -1..1
  std::optional<cv::Point2d> concave_convex_center;
  std::optional<double> concave_convex_radius;
};

// Flags of the editor that a render reads. An export render (`clean`) ignores
// every preview-only flag: it never draws handles, never renders at drag
// scale, never uses the fast-preview caps or the coarse warp grid, and is never
// abandoned for a newer preview.
struct RenderFlags {
  bool clean = false;                     // single or batch export render
  bool drag_mode = false;                 // a handle or the region is being dragged
  bool drag_optimization_active = false;  // the editor's drag-time optimisation is on
  bool fast_preview = false;              // quick render during slider moves (drag scale, corner cap 25)
  bool show_selection_box = false;        // pointer over the canvas: handles wanted
  bool coarse_warp_grid = false;          // a warp handle is dragged or the fast window is open
  std::string current_pattern_type;       // the editor's current registry type (zigzag pre-compensation)
};

// The framework's generation counters. The UI thread counts `latest` up for
// every preview it submits; a preview render compares it with the number it
// was stamped with and gives up when a newer one exists.
struct GenerationStamp {
  std::shared_ptr<const std::atomic<uint64_t>> latest;  // `_bg_seq`; null: never superseded
  uint64_t at_start = 0;                                // `_gen_seq_at_start`
};

// The drag cache as the UI thread held it at submission.
struct DragLayerCache {
  std::string key;              // the key the layer was stored under
  imaging::ImagePtr layer;      // RGBA pattern layer
};

// What a render asks the UI thread to change once it is done.
struct DragCacheUpdate {
  // Null: empty the cache. Otherwise keep this layer under `key`.
  imaging::ImagePtr layer;
  std::string key;
};

// The text layers of a quick picture, kept for the next one (compositor.hpp).
struct TextLayerMemo;

struct RenderEffects {
  // A quick picture drew its text afresh: keep these layers for the next
  // quick picture (in place of the ones the render was given).
  std::optional<std::shared_ptr<const TextLayerMemo>> text_memo;
  // The embedded layout re-centred the region: store it in `pattern_rect`.
  std::optional<PatternRect> pattern_rect;
  // The embedded layout emptied (and, during a drag, refilled) the drag cache.
  std::optional<DragCacheUpdate> drag_cache;
  // Further changes of live state (warp grid cache entries, canvas clean-ups):
  // run on the UI thread, in order, after the image is taken. They must hold
  // only weak references to their owners.
  std::vector<std::function<void()>> ui_actions;
};

struct RenderContext;

// A warp of the embedded layout: the photo `base` with the pattern `layer`
// composed in through the geometry of `ctx` (edge fade and blending
// included, see apply_edge_fade / apply_pattern_blending in compositor.hpp).
// Nothing on failure: the layout then falls back (arc grid -> perspective ->
// straight placement). A warp that wants live state changed (a grid cache
// entry) appends to `effects.ui_actions`.
using WarpHook = std::function<std::optional<imaging::Image>(const imaging::Image& base, const imaging::Image& layer,
                                                             const RenderContext& ctx, RenderEffects& effects)>;

// Hooks of the render, set on the UI thread. Every hook is called on the
// rendering thread and must read nothing but its arguments (and immutable
// data). An unset hook means the plain behaviour named below.
struct RenderHooks {
  // Four-point perspective warp (with the zigzag pre-compensation when
  // `flags.current_pattern_type` asks for it). Unset: straight placement.
  WarpHook perspective;
  // Arc grid warp with the bulge pre-warp (used when an arc strength exceeds
  // 0.01 in size or the bulge is on). Unset: the perspective hook.
  WarpHook arc;
  // Edit handles drawn onto an on-screen render at the pattern region.
  // Unset: no handles. Never called for a clean render or without
  // `flags.show_selection_box`.
  std::function<imaging::Image(const imaging::Image& image, const PatternRect& region, const RenderContext& ctx)>
      edit_overlay;
  // The text font at a pixel size. Unset: the process-wide font library.
  std::function<services::TextFontPtr(int size)> font;
  // The drag cache key of the configuration at a layer size. Unset: the
  // drag cache is never reused.
  std::function<std::string(const raster::Config& config, int width, int height)> pattern_cache_key;
  // Whether a newer preview has been asked for since this render started;
  // asked only when `generation.latest` is null (for instance the module
  // framework's own counters). Must read nothing but atomics.
  std::function<bool()> superseded;
};

struct RenderContext {
  raster::Config config = raster::Config::object();  // the designer's configuration, copied
  imaging::ImagePtr photo;           // the loaded photo, or null
  WarpGeometry geometry;
  RenderFlags flags;
  GenerationStamp generation;
  std::optional<DragLayerCache> drag_cache;  // during a drag only
  // The text layers of the last quick picture (read by quick pictures only).
  std::shared_ptr<const TextLayerMemo> text_memo;
  PatternEngineOptions engine;               // mode background colour, generator tables
  RenderHooks hooks;

  // Drag scale applies (never to a clean render).
  bool dragging() const { return !flags.clean && (flags.drag_mode || flags.drag_optimization_active); }
  bool fast_preview() const { return !flags.clean && flags.fast_preview; }
  // Pattern and text at half size, enlarged: during a drag, and for the quick
  // picture of a slider move, which the full-quality one replaces moments later.
  bool half_scale() const { return dragging() || fast_preview(); }
  // The quick picture of a slider move outside a drag: the standalone layout
  // blends pattern and text at half size and enlarges the blended picture
  // once, instead of enlarging every layer and blending at full size.
  bool quick_picture() const { return fast_preview() && !dragging(); }
  bool draws_handles() const { return !flags.clean && flags.show_selection_box; }
  // Warps sample on their coarse grid (never in a clean render).
  bool coarse_warp_grid() const { return !flags.clean && flags.coarse_warp_grid; }
  // A newer preview has been requested since this render was stamped.
  bool superseded() const {
    if (flags.clean) return false;
    if (generation.latest) return generation.latest->load(std::memory_order_relaxed) != generation.at_start;
    return hooks.superseded && hooks.superseded();
  }
};

using RenderContextPtr = std::shared_ptr<const RenderContext>;

}  // namespace kelvora::designer

#pragma once
// One material layer of the free collage and how its source picture becomes
// the picture the canvas shows and the export places: scale (Lanczos),
// rotation (expanded, bicubic), the four-point warp (only once the user has
// dragged a corner), opacity, in that order, kept in a one-entry cache.
//
// Layers are plain values read and written on the UI thread. The source
// picture is shared and never changed in place (`ImagePtr`), so copying a
// layer for the undo history copies no pixels. The cache key holds the source
// picture itself, so a replaced picture can never match an old key, even if
// the new one happens to sit at the old one's address.
#include <array>
#include <optional>
#include <string>
#include <tuple>

#include "imaging/image.hpp"
#include "raster/geometry/geometry_types.hpp"

namespace kelvora::collage {

using imaging::ImagePtr;
using raster::geometry::Point;
using raster::geometry::Quad;

inline constexpr const char* kBlendNormal = "正常";
inline constexpr const char* kBlendMultiply = "正片叠底";

// (x1, y1, x2, y2) of what a layer last occupied on the canvas.
using Box = std::array<double, 4>;

// What the transform cache is keyed on; `position` is not part of it.
struct TransformCacheKey {
  ImagePtr source;
  int width = 0, height = 0;
  double rotation = 0, scale = 0, opacity = 0;
  bool perspective_enabled = false, perspective_modified = false;
  std::optional<std::array<double, 8>> perspective;
  bool operator==(const TransformCacheKey&) const = default;
};

// Which warp a layer uses: the matrix library's when it can be loaded (here
// always), else the lightweight transform.
enum class WarpEngine { Standard, Lightweight };

struct PuzzleLayer {
  PuzzleLayer() = default;
  PuzzleLayer(std::string layer_id, ImagePtr picture, Point at = {});

  std::string id;
  ImagePtr original_image;
  Point position;
  double rotation = 0.0;
  double scale = 1.0;
  double opacity = 1.0;
  bool visible = true;
  bool locked = false;
  int z_index = 0;
  bool selected = false;
  bool perspective_enabled = false;
  std::optional<Quad> perspective_points;
  Point perspective_offset;
  bool perspective_modified = false;
  std::optional<Box> last_bbox;
  std::string overlay_blend_mode = kBlendNormal;
  int edge_fade_radius = 0;
  int corner_radius = 1;
  double blend_strength = 1.0;

  // The picture after scale, rotation, perspective and opacity, RGBA. A cache
  // hit returns the cached picture itself (never change its pixels).
  ImagePtr get_transformed_image(WarpEngine engine = WarpEngine::Standard);
  // The picture warped onto the perspective points; sets perspective_offset.
  // The picture unchanged without points or when the warp fails.
  imaging::Image apply_perspective_transform(const imaging::Image& picture, WarpEngine engine = WarpEngine::Standard);
  // True when the picture is warped: perspective on, points set and edited.
  bool warp_applies() const { return perspective_enabled && perspective_points && perspective_modified; }
  // Moves the layer and its four points by (dx, dy).
  void move_by(double dx, double dy);
  bool multiply() const { return overlay_blend_mode == kBlendMultiply; }

  // The one-entry cache (a copy of a layer shares it, which is harmless: the
  // key says what the picture is).
  std::optional<TransformCacheKey> transform_cache_key;
  ImagePtr transform_cache_image;

 private:
  TransformCacheKey make_cache_key() const;
};

// The size a side takes at `scale`: rounded half to even, at least 1.
int scaled_side(int side, double scale);

}  // namespace kelvora::collage

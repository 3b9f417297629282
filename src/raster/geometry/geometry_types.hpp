#pragma once
// Value types shared by the warps, the control points and the handle drawing.
// Everything here is a plain value: a render copies the geometry it needs when
// it is submitted and never looks at the editor's live state again.
#include "imaging/image.hpp"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvora::raster::geometry {

struct Point {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const Point&) const = default;
};

// Corner or node order is always top-left, top-right, bottom-right, bottom-left.
using Quad = std::array<Point, 4>;

// The pattern rectangle on the photo, whole photo pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Output-to-input map of an eight-coefficient perspective transform:
//   input x = (a*x + b*y + c) / (g*x + h*y + 1)
//   input y = (d*x + e*y + f) / (g*x + h*y + 1)
// with (x, y) in the output (photo) and continuous coordinates in which pixel i
// covers [i, i + 1). An affine set has g = h = 0.
using PerspectiveCoefficients = std::array<double, 8>;
using AffineCoefficients = std::array<double, 6>;

// How the warped layer is laid over the photo ("正常" / "正片叠底").
enum class OverlayBlendMode { Normal, Multiply };
// "正片叠底" is multiply; every other label is the normal mode.
OverlayBlendMode overlay_blend_mode_from_label(std::string_view label);

struct BlendSettings {
  double strength = 1.0;  // 0.0 .. 1.0
  OverlayBlendMode mode = OverlayBlendMode::Normal;
};

// The concave/convex bulge as a render sees it.
struct BulgeSettings {
  bool enabled = false;
  double strength = 0.0;  // -1.0 .. 1.0, positive swells the layer outwards
};

// Edges in the order top (corner 0 to 1), right (1 to 2), bottom (2 to 3), left (3 to 0).
inline constexpr int kEdgeCount = 4;

// The warp geometry of one render: copied from the editor on the UI thread.
struct WarpGeometry {
  std::optional<Rect> pattern_rect;
  std::vector<Point> perspective_points;  // four corners, or empty
  bool arc_enabled = false;
  std::array<double, kEdgeCount> arc_strength{};  // -0.5 .. 0.5, positive bends outwards
  std::vector<Point> arc_control_points;          // four edge handles, or empty
  std::array<bool, kEdgeCount> arc_at_limit{};
  std::array<double, kEdgeCount> arc_proximity{};

  bool has_quad() const { return perspective_points.size() == 4; }
  Quad quad() const;  // the four corners; only with has_quad()
  // Some edge is bent by more than 0.01 while the arcs are on.
  bool arcs_bent() const;
};

// A step the caller applies to the layer before warping it (the edge fade).
using LayerFilter = std::function<imaging::Image(const imaging::Image&)>;

}  // namespace kelvora::raster::geometry

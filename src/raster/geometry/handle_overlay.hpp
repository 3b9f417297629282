#pragma once
// The edit handles over the preview image, described as shapes and drawn into
// a copy of the image. Renders draw them (the preview is one opaque picture),
// so this is headless and reads only the render's own geometry snapshot.
#include "raster/geometry/geometry_types.hpp"

#include <cstdint>

namespace kelvora::raster::geometry {

struct Rgb8 {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb8&) const = default;
};

struct OverlayShape {
  enum class Kind { Polyline, Rectangle, Ellipse };
  Kind kind = Kind::Polyline;
  // Polyline: its points; Rectangle and Ellipse: the two corners of the box.
  std::vector<Point> points;
  bool closed = false;
  std::optional<Rgb8> fill;
  Rgb8 outline;
  int width = 1;
};

inline constexpr Rgb8 kSelectionColor{0, 150, 255};
inline constexpr Rgb8 kQuadOutlineColor{255, 100, 0};
inline constexpr Rgb8 kCornerFill{255, 255, 0};
inline constexpr Rgb8 kEdgeHandleOutline{0, 200, 200};
inline constexpr Rgb8 kEdgeHandleLimitFill{255, 80, 80};
inline constexpr Rgb8 kEdgeHandleLimitOutline{200, 40, 40};
inline constexpr Rgb8 kArcGuideColor{255, 150, 0};

// Edge handle fill: cyan (0, 255, 255) moving toward orange (255, 165, 0) by
// min(1, proximity), each channel cut to a whole number; red at the limit.
Rgb8 edge_handle_fill(double proximity, bool at_limit);

// The quadrilateral, its corner squares and, with the arcs on, the edge
// circles and the guide lines of bent edges, in drawing order. Empty
// without exactly four corners.
std::vector<OverlayShape> perspective_selection_shapes(const WarpGeometry& g);
// With perspective on and corners present the shapes above; otherwise the
// plain rectangle outline, clipped to the image.
std::vector<OverlayShape> selection_box_shapes(const WarpGeometry& g, bool perspective_mode, Size image, Rect box);

// Draws the shapes into a copy of the image (any mode with colour; grey images
// are drawn in grey).
imaging::Image draw_overlay(const imaging::Image& image, const std::vector<OverlayShape>& shapes);
// selection_box_shapes drawn onto a copy of the image.
imaging::Image draw_selection_box(const imaging::Image& image, const WarpGeometry& g, bool perspective_mode,
                                  Rect box);

}  // namespace kelvora::raster::geometry

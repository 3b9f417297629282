#pragma once
// Our own renderer of flat-coloured quadrilaterals: orthographic projection
// along the view direction, a float depth buffer, no antialiasing (smooth
// edges come from supersampling and down-sampling afterwards), opaque quads
// on a transparent RGBA canvas.
//
// Framing: the axis box (its eight corners after the box aspect is applied)
// is projected and fitted into the canvas, centred, with no margins; polygons
// outside the box are not clipped, only the canvas edge cuts them.
// Coverage: a pixel belongs to a quad when its centre lies inside, the
// top-left rule deciding centres exactly on an edge, so quads that share an
// edge never both take a pixel and never leave a gap. Depth: the nearer
// surface wins; the canvas is drawn band by band (a band of rows at a time,
// each with its own small depth buffer), so memory stays at the canvas itself.
// Re-entrant, deterministic, one thread.
#include <array>
#include <vector>

#include "imaging/image.hpp"
#include "tools/text_3d/core/shading.hpp"

namespace kelvora::text_3d {

// Orthographic view: data point → box coordinates → screen.
class ViewTransform {
 public:
  // `elevation_deg` and `azimuth_deg` as the configuration holds them (the
  // azimuth is used negated); the box's corners fill the canvas.
  ViewTransform(const AxisBox& box, double elevation_deg, double azimuth_deg, int width, int height);

  // Pixel coordinates (x right, y down; pixel centres at +0.5) and depth
  // (larger is nearer to the viewer).
  std::array<double, 3> project(double x, double y, double z) const;
  // Screen pixels per box unit.
  double scale() const { return scale_; }

 private:
  AxisBox box_;
  Vec3 right_{}, up_{}, toward_viewer_{};
  double scale_ = 1, origin_x_ = 0, origin_y_ = 0;
  int width_ = 0, height_ = 0;
  std::array<double, 3> to_box(double x, double y, double z) const;
};

// One collection of quads, drawn in order after the ones before it.
struct QuadLayer {
  const QuadSet* quads = nullptr;
  // Width in pixels of the black edge bands around every quad (centred on
  // the edges); 0 for none.
  double edge_width_px = 0.0;
};

// The quads of every layer on a transparent RGBA canvas of width × height.
imaging::Image render_quads(const ViewTransform& view, int width, int height, const std::vector<QuadLayer>& layers);

// Draws into an existing RGBA canvas (for benchmarks that reuse one).
void render_quads_into(const ViewTransform& view, imaging::Image& canvas, const std::vector<QuadLayer>& layers);

}  // namespace kelvora::text_3d

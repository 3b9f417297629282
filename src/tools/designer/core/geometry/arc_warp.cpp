/*
 * Warps a pattern layer onto a photo through a four-cornered shape whose edges may be bent into
 * arcs. The layer is faded and pre-warped, then covered with a regular grid; each grid point is
 * moved to its place in the quad, pushed along the edge normals, and the picture is drawn from the
 * pair of grids. The result is clipped to the outline and blended over a copy of the base. The
 * optional caches hold grids from before the bending, so the arcs are added anew on each call.
 * Where the arc route cannot be taken or fails, the plain perspective warp or a simple overlay is
 * used.
 */
#include "tools/designer/core/geometry/arc_warp.hpp"

#include "imaging/convert.hpp"
#include "imaging/draw.hpp"
#include "raster/geometry/bulge_warp.hpp"
#include "raster/geometry/control_points.hpp"
#include "raster/geometry/perspective_warp.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kelvora::designer::geometry {

using imaging::Image;
using imaging::Mode;

// An explicit resolution wins over the drag and preview setting. The cap is the layer's shorter
// side and the floor is 2, as the spacing divides by n - 1: 40 asked for on a 30 x 200 layer gives
// 30.
int choose_grid_resolution(const GridQuality& q, int layer_width, int layer_height) {
  int n = q.resolution ? *q.resolution : (q.dragging || q.fast_preview ? kGridDrag : kGridFull);
  n = std::min({n, layer_width, layer_height});
  return std::max(2, n);
}

namespace {

// n evenly spaced values from 0 to stop, both ends included.
std::vector<double> spaced(double stop, int n) {
  std::vector<double> v(n);
  const double step = stop / double(n - 1);
  for (int k = 0; k < n; ++k) v[k] = k * step;
  // Set outright, so rounding in k * step cannot leave the last point short of the edge.
  v[n - 1] = stop;
  return v;
}

}  // namespace

Grid build_source_grid(int layer_width, int layer_height, int resolution) {
  const int n = std::max(2, resolution);
  // A layer 101 wide with n = 5 gives 0, 25, 50, 75, 100. A side of one pixel still spans 0 to 1,
  // so the points never coincide.
  const std::vector<double> xs = spaced(std::max(1, layer_width - 1), n);
  const std::vector<double> ys = spaced(std::max(1, layer_height - 1), n);
  Grid g(n, n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) g.at_x(i, j) = xs[j], g.at_y(i, j) = ys[i];
  return g;
}

// Bilinear blend of the corners, in the order top left, top right, bottom right, bottom left. The
// four weights add up to 1: u = 0.5, v = 0 gives 0.5, 0.5, 0, 0, the middle of the top edge.
Grid apply_perspective_to_grid(const Grid& src, double w, double h, const raster::geometry::Quad& p) {
  Grid out(src.rows, src.cols);
  for (size_t k = 0; k < src.x.size(); ++k) {
    const double u = w > 0 ? src.x[k] / w : 0.0;
    const double v = h > 0 ? src.y[k] / h : 0.0;
    const double w0 = (1 - u) * (1 - v), w1 = u * (1 - v), w2 = u * v, w3 = (1 - u) * v;
    out.x[k] = w0 * p[0].x + w1 * p[1].x + w2 * p[2].x + w3 * p[3].x;
    out.y[k] = w0 * p[0].y + w1 * p[1].y + w2 * p[2].y + w3 * p[3].y;
  }
  return out;
}

// Bends the grid in place, one edge after another. The shift follows 4t(1 - t), which is 0 at both
// ends of an edge and 1 in its middle, so an edge's own end points stay put. Shifts add up where
// the bands of neighbouring edges overlap.
void apply_arc_distortion_to_grid(Grid& g, const raster::geometry::Quad& p, const std::array<double, raster::geometry::kEdgeCount>& s) {
  constexpr double kInfluence = 0.32, kAmplitude = 0.18;
  const int R = g.rows, C = g.cols;
  if (R <= 0 || C <= 0) return;
  const double cx = (p[0].x + p[1].x + p[2].x + p[3].x) / 4.0, cy = (p[0].y + p[1].y + p[2].y + p[3].y) / 4.0;
  for (int e = 0; e < raster::geometry::kEdgeCount; ++e) {
    // Written as a negation so that a NaN strength is skipped as well.
    if (!(std::abs(s[e]) > 0.01)) continue;
    const raster::geometry::Point a = p[raster::geometry::edge_start(e)], b = p[raster::geometry::edge_end(e)];
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double L = std::hypot(dx, dy);
    double nx = 0, ny = 0;
    // An edge of no length keeps a zero normal, so it moves nothing and there is no division by
    // zero.
    if (L > 0) {
      nx = -dy / L, ny = dx / L;
      // Inward: towards the corners' centre.
      const double mx = (a.x + b.x) / 2.0, my = (a.y + b.y) / 2.0;
      if (nx * (cx - mx) + ny * (cy - my) < 0) nx = -nx, ny = -ny;
    }
    const bool rows_band = e == 0 || e == 2;
    // The band reaches 32% into the grid: 40 rows give int(12.8) = 12, and at d = 6 the taper has
    // fallen to 0.5.
    const int D = std::max(1, int((rows_band ? R : C) * kInfluence));
    for (int d = 0; d < D; ++d) {
      const double taper = 1.0 - double(d) / D;
      const int along = rows_band ? C : R;
      for (int k = 0; k < along; ++k) {
        const double t = along > 1 ? double(k) / (along - 1) : 0.0;
        // The normal points inward, so the minus makes a positive strength bulge outward. Strength
        // 0.5 on an edge of length 200 moves its middle by 0.5 * 0.18 * 200 = 18.
        const double amount = -s[e] * 4.0 * t * (1.0 - t) * kAmplitude * L * taper;
        int i = 0, j = 0;
        switch (e) {
          case 0: i = d, j = k; break;
          case 1: i = k, j = C - 1 - d; break;
          case 2: i = R - 1 - d, j = k; break;
          default: i = k, j = d; break;
        }
        if (i < 0 || i >= R || j < 0 || j >= C) continue;
        g.at_x(i, j) += amount * nx;
        g.at_y(i, j) += amount * ny;
      }
    }
  }
}

Grid calculate_arc_perspective_mapping(const Grid& src, double w, double h, const raster::geometry::Quad& corners,
                                       const std::array<double, raster::geometry::kEdgeCount>& strengths) {
  try {
    Grid dst = apply_perspective_to_grid(src, w, h, corners);
    apply_arc_distortion_to_grid(dst, corners, strengths);
    return dst;
  } catch (...) {
    // On failure the source grid comes back unchanged, which leaves the layer unwarped.
    return src;
  }
}

// Returns nothing only when something throws; the caller then takes the plain warp. An empty layer
// gives a new picture of the photo's size instead.
std::optional<Image> apply_arc_grid_transform(const Image& layer, int w, int h, const raster::geometry::WarpGeometry& g,
                                              raster::geometry::Size photo_size, const GridQuality& quality, GridCaches* caches) {
  try {
    if (photo_size.width <= 0 || photo_size.height <= 0) photo_size = {800, 600};
    if (layer.empty()) return Image::create(Mode::RGBA, photo_size.width, photo_size.height);
    const int n = choose_grid_resolution(quality, layer.width(), layer.height());

    const SourceGridKey skey{w, h, n};
    std::shared_ptr<const Grid> src = caches ? caches->source.find(skey) : nullptr;
    if (!src) {
      src = std::make_shared<const Grid>(build_source_grid(layer.width(), layer.height(), n));
      if (caches) caches->source.store(skey, src);
    }

    Grid dst;
    if (g.has_quad()) {
      const raster::geometry::Quad corners = g.quad();
      const CornerGridKey ckey{w, h, n, corners};
      if (auto blended = caches ? caches->corner.find(ckey) : nullptr) {
        dst = *blended;  // a copy: cached entries are never edited
        // The cached grid has only the perspective in it, so changing the arc strengths alone
        // still finds it.
        apply_arc_distortion_to_grid(dst, corners, g.arc_strength);
      } else {
        dst = calculate_arc_perspective_mapping(*src, w, h, corners, g.arc_strength);
        if (caches) {
          try {
            // Worked out again from the source grid because dst already carries the arcs; storing
            // dst would bend later hits twice.
            caches->corner.store(ckey, std::make_shared<const Grid>(apply_perspective_to_grid(*src, w, h, corners)));
          } catch (...) {
            // Caching is an optimisation only.
          }
        }
      }
    } else {
      dst = *src;
    }

    if (auto drawn = bilinear_transform(layer, *src, dst, photo_size)) return std::move(*drawn);
    return Image::create(Mode::RGBA, photo_size.width, photo_size.height);
  } catch (...) {
    return std::nullopt;
  }
}

Image apply_arc_perspective_transform(const Image& base, const Image& layer, const ArcWarpParams& params) {
  const raster::geometry::WarpGeometry& g = params.geometry;  // the render's own snapshot
  auto fade = [&] { return params.edge_fade ? params.edge_fade(layer) : layer; };
  // Without a quad or a pattern rectangle of positive size there is nothing to warp to, so the
  // faded layer is laid on flat.
  if (!g.has_quad() || !g.pattern_rect || g.pattern_rect->width <= 0 || g.pattern_rect->height <= 0)
    return raster::geometry::overlay_pattern_at_position_normal(base, fade(), g.pattern_rect);
  // The plain warp gets the layer as it came in and fades it itself, so the
  // picture is faded exactly once whichever way it goes.
  auto plain = [&] {
    return raster::geometry::apply_perspective_transform(base, layer, raster::geometry::PerspectiveWarpParams{g, params.blend, params.bulge,
                                                                          params.edge_fade});
  };
  if (g.arc_control_points.size() != 4) return plain();
  try {
    const Image faded = fade();
    const int w = g.pattern_rect->width, h = g.pattern_rect->height;
    // The blend below writes into this picture, so it has to be separate from the caller's base.
    Image photo = base.mode == Mode::RGBA ? base.clone() : imaging::convert(base, Mode::RGBA);
    const raster::geometry::Size size{photo.width(), photo.height()};
    const Image prewarped = preapply_concave_convex_to_pattern(faded, params.bulge);
    const std::optional<Image> warped =
        apply_arc_grid_transform(prewarped, w, h, g, size, params.quality, params.caches.get());
    if (!warped) return plain();

    std::vector<raster::geometry::Point> outline(g.perspective_points.begin(), g.perspective_points.end());
    if (g.arcs_bent()) {
      std::vector<raster::geometry::Point> curved = raster::geometry::curved_boundary_points(g.perspective_points, g.arc_control_points, 20);
      // The straight quad stays the outline unless the curve yields at least three points, the
      // fewest that enclose an area.
      if (curved.size() >= 3) outline = std::move(curved);
    }
    std::vector<cv::Point2d> corners;
    for (const raster::geometry::Point& p : outline) corners.emplace_back(p.x, p.y);
    const cv::Mat mask = imaging::polygon_mask(cv::Size(size.width, size.height), corners);
    Image layer_rgba = warped->mode == Mode::RGBA ? *warped : imaging::convert(*warped, Mode::RGBA);
    if (layer_rgba.width() != size.width || layer_rgba.height() != size.height) return plain();
    // Only the outline's box is blended: elsewhere the masked layer is transparent.
    const cv::Rect region = cv::boundingRect(mask);
    // An outline that covers no pixel of the photo leaves the copy as it is.
    if (region.empty()) return photo;
    cv::Mat window = layer_rgba.mat(region);
    // The box also holds pixels outside the outline. They are cleared through the window, which
    // shares its pixels with layer_rgba, before the blend reads them.
    window.setTo(cv::Scalar::all(0), mask(region) == 0);
    blend_region_in_place(photo, window, region, params.blend);
    return photo;
  } catch (...) {
    // A half-blended copy is dropped here, as the plain warp starts again from base.
    return plain();
  }
}

}  // namespace kelvora::designer::geometry

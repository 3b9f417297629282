/*
 * Turns a geometry snapshot into a list of shapes and then paints that list onto a copy of the
 * preview. The list order is the paint order, so later shapes cover earlier ones. Building shapes
 * touches no pixels; rounding to whole pixels and the choice of grey or colour happen only while
 * drawing.
 */
#include "raster/geometry/handle_overlay.hpp"

#include "imaging/convert.hpp"
#include "raster/geometry/control_points.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kelvora::raster::geometry {

using imaging::Image;
using imaging::Mode;

// The limit flag overrides proximity, and a proximity that is not finite counts as 0. At 0.5 the
// channels are 127.5, 210 and 127.5, cut to (127, 210, 127).
Rgb8 edge_handle_fill(double proximity, bool at_limit) {
  if (at_limit) return kEdgeHandleLimitFill;
  const double p = std::isfinite(proximity) ? std::clamp(proximity, 0.0, 1.0) : 0.0;
  auto mix = [p](double from, double to) { return uint8_t(std::trunc(from + (to - from) * p)); };
  return {mix(0, 255), mix(255, 165), mix(255, 0)};
}

namespace {

OverlayShape line(std::vector<Point> pts, Rgb8 color, int width, bool closed = false) {
  OverlayShape s;
  s.kind = OverlayShape::Kind::Polyline;
  s.points = std::move(pts);
  s.closed = closed;
  s.outline = color;
  s.width = width;
  return s;
}

OverlayShape box(OverlayShape::Kind kind, Point a, Point b, std::optional<Rgb8> fill, Rgb8 outline, int width) {
  OverlayShape s;
  s.kind = kind;
  s.points = {a, b};
  s.fill = fill;
  s.outline = outline;
  s.width = width;
  return s;
}

}  // namespace

std::vector<OverlayShape> perspective_selection_shapes(const WarpGeometry& g) {
  std::vector<OverlayShape> out;
  if (g.perspective_points.size() != 4) return out;
  const auto& p = g.perspective_points;
  // The first corner is repeated at the end, which closes the outline although the shape's closed
  // flag stays false.
  out.push_back(line({p[0], p[1], p[2], p[3], p[0]}, kQuadOutlineColor, 2));
  for (const Point& c : p)
    out.push_back(box(OverlayShape::Kind::Rectangle, {c.x - 8, c.y - 8}, {c.x + 8, c.y + 8}, kCornerFill,
                      kQuadOutlineColor, 2));
  if (!g.arc_enabled || g.arc_control_points.size() != 4) return out;
  for (int e = 0; e < kEdgeCount; ++e) {
    const Point a = g.arc_control_points[e];
    const bool limit = g.arc_at_limit[e];
    out.push_back(box(OverlayShape::Kind::Ellipse, {a.x - 10, a.y - 10}, {a.x + 10, a.y + 10},
                      edge_handle_fill(std::min(1.0, g.arc_proximity[e]), limit),
                      limit ? kEdgeHandleLimitOutline : kEdgeHandleOutline, 2));
    // Same threshold as WarpGeometry::arcs_bent. The guides run from corner to handle to corner
    // and come after the circle, so they show on top of it.
    if (std::abs(g.arc_strength[e]) > 0.01) {
      const Point s = p[edge_start(e)], t = p[edge_end(e)];
      out.push_back(line({s, a}, kArcGuideColor, 1));
      out.push_back(line({a, t}, kArcGuideColor, 1));
    }
  }
  return out;
}

std::vector<OverlayShape> selection_box_shapes(const WarpGeometry& g, bool perspective_mode, Size image, Rect r) {
  // A point list that is neither empty nor four long yields no shapes here instead of falling back
  // to the rectangle.
  if (perspective_mode && !g.perspective_points.empty()) return perspective_selection_shapes(g);
  // Also keeps the clamps below valid: for a width of 0 the upper bound would be -1, under the
  // lower bound.
  if (image.width <= 0 || image.height <= 0) return {};
  const int x = std::clamp(r.x, 0, image.width - 1), y = std::clamp(r.y, 0, image.height - 1);
  // The size is trimmed from the clamped origin: x = 600 and width 100 on a 640 wide image leave
  // 40.
  const int w = std::min(r.width, image.width - x), h = std::min(r.height, image.height - y);
  return {box(OverlayShape::Kind::Rectangle, {double(x), double(y)}, {double(x + w), double(y + h)}, std::nullopt,
              kSelectionColor, 2)};
}

namespace {

// Channels follow the image's own R, G, B order, and modes with alpha get 255 so that handles stay
// opaque on a transparent preview.
cv::Scalar colour_for(const Image& img, Rgb8 c) {
  switch (img.mode) {
    case Mode::L: return cv::Scalar(imaging::luma(c.r, c.g, c.b));
    case Mode::LA: return cv::Scalar(imaging::luma(c.r, c.g, c.b), 255);
    case Mode::RGB: return cv::Scalar(c.r, c.g, c.b);
    default: return cv::Scalar(c.r, c.g, c.b, 255);
  }
}

// Whole pixels; far-off handles are kept within drawing range.
cv::Point px(Point p) { return {cvRound(std::clamp(p.x, -1e6, 1e6)), cvRound(std::clamp(p.y, -1e6, 1e6))}; }

}  // namespace

Image draw_overlay(const Image& image, const std::vector<OverlayShape>& shapes) {
  // Palette pixels are indices, not colours, so such an image becomes RGB before anything is
  // drawn.
  Image out = image.mode == Mode::P ? imaging::convert(image, Mode::RGB) : image.clone();
  if (out.empty()) return out;
  for (const OverlayShape& s : shapes) {
    const cv::Scalar outline = colour_for(out, s.outline);
    switch (s.kind) {
      case OverlayShape::Kind::Polyline: {
        std::vector<cv::Point> pts;
        for (const Point& p : s.points) pts.push_back(px(p));
        if (pts.size() >= 2) cv::polylines(out.mat, pts, s.closed, outline, std::max(1, s.width), cv::LINE_8);
        break;
      }
      case OverlayShape::Kind::Rectangle:
      case OverlayShape::Kind::Ellipse: {
        if (s.points.size() != 2) break;
        const cv::Point a = px(s.points[0]), b = px(s.points[1]);
        // A cv::Rect leaves out its right and bottom edge, hence the extra pixel: a corner at 100
        // gives 92 to 108, a square 17 pixels wide.
        const cv::Rect box(a, b + cv::Point(1, 1));  // both corners inclusive
        // The outline lies inside the box, as a drawn frame of that width.
        const int w = std::max(1, s.width);
        if (s.kind == OverlayShape::Kind::Rectangle) {
          if (s.fill) cv::rectangle(out.mat, box, colour_for(out, *s.fill), cv::FILLED);
          // Each pass draws a one-pixel frame k pixels further in, so width 2 on that square draws
          // frames of 17 and 15 pixels; the loop stops once nothing is left inside.
          for (int k = 0; k < w; ++k) {
            const cv::Rect inner(box.x + k, box.y + k, box.width - 2 * k, box.height - 2 * k);
            if (inner.width <= 0 || inner.height <= 0) break;
            cv::rectangle(out.mat, inner, outline, 1, cv::LINE_8);
          }
        } else {
          const cv::Point2f c((a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f);
          // RotatedRect takes full diameters, not radii, so a handle from -10 to +10 is 21 across.
          // The outline passes take off one more pixel, giving 20 and then 18, which keeps the
          // stroke within the filled disc.
          const cv::Size2f axes(float(b.x - a.x + 1), float(b.y - a.y + 1));
          if (s.fill) cv::ellipse(out.mat, cv::RotatedRect(c, axes, 0), colour_for(out, *s.fill), cv::FILLED);
          for (int k = 0; k < w; ++k) {
            const cv::Size2f inner(axes.width - 2 * k - 1, axes.height - 2 * k - 1);
            if (inner.width <= 0 || inner.height <= 0) break;
            cv::ellipse(out.mat, cv::RotatedRect(c, inner, 0), outline, 1, cv::LINE_8);
          }
        }
        break;
      }
    }
  }
  return out;
}

Image draw_selection_box(const Image& image, const WarpGeometry& g, bool perspective_mode, Rect box) {
  return draw_overlay(image, selection_box_shapes(g, perspective_mode, {image.width(), image.height()}, box));
}

}  // namespace kelvora::raster::geometry

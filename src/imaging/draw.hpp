#pragma once
// Hard-edged drawing on 8-bit masks and images: polygons with fractional
// vertices, ellipses and pie slices in inclusive boxes, stroked arcs, thick
// lines and polylines. No anti-aliasing: every pixel is either set to the
// value or left alone, so masks drawn here are exactly 0 or the value.
//
// Conventions: the origin is the top-left pixel's centre, x to the right and
// y down. A box (left, top, right, bottom) includes its right and bottom
// edges. Angles are degrees, clockwise from +x as seen on screen (y down).
// Shapes may reach outside the picture; they are cut at its edges.
#include <vector>

#include <opencv2/core.hpp>

namespace kelvora::imaging {

// An inclusive box in pixel coordinates.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// The polygon through `points` in order (closed), filled with `color`.
// Vertices keep their fractions (sub-pixel placement); a polygon without
// area (all vertices on one line) draws nothing.
void fill_polygon(cv::Mat& image, const std::vector<cv::Point2d>& points, const cv::Scalar& color);

// The ellipse whose bounding box is `box`, filled. It touches the middle of
// each of the box's four edges, is mirror-symmetric about both of the box's
// centre lines and never leaves the box. A box whose right lies before its
// left (or bottom before top) draws nothing.
void fill_ellipse(cv::Mat& image, const Box& box, const cv::Scalar& color);

// The part of that ellipse between `start_deg` and `start_deg + extent_deg`
// (clockwise), filled: a pie slice from the centre.
void fill_pie(cv::Mat& image, const Box& box, double start_deg, double extent_deg, const cv::Scalar& color);

// The outline of that ellipse between the two angles, stroked `width` pixels
// wide towards the inside of the box (a width of 1 is the bare outline).
void stroke_arc(cv::Mat& image, const Box& box, double start_deg, double end_deg, int width, const cv::Scalar& color);

// A straight line `width` pixels across (at least 1), square-ended.
void draw_line(cv::Mat& image, cv::Point2d from, cv::Point2d to, int width, const cv::Scalar& color);

// Joined line segments through `points`, each `width` pixels across.
void draw_polyline(cv::Mat& image, const std::vector<cv::Point2d>& points, int width, const cv::Scalar& color);

// An 8-bit single-channel mask of `size` with the polygon filled with 255,
// vertices rounded to whole pixels; a polygon collapsed to a line still
// covers the pixels the line passes through (a warp's footprint is never
// lost for a flat quad).
cv::Mat polygon_mask(cv::Size size, const std::vector<cv::Point2d>& polygon);

}  // namespace kelvora::imaging

/*
 * Turns shapes into whole pixels, either by handing vertices to OpenCV or by testing pixel centres
 * one at a time. Ellipses, pies and arcs share one path: scan_ellipse walks the rows, ellipse_span
 * gives the columns, and the caller's test decides which of those pixels are written. Polygons and
 * one-pixel lines go to OpenCV, while thicker lines test the pixels around them against a band. No
 * state is kept between calls, and apart from polygon_mask, which returns a new mask, the
 * functions paint into the caller's image.
 */
#include "imaging/draw.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

namespace kelvora::imaging {

namespace {

// Slack for rounding errors, so that a pixel lying exactly on an edge or angle is not lost.
constexpr double kEps = 1e-9;
constexpr int kShift = 8;  // sub-pixel bits for OpenCV's polygon filler
// Coordinates are cut to this before they become integers: 1e6 * 256 is 2.56e8, which still fits
// an int.
constexpr double kFar = 1e6;

// Scales by 256 and rounds, so 1.5 becomes 384. The clamp comes first because a double out of
// int's range has no defined conversion.
cv::Point fixed_point(cv::Point2d p) {
  const double x = std::clamp(p.x, -kFar, kFar), y = std::clamp(p.y, -kFar, kFar);
  return {static_cast<int>(std::lround(x * (1 << kShift))), static_cast<int>(std::lround(y * (1 << kShift)))};
}

// Sets pixel (x, y) of any 8-bit image to `color`.
inline void put(cv::Mat& image, int x, int y, const cv::Scalar& color) {
  // There is no bounds check here, so callers clip x and y first. A cv::Scalar holds four values,
  // which limits the image to four channels.
  uint8_t* p = image.ptr<uint8_t>(y) + static_cast<size_t>(x) * image.channels();
  for (int c = 0; c < image.channels(); ++c) p[c] = cv::saturate_cast<uint8_t>(color[c]);
}

// The columns [first, last] of row j inside the box's ellipse (first > last when none).
// A row counts as reached when the ellipse passes anywhere within half a pixel
// of its centre line, so thin ellipses keep their ends and the shape stays
// symmetric about both centre lines.
struct Span {
  int first = 1, last = 0;
};

// For the box 0, 0, 4, 4 the centre and radii are 2. Row 0 has dy = 2 - 0.5 = 1.5 and t = 0.75, so
// half is about 1.32 and the columns are 1 to 3; row 2 has dy = 0 and gets the full 0 to 4.
Span ellipse_span(const Box& box, int j) {
  const double cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  const double rx = (box.right - box.left) / 2, ry = (box.bottom - box.top) / 2;
  if (rx < 0 || ry < 0 || j < box.top - kEps || j > box.bottom + kEps) return {};
  const double dy = std::max(0.0, std::fabs(j - cy) - 0.5);
  double half = rx;
  // A box of no height has no ratio to take; its row keeps the whole width.
  if (ry > 0) {
    const double t = dy / ry;
    half = t >= 1 ? 0 : rx * std::sqrt(1 - t * t);
  } else if (dy > 0) {
    return {};
  }
  return {static_cast<int>(std::ceil(cx - half - kEps)), static_cast<int>(std::floor(cx + half + kEps))};
}

// Clockwise angle of (dx, dy) in [0, 360).
double angle_of(double dx, double dy) {
  double a = std::atan2(dy, dx) * 180.0 / CV_PI;
  if (a < 0) a += 360.0;
  return a;
}

// The angle is measured from the start and wrapped into one turn, so sweeps across 0 work: start
// 350, extent 20 and angle 5 give -345, then 15, which is inside. The last test accepts an angle
// that rounding put just before the start.
bool in_sweep(double angle, double start, double extent) {
  if (extent >= 360.0 - kEps) return true;
  if (extent <= 0) return false;
  double rel = std::fmod(angle - start, 360.0);
  if (rel < 0) rel += 360.0;
  return rel <= extent + kEps || rel >= 360.0 - kEps;
}

// Every pixel of the box's ellipse that `keep(x, y)` accepts.
template <typename Keep>
void scan_ellipse(cv::Mat& image, const Box& box, const cv::Scalar& color, Keep keep) {
  if (image.empty()) return;
  const int j0 = std::max(0, static_cast<int>(std::ceil(box.top - kEps)));
  const int j1 = std::min(image.rows - 1, static_cast<int>(std::floor(box.bottom + kEps)));
  for (int j = j0; j <= j1; ++j) {
    const Span s = ellipse_span(box, j);
    // Clipping only narrows the span, so an empty one stays empty and the loop does not run.
    const int a = std::max(0, s.first), b = std::min(image.cols - 1, s.last);
    for (int i = a; i <= b; ++i)
      if (keep(i, j)) put(image, i, j, color);
  }
}

bool inside_ellipse(const Box& box, int i, int j) {
  const Span s = ellipse_span(box, j);
  return i >= s.first && i <= s.last;
}

}  // namespace

void fill_polygon(cv::Mat& image, const std::vector<cv::Point2d>& points, const cv::Scalar& color) {
  if (image.empty() || points.size() < 3) return;
  // The shoelace sum is positive or negative by the direction of the vertices, hence the absolute
  // value below.
  double twice_area = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const auto& a = points[i];
    const auto& b = points[(i + 1) % points.size()];
    twice_area += a.x * b.y - b.x * a.y;
  }
  if (std::fabs(twice_area) < 1e-9) return;  // a polygon without area covers nothing
  std::vector<cv::Point> pts;
  pts.reserve(points.size());
  for (const auto& p : points) pts.push_back(fixed_point(p));
  const cv::Point* data = pts.data();
  const int n = static_cast<int>(pts.size());
  // kShift tells OpenCV how many low bits are fraction; it must match the scale fixed_point used.
  cv::fillPoly(image, &data, &n, 1, color, cv::LINE_8, kShift);
}

void fill_ellipse(cv::Mat& image, const Box& box, const cv::Scalar& color) {
  scan_ellipse(image, box, color, [](int, int) { return true; });
}

void fill_pie(cv::Mat& image, const Box& box, double start_deg, double extent_deg, const cv::Scalar& color) {
  const double cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  scan_ellipse(image, box, color, [&](int i, int j) {
    const double dx = i - cx, dy = j - cy;
    // The centre has no direction: atan2 would call it 0 degrees and leave it out of slices that
    // do not reach that angle.
    if (std::fabs(dx) < kEps && std::fabs(dy) < kEps) return true;
    return in_sweep(angle_of(dx, dy), start_deg, extent_deg);
  });
}

void stroke_arc(cv::Mat& image, const Box& box, double start_deg, double end_deg, int width, const cv::Scalar& color) {
  const int w = std::max(1, width);
  // With inclusive edges, a box from 0 to 10 and a width of 3 leave 3 to 7 inside, so the stroke
  // takes columns 0 to 2 and 8 to 10 on the middle row.
  const Box inner{box.left + w, box.top + w, box.right - w, box.bottom - w};
  // When the stroke is too wide for the box, the inner box turns inside out and nothing is cut
  // away: the arc becomes a filled slice.
  const bool hollow = inner.right >= inner.left && inner.bottom >= inner.top;
  // A negative sweep is brought up by whole turns: from 350 to 10 is -340, then 20. Equal angles
  // stay at 0, which in_sweep refuses.
  double extent = end_deg - start_deg;
  while (extent < 0) extent += 360.0;
  if (end_deg - start_deg >= 360.0) extent = 360.0;
  const double cx = (box.left + box.right) / 2, cy = (box.top + box.bottom) / 2;
  scan_ellipse(image, box, color, [&](int i, int j) {
    // This test must precede the centre rule below, or a hollow ring would get a dot in its
    // middle.
    if (hollow && inside_ellipse(inner, i, j)) return false;
    const double dx = i - cx, dy = j - cy;
    if (std::fabs(dx) < kEps && std::fabs(dy) < kEps) return true;
    return in_sweep(angle_of(dx, dy), start_deg, extent);
  });
}

void draw_line(cv::Mat& image, cv::Point2d from, cv::Point2d to, int width, const cv::Scalar& color) {
  if (image.empty()) return;
  if (width <= 1) {
    cv::line(image, cv::Point(static_cast<int>(std::lround(std::clamp(from.x, -kFar, kFar))),
                              static_cast<int>(std::lround(std::clamp(from.y, -kFar, kFar)))),
             cv::Point(static_cast<int>(std::lround(std::clamp(to.x, -kFar, kFar))),
                       static_cast<int>(std::lround(std::clamp(to.y, -kFar, kFar)))),
             color, 1, cv::LINE_8);
    return;
  }
  // A band `width` across, half-open on one side so that it covers exactly
  // `width` pixels across an axis-parallel line, whatever the parity.
  const double half = width / 2.0;
  const double dx = to.x - from.x, dy = to.y - from.y;
  const double len = std::hypot(dx, dy);
  // A line without length has no direction, so it is taken as horizontal; a width of 3 then gives
  // a 3 x 3 square.
  const double ux = len > kEps ? dx / len : 1.0, uy = len > kEps ? dy / len : 0.0;
  const double reach = half + 1;
  const int x0 = std::max(0, static_cast<int>(std::floor(std::min(from.x, to.x) - reach)));
  const int x1 = std::min(image.cols - 1, static_cast<int>(std::ceil(std::max(from.x, to.x) + reach)));
  const int y0 = std::max(0, static_cast<int>(std::floor(std::min(from.y, to.y) - reach)));
  const int y1 = std::min(image.rows - 1, static_cast<int>(std::ceil(std::max(from.y, to.y) + reach)));
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double px = x - from.x, py = y - from.y;
      // The pixel's offset is split into a distance along the line, counted from its start, and a
      // signed distance to its side.
      const double along = px * ux + py * uy;
      const double across = -px * uy + py * ux;
      // Across a horizontal line, width 4 takes offsets -2 to 1 and width 3 takes -1 to 1. Along
      // it, width 3 runs one pixel past both ends.
      if (across >= -half - kEps && across < half - kEps && along >= -half + 0.5 - kEps &&
          along <= len + half - 0.5 + kEps)
        put(image, x, y, color);
    }
  }
}

void draw_polyline(cv::Mat& image, const std::vector<cv::Point2d>& points, int width, const cv::Scalar& color) {
  // A single point has no segment for the loop, so it is drawn as a dot; an empty list draws
  // nothing.
  if (points.size() == 1) draw_line(image, points[0], points[0], width, color);
  for (size_t i = 1; i < points.size(); ++i) draw_line(image, points[i - 1], points[i], width, color);
}

cv::Mat polygon_mask(cv::Size size, const std::vector<cv::Point2d>& polygon) {
  cv::Mat mask(size.height, size.width, CV_8UC1, cv::Scalar(0));
  if (polygon.empty() || mask.empty()) return mask;
  std::vector<cv::Point> pts;
  pts.reserve(polygon.size());
  for (const auto& p : polygon) {
    // The limit keeps the rounded values within int; there are no fraction bits here to leave room
    // for.
    const double x = std::clamp(p.x, -1e7, 1e7), y = std::clamp(p.y, -1e7, 1e7);
    pts.emplace_back(cvRound(x), cvRound(y));
  }
  const cv::Point* data = pts.data();
  const int n = static_cast<int>(pts.size());
  cv::fillPoly(mask, &data, &n, 1, cv::Scalar(255), cv::LINE_8);
  // fillPoly leaves out a polygon that has collapsed to a line; the outline
  // still covers the pixels it passes through.
  cv::polylines(mask, &data, &n, 1, true, cv::Scalar(255), 1, cv::LINE_8);
  return mask;
}

}  // namespace kelvora::imaging

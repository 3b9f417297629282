/*
 * Turns a picture about its centre into a box that holds all of it. rotate_expand() gives whole
 * quarter turns to transpose(); other angles go through rotated_size() for the box,
 * rotation_matrix() for the map and warpAffine for the sampling. The matrix and warpAffine must
 * get the same box, or the picture lands off centre.
 */
#include "imaging/rotate.hpp"

#include <cmath>

#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"

namespace kelvora::imaging {

namespace {

// Trims rounding noise so that a box edge at 12.0000000001 stays 12.
double tidy(double v) {
  const double r = std::round(v);
  return std::fabs(v - r) < 1e-7 ? r : v;
}

int interpolation_of(Filter filter) {
  switch (filter) {
    case Filter::Nearest: return cv::INTER_NEAREST;
    case Filter::Bicubic: return cv::INTER_CUBIC;
    case Filter::Lanczos: return cv::INTER_LANCZOS4;
    default: return cv::INTER_LINEAR;
  }
}

}  // namespace

cv::Size rotated_size(int width, int height, double degrees) {
  const double a = degrees * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
  const double cx = width / 2.0, cy = height / 2.0;
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  const double corners[4][2] = {{0, 0}, {double(width), 0}, {double(width), double(height)}, {0, double(height)}};
  for (const auto& p : corners) {
    const double dx = p[0] - cx, dy = p[1] - cy;
    // tidy() has to run before the floor and ceil below, or rounding noise could widen the box by
    // a pixel. A 10 x 10 box at 45 degrees spans -2.07 to 12.07 each way, so each side is 13 -
    // (-3) = 16.
    const double x = tidy(cx + c * dx + s * dy), y = tidy(cy - s * dx + c * dy);
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  }
  return {static_cast<int>(std::ceil(x1) - std::floor(x0)), static_cast<int>(std::ceil(y1) - std::floor(y0))};
}

cv::Mat rotation_matrix(int width, int height, double degrees, cv::Size out) {
  const double a = degrees * CV_PI / 180.0, c = std::cos(a), s = std::sin(a);
  // Pixel centres sit at whole coordinates, the box's centre at (w - 1) / 2.
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
  const double ox = (out.width - 1) / 2.0, oy = (out.height - 1) / 2.0;
  cv::Mat m(2, 3, CV_64F);
  // The last column is solved so that the centres meet. For 30 x 10 at 90 degrees into 10 x 30 it
  // is 0 and 29, so pixel (0, 0) goes to (0, 29), the bottom left.
  m.at<double>(0, 0) = c, m.at<double>(0, 1) = s, m.at<double>(0, 2) = ox - c * cx - s * cy;
  m.at<double>(1, 0) = -s, m.at<double>(1, 1) = c, m.at<double>(1, 2) = oy + s * cx - c * cy;
  return m;
}

Image rotate_expand(const Image& src, double degrees, Filter filter) {
  if (src.empty()) return src.clone();
  double turns = std::fmod(degrees, 360.0);
  // fmod keeps the sign, so -90 becomes 270 here. A tiny negative angle ends just under 360, hence
  // the second test for no turn.
  if (turns < 0) turns += 360.0;
  if (std::fabs(turns) < 1e-9 || std::fabs(turns - 360.0) < 1e-9) return src.clone();
  if (std::fabs(turns - 90.0) < 1e-9) return transpose(src, Transpose::Rotate90);
  if (std::fabs(turns - 180.0) < 1e-9) return transpose(src, Transpose::Rotate180);
  if (std::fabs(turns - 270.0) < 1e-9) return transpose(src, Transpose::Rotate270);
  const cv::Size out = rotated_size(src.width(), src.height(), degrees);
  const cv::Mat m = rotation_matrix(src.width(), src.height(), degrees, out);
  Image result;
  result.mode = src.mode;
  result.palette = src.palette;
  result.transparency = src.transparency;
  // Blending two palette indices would give the index of an unrelated colour.
  const int interpolation = src.mode == Mode::P ? cv::INTER_NEAREST : interpolation_of(filter);
  // Without WARP_INVERSE_MAP, warpAffine inverts m itself, so m must stay source to output.
  cv::warpAffine(src.mat, result.mat, m, out, interpolation, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return result;
}

}  // namespace kelvora::imaging

#include "imaging/warp.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/race_checks.hpp"
#include "imaging/convert.hpp"

namespace kelvora::imaging {

namespace {

// Positions with no defined input (zero denominator) and far-off ones are
// sent well outside the input, where the constant border gives 0.
constexpr double kFar = 1e6;

KELVORA_UNCHECKED_PIXEL_LOOP inline double limit(double v) {
  if (!std::isfinite(v)) return -kFar;
  return v < -kFar ? -kFar : (v > kFar ? kFar : v);
}

// One row of the sampling maps. The maps are this call's own: no other thread
// sees them, so the loop runs without the race checks.
KELVORA_UNCHECKED_PIXEL_LOOP void projective_map_row(const double* k, int x0, int width, double Y, float* mx,
                                                     float* my) {
  for (int c = 0; c < width; ++c) {
    const double X = x0 + c + 0.5;
    const double den = k[6] * X + k[7] * Y + 1.0;
    if (std::abs(den) < 1e-12) {
      mx[c] = my[c] = float(-kFar);
      continue;
    }
    // Pixel centres sit at half coordinates; remap reads whole indices.
    mx[c] = float(limit((k[0] * X + k[1] * Y + k[2]) / den - 0.5));
    my[c] = float(limit((k[3] * X + k[4] * Y + k[5]) / den - 0.5));
  }
}

}  // namespace

Image warp_projective(const Image& src, const ProjectiveCoefficients& k, const cv::Rect& roi, Filter interpolation) {
  if (src.mode == Mode::P) throw std::invalid_argument("palette image");
  Image out = Image::create(src.mode, std::max(0, roi.width), std::max(0, roi.height));
  if (out.empty() || src.empty()) return out;
  cv::Mat map_x(roi.height, roi.width, CV_32F), map_y(roi.height, roi.width, CV_32F);
  for (int r = 0; r < roi.height; ++r)
    projective_map_row(k.data(), roi.x, roi.width, roi.y + r + 0.5, map_x.ptr<float>(r), map_y.ptr<float>(r));
  const int flag = interpolation == Filter::Nearest    ? cv::INTER_NEAREST
                   : interpolation == Filter::Bilinear ? cv::INTER_LINEAR
                                                       : cv::INTER_CUBIC;
  cv::remap(src.mat, out.mat, map_x, map_y, flag, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return out;
}

Image rotate_expand(const Image& src, double degrees, Filter interpolation) {
  if (src.empty()) return src.clone();
  double turn = std::fmod(degrees, 360.0);
  if (turn < 0) turn += 360.0;
  if (turn == 0.0) return src.clone();
  if (turn == 90.0) return transpose(src, Transpose::Rotate90);
  if (turn == 180.0) return transpose(src, Transpose::Rotate180);
  if (turn == 270.0) return transpose(src, Transpose::Rotate270);
  const Image& input = src.mode == Mode::P ? convert(src, src.transparency >= 0 ? Mode::RGBA : Mode::RGB) : src;

  const double w = input.width(), h = input.height();
  // Output-to-input map: a rotation by -degrees about the centre. Terms are
  // rounded to 15 decimals so that right angles give exact zeros.
  const double angle = -degrees * CV_PI / 180.0;
  const double ca = std::round(std::cos(angle) * 1e15) / 1e15, sa = std::round(std::sin(angle) * 1e15) / 1e15;
  double m[6] = {ca, sa, 0.0, -sa, ca, 0.0};
  auto apply = [&m](double x, double y) { return cv::Point2d(m[0] * x + m[1] * y + m[2], m[3] * x + m[4] * y + m[5]); };
  const cv::Point2d centre_shift = apply(-w / 2.0, -h / 2.0);
  m[2] = centre_shift.x + w / 2.0;
  m[5] = centre_shift.y + h / 2.0;
  double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
  for (const cv::Point2d corner : {cv::Point2d(0, 0), cv::Point2d(w, 0), cv::Point2d(w, h), cv::Point2d(0, h)}) {
    const cv::Point2d p = apply(corner.x, corner.y);
    min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
  }
  const int nw = int(std::ceil(max_x) - std::floor(min_x));
  const int nh = int(std::ceil(max_y) - std::floor(min_y));
  const cv::Point2d grow = apply(-(nw - w) / 2.0, -(nh - h) / 2.0);
  m[2] = grow.x, m[5] = grow.y;
  const ProjectiveCoefficients k{m[0], m[1], m[2], m[3], m[4], m[5], 0.0, 0.0};
  return warp_projective(input, k, cv::Rect(0, 0, std::max(1, nw), std::max(1, nh)), interpolation);
}

}  // namespace kelvora::imaging

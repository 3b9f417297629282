/*
 * Compares two quads corner by corner, redraws the zigzag when the scale factors call for it, then
 * sharpens the layer and hardens its edges. One PerspectiveAnalysis drives the chain: strength and
 * mean scale select the redraw factors, and strength alone selects the sharpening filter. The
 * steps are static and share no state. Each image step answers an exception by returning its own
 * input, so a failed step drops out and the next one still runs.
 */
#include "raster/geometry/zigzag_perspective_optimizer.hpp"

#include "core/numeric.hpp"
#include "imaging/convert.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kelvora::raster::geometry {

using imaging::Image;
using imaging::Mode;

// A corner's scale is its distance from the centroid in dst divided by that in src. Scales 1, 1,
// 0.4, 0.4 give mean 0.7, variance 0.09 and strength 0.09 / 0.49 = 0.18, with a vertical gradient
// of 0.6 and a horizontal one of 0.
PerspectiveAnalysis ZigzagPerspectiveOptimizer::analyze_perspective_transform(const Quad& src, const Quad& dst) {
  PerspectiveAnalysis a;
  Point S{}, D{};
  for (int i = 0; i < 4; ++i) S.x += src[i].x / 4, S.y += src[i].y / 4, D.x += dst[i].x / 4, D.y += dst[i].y / 4;
  double f[4];
  for (int i = 0; i < 4; ++i) {
    const double ds = std::hypot(src[i].x - S.x, src[i].y - S.y);
    const double dd = std::hypot(dst[i].x - D.x, dst[i].y - D.y);
    // A source corner lying on the centroid has no distance to divide by and counts as unscaled.
    f[i] = ds == 0.0 ? 1.0 : dd / ds;
    // One non-finite factor would spoil the mean and the variance, so the default analysis is
    // returned, which leads to neutral factors and no sharpening.
    if (!std::isfinite(f[i])) return PerspectiveAnalysis{};
  }
  a.min_scale = *std::min_element(f, f + 4);
  a.max_scale = *std::max_element(f, f + 4);
  a.avg_scale = (f[0] + f[1] + f[2] + f[3]) / 4.0;
  double var = 0.0;
  for (double v : f) var += (v - a.avg_scale) * (v - a.avg_scale);
  a.scale_variance = var / 4.0;
  a.perspective_strength = a.avg_scale > 0 ? a.scale_variance / (a.avg_scale * a.avg_scale) : 0.0;
  // Corners 0 and 1 are set against 2 and 3 here, and 0 and 3 against 1 and 2 below, so both quads
  // must list their corners in the same order around the outline.
  a.vertical_gradient = std::abs((f[0] + f[1]) / 2.0 - (f[2] + f[3]) / 2.0);
  a.horizontal_gradient = std::abs((f[0] + f[3]) / 2.0 - (f[1] + f[2]) / 2.0);
  a.primary_direction = a.vertical_gradient > a.horizontal_gradient ? "vertical" : "horizontal";
  return a;
}

// The bounds are strict: a strength of exactly 0.1 or a mean scale of exactly 0.5 or 2.0 leaves
// its factors at 1. Strength sets density and width, mean scale sets height, and the two choices
// are independent.
AdjustmentFactors ZigzagPerspectiveOptimizer::adjustment_factors(const PerspectiveAnalysis& a) {
  AdjustmentFactors f;
  if (a.perspective_strength > 0.3) {
    f.density = 1.5, f.width = 0.7;
  } else if (a.perspective_strength > 0.1) {
    f.density = 1.2, f.width = 0.85;
  }
  if (a.avg_scale < 0.5) {
    f.height = 1.3;
  } else if (a.avg_scale > 2.0) {
    f.height = 0.8;
  }
  return f;
}

// Density 1.5, width 0.7 and height 1.3 give a period of 60 / 1.5 = 40, a stripe of 8 (from 8.4)
// and a swing of 50 (from 50.7). The lower bound on the period also keeps the division by it
// valid.
ZigzagShape ZigzagPerspectiveOptimizer::zigzag_shape(double density, double width, double height) {
  ZigzagShape s;
  s.period = std::max(1, int(std::trunc(60.0 / density)));
  s.stripe = std::max(3, int(std::trunc(12.0 * width)));
  s.swing = std::max(5, int(std::trunc(39.0 * height)));
  return s;
}

cv::Mat ZigzagPerspectiveOptimizer::regenerate_adaptive_zigzag(int width, int height, double density, double wf,
                                                               double hf) {
  // Created outside the try so that the fallback pattern has a matrix to fill. Negative sizes
  // become an empty image.
  cv::Mat out(std::max(0, height), std::max(0, width), CV_8UC1, cv::Scalar(0));
  try {
    if (!(density > 0) || !std::isfinite(density) || !std::isfinite(wf) || !std::isfinite(hf))
      throw std::invalid_argument("zigzag factors");
    const ZigzagShape s = zigzag_shape(density, wf, hf);
    for (int y = 0; y < out.rows; ++y) {
      const double phase = double(numeric::floor_mod(y, s.period)) / s.period;
      // A triangle wave, 0 at the start of a period and 1 at its middle. With period 60 and swing
      // 39, row 15 has wave 0.5 and offset 19, and row 30 has wave 1 and offset 39.
      const double wave = phase < 0.5 ? 2.0 * phase : 2.0 - 2.0 * phase;
      const int offset = int(std::trunc(wave * s.swing));
      uint8_t* row = out.ptr<uint8_t>(y);
      // One white stripe and one black gap make a cycle of twice the stripe width. With stripe 12
      // and offset 19, x = 0 falls on 19 and is black, while x = 5 falls on 24, wraps to 0 and is
      // white.
      for (int x = 0; x < out.cols; ++x) row[x] = numeric::floor_mod(x + offset, 2 * s.stripe) < s.stripe ? 255 : 0;
    }
  } catch (...) {
    // Alternating single columns.
    for (int y = 0; y < out.rows; ++y)
      for (int x = 0; x < out.cols; ++x) out.at<uint8_t>(y, x) = x % 2 == 0 ? 255 : 0;
  }
  return out;
}

namespace {

// Grey to the layer's mode: equal R, G and B, alpha 255.
Image grey_to_mode(const cv::Mat& grey, Mode mode) {
  const Image g = Image::wrap(Mode::L, grey);
  if (mode == Mode::L) return g.clone();
  // A palette layer comes back as RGB, so the result's mode can differ from the input's.
  return imaging::convert(g, mode == Mode::P ? Mode::RGB : mode);
}

}  // namespace

// Once any factor differs from 1, only the layer's size and mode are used and its pixels are
// replaced by the redraw.
Image ZigzagPerspectiveOptimizer::adaptive_zigzag_adjustment(const Image& layer, const PerspectiveAnalysis& a) {
  try {
    const AdjustmentFactors f = adjustment_factors(a);
    if (f.neutral()) return layer;
    return grey_to_mode(regenerate_adaptive_zigzag(layer.width(), layer.height(), f.density, f.width, f.height),
                        layer.mode);
  } catch (...) {
    return layer;
  }
}

Image ZigzagPerspectiveOptimizer::apply_precompensation_filter(const Image& layer, const PerspectiveAnalysis& a) {
  try {
    const double s = a.perspective_strength;
    // Palette samples are indices, and arithmetic on them would not give neighbouring colours.
    if (s < 0.1 || layer.empty() || layer.mode == Mode::P) return layer;
    Image out = layer.clone();
    if (s > 0.3) {
      // Unsharp mask: radius 0.5, 120 %, threshold 10, on every channel.
      cv::Mat blurred;
      // With an empty size OpenCV derives the kernel size from the sigma.
      cv::GaussianBlur(layer.mat, blurred, cv::Size(0, 0), 0.5, 0.5, cv::BORDER_REFLECT);
      const int n = layer.channels();
      for (int y = 0; y < layer.height(); ++y) {
        const uint8_t* v = layer.mat.ptr<uint8_t>(y);
        const uint8_t* b = blurred.ptr<uint8_t>(y);
        uint8_t* o = out.mat.ptr<uint8_t>(y);
        for (int k = 0; k < layer.width() * n; ++k) {
          const int diff = int(v[k]) - int(b[k]);
          // Integer form of 120 %: 100 over a blurred 80 gives 100 + 24 = 124. A difference of
          // exactly 10 leaves the sample alone, and results beyond 0 to 255 are clamped.
          if (std::abs(diff) > 10) o[k] = cv::saturate_cast<uint8_t>(int(v[k]) + diff * 6 / 5);
        }
      }
    } else {
      // Edge-enhance-more: 9 at the centre, -1 around, divisor 1.
      cv::Mat kernel(3, 3, CV_32F, cv::Scalar(-1.0f));
      // The weights add up to 1, so flat areas keep their value.
      kernel.at<float>(1, 1) = 9.0f;
      cv::filter2D(layer.mat, out.mat, -1, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
    }
    return out;
  } catch (...) {
    return layer;
  }
}

// The analysis is not used, so even a layer with neutral factors loses its colour here.
Image ZigzagPerspectiveOptimizer::enhance_zigzag_edges(const Image& layer, const PerspectiveAnalysis&) {
  try {
    if (layer.empty()) return layer;
    const Image grey = imaging::convert(layer, Mode::L);
    const cv::Mat& G = grey.mat;
    const int W = G.cols, H = G.rows;
    cv::Mat edge(H, W, CV_8UC1, cv::Scalar(0));
    cv::Mat E(H, W, CV_64F);
    for (int y = 0; y < H; ++y) {
      const uint8_t* g = G.ptr<uint8_t>(y);
      const uint8_t* up = y > 0 ? G.ptr<uint8_t>(y - 1) : nullptr;
      double* e = E.ptr<double>(y);
      for (int x = 0; x < W; ++x) {
        const int gx = x > 0 ? std::abs(int(g[x]) - int(g[x - 1])) : 0;
        const int gy = up ? std::abs(int(g[x]) - int(up[x])) : 0;
        // Only the left and upper neighbours are compared, so the mark falls on the right or lower
        // pixel of a step. In a row 0, 0, 255, 255 only the third pixel is marked.
        const bool is_edge = gx > 50 || gy > 50;
        edge.at<uint8_t>(y, x) = is_edge ? 1 : 0;
        // The blur below reads these snapped values, so unmarked pixels next to an edge mix in
        // pure black or white. Marked pixels themselves are written without blur.
        e[x] = is_edge ? (g[x] > 127 ? 255.0 : 0.0) : double(g[x]);
      }
    }
    // Gaussian of sigma 0.5 with a radius of 2 samples, borders mirrored with
    // the edge sample repeated.
    const cv::Mat k = cv::getGaussianKernel(5, 0.5, CV_64F);
    cv::Mat blurred;
    cv::sepFilter2D(E, blurred, CV_64F, k, k, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    cv::Mat out(H, W, CV_8UC1);
    for (int y = 0; y < H; ++y) {
      const double* e = E.ptr<double>(y);
      const double* b = blurred.ptr<double>(y);
      const uint8_t* is_edge = edge.ptr<uint8_t>(y);
      uint8_t* o = out.ptr<uint8_t>(y);
      // The blur's weights sum to one only within rounding; without the
      // nudge a flat 255 area would come out 254 after truncation.
      for (int x = 0; x < W; ++x) o[x] = numeric::to_u8(is_edge[x] ? e[x] : b[x] + 1e-7);
    }
    return grey_to_mode(out, layer.mode);
  } catch (...) {
    return layer;
  }
}

Image ZigzagPerspectiveOptimizer::optimize_zigzag_for_perspective(const Image& layer, const Quad& src,
                                                                  const Quad& dst) const {
  try {
    const PerspectiveAnalysis a = analyze_perspective_transform(src, dst);
    Image out = adaptive_zigzag_adjustment(layer, a);
    // Sharpening has to follow the redraw, which would discard its effect, and it raises the
    // contrast that the edge test then measures.
    out = apply_precompensation_filter(out, a);
    return enhance_zigzag_edges(out, a);
  } catch (...) {
    return layer;
  }
}

Image optimize_zigzag_perspective(const Image& layer, const Quad& src, const Quad& dst) {
  static const ZigzagPerspectiveOptimizer shared;
  return shared.optimize_zigzag_for_perspective(layer, src, dst);
}

}  // namespace kelvora::raster::geometry

/*
 * Warps a picture radially by asking, for each output pixel near the centre, which source point it
 * shows, and blending the four pixels around that point. The public functions check the settings,
 * choose centre and radius, and turn any exception into the unchanged input. Large pictures go
 * through the same warp at a reduced size and are then enlarged again.
 */
#include "raster/geometry/bulge_warp.hpp"

#include "imaging/resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kelvora::raster::geometry {

using imaging::Image;
using imaging::Mode;

// A 1600 x 900 image gets factor 0.5 and is warped at 800 x 450.
BulgeWorkSize bulge_work_size(int width, int height) {
  double factor = 1.0;
  if (width > 1920 || height > 1080) {
    factor = 960.0 / width;
  } else if (width > 800 || height > 600) {
    factor = std::min(800.0 / width, 600.0 / height);
  }
  if (factor >= 1.0) return {{width, height}, 1.0};
  return {{int(width * factor), int(height * factor)}, factor};
}

namespace {

Image radial_warp(const Image& image, double cx, double cy, double s, double r, int depth) {
  const int W = image.width(), H = image.height();
  const BulgeWorkSize work = bulge_work_size(W, H);
  if (work.factor < 1.0) {
    // Large layers: warp a reduced copy and scale the result back.
    const Size sz{std::max(1, work.size.width), std::max(1, work.size.height)};
    const Image small = imaging::resize(image, sz.width, sz.height, imaging::Filter::Lanczos);
    // Centre and radius shrink with the picture, while strength is relative and stays. The call
    // may reduce again: 2400 x 1200 first becomes 960 x 480, which is still over 800 wide, and is
    // warped at 800 x 400. An unchanged data pointer afterwards means the input came straight
    // back, so the blur of resizing twice is avoided.
    const Image warped = radial_warp(small, cx * work.factor, cy * work.factor, s, r * work.factor, depth + 1);
    if (warped.mat.data == small.mat.data) return image;  // nothing moved
    return imaging::resize(warped, W, H, imaging::Filter::Lanczos);
  }
  const int x_begin = std::max(0, int(cx - 1.2 * r)), x_end = std::min(W, int(cx + 1.2 * r));
  const int y_begin = std::max(0, int(cy - 1.2 * r)), y_end = std::min(H, int(cy + 1.2 * r));
  if (x_begin >= x_end || y_begin >= y_end) return image;

  const bool convex = s > 0;
  const double k = convex ? 0.6 : 0.5;
  const double limit = 1.2 * r;
  const int n = image.channels();
  Image out = image.clone();
  bool changed = false;
  std::vector<float> value(n);
  for (int y = y_begin; y < y_end; ++y) {
    uint8_t* o = out.mat.ptr<uint8_t>(y);
    const double dy = y - cy;
    for (int x = x_begin; x < x_end; ++x) {
      const double dx = x - cx;
      const double d = std::sqrt(dx * dx + dy * dy);
      if (!(d < limit)) continue;
      changed = true;
      const double t = std::min(d / r, 1.2);
      double decay;
      if (convex) {
        decay = 0.5 * (1.0 + std::cos(std::numbers::pi * t));
      } else {
        decay = t <= 1.0 ? 0.5 * (1.0 + std::cos(0.8 * std::numbers::pi * t)) : 0.3;
      }
      // The scale shortens or lengthens the way back to the source, so values below 1 magnify.
      // With strength 1, r = 200 and a pixel 100 right of the centre, t is 0.5, decay 0.5 and
      // scale 0.7: it shows what lay 70 to the right.
      const double scale = std::clamp(1.0 - k * s * decay, 0.3, 2.0);
      // Source points outside the picture are pulled to its border, which repeats the edge pixels
      // and keeps the reads below in bounds.
      const double sx = std::clamp(cx + dx * scale, 0.0, double(W - 1));
      const double sy = std::clamp(cy + dy * scale, 0.0, double(H - 1));
      const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
      const int x1 = std::min(x0 + 1, W - 1), y1 = std::min(y0 + 1, H - 1);
      const float fx = float(sx - x0), fy = float(sy - y0);
      const uint8_t* r0 = image.mat.ptr<uint8_t>(y0);
      const uint8_t* r1 = image.mat.ptr<uint8_t>(y1);
      const float w00 = (1 - fx) * (1 - fy), w10 = fx * (1 - fy), w01 = (1 - fx) * fy, w11 = fx * fy;
      for (int ch = 0; ch < n; ++ch) {
        const float v = r0[x0 * n + ch] * w00 + r0[x1 * n + ch] * w10 + r1[x0 * n + ch] * w01 + r1[x1 * n + ch] * w11;
        o[x * n + ch] = uint8_t(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return changed ? out : image;
}

}  // namespace

Image apply_concave_convex_transform(const Image& image, double cx, double cy, double strength, double radius,
                                     int depth) {
  try {
    // Written as a negation so that a NaN strength also returns the input.
    if (!(std::abs(strength) >= kBulgeMinStrength)) return image;
    if (image.empty() || image.mode == Mode::P || !(radius > 0.0) || !std::isfinite(radius) || !std::isfinite(cx) ||
        !std::isfinite(cy))
      return image;
    return radial_warp(image, cx, cy, strength, radius, depth);
  } catch (...) {
    return image;
  }
}

Image preapply_concave_convex_to_pattern(const Image& layer, const BulgeSettings& bulge) {
  if (!bulge.enabled || !(std::abs(bulge.strength) > kBulgeMinStrength)) return layer;
  try {
    const double w = layer.width(), h = layer.height();
    // For an 800 x 600 layer the diagonal is 1000 and the radius 700, or 770 when concave; the
    // corners lie 500 from the centre, well inside.
    double radius = 0.7 * std::sqrt(w * w + h * h);
    if (bulge.strength < 0) radius *= 1.1;
    return apply_concave_convex_transform(layer, w / 2.0, h / 2.0, bulge.strength, radius);
  } catch (...) {
    return layer;
  }
}

}  // namespace kelvora::raster::geometry

/*
 * Solves the map from photo pixels back to layer pixels, warps the layer through it and blends the
 * result into the photo. Coefficients run from output to input because each photo pixel asks where
 * in the layer it comes from. Solving falls through from an exact perspective to simpler affine
 * maps, and the full transform falls back to a straight paste if warping throws. Warping and
 * blending are limited to the bounding box of the quad's mask, and that same box must be passed to
 * both steps.
 */
#include "raster/geometry/perspective_warp.hpp"

#include "imaging/convert.hpp"
#include "imaging/draw.hpp"
#include "imaging/warp.hpp"
#include "raster/geometry/bulge_warp.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace kelvora::raster::geometry {

using imaging::Image;
using imaging::Mode;

OverlayBlendMode overlay_blend_mode_from_label(std::string_view label) {
  return label == "正片叠底" ? OverlayBlendMode::Multiply : OverlayBlendMode::Normal;
}

// Throws instead of indexing a short list, so callers check has_quad() first.
Quad WarpGeometry::quad() const {
  if (perspective_points.size() != 4) throw std::logic_error("warp geometry without four corners");
  return {perspective_points[0], perspective_points[1], perspective_points[2], perspective_points[3]};
}

bool WarpGeometry::arcs_bent() const {
  if (!arc_enabled) return false;
  return std::any_of(arc_strength.begin(), arc_strength.end(), [](double s) { return std::abs(s) > 0.01; });
}

namespace {

// Gaussian elimination with partial pivoting on an n x (n + 1) augmented
// matrix. A pivot that is zero relative to the matrix's scale means the
// system has no unique solution; rounding leaves such pivots a few ulps off
// zero, hence the relative threshold rather than an exact comparison.
bool solve_augmented(std::vector<double>& m, int n, std::vector<double>& out) {
  const int cols = n + 1;
  double scale = 0.0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) scale = std::max(scale, std::abs(m[r * cols + c]));
  // An all-zero matrix has no scale to measure pivots against, and an infinite entry would make
  // the threshold infinite; both stop here.
  if (!(scale > 0.0) || !std::isfinite(scale)) return false;
  // With a largest entry of 1e6, a pivot of 1e-6 or less counts as zero.
  const double tiny = scale * 1e-12;
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::abs(m[r * cols + c]) > std::abs(m[pivot * cols + c])) pivot = r;
    // Written as a negated comparison so that a NaN pivot fails too.
    if (!(std::abs(m[pivot * cols + c]) > tiny)) return false;
    if (pivot != c)
      for (int k = 0; k < cols; ++k) std::swap(m[c * cols + k], m[pivot * cols + k]);
    // Rows above the pivot are cleared as well as those below, which leaves a diagonal matrix:
    // each unknown is then its right-hand side over its diagonal entry, with no back substitution.
    for (int r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = m[r * cols + c] / m[c * cols + c];
      if (f == 0.0) continue;
      // Starting at column c is enough, because the pivot row is already zero to the left of it.
      for (int k = c; k < cols; ++k) m[r * cols + k] -= f * m[c * cols + k];
    }
  }
  out.assign(n, 0.0);
  for (int r = 0; r < n; ++r) {
    out[r] = m[r * cols + n] / m[r * cols + r];
    if (!std::isfinite(out[r])) return false;
  }
  return true;
}

}  // namespace

// The matrix is taken by value because elimination overwrites it. The size must match exactly: n =
// 2 needs 6 numbers.
std::optional<std::vector<double>> solve_linear_system(std::vector<double> augmented, int n) {
  if (n <= 0 || augmented.size() != size_t(n) * size_t(n + 1)) return std::nullopt;
  std::vector<double> out;
  if (!solve_augmented(augmented, n, out)) return std::nullopt;
  return out;
}

namespace {

bool all_finite(const double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

}  // namespace

std::optional<PerspectiveCoefficients> solve_perspective_coefficients(const Quad& src, const Quad& dst) {
  // Two rows per corner, in corner order; unknowns a..h.
  std::vector<double> m(8 * 9, 0.0);
  for (int i = 0; i < 4; ++i) {
    const double x = dst[i].x, y = dst[i].y, X = src[i].x, Y = src[i].y;
    double* r0 = &m[(2 * i) * 9];
    double* r1 = &m[(2 * i + 1) * 9];
    // Multiplying X = (a*x + b*y + c) / (g*x + h*y + 1) by its denominator makes it linear: a*x +
    // b*y + c - X*x*g - X*y*h = X. Photo corner (200, 50) with layer corner (100, 0) gives 200,
    // 50, 1, 0, 0, 0, -20000, -5000 and right side 100.
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -X * x, r0[7] = -X * y, r0[8] = X;
    r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -Y * x, r1[7] = -Y * y, r1[8] = Y;
  }
  std::vector<double> sol;
  if (!solve_augmented(m, 8, sol)) return std::nullopt;
  PerspectiveCoefficients c{};
  std::copy(sol.begin(), sol.end(), c.begin());
  return c;
}

PerspectiveCoefficients solve_perspective_coefficients_least_squares(const Quad& src, const Quad& dst) {
  cv::Mat A(8, 8, CV_64F, cv::Scalar(0)), b(8, 1, CV_64F);
  for (int i = 0; i < 4; ++i) {
    const double x = dst[i].x, y = dst[i].y, X = src[i].x, Y = src[i].y;
    double* r0 = A.ptr<double>(2 * i);
    double* r1 = A.ptr<double>(2 * i + 1);
    r0[0] = x, r0[1] = y, r0[2] = 1, r0[6] = -X * x, r0[7] = -X * y;
    r1[3] = x, r1[4] = y, r1[5] = 1, r1[6] = -Y * x, r1[7] = -Y * y;
    b.at<double>(2 * i) = X;
    b.at<double>(2 * i + 1) = Y;
  }
  PerspectiveCoefficients c{};
  // NaN marks failure, so a caller has to test the coefficients for being finite before using
  // them.
  c.fill(std::numeric_limits<double>::quiet_NaN());
  cv::Mat x;
  if (!cv::solve(A, b, x, cv::DECOMP_SVD)) return c;
  for (int i = 0; i < 8; ++i) c[i] = x.at<double>(i);
  return c;
}

// Uses only the first two corners of each quad, so the other two have no influence on the result.
AffineCoefficients calculate_simple_affine(const Quad& src, const Quad& dst) {
  const AffineCoefficients identity{1, 0, 0, 0, 1, 0};
  try {
    const Point p1 = src[0], p2 = src[1], q1 = dst[0], q2 = dst[1];
    const double sx = p2.x - p1.x, sy = p2.y - p1.y;
    const double tx = q2.x - q1.x, ty = q2.y - q1.y;
    const double slen = std::hypot(sx, sy);
    AffineCoefficients c{};
    if ((std::abs(sx) < 1e-6 && std::abs(sy) < 1e-6) || slen < 1e-6) {
      // Forward: p + (q1 - p1); inverse: q - (q1 - p1).
      c = {1, 0, p1.x - q1.x, 0, 1, p1.y - q1.y};
    } else {
      const double k = std::hypot(tx, ty) / slen;
      // A destination edge of zero length gives k = 0, and the inverse below divides by k.
      if (!(k > 0.0) || !std::isfinite(k)) return identity;
      const double theta = std::atan2(ty, tx) - std::atan2(sy, sx);
      // Forward: q = k R(theta) (p - p1) + q1; inverse: p = R(-theta) (q - q1) / k + p1.
      const double ca = std::cos(theta) / k, sa = std::sin(theta) / k;
      const double a = ca, b = sa, d = -sa, e = ca;
      // Layer edge (0, 0) to (100, 0) onto (50, 20) to (50, 220) has k = 2 and a quarter turn,
      // giving x = 0.5*qy - 10 and y = -0.5*qx + 25. The end point (50, 220) maps back to (100,
      // 0).
      c = {a, b, p1.x - (a * q1.x + b * q1.y), d, e, p1.y - (d * q1.x + e * q1.y)};
    }
    return all_finite(c.data(), 6) ? c : identity;
  } catch (...) {
    return identity;
  }
}

AffineCoefficients calculate_affine_coefficients(const Quad& src, const Quad& dst) {
  try {
    // Forward fit source -> destination by least squares over the four pairs.
    cv::Mat A(8, 6, CV_64F, cv::Scalar(0)), b(8, 1, CV_64F);
    for (int i = 0; i < 4; ++i) {
      double* r0 = A.ptr<double>(2 * i);
      double* r1 = A.ptr<double>(2 * i + 1);
      r0[0] = src[i].x, r0[1] = src[i].y, r0[2] = 1;
      r1[3] = src[i].x, r1[4] = src[i].y, r1[5] = 1;
      b.at<double>(2 * i) = dst[i].x;
      b.at<double>(2 * i + 1) = dst[i].y;
    }
    cv::Mat x;
    if (!cv::solve(A, b, x, cv::DECOMP_SVD)) return calculate_simple_affine(src, dst);
    const double a = x.at<double>(0), bb = x.at<double>(1), c = x.at<double>(2);
    const double d = x.at<double>(3), e = x.at<double>(4), f = x.at<double>(5);
    const double det = a * e - bb * d;
    // A determinant near zero means the fit squashes the layer onto a line or a point, which
    // cannot be inverted.
    if (!std::isfinite(det) || std::abs(det) < 1e-10) return calculate_simple_affine(src, dst);
    // Inverse of the 2 x 2 part with the shift carried through it. Scale 2 with a shift of 10 in x
    // has det = 4 and gives x / 2 - 5.
    AffineCoefficients inv{e / det, -bb / det, (bb * f - c * e) / det, -d / det, a / det, (c * d - a * f) / det};
    if (!all_finite(inv.data(), 6)) return calculate_simple_affine(src, dst);
    return inv;
  } catch (...) {
    return calculate_simple_affine(src, dst);
  }
}

PerspectiveCoefficients calculate_perspective_coefficients(const Quad& src, const Quad& dst) {
  if (auto exact = solve_perspective_coefficients(src, dst)) return *exact;
  const AffineCoefficients a = calculate_affine_coefficients(src, dst);
  // Zero g and h hold the denominator at 1, so the affine map runs through the same warp code.
  return {a[0], a[1], a[2], a[3], a[4], a[5], 0.0, 0.0};
}

Image warp_perspective_region(const Image& layer, const PerspectiveCoefficients& k, const cv::Rect& roi,
                             imaging::Filter interpolation) {
  // Interpolating palette indices would mix unrelated colours. Inside apply_perspective_transform
  // this exception leads to the straight paste.
  if (layer.mode == Mode::P) throw std::invalid_argument("palette layer");
  return imaging::warp_projective(layer, k, roi, interpolation);
}

QuadPlacement place_layer_on_quad(double w, double h, const Quad& dst, Size size) {
  QuadPlacement at;
  // The far corners are w and h, not w - 1 and h - 1, since coordinates are continuous and the
  // last pixel ends at w.
  const Quad src{Point{0, 0}, Point{w, 0}, Point{w, h}, Point{0, h}};
  at.coeffs = calculate_perspective_coefficients(src, dst);
  std::vector<cv::Point2d> corners;
  for (const Point& p : dst) corners.emplace_back(p.x, p.y);
  at.mask = imaging::polygon_mask(cv::Size(size.width, size.height), corners);
  // The box of the non-zero mask pixels; callers test it for being empty before they warp.
  at.region = cv::boundingRect(at.mask);
  return at;
}

namespace {

// Clones even when the mode already fits, because the blending that follows writes in place and
// must not reach the caller's pixels.
Image as_rgba(const Image& img) { return img.mode == Mode::RGBA ? img.clone() : imaging::convert(img, Mode::RGBA); }

void require_same_size(const Image& a, const Image& b) {
  if (a.width() != b.width() || a.height() != b.height())
    throw std::invalid_argument("layer and photo differ in size");
}

}  // namespace

void blend_region_in_place(Image& out, const cv::Mat& layer, const cv::Rect& roi, const BlendSettings& blend) {
  if (out.mode != Mode::RGBA || layer.type() != CV_8UC4 || layer.size() != roi.size() ||
      (roi & cv::Rect(0, 0, out.width(), out.height())) != roi)
    throw std::invalid_argument("blend region does not fit");
  const double s = blend.strength;
  if (s == 0.0 || roi.empty()) return;
  const bool multiply = blend.mode == OverlayBlendMode::Multiply;
  if (s == 1.0 && !multiply) {
    // The window has to share its pixels with `out`, since nothing copies the composite back
    // afterwards.
    Image window = Image::wrap(Mode::RGBA, out.mat(roi));
    imaging::alpha_composite_at(window, Image::wrap(Mode::RGBA, layer), 0, 0);
    return;
  }
  // Strength 1 with multiply is the multiply composite: the same formulas with s = 1.
  const float sf = float(s);
  for (int y = 0; y < roi.height; ++y) {
    const uint8_t* l = layer.ptr<uint8_t>(y);
    uint8_t* o = out.mat.ptr<uint8_t>(roi.y + y) + roi.x * 4;
    for (int x = 0; x < roi.width * 4; x += 4) {
      if (l[x + 3] == 0) continue;  // A = 0: the base stays as it is
      const float la = float(l[x + 3]);
      // Layer alpha and strength combine into one weight: alpha 128 at strength 0.5 gives about
      // 0.251. Base 100 under layer 200 then becomes 125 in normal mode and 94 in multiply,
      // fractions being cut off.
      const float A = la / 255.0f * sf;
      for (int ch = 0; ch < 3; ++ch) {
        const float bv = o[x + ch], lv = l[x + ch];
        const float top = multiply ? bv * lv / 255.0f : lv;
        o[x + ch] = uint8_t(std::clamp(bv * (1.0f - A) + top * A, 0.0f, 255.0f));
      }
      // Alpha is the larger of the base's and the scaled layer's, so blending never makes the
      // photo more transparent.
      o[x + 3] = uint8_t(std::clamp(std::max(float(o[x + 3]), la * sf), 0.0f, 255.0f));
    }
  }
}

Image apply_multiply_composite(const Image& base, const Image& layer, const std::optional<cv::Rect>& region) {
  return apply_perspective_blending(base, layer, {1.0, OverlayBlendMode::Multiply}, region);
}

Image apply_perspective_blending(const Image& base_in, const Image& layer_in, const BlendSettings& blend,
                                 const std::optional<cv::Rect>& region) {
  const Image layer = layer_in.mode == Mode::RGBA ? layer_in : imaging::convert(layer_in, Mode::RGBA);
  require_same_size(base_in, layer);
  Image out = as_rgba(base_in);
  const cv::Rect all(0, 0, out.width(), out.height());
  // Clipping to the photo lets one rectangle index both the layer and the output, which are the
  // same size by now.
  const cv::Rect roi = region ? (*region & all) : all;
  blend_region_in_place(out, layer.mat(roi), roi, blend);
  return out;
}

Image overlay_pattern_at_position_normal(const Image& base, const Image& layer, const std::optional<Rect>& rect) {
  Image out = base.clone();
  if (!rect || base.empty() || layer.empty()) return out;
  const bool has_alpha = layer.mode == Mode::RGBA || layer.mode == Mode::LA;
  const Image src = layer.mode == base.mode ? layer : imaging::convert(layer, base.mode);
  cv::Mat alpha;
  // Alpha comes from the original layer because converting to the base's mode may drop it, as with
  // an RGB base.
  if (has_alpha) cv::extractChannel(layer.mat, alpha, layer.channels() - 1);
  // Only the rectangle's position counts here; the layer is pasted at its own size, without
  // scaling.
  const cv::Rect place(rect->x, rect->y, layer.width(), layer.height());
  const cv::Rect clip = place & cv::Rect(0, 0, base.width(), base.height());
  if (clip.empty()) return out;
  // The same area in layer coordinates: a 100 wide layer at x = -30 is clipped to x = 0, width 70,
  // and read from its column 30.
  const cv::Rect from(clip.x - place.x, clip.y - place.y, clip.width, clip.height);
  if (!has_alpha) {
    src.mat(from).copyTo(out.mat(clip));
    return out;
  }
  const int n = base.channels();
  for (int y = 0; y < clip.height; ++y) {
    const uint8_t* s = src.mat.ptr<uint8_t>(from.y + y) + from.x * n;
    const uint8_t* m = alpha.ptr<uint8_t>(from.y + y) + from.x;
    uint8_t* o = out.mat.ptr<uint8_t>(clip.y + y) + clip.x * n;
    for (int x = 0; x < clip.width; ++x) {
      const unsigned a = m[x];
      // Runs over every channel of the base, so a base with alpha has that channel blended by the
      // same weight.
      for (int ch = 0; ch < n; ++ch) {
        // Rounded division by 255, as a masked paste blends.
        const unsigned v = unsigned(o[x * n + ch]) * (255u - a) + unsigned(s[x * n + ch]) * a + 128u;
        // Full alpha with layer value 255 gives v = 65153, then (254 + 65153) >> 8 = 255, so an
        // opaque paste keeps the exact value.
        o[x * n + ch] = uint8_t(((v >> 8) + v) >> 8);
      }
    }
  }
  return out;
}

Image apply_perspective_transform(const Image& base, const Image& layer, const PerspectiveWarpParams& params) {
  const WarpGeometry& g = params.geometry;  // the render's own snapshot
  Image faded = params.edge_fade ? params.edge_fade(layer) : layer;
  if (!g.has_quad() || !g.pattern_rect || g.pattern_rect->width <= 0 || g.pattern_rect->height <= 0)
    return overlay_pattern_at_position_normal(base, faded, g.pattern_rect);
  try {
    Image out = as_rgba(base);
    // The source corners come from the pattern rectangle, not from the layer, so the layer must
    // already have that size to fill the quad; at half the width it would cover only half of the
    // source range.
    const QuadPlacement at =
        place_layer_on_quad(g.pattern_rect->width, g.pattern_rect->height, g.quad(), Size{out.width(), out.height()});
    const Image prewarped = preapply_concave_convex_to_pattern(faded, params.bulge);
    // Only the polygon's box is warped and blended: elsewhere the layer is transparent.
    if (at.region.empty()) return out;
    Image warped = warp_perspective_region(prewarped, at.coeffs, at.region);
    if (warped.mode != Mode::RGBA) warped = imaging::convert(warped, Mode::RGBA);
    // Clears what the warp put in the box but outside the quad, which matters most when an affine
    // fallback does not follow the four corners. The blend then skips these pixels because their
    // alpha is 0.
    warped.mat.setTo(cv::Scalar::all(0), at.mask(at.region) == 0);
    blend_region_in_place(out, warped.mat, at.region, params.blend);
    return out;
  } catch (...) {
    // Starts again from the untouched base, so a half-finished `out` is dropped; the faded layer
    // is reused and the bulge is left out.
    return overlay_pattern_at_position_normal(base, faded, g.pattern_rect);
  }
}

}  // namespace kelvora::raster::geometry

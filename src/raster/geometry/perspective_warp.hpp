#pragma once
// The four-point perspective warp of the pattern layer onto the photo, its
// coefficient chain, the compositing of a photo-sized warped layer and the
// straight fallback paste. Pure functions: every input arrives as an argument.
#include "imaging/resample.hpp"
#include "raster/geometry/geometry_types.hpp"

#include <opencv2/core.hpp>

#include "imaging/resample.hpp"

#include <optional>
#include <vector>

namespace kelvora::raster::geometry {

// Gaussian elimination with partial pivoting on an n x (n + 1) augmented
// matrix (row major); nothing when the system has no unique solution.
std::optional<std::vector<double>> solve_linear_system(std::vector<double> augmented, int n);

// Exact solve of the 8 x 8 system through the four pairs; nothing when the
// system is singular (coinciding corners, all four on one line).
std::optional<PerspectiveCoefficients> solve_perspective_coefficients(const Quad& src, const Quad& dst);
// The same 8 × 8 system solved by least squares (SVD): for a degenerate quad
// the minimum-norm solution instead of nothing. Coefficients that are not
// finite mean even that failed.
PerspectiveCoefficients solve_perspective_coefficients_least_squares(const Quad& src, const Quad& dst);
// The whole chain: exact solve, else least-squares affine, else similarity,
// else identity. Never fails. src are layer corners, dst photo corners.
PerspectiveCoefficients calculate_perspective_coefficients(const Quad& src, const Quad& dst);
// Least-squares forward affine fit, returned inverted (output to input);
// falls to calculate_simple_affine when the fit is singular (|det| < 1e-10).
AffineCoefficients calculate_affine_coefficients(const Quad& src, const Quad& dst);
// Similarity from the first edge (or the translation of the first corner),
// returned inverted; the identity when even that fails.
AffineCoefficients calculate_simple_affine(const Quad& src, const Quad& dst);

// Warps `layer` with the output-to-input map (bicubic unless told otherwise),
// computing only the output pixels inside `region` (output coordinates): the
// result has the region's size and the layer's mode; positions outside the
// layer are 0 in every channel. The sampling is the image core's.
imaging::Image warp_perspective_region(const imaging::Image& layer, const PerspectiveCoefficients& coeffs,
                                       const cv::Rect& region,
                                       imaging::Filter interpolation = imaging::Filter::Bicubic);

// Where a w×h layer lands when its corners (0, 0), (w, 0), (w, h), (0, h) go
// onto `dst` on an output of `size`: the output-to-input coefficients, the
// quad's mask over the output and the mask's bounding box (empty when the
// quad covers no pixel). Only that box needs warping.
struct QuadPlacement {
  PerspectiveCoefficients coeffs{};
  cv::Mat mask;
  cv::Rect region;
};
QuadPlacement place_layer_on_quad(double w, double h, const Quad& dst, Size size);

// `layer` (photo-sized) over `base` with the blend mode and strength; both are
// taken as RGBA, the result is RGBA. Strength 0 returns the base unchanged.
// `region`, when given, is where the layer may be visible: outside it the
// layer must be fully transparent, and those pixels are copied, not blended.
imaging::Image apply_perspective_blending(const imaging::Image& base, const imaging::Image& layer,
                                          const BlendSettings& blend,
                                          const std::optional<cv::Rect>& region = std::nullopt);
// Multiply at full strength: base*(1-A) + (base*layer/255)*A, alpha the larger.
// The blending above takes this road itself at strength 1 in multiply mode;
// no tool calls this name yet, it is kept as the named form of that step.
imaging::Image apply_multiply_composite(const imaging::Image& base, const imaging::Image& layer,
                                        const std::optional<cv::Rect>& region = std::nullopt);
// The blending above, in place: `layer` (RGBA, the size of `region`) over the
// area `region` of `out` (RGBA).
void blend_region_in_place(imaging::Image& out, const cv::Mat& layer, const cv::Rect& region,
                           const BlendSettings& blend);

// The straight paste at the rectangle's corner, through the layer's alpha when
// it has one; the photo border clips it and the result keeps the base's mode.
// Without a rectangle the base comes back unchanged.
imaging::Image overlay_pattern_at_position_normal(const imaging::Image& base, const imaging::Image& layer,
                                                  const std::optional<Rect>& rect);

// Inputs of the plain four-point warp: the geometry snapshot of the render,
// the blending, the bulge pre-warp and the edge fade (empty: no fade).
struct PerspectiveWarpParams {
  WarpGeometry geometry;
  BlendSettings blend;
  BulgeSettings bulge;
  LayerFilter edge_fade;
};

// The plain warp: fade, coefficients from the snapshot, bulge pre-warp,
// bicubic warp, polygon mask, blend. Any failure gives the straight paste of
// the faded layer. Returns RGBA unless it falls back to the paste.
imaging::Image apply_perspective_transform(const imaging::Image& base, const imaging::Image& layer,
                                           const PerspectiveWarpParams& params);

}  // namespace kelvora::raster::geometry

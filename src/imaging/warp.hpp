#pragma once
// Geometric resampling of the image core: the eight-coefficient projective
// map (which also carries every affine map) and the expanding rotation built
// on it. The warps of the tools (the designer's four-point warp, the collage's
// layer warp and rotation) all sample through `warp_projective`, so one
// coefficient set means the same pixels everywhere.
//
// Coordinates are continuous, pixel i covering [i, i + 1): an output pixel is
// sampled at its centre (x + 0.5, y + 0.5) mapped into the input. Channels are
// sampled each on their own (straight alpha); positions outside the input
// give 0 in every channel.
#include <array>

#include <opencv2/core.hpp>

#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace kelvora::imaging {

// Output-to-input map: input x = (a·x + b·y + c) / (g·x + h·y + 1),
// input y = (d·x + e·y + f) / (g·x + h·y + 1); an affine map has g = h = 0.
using ProjectiveCoefficients = std::array<double, 8>;

// The output pixels inside `region` (output coordinates), as an image of the
// region's size and the input's mode. `interpolation`: Nearest, Bilinear or
// Bicubic (any other filter samples bicubic). P images are refused
// (std::invalid_argument): palette indices cannot be interpolated.
Image warp_projective(const Image& src, const ProjectiveCoefficients& coefficients, const cv::Rect& region,
                      Filter interpolation = Filter::Bicubic);

// Rotates counter-clockwise by `degrees` about the picture's centre and
// enlarges the picture so that all of it fits (the bounding box of the turned
// corners, widened to whole pixels); the new area is 0 in every channel.
// Multiples of 90 degrees are exact turns without resampling.
Image rotate_expand(const Image& src, double degrees, Filter interpolation = Filter::Bicubic);

}  // namespace kelvora::imaging

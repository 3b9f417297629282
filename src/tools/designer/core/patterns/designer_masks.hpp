#pragma once
// The masks of the designer's own pattern types: the types that have no
// generator class of their own. Each function is pure apart from the random
// source it is handed: it turns effective slider values (density d, intensity
// i, size s) and a size into a CV_8UC1 mask, 0 being background.
#include "core/random.hpp"
#include "raster/draw_utils.hpp"

#include <opencv2/core.hpp>

#include <optional>

namespace kelvora::designer {

struct SliderValues {
  double density;
  double intensity;
  double size;
};

// "二维码": random square modules with three hollow corner marks. One draw
// per module cell, row by row.
struct QrLayout {
  int module;       // pixels per module
  int mark;         // side of a corner mark (three modules)
  double ink_prob;  // chance of a module being ink
};
QrLayout qrcode_layout(const SliderValues& v);
cv::Mat qrcode_mask(int width, int height, const SliderValues& v, Random& rng);

// "混沌": scattered pixels, jittered rows, discs and star spokes. An image 20
// pixels wide or high (or less) gets no stars: their centres would have no room.
cv::Mat chaos_mask(int width, int height, const SliderValues& v, Random& rng);

// "砖块纹": running-bond bricks painted in the pattern colour with joints in
// the background colour; the mask is the picture's grey (or its alpha when
// the background is transparent).
struct BrickLayout {
  int brick_width;
  int brick_height;
  int row_shift;  // of odd rows
};
BrickLayout brick_layout(const SliderValues& v);
cv::Mat brick_mask(int width, int height, const SliderValues& v, bool transparent_bg, const raster::Rgb& pattern_rgb,
                   const raster::Rgb& bg_rgb);

cv::Mat radial_ripple_mask(int width, int height, const SliderValues& v);
cv::Mat concentric_square_mask(int width, int height, const SliderValues& v);
cv::Mat radial_halftone_mask(int width, int height, const SliderValues& v);
cv::Mat distorted_stripe_mask(int width, int height, const SliderValues& v);
cv::Mat bidirectional_interference_mask(int width, int height, const SliderValues& v);
cv::Mat rotated_checker_mask(int width, int height, const SliderValues& v);

struct StarburstLayout {
  int rays;
  double ring_spacing;
  double ray_width;   // in ray periods
  double ring_width;  // pixels
  int value;
};
StarburstLayout starburst_layout(const SliderValues& v);
cv::Mat starburst_mask(int width, int height, const SliderValues& v);

struct SpiralLayout {
  double period;
  int arms;
  double band;
  int value;
};
SpiralLayout archimedean_spiral_layout(const SliderValues& v);
cv::Mat archimedean_spiral_mask(int width, int height, const SliderValues& v);

// Square rings: period, band and ring value.
struct SquareRingLayout {
  double period;
  double band;
  int value;
};
SquareRingLayout concentric_square_layout(const SliderValues& v);

}  // namespace kelvora::designer

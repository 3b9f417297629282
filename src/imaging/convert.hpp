#pragma once
// Mode conversions, alpha compositing and orientation turns.
#include "imaging/image.hpp"

#include <array>
#include <cstdint>

namespace kelvora::imaging {

// Grey value of an RGB colour with the BT.601 weights, truncated:
// (R*299 + G*587 + B*114) / 1000.
inline uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
  return uint8_t((r * 299u + g * 587u + b * 114u) / 1000u);
}

// Converts between any two modes. Alpha is dropped (not composited) when the
// target has none; a missing alpha becomes 255. P expands through its palette
// (its transparent index gives alpha 0). Converting to P keeps the exact colours
// when there are at most 256 of them (grey images get the identity grey ramp),
// otherwise an adaptive palette of 256 colours is made without dithering; from
// RGBA/LA, pixels with alpha below 128 share one transparent index.
Image convert(const Image& src, Mode to);

// Adaptive palette of at most max_colors (2..256) colours, without dithering.
Image quantize(const Image& src, int max_colors = 256);

// Porter-Duff "over" with straight (not premultiplied) alpha: src over dst.
// Both are taken as RGBA (converted when needed) and must be the same size;
// the result is RGBA.
Image alpha_composite(const Image& dst, const Image& src);

// src over dst with src placed at (x, y); parts outside dst are clipped.
void alpha_composite_at(Image& dst, const Image& src, int x, int y);

// Masked paste: `piece` placed at (x, y) on `canvas` through `mask` (CV_8UC1,
// the piece's size): every channel, alpha included, becomes
// P·m/255 + C·(1 − m/255), rounded to the nearest integer. Unlike "over",
// a half-covered pixel takes half of the piece's alpha too. Both images are
// taken as RGBA (the canvas is converted in place when it is not); parts
// outside the canvas are clipped.
void masked_paste(Image& canvas, const Image& piece, const cv::Mat& mask, int x, int y);
// The same through the piece's own alpha as the mask.
void masked_paste(Image& canvas, const Image& piece, int x, int y);

// Channel multiply of two 8-bit matrices of one size and channel count:
// a·b / 255, truncated (1 for 2 and 200, where rounding would give 2).
cv::Mat multiply_truncating(const cv::Mat& a, const cv::Mat& b);

// Flattens any mode onto an opaque colour: the result is RGB.
Image flatten(const Image& src, std::array<uint8_t, 3> background);

// Turns pixels as an EXIF orientation tag asks (1..8) so the picture is upright:
// 2 mirror, 3 rotate 180, 4 flip, 5 transpose, 6 rotate 90 clockwise,
// 7 transverse, 8 rotate 90 counter-clockwise. Other values return a copy.
Image apply_orientation(const Image& src, int orientation);

enum class Transpose { FlipLeftRight, FlipTopBottom, Rotate90, Rotate180, Rotate270, Transpose, Transverse };
// Rotations are counter-clockwise, as the usual imaging convention names them.
Image transpose(const Image& src, Transpose op);

}  // namespace kelvora::imaging

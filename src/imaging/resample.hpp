#pragma once
// Our own separable resampler. OpenCV's resize keeps the filter support fixed
// when shrinking and so aliases fine line patterns; here the support widens by
// the reduction factor (antialiased), as the usual imaging convention does:
//  - each output pixel centre maps to (x + 0.5) * in / out in the source,
//  - the kernel is stretched by max(1, in / out) and its weights normalised,
//  - weights are fixed point (22 fractional bits), horizontal pass first, each
//    pass rounding and clipping to 8 bits.
// Images with alpha (LA, RGBA) are resampled premultiplied so that clear
// pixels lend no colour to their neighbours. P images are always resized with
// Nearest (palette indices cannot be averaged).
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "imaging/image.hpp"

namespace kelvora::imaging {

enum class Filter { Nearest, Box, Bilinear, Hamming, Bicubic, Lanczos };

const char* filter_name(Filter f);

// Returns a new image of width x height (both at least 1). Same size: a copy.
Image resize(const Image& src, int width, int height, Filter filter = Filter::Bicubic);

// Scales to fit within max_width x max_height keeping the aspect ratio (never
// larger than the source), each side at least 1.
Image thumbnail(const Image& src, int max_width, int max_height, Filter filter = Filter::Bicubic);

// A nearest-neighbour resampling of rows of 3-byte pixels, worked out once
// for its columns and run on every row: out_row[x] = in_row[columns[x]] for
// x < out_width, every column below in_width. Where five output pixels come
// from at most five neighbouring source pixels (any enlargement), they move as
// one 16-byte shuffle on processors that have it.
class RgbRowGather {
 public:
  RgbRowGather(const int* columns, int out_width, int in_width);
  void operator()(const uint8_t* in_row, uint8_t* out_row) const;

 private:
  std::vector<int> columns_;
  // Output pixels 5g .. 5g + 4: the byte offset of their 16 source bytes (-1:
  // pixel by pixel) and where each output byte comes from in them.
  std::vector<int> sources_;
  std::vector<std::array<uint8_t, 16>> shuffles_;
};

// The same resampling into 4-byte pixels with alpha 255 (an opaque RGBA row
// straight from an RGB one): four output pixels whose sources lie in one
// 16-byte load move as one shuffle on processors that have it.
class RgbxRowGather {
 public:
  RgbxRowGather(const int* columns, int out_width, int in_width);
  void operator()(const uint8_t* in_row, uint8_t* out_row) const;

 private:
  std::vector<int> columns_;
  int in_width_ = 0;
  // Output pixels 4g .. 4g + 3 for the leading groups that fit one load: the
  // byte offset of their 16 source bytes and where each output byte comes from.
  std::vector<int> sources_;
  std::vector<std::array<uint8_t, 16>> shuffles_;
};

// The size thumbnail() gives a width x height picture: the picture's own size
// when it fits, else the fitting size whose aspect ratio is closest to it.
std::pair<int, int> thumbnail_size(int width, int height, int max_width, int max_height);

}  // namespace kelvora::imaging

#pragma once
// Small images made by the tests themselves.
#include "imaging/image.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvora::imaging::testing {

// A smooth pattern in every channel (alpha too), so that mix-ups of channels,
// rows or orientation show as large differences.
inline Image pattern(Mode mode, int w, int h) {
  Image img = Image::create(mode, w, h);
  const int ch = channels_of(mode);
  for (int y = 0; y < h; ++y) {
    uint8_t* p = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < ch; ++c) {
        int v = 0;
        switch (c) {
          case 0: v = x * 255 / std::max(1, w - 1); break;
          case 1: v = y * 255 / std::max(1, h - 1); break;
          case 2: v = (x + y) * 255 / std::max(1, w + h - 2); break;
          default: v = 255 - (x * 128 / std::max(1, w - 1)); break;
        }
        if (mode == Mode::LA && c == 1) v = 255 - (x * 128 / std::max(1, w - 1));
        p[x * ch + c] = uint8_t(v);
      }
    }
  }
  if (mode == Mode::P) {
    // 16 colours in 4x4 blocks, index 3 transparent.
    for (int i = 0; i < 16; ++i) img.palette.insert(img.palette.end(), {uint8_t(i * 16), uint8_t(255 - i * 16), uint8_t(i * 7)});
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.mat.at<uint8_t>(y, x) = uint8_t(((y / 4) * 4 + x / 4) % 16);
    img.transparency = 3;
  }
  return img;
}

// Largest absolute difference between two images of the same mode and size.
inline int max_diff(const Image& a, const Image& b) {
  if (a.mode != b.mode || a.width() != b.width() || a.height() != b.height()) return 1 << 20;
  cv::Mat d;
  cv::absdiff(a.mat, b.mat, d);
  double mx = 0;
  cv::minMaxLoc(d.reshape(1), nullptr, &mx);
  return int(mx);
}

inline double mean_diff(const Image& a, const Image& b) {
  cv::Mat d;
  cv::absdiff(a.mat, b.mat, d);
  return cv::mean(d.reshape(1))[0];
}

}  // namespace kelvora::imaging::testing

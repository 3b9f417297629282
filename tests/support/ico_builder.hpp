#pragma once
// Builds Windows icon files in memory for the icon reader's tests: the
// directory, 40-byte DIB entries (32-bit with alpha, 8-bit with a palette and
// an AND mask) and PNG entries.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/codec.hpp"
#include "imaging/image.hpp"

namespace kelvora::testing::ico {

using Image = kelvora::imaging::Image;
using Buf = std::vector<uint8_t>;

inline void le16(Buf& b, uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
inline void le32(Buf& b, uint32_t v) {
  le16(b, v & 0xffff);
  le16(b, v >> 16);
}

struct Entry {
  int w, h, bits;
  Buf data;
};

inline Buf make_ico(const std::vector<Entry>& entries) {
  Buf b;
  le16(b, 0);
  le16(b, 1);
  le16(b, static_cast<uint32_t>(entries.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (const auto& e : entries) {
    b.push_back(static_cast<uint8_t>(e.w == 256 ? 0 : e.w));
    b.push_back(static_cast<uint8_t>(e.h == 256 ? 0 : e.h));
    b.push_back(0);
    b.push_back(0);
    le16(b, 1);
    le16(b, static_cast<uint32_t>(e.bits));
    le32(b, static_cast<uint32_t>(e.data.size()));
    le32(b, offset);
    offset += static_cast<uint32_t>(e.data.size());
  }
  for (const auto& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

inline Buf dib_header(int w, int h, int bits, uint32_t colors = 0) {
  Buf b;
  le32(b, 40);
  le32(b, static_cast<uint32_t>(w));
  le32(b, static_cast<uint32_t>(h * 2));
  le16(b, 1);
  le16(b, static_cast<uint32_t>(bits));
  le32(b, 0);
  le32(b, 0);
  le32(b, 0);
  le32(b, 0);
  le32(b, colors);
  le32(b, 0);
  return b;
}

// 2x2, 32-bit BGRA, rows bottom-up: bottom row blue (opaque) + clear; top row red + half green.
inline Buf dib32() {
  Buf b = dib_header(2, 2, 32);
  for (uint8_t v : {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255, 0, 255, 0, 128}) b.push_back(v);
  for (int i = 0; i < 8; ++i) b.push_back(0);  // AND mask (unused with alpha)
  return b;
}

// 3x2, 8-bit palette (2 colours), mask makes the top-left pixel transparent.
inline Buf dib8() {
  Buf b = dib_header(3, 2, 8, 2);
  for (uint8_t v : {0, 0, 0, 0, 255, 255, 255, 0}) b.push_back(v);  // black, white
  for (uint8_t v : {1, 1, 1, 0, 0, 0, 0, 0}) b.push_back(v);          // bottom row white, top row black (stride 4)
  for (uint8_t v : {0, 0, 0, 0, 0x80, 0, 0, 0}) b.push_back(v);       // mask: bottom row clear; top row pixel 0 set
  return b;
}

inline Buf png_of(const Image& img) {
  auto r = kelvora::imaging::encode_image(img, kelvora::imaging::ImageFormat::PNG);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Buf{};
}

inline cv::Vec4b at(const Image& img, int x, int y) { return img.mat.at<cv::Vec4b>(y, x); }

}  // namespace kelvora::testing::ico

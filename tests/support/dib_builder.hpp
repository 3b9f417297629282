#pragma once
// Builds device-independent bitmaps (DIB) in memory for the DIB reader's and
// the BMP codec's tests: any header size (12 for BITMAPCOREHEADER, 40 and the
// later versions), colour masks, a palette and raw pixel bytes; and the BMP
// file around one (the 14-byte file header).
#include <array>
#include <cstdint>
#include <vector>

namespace kelvora::testing::dib {

using Buf = std::vector<uint8_t>;

inline void put16(Buf& b, uint32_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
inline void put32(Buf& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

struct Bitmap {
  uint32_t header = 40;       // 12, 40, 52, 56, 108, 124 (or anything, for hostile cases)
  int32_t width = 2;
  int32_t height = 2;         // as stored: negative for top-down rows, doubled for icons
  int bits = 24;
  uint32_t compression = 0;   // BI_RGB 0, BI_RLE8 1, BI_RLE4 2, BI_BITFIELDS 3, BI_ALPHABITFIELDS 6
  uint32_t colours_used = 0;  // biClrUsed
  std::vector<uint32_t> masks;                  // written from byte 40: inside a larger header, else after it
  std::vector<std::array<uint8_t, 3>> palette;  // RGB; written BGR0 (BGR after a 12-byte header)
  Buf pixels;                                   // rows as stored, padding included
};

// Header, masks, palette and pixels, packed one after the other.
inline Buf build(const Bitmap& s) {
  Buf b;
  put32(b, s.header);
  if (s.header == 12) {
    put16(b, uint32_t(s.width)), put16(b, uint32_t(s.height)), put16(b, 1), put16(b, uint32_t(s.bits));
  } else {
    put32(b, uint32_t(s.width)), put32(b, uint32_t(s.height)), put16(b, 1), put16(b, uint32_t(s.bits));
    put32(b, s.compression), put32(b, uint32_t(s.pixels.size())), put32(b, 2835), put32(b, 2835);
    put32(b, s.colours_used), put32(b, 0);
    for (uint32_t m : s.masks) put32(b, m);
    if (b.size() < s.header) b.resize(s.header, 0);
  }
  for (const auto& c : s.palette) {
    b.insert(b.end(), {c[2], c[1], c[0]});
    if (s.header != 12) b.push_back(0);
  }
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  return b;
}

// The bytes of a BMP file holding `dib`, whose pixels start `pixels_at`
// bytes into it.
inline Buf bmp_file(const Buf& dib, uint32_t pixels_at) {
  Buf b = {'B', 'M'};
  put32(b, uint32_t(14 + dib.size())), put32(b, 0), put32(b, 14 + pixels_at);
  b.insert(b.end(), dib.begin(), dib.end());
  return b;
}

// A packed DIB (pixels right after header, masks and palette) as a BMP file.
inline Buf bmp_file(const Bitmap& s) {
  const Buf d = build(s);
  return bmp_file(d, uint32_t(d.size() - s.pixels.size()));
}

}  // namespace kelvora::testing::dib

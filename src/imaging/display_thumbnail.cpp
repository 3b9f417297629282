/*
 * Shrinks a picture in two stages: k x k blocks are averaged in integer arithmetic, then resize
 * brings that smaller copy to the exact size. display_thumbnail works out the size and picks k;
 * block_average allocates the output and selects by mode the average_rows instance, whose channel
 * count and alpha handling are fixed at compile time. Palette pictures bypass the averaging.
 */
#include "imaging/display_thumbnail.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace kelvora::imaging {

namespace {

// Sums of one row of blocks, per output pixel and channel; with alpha the
// colour sums are of colour x alpha.
template <int C, bool Alpha>
void average_rows(const Image& src, int k, Image& out) {
  const int w = src.width(), h = src.height();
  const int ow = out.width(), oh = out.height();
  std::vector<uint32_t> sums(size_t(ow) * C);
  for (int oy = 0; oy < oh; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const int y0 = oy * k, y1 = std::min(h, y0 + k);
    for (int y = y0; y < y1; ++y) {
      const uint8_t* p = src.mat.ptr<uint8_t>(y);
      uint32_t* s = sums.data();
      for (int ox = 0; ox < ow; ++ox, s += C) {
        const int x1 = std::min(w, (ox + 1) * k);
        uint32_t acc[C] = {};
        // p is not reset between blocks: they abut, so it walks the source row exactly once.
        for (int x = ox * k; x < x1; ++x, p += C) {
          if constexpr (Alpha) {
            const uint32_t a = p[C - 1];
            for (int c = 0; c < C - 1; ++c) acc[c] += p[c] * a;
            acc[C - 1] += a;
          } else {
            for (int c = 0; c < C; ++c) acc[c] += p[c];
          }
        }
        for (int c = 0; c < C; ++c) s[c] += acc[c];
      }
    }
    uint8_t* d = out.mat.ptr<uint8_t>(oy);
    const uint32_t* s = sums.data();
    for (int ox = 0; ox < ow; ++ox, s += C, d += C) {
      // The divisor counts the pixels really summed: 10 columns at k = 4 leave 10 - 8 = 2 for the
      // last block.
      const uint32_t n = uint32_t(std::min(w, (ox + 1) * k) - ox * k) * uint32_t(y1 - y0);
      if constexpr (Alpha) {
        const uint32_t a = s[C - 1];
        // Adding half the divisor rounds to nearest. A pixel of 200 at alpha 255 beside a clear
        // one gives (51000 + 127) / 255 = 200, undimmed, and alpha (255 + 1) / 2 = 128. A zero
        // alpha sum must not be divided by.
        for (int c = 0; c < C - 1; ++c) d[c] = a ? uint8_t((s[c] + a / 2) / a) : 0;
        d[C - 1] = uint8_t((a + n / 2) / n);
      } else {
        for (int c = 0; c < C; ++c) d[c] = uint8_t((s[c] + n / 2) / n);
      }
    }
  }
}

}  // namespace

Image block_average(const Image& src, int k) {
  if (src.mode == Mode::P) throw std::invalid_argument("block_average: palette indices cannot be averaged");
  k = std::clamp(k, 1, 250);  // 250 x 250 x 255 x 255 still fits 32 bits
  if (k == 1 || src.empty()) return src.clone();
  Image out = Image::create(src.mode, (src.width() + k - 1) / k, (src.height() + k - 1) / k);
  switch (src.mode) {
    case Mode::L: average_rows<1, false>(src, k, out); break;
    case Mode::LA: average_rows<2, true>(src, k, out); break;
    case Mode::RGB: average_rows<3, false>(src, k, out); break;
    case Mode::RGBA: average_rows<4, true>(src, k, out); break;
    case Mode::P: break;
  }
  return out;
}

Image display_thumbnail(const Image& src, int bound_w, int bound_h, Filter finish) {
  if (src.empty()) return {};
  const auto [w, h] = thumbnail_size(src.width(), src.height(), std::max(1, bound_w), std::max(1, bound_h));
  if (w == src.width() && h == src.height()) return src.clone();
  if (src.mode == Mode::P) return resize(src, w, h, Filter::Nearest);
  // The smaller quotient, rounded down, keeps both sides at least as large as the target: 4000 x
  // 3000 for 900 x 675 gives k = 4 and a copy of 1000 x 750.
  const int k = std::min(src.width() / w, src.height() / h);
  if (k < 2) return resize(src, w, h, finish);
  return resize(block_average(src, k), w, h, finish);
}

}  // namespace kelvora::imaging

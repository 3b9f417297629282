/*
 * Scales images by turning each side's size change into a table of source windows and integer
 * weights, then running those tables over rows and columns. resize() checks its input and picks
 * the path: a plain copy, picked pixels for Nearest and palette images, or the weighted passes,
 * with colour multiplied by alpha before them and divided after. The weighted path computes both
 * tables first, because the vertical one decides which source rows the horizontal pass must
 * produce. The two row gatherers prepare byte shuffles for a fixed list of columns in their
 * constructors and then only read them on each call. thumbnail() works out a fitting size and
 * hands it to resize().
 */
#include "imaging/resample.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/race_checks.hpp"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace kelvora::imaging {
namespace {

// 22 fractional bits leave room in an int32_t for an 8-bit sample and two spare bits. A full sum
// is 255 * 2^22, about 1.07e9, roughly half the int32_t limit, so sums that overshoot through
// negative weights still have headroom.
constexpr int kPrecisionBits = 32 - 8 - 2;

// Half open, so a source pixel exactly between two outputs counts once. Shrinking 3 pixels to 2,
// the middle one lies on the border and goes to output 0, which averages pixels 0 and 1; output 1
// is pixel 2 alone.
double box_filter(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }
double bilinear_filter(double x) {
  x = std::fabs(x);
  return x < 1.0 ? 1.0 - x : 0.0;
}
double hamming_filter(double x) {
  x = std::fabs(x);
  // The limit at 0, where sin(x) / x would be 0 / 0.
  if (x == 0.0) return 1.0;
  if (x >= 1.0) return 0.0;
  x *= M_PI;
  return std::sin(x) / x * (0.54 + 0.46 * std::cos(x));
}
// Piecewise cubic that is 1 at the centre and 0 at distances 1 and 2. Between 1 and 2 it is
// negative (-0.0625 at 1.5), so sums can leave 0..255 and clip8 has to clamp them.
double bicubic_filter(double x) {
  constexpr double a = -0.5;
  x = std::fabs(x);
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}
double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= M_PI;
  return std::sin(x) / x;
}
// A sinc windowed by a sinc three times as wide, cut off at distance 3.
double lanczos_filter(double x) {
  if (x > -3.0 && x < 3.0) return sinc(x) * sinc(x / 3);
  return 0.0;
}

// A weight function with its half width in source pixels at scale 1; fn must be zero beyond
// support, because precompute cuts its windows there.
struct Kernel {
  double (*fn)(double);
  double support;
};

Kernel kernel_of(Filter f) {
  switch (f) {
    case Filter::Box: return {box_filter, 0.5};
    case Filter::Bilinear: return {bilinear_filter, 1.0};
    case Filter::Hamming: return {hamming_filter, 1.0};
    case Filter::Bicubic: return {bicubic_filter, 2.0};
    case Filter::Lanczos: return {lanczos_filter, 3.0};
    // resize() sends Nearest to nearest() before asking for a kernel; the bilinear return below
    // just gives the function a value for it.
    case Filter::Nearest: break;
  }
  return {bilinear_filter, 1.0};
}

// Per output pixel: first source index, tap count and fixed-point weights.
struct Coeffs {
  // Stride of weights: output i has its taps at i * ksize, and the slots after count[i] stay 0.
  int ksize = 0;
  std::vector<int> first, count;
  std::vector<int32_t> weights;  // out_size * ksize
};

// Builds the window and weights for one axis. Shrinking 100 to 25 with bicubic gives scale 4,
// support 8 and ksize 17; output 10 has its centre at 42, so its window is source pixels 34 to 49,
// 16 taps. Both sizes must be at least 1.
Coeffs precompute(int in_size, int out_size, Kernel k) {
  const double scale = double(in_size) / out_size;
  // When enlarging, the stretch stays at 1, so the kernel keeps its own width and interpolates
  // between neighbours.
  const double filterscale = std::max(scale, 1.0);
  const double support = k.support * filterscale;
  Coeffs c;
  c.ksize = int(std::ceil(support)) * 2 + 1;
  c.first.resize(size_t(out_size));
  c.count.resize(size_t(out_size));
  c.weights.assign(size_t(out_size) * size_t(c.ksize), 0);
  std::vector<double> w(size_t(c.ksize));
  const double ss = 1.0 / filterscale;
  for (int xx = 0; xx < out_size; ++xx) {
    const double center = (xx + 0.5) * scale;
    int xmin = int(center - support + 0.5);
    if (xmin < 0) xmin = 0;
    int xmax = int(center + support + 0.5);
    if (xmax > in_size) xmax = in_size;
    // From here xmax is a tap count, no longer an end index.
    xmax -= xmin;
    double total = 0.0;
    for (int x = 0; x < xmax; ++x) {
      // The distance between pixel centres, brought back to kernel units by ss.
      const double v = k.fn((x + xmin - center + 0.5) * ss);
      w[size_t(x)] = v;
      total += v;
    }
    int32_t* out = &c.weights[size_t(xx) * size_t(c.ksize)];
    for (int x = 0; x < xmax; ++x) {
      // Dividing by the sum makes windows cut off at the image edge weigh as much as full ones, so
      // borders do not darken.
      const double v = total != 0.0 ? w[size_t(x)] / total : 0.0;
      const double scaled = v * (1 << kPrecisionBits);
      // The cast truncates towards zero, so half is added away from zero to round both signs to
      // the nearest step.
      out[x] = int32_t(scaled < 0 ? scaled - 0.5 : scaled + 0.5);
    }
    c.first[size_t(xx)] = xmin;
    c.count[size_t(xx)] = xmax;
  }
  return c;
}

// Drops the fractional bits and clamps. The shift must come first and keep the sign, so that a
// negative sum ends as 0 and does not wrap to a bright value.
KELVORA_UNCHECKED_PIXEL_LOOP inline uint8_t clip8(int32_t v) {
  v >>= kPrecisionBits;
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Hot loops get an AVX2 clone where the processor has it (picked at load time).
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KELVORA_SIMD_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define KELVORA_SIMD_CLONES
#endif

// One output row of the horizontal pass. The source row has SCH channels
// (3 is padded to 4 so each tap is one vector operation); CH are written.
template <int SCH, int CH>
KELVORA_UNCHECKED_PIXEL_LOOP inline void horizontal_row(const uint8_t* src, uint8_t* dst, int out_w, const Coeffs& c) {
  // Half of one output step, so the shift in clip8 rounds to nearest. Samples 10 and 11 at equal
  // weights sum to 10.5 steps, and the added half gives 11.
  constexpr int32_t init = 1 << (kPrecisionBits - 1);
  const int32_t* weights = c.weights.data();
  const int* first = c.first.data();
  const int* count = c.count.data();
  for (int xx = 0; xx < out_w; ++xx) {
    const int32_t* k = weights + size_t(xx) * size_t(c.ksize);
    const uint8_t* s = src + first[xx] * SCH;
    const int n = count[xx];
    int32_t acc[SCH];
    for (int ch = 0; ch < SCH; ++ch) acc[ch] = init;
    for (int x = 0; x < n; ++x, s += SCH) {
      const int32_t w = k[x];
      for (int ch = 0; ch < SCH; ++ch) acc[ch] += int32_t(s[ch]) * w;
    }
    for (int ch = 0; ch < CH; ++ch) dst[xx * CH + ch] = clip8(acc[ch]);
  }
}

// Eight source rows at a time: the rows are interleaved column by column into
// a small buffer, so that every tap is one multiply-add over 8 x CH adjacent
// samples (whole vectors, no padding of three channels to four). Integer sums
// do not depend on their order: the bytes are those of the row-by-row pass.
constexpr int kBlockRows = 8;

// Filters rows y0 to y0 + 7 of out from the rows of in that lie row0 further down. In buf a source
// column takes L adjacent bytes, row after row: with 3 channels L is 24, so column 5, row 2,
// channel 1 is at 5 * 24 + 2 * 3 + 1 = 127. The caller must make sure that eight rows remain.
template <int CH>
KELVORA_UNCHECKED_PIXEL_LOOP inline void horizontal_block(const cv::Mat& in, cv::Mat& out, int y0, int row0,
                                                         const Coeffs& c, std::vector<uint8_t>& buf) {
  constexpr int L = kBlockRows * CH;
  constexpr int32_t init = 1 << (kPrecisionBits - 1);
  const int in_w = in.cols, out_w = out.cols;
  // The caller passes the same buffer for each block, so only the first one allocates.
  buf.resize(static_cast<size_t>(in_w) * L);
  for (int r = 0; r < kBlockRows; ++r) {
    const uint8_t* src = in.ptr<uint8_t>(y0 + r + row0);
    uint8_t* b = buf.data() + r * CH;
    for (int x = 0; x < in_w; ++x, src += CH, b += L)
      for (int ch = 0; ch < CH; ++ch) b[ch] = src[ch];
  }
  uint8_t* dst[kBlockRows];
  for (int r = 0; r < kBlockRows; ++r) dst[r] = out.ptr<uint8_t>(y0 + r);
  const int32_t* weights = c.weights.data();
  for (int xx = 0; xx < out_w; ++xx) {
    const int32_t* k = weights + size_t(xx) * size_t(c.ksize);
    const uint8_t* s = buf.data() + size_t(c.first[size_t(xx)]) * L;
    const int n = c.count[size_t(xx)];
    int32_t acc[L];
    for (int i = 0; i < L; ++i) acc[i] = init;
    for (int x = 0; x < n; ++x, s += L) {
      const int32_t w = k[x];
      for (int i = 0; i < L; ++i) acc[i] += int32_t(s[i]) * w;
    }
    for (int r = 0; r < kBlockRows; ++r)
      for (int ch = 0; ch < CH; ++ch) dst[r][xx * CH + ch] = clip8(acc[r * CH + ch]);
  }
}

// Takes full blocks of eight rows first and the rest singly: 21 rows make two blocks, and rows 16
// to 20 go through horizontal_row.
template <int CH>
KELVORA_SIMD_CLONES KELVORA_UNCHECKED_PIXEL_LOOP void horizontal(const cv::Mat& in, cv::Mat& out, int row0,
                                                                 const Coeffs& c) {
  const int out_w = out.cols;
  int y = 0;
  std::vector<uint8_t> block;
  for (; y + kBlockRows <= out.rows; y += kBlockRows) horizontal_block<CH>(in, out, y, row0, c, block);
  std::vector<uint8_t> padded(CH == 3 ? static_cast<size_t>(in.cols) * 4 : 0);
  for (; y < out.rows; ++y) {
    const uint8_t* src = in.ptr<uint8_t>(y + row0);
    uint8_t* dst = out.ptr<uint8_t>(y);
    if constexpr (CH == 3) {
      uint8_t* p = padded.data();
      // The fourth byte is 0 and its sum is never written out.
      for (int x = 0; x < in.cols; ++x, p += 4, src += 3) p[0] = src[0], p[1] = src[1], p[2] = src[2], p[3] = 0;
      horizontal_row<4, 3>(padded.data(), dst, out_w, c);
    } else {
      horizontal_row<CH, CH>(src, dst, out_w, c);
    }
  }
}

// Adds whole source rows, each times its weight, into one row of sums, so memory is read along
// rows and not down columns. The table counts rows of the full source, while row 0 of in is source
// row row_shift; hence the subtraction.
KELVORA_SIMD_CLONES KELVORA_UNCHECKED_PIXEL_LOOP void vertical(const cv::Mat& in, cv::Mat& out, const Coeffs& c,
                                                               int row_shift) {
  const int n_elems = out.cols * out.channels();
  constexpr int32_t init = 1 << (kPrecisionBits - 1);
  std::vector<int32_t> acc(static_cast<size_t>(n_elems));
  for (int yy = 0; yy < out.rows; ++yy) {
    const int32_t* k = &c.weights[size_t(yy) * size_t(c.ksize)];
    const int first = c.first[size_t(yy)] - row_shift;
    const int n = c.count[size_t(yy)];
    std::fill(acc.begin(), acc.end(), init);
    int32_t* a = acc.data();
    for (int y = 0; y < n; ++y) {
      const uint8_t* s = in.ptr<uint8_t>(first + y);
      const int32_t w = k[y];
      for (int i = 0; i < n_elems; ++i) a[i] += int32_t(s[i]) * w;
    }
    uint8_t* d = out.ptr<uint8_t>(yy);
    for (int i = 0; i < n_elems; ++i) d[i] = clip8(a[i]);
  }
}

// Turns the run-time channel count into a template argument, so that the inner loops have fixed
// lengths.
void horizontal_any(const cv::Mat& in, cv::Mat& out, int row0, const Coeffs& c) {
  switch (in.channels()) {
    case 1: horizontal<1>(in, out, row0, c); break;
    case 2: horizontal<2>(in, out, row0, c); break;
    case 3: horizontal<3>(in, out, row0, c); break;
    case 4: horizontal<4>(in, out, row0, c); break;
    default: throw std::invalid_argument("unsupported channel count");
  }
}

// The rows an unchecked pass reads and writes, declared to the race checks.
void declare_rows(const cv::Mat& m, int first, int last, bool written) {
  // Covers the pixels of a row without any padding that follows them, which is why rows are
  // declared one by one.
  const size_t bytes = size_t(m.cols) * m.elemSize();
  for (int y = first; y < last; ++y) {
    if (written)
      race_checks::declare_write(const_cast<uint8_t*>(m.ptr<uint8_t>(y)), bytes);
    else
      race_checks::declare_read(m.ptr<uint8_t>(y), bytes);
  }
}

cv::Mat resample(const cv::Mat& in, int out_w, int out_h, Kernel k) {
  const bool need_h = out_w != in.cols;
  const bool need_v = out_h != in.rows;
  const Coeffs ch = precompute(in.cols, out_w, k);
  const Coeffs cv_ = precompute(in.rows, out_h, k);
  // Only the source rows the vertical pass reads are resampled horizontally.
  const int row_first = cv_.first.front();
  // Windows only move down as the output row grows, so the start of the first and the end of the
  // last bound every row that is read.
  const int row_last = cv_.first.back() + cv_.count.back();
  cv::Mat cur = in;
  int shift = 0;
  if (need_h) {
    cv::Mat tmp(row_last - row_first, out_w, in.type());
    declare_rows(in, row_first, row_last, false);
    declare_rows(tmp, 0, tmp.rows, true);
    horizontal_any(in, tmp, row_first, ch);
    cur = tmp;
    // Row 0 of tmp is source row row_first; vertical() needs this offset to find its rows.
    shift = row_first;
  }
  // With the height unchanged the vertical windows span all source rows, so tmp is already the
  // full result. If neither side changes, the clone gives the caller pixels of its own, since cur
  // only shares those of in.
  if (!need_v) return need_h ? cur : in.clone();
  cv::Mat out(out_h, out_w, in.type());
  declare_rows(cur, row_first - shift, row_last - shift, false);
  declare_rows(out, 0, out.rows, true);
  vertical(cur, out, cv_, shift);
  return out;
}

cv::Mat nearest(const cv::Mat& in, int out_w, int out_h) {
  std::vector<int> xs(static_cast<size_t>(out_w));
  const double sx = double(in.cols) / out_w, sy = double(in.rows) / out_h;
  // Takes the source pixel under the output pixel's centre: 4 columns to 2 gives columns 1 and 3.
  // The min keeps rounding at the right edge inside the row.
  for (int x = 0; x < out_w; ++x) xs[size_t(x)] = std::min(in.cols - 1, int((x + 0.5) * sx));
  cv::Mat out(out_h, out_w, in.type());
  const size_t es = in.elemSize();
  std::optional<RgbRowGather> rgb;
  if (es == 3) rgb.emplace(xs.data(), out_w, in.cols);
  // No source row is -1, so the first output row is always built and the copy from y - 1 never
  // reaches above the image.
  int last_sy = -1;
  for (int y = 0; y < out_h; ++y) {
    const int sy_i = std::min(in.rows - 1, int((y + 0.5) * sy));
    const uint8_t* s = in.ptr<uint8_t>(sy_i);
    uint8_t* d = out.ptr<uint8_t>(y);
    // An enlargement repeats source rows: the row made last is copied whole.
    if (sy_i == last_sy) {
      std::memcpy(d, out.ptr<uint8_t>(y - 1), static_cast<size_t>(out_w) * es);
      continue;
    }
    last_sy = sy_i;
    if (es == 1) {
      for (int x = 0; x < out_w; ++x) d[x] = s[xs[size_t(x)]];
    } else if (es == 4) {
      // Whole pixels as one word: a copy call per pixel costs more than the pixel.
      for (int x = 0; x < out_w; ++x) std::memcpy(d + size_t(x) * 4, s + size_t(xs[size_t(x)]) * 4, 4);
    } else if (es == 3) {
      (*rgb)(s, d);
    } else {
      for (int x = 0; x < out_w; ++x) std::copy_n(s + size_t(xs[size_t(x)]) * es, es, d + size_t(x) * es);
    }
  }
  return out;
}

// a * b / 255 rounded to nearest without a division, for factors up to 255: 200 * 128 gives 25728
// after the 128, then (100 + 25728) >> 8 = 100.
inline uint8_t muldiv255(uint32_t a, uint32_t b) {
  const uint32_t t = a * b + 128;
  return uint8_t(((t >> 8) + t) >> 8);
}

// Straight alpha to premultiplied and back, in place; alpha is the last channel.
void premultiply(cv::Mat& m) {
  const int ch = m.channels();
  for (int y = 0; y < m.rows; ++y) {
    uint8_t* p = m.ptr<uint8_t>(y);
    for (int x = 0; x < m.cols; ++x, p += ch) {
      const uint32_t a = p[ch - 1];
      // Multiplying by 255 / 255 would give the same bytes back.
      if (a == 255) continue;
      for (int c = 0; c < ch - 1; ++c) p[c] = muldiv255(p[c], a);
    }
  }
}

// min(255, 255 * v / a) for every alpha a and value v (a = 0 gives 0): one
// look-up instead of a division per channel on enlarged pictures whose
// edges are soft.
const std::array<std::array<uint8_t, 256>, 256>& unpremultiply_table() {
  // Built on first use, once even if several threads arrive together, and kept on the heap because
  // it takes 64 KB. The quotient is cut, not rounded: 100 at alpha 128 gives 199. The cap matters
  // where a filter's overshoot leaves a colour above its alpha, as 130 at alpha 128, which would
  // be 258.
  static const auto table = [] {
    auto t = std::make_unique<std::array<std::array<uint8_t, 256>, 256>>();
    for (uint32_t a = 0; a < 256; ++a)
      for (uint32_t v = 0; v < 256; ++v) (*t)[a][v] = a == 0 ? 0 : uint8_t(std::min<uint32_t>(255, 255 * v / a));
    return t;
  }();
  return *table;
}

void unpremultiply(cv::Mat& m) {
  const int ch = m.channels();
  const auto& table = unpremultiply_table();
  for (int y = 0; y < m.rows; ++y) {
    uint8_t* p = m.ptr<uint8_t>(y);
    for (int x = 0; x < m.cols; ++x, p += ch) {
      // Uses the resampled alpha, so this has to run after both passes.
      const uint32_t a = p[ch - 1];
      if (a == 255) continue;
      const auto& row = table[a];
      for (int c = 0; c < ch - 1; ++c) p[c] = row[p[c]];
    }
  }
}

}  // namespace

// Plans one shuffle for each five output pixels, 15 bytes. Columns 10, 10, 11, 11, 12 load from
// byte 30 and use the indices 0 1 2 0 1 2 3 4 5 3 4 5 6 7 8. Pixels beyond the last full group are
// left to the call operator.
RgbRowGather::RgbRowGather(const int* columns, int out_width, int in_width)
    : columns_(columns, columns + std::max(0, out_width)) {
  const int row_bytes = 3 * static_cast<int>(columns_.size());
  const size_t groups = columns_.size() / 5;
  // A group keeps -1 unless it passes the test below. At width 10 the second group would store up
  // to byte 31 of a 30-byte row, so it stays pixel by pixel.
  sources_.assign(groups, -1);
  shuffles_.resize(groups);
  for (size_t g = 0; g < groups; ++g) {
    const int* c = columns_.data() + 5 * g;
    const int lo = *std::min_element(c, c + 5), hi = *std::max_element(c, c + 5);
    // The five source pixels lie in one 16-byte load inside the source row,
    // and the 16-byte store (its last byte is the next group's first, written
    // again after it) stays inside the output row.
    if (hi - lo > 4 || 3 * lo + 16 > 3 * in_width || 15 * static_cast<int>(g) + 16 > row_bytes) continue;
    sources_[g] = 3 * lo;
    for (int j = 0; j < 5; ++j)
      for (int k = 0; k < 3; ++k) shuffles_[g][size_t(3 * j + k)] = static_cast<uint8_t>(3 * (c[j] - lo) + k);
    // An index with its high bit set makes the shuffle write a zero.
    shuffles_[g][15] = 0x80;
  }
}

namespace {

// Copies output pixels first to last - 1 one by one; it serves groups without a shuffle and the
// end of the row.
void gather_rgb_pixels(const uint8_t* in_row, const int* columns, int first, int last, uint8_t* out_row) {
  for (int x = first; x < last; ++x) {
    const uint8_t* p = in_row + size_t(columns[x]) * 3;
    uint8_t* q = out_row + size_t(x) * 3;
    q[0] = p[0], q[1] = p[1], q[2] = p[2];
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define KELVORA_HAVE_SSSE3_GATHER 1
// Compiled for SSSE3 whatever the build targets, so call it only after have_ssse3() has said yes.
__attribute__((target("ssse3"))) void gather_rgb_groups_ssse3(const uint8_t* in_row, const int* columns,
                                                              const int* sources,
                                                              const std::array<uint8_t, 16>* shuffles,
                                                              size_t count, uint8_t* out_row) {
  // Groups must run in ascending order: each 16-byte store puts a zero on the first byte of the
  // next group, which that group or the pixel loop after it then overwrites.
  for (size_t g = 0; g < count; ++g) {
    if (sources[g] < 0) {
      gather_rgb_pixels(in_row, columns, static_cast<int>(5 * g), static_cast<int>(5 * g + 5), out_row);
      continue;
    }
    const __m128i shuffle = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles[g].data()));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_row + sources[g]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_row + 15 * g), _mm_shuffle_epi8(v, shuffle));
  }
}

bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

// Shuffled groups first, then the remaining pixels; without SSSE3 done stays 0 and the loop does
// the whole row.
void RgbRowGather::operator()(const uint8_t* in_row, uint8_t* out_row) const {
  int done = 0;
#ifdef KELVORA_HAVE_SSSE3_GATHER
  if (have_ssse3()) {
    gather_rgb_groups_ssse3(in_row, columns_.data(), sources_.data(), shuffles_.data(), sources_.size(), out_row);
    done = static_cast<int>(5 * sources_.size());
  }
#endif
  gather_rgb_pixels(in_row, columns_.data(), done, static_cast<int>(columns_.size()), out_row);
}

// Four output pixels fill exactly 16 bytes, so unlike the 3-byte gatherer no store reaches into
// the next group. The only limits are on the source side.
RgbxRowGather::RgbxRowGather(const int* columns, int out_width, int in_width)
    : columns_(columns, columns + std::max(0, out_width)), in_width_(in_width) {
#ifdef KELVORA_HAVE_SSSE3_GATHER
  // Leaves sources_ empty, which is what sends the call operator to its pixel loop.
  if (!have_ssse3()) return;
  for (size_t g = 0; 4 * g + 4 <= columns_.size(); ++g) {
    const int* c = columns_.data() + 4 * g;
    const int lo = *std::min_element(c, c + 4), hi = *std::max_element(c, c + 4);
    const int base = 3 * lo;
    // Stops at the first group that does not fit, since the call operator takes the groups as one
    // unbroken run from the left. With 100 source pixels a load may start at pixel 94 at the
    // latest (282 + 16 = 298 of 300 bytes).
    if (3 * (hi - lo) + 3 > 16 || base + 16 > 3 * in_width) break;
    std::array<uint8_t, 16> m{};
    for (int k = 0; k < 4; ++k) {
      for (int ch = 0; ch < 3; ++ch) m[size_t(4 * k + ch)] = static_cast<uint8_t>(3 * c[k] - base + ch);
      m[size_t(4 * k + 3)] = 0x80;  // a zero byte, then alpha 255
    }
    sources_.push_back(base);
    shuffles_.push_back(m);
  }
#endif
}

#ifdef KELVORA_HAVE_SSSE3_GATHER
namespace {
__attribute__((target("ssse3"))) void gather_rgbx_groups_ssse3(const uint8_t* in_row, const int* sources,
                                                               const std::array<uint8_t, 16>* shuffles,
                                                               size_t count, uint8_t* out_row) {
  // The shuffle leaves byte 3 of each pixel zero, so an OR is enough to set alpha to 255.
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (size_t g = 0; g < count; ++g) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in_row + sources[g]));
    const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffles[g].data()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out_row + 16 * g), _mm_or_si128(_mm_shuffle_epi8(v, m), alpha));
  }
}
}  // namespace
#endif

void RgbxRowGather::operator()(const uint8_t* in_row, uint8_t* out_row) const {
  int done = 0;
#ifdef KELVORA_HAVE_SSSE3_GATHER
  if (!sources_.empty()) {
    gather_rgbx_groups_ssse3(in_row, sources_.data(), shuffles_.data(), sources_.size(), out_row);
    done = static_cast<int>(4 * sources_.size());
  }
#endif
  const int width = static_cast<int>(columns_.size());
  constexpr uint32_t kOpaque = 0xFF000000u;  // little-endian: byte 3 is alpha
  for (int x = done; x < width; ++x) {
    const uint8_t* p = in_row + size_t(columns_[size_t(x)]) * 3;
    // The last source pixel has no byte after it in the row: at width 100, column 99 starts at
    // byte 297 and a 4-byte load would read byte 300, one past the end. It is copied byte by byte
    // instead.
    if (columns_[size_t(x)] + 1 < in_width_) {
      // A 4-byte load takes one byte of the next pixel, replaced by alpha.
      uint32_t v;
      std::memcpy(&v, p, 4);
      v |= kOpaque;
      std::memcpy(out_row + 4 * x, &v, 4);
    } else {
      uint8_t* q = out_row + size_t(x) * 4;
      q[0] = p[0], q[1] = p[1], q[2] = p[2], q[3] = 255;
    }
  }
}

const char* filter_name(Filter f) {
  switch (f) {
    case Filter::Nearest: return "nearest";
    case Filter::Box: return "box";
    case Filter::Bilinear: return "bilinear";
    case Filter::Hamming: return "hamming";
    case Filter::Bicubic: return "bicubic";
    case Filter::Lanczos: return "lanczos";
  }
  // Reached for a value outside the enum.
  return "?";
}

// Mode, palette and transparency carry over unchanged, which suits palette images because
// nearest() moves indices without altering them. Throws on a side below 1 or an empty source.
Image resize(const Image& src, int width, int height, Filter filter) {
  if (width < 1 || height < 1) throw std::invalid_argument("resize to an empty size");
  if (src.empty()) throw std::invalid_argument("resize of an empty image");
  Image out;
  out.mode = src.mode;
  out.palette = src.palette;
  out.transparency = src.transparency;
  // Besides saving work, this keeps the pixels exact: multiplying by alpha and dividing again
  // would lose precision.
  if (width == src.width() && height == src.height()) {
    out.mat = src.mat.clone();
    return out;
  }
  // Nearest mixes no pixels, so images with alpha need no premultiplying here.
  if (filter == Filter::Nearest || src.mode == Mode::P) {
    out.mat = nearest(src.mat, width, height);
    return out;
  }
  const Kernel k = kernel_of(filter);
  if (src.mode == Mode::LA || src.mode == Mode::RGBA) {
    // premultiply() works in place, so it needs a copy to leave the caller's image untouched.
    cv::Mat pre = src.mat.clone();
    premultiply(pre);
    out.mat = resample(pre, width, height, k);
    unpremultiply(out.mat);
  } else {
    out.mat = resample(src.mat, width, height, k);
  }
  return out;
}

std::pair<int, int> thumbnail_size(int w, int h, int max_width, int max_height) {
  if (w <= max_width && h <= max_height) return {w, h};
  const double aspect = double(w) / h;
  int x = std::max(1, max_width), y = std::max(1, max_height);
  // Of floor and ceil, take the size whose aspect ratio is closer.
  if (double(x) / y >= aspect) {
    const double n = y * aspect;
    const int lo = int(std::floor(n)), hi = int(std::ceil(n));
    x = std::max(1, std::fabs(aspect - double(lo) / y) <= std::fabs(aspect - double(hi) / y) ? lo : hi);
  } else {
    const double n = x / aspect;
    const int lo = int(std::floor(n)), hi = int(std::ceil(n));
    // Height 0 counts as a perfect match to avoid dividing by zero; the max then lifts it to 1, as
    // for a very flat picture.
    auto err = [&](int v) { return v == 0 ? 0.0 : std::fabs(aspect - double(x) / v); };
    y = std::max(1, err(lo) <= err(hi) ? lo : hi);
  }
  return {x, y};
}

// A picture that already fits comes back as a copy at its own size, so the filter plays no part.
Image thumbnail(const Image& src, int max_width, int max_height, Filter filter) {
  const int w = src.width(), h = src.height();
  if (w <= max_width && h <= max_height) return src.clone();
  const auto [x, y] = thumbnail_size(w, h, max_width, max_height);
  return resize(src, x, y, filter);
}

}  // namespace kelvora::imaging

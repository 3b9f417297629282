/*
 * Computes stride-1, single-group float convolutions as a blocked matrix product of weights and
 * packed input pixels, and puts that in place of OpenCV's own layer where the parameters allow.
 * use_fast_convolution registers a factory that builds OpenCV's layer first and wraps it if it
 * qualifies. The wrapper's forward passes the batch to fast_convolution, which describes each
 * image as a Job and runs convolve with the vector code the CPU supports. Parallel tasks write
 * separate parts of the output and pack into a buffer owned by their thread, so they need no
 * locks.
 */
#include "services/matting_convolution.hpp"

// The kernels are x86-64 vector code picked at run time; elsewhere OpenCV's
// convolution keeps running.
#if defined(__x86_64__) && defined(__GNUC__)
#define KELVORA_FAST_CONVOLUTION 1
#include <immintrin.h>
#else
#define KELVORA_FAST_CONVOLUTION 0
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/all_layers.hpp>

namespace kelvora::services::matting {

namespace {

// The product is blocked so that a piece of the output (8 channels by 32
// pixels with AVX-512, 6 by 16 with AVX2) lives in registers while the taps
// run, and the pixel side is packed 256 taps by 256 pixels at a time (256 KB,
// held in the second-level cache while every output channel passes over it).
constexpr int kDepth = 256;  // taps (input channel x kernel position) per packed block
// Must stay a multiple of both kCols values (32 and 16). Panels are padded to full width, so
// otherwise the last panel of a full tile would run past the end of the packing buffer.
constexpr int kTile = 256;   // output pixels per packed block

// One image of the batch.
struct Job {
  // The pointers are borrowed from the caller's matrices and must outlive the job. Input and
  // output are planar: one full height x width plane per channel, without gaps.
  const float* input = nullptr;
  int channels = 0, height = 0, width = 0;
  const float* weights = nullptr;  // outputs x taps, row-major
  const float* bias = nullptr;     // outputs values or null
  int outputs = 0;
  ConvolutionGeometry geometry;
  float* output = nullptr;
  int out_h = 0, out_w = 0;
  bool relu = false;

  // Length of one weight row. 64 channels with a 3x3 kernel give 576 taps, handled as blocks of
  // 256, 256 and 64.
  int taps() const { return channels * geometry.kernel_h * geometry.kernel_w; }
  int pixels() const { return out_h * out_w; }
};

#if KELVORA_FAST_CONVOLUTION

// A piece of a packed panel that lies in one output row.
struct Run {
  // column is an offset inside the panel, while y and x are output coordinates; a tap's shift
  // turns those into an input position.
  int column, length, y, x;
};

// Packs taps [k0, k1) of output pixels [n0, n0 + count) as panels of Cols
// pixels: packed[panel][tap - k0][column], zero outside the input and past
// the last pixel. Inlined into each instruction set's own function.
template <int Cols>
inline __attribute__((always_inline)) void pack_pixels(float* packed, const Job& job, int n0, int count, int k0,
                                                       int k1) {
  const ConvolutionGeometry& g = job.geometry;
  const int depth = k1 - k0;
  const int panels = (count + Cols - 1) / Cols;
  const size_t plane = size_t(job.height) * size_t(job.width);

  // Each run covers at least one pixel, so kTile entries suffice even for an output one pixel
  // wide. The runs depend only on the output shape, so they are worked out once and reused for
  // every tap.
  Run runs[kTile];
  int first_run[kTile / Cols + 1];
  int run_count = 0;
  for (int p = 0; p < panels; ++p) {
    first_run[p] = run_count;
    int n = n0 + p * Cols;
    const int end = std::min(n0 + count, n + Cols);
    int column = 0;
    while (n < end) {
      // Pixels are numbered row by row, so a panel can straddle rows. With out_w 20 and 16
      // columns, the panel starting at pixel 16 becomes a run of 4 at (y 0, x 16) and a run of 12
      // at (y 1, x 0).
      const int y = n / job.out_w, x = n % job.out_w;
      const int length = std::min(end - n, job.out_w - x);
      runs[run_count++] = {column, length, y, x};
      column += length;
      n += length;
    }
  }
  first_run[panels] = run_count;

  // A block may begin in the middle of a kernel, so the first tap is split into channel, row and
  // column. For a 3x3 kernel, tap 256 is channel 28, row 1, column 1 (28 * 9 + 3 + 1). The
  // counters at the end of the loop then carry over in the same order as the weights are stored.
  int c = k0 / (g.kernel_h * g.kernel_w);
  int ky = (k0 / g.kernel_w) % g.kernel_h;
  int kx = k0 % g.kernel_w;
  for (int k = k0; k < k1; ++k) {
    // With stride 1 a tap reads the input at a fixed shift from the output pixel. Kernel 3,
    // dilation 1 and padding 1 give the shifts -1, 0 and 1.
    const int dy = ky * g.dilation_h - g.pad_top, dx = kx * g.dilation_w - g.pad_left;
    const float* channel = job.input + size_t(c) * plane;
    for (int p = 0; p < panels; ++p) {
      // Panels are spaced by the depth of this block, not by kDepth, so a short last block is
      // packed tightly; convolve computes panel addresses the same way.
      float* dst = packed + (size_t(p) * size_t(depth) + size_t(k - k0)) * Cols;
      const int r0 = first_run[p], r1 = first_run[p + 1];
      if (r1 - r0 == 1 && runs[r0].length == Cols) {  // the usual case: one row, wholly inside
        const int iy = runs[r0].y + dy, ix = runs[r0].x + dx;
        if (iy >= 0 && iy < job.height && ix >= 0 && ix + Cols <= job.width) {
          std::memcpy(dst, channel + size_t(iy) * size_t(job.width) + size_t(ix), Cols * sizeof(float));
          continue;
        }
      }
      int filled = 0;
      for (int q = r0; q < r1; ++q) {
        const Run& run = runs[q];
        float* d = dst + run.column;
        const int iy = run.y + dy;
        if (iy < 0 || iy >= job.height) {
          std::fill(d, d + run.length, 0.0f);
        } else {
          const float* row = channel + size_t(iy) * size_t(job.width);
          const int ix = run.x + dx;
          for (int t = 0; t < run.length; ++t) {
            const int xx = ix + t;
            d[t] = xx >= 0 && xx < job.width ? row[xx] : 0.0f;
          }
        }
        filled = run.column + run.length;
      }
      // Runs fill the panel from column 0 without gaps, so only the tail is left. It has to be
      // cleared because the buffer still holds values from earlier blocks and multiply loads whole
      // vectors.
      std::fill(dst + filled, dst + Cols, 0.0f);
    }
    if (++kx == g.kernel_w) {
      kx = 0;
      if (++ky == g.kernel_h) {
        ky = 0;
        ++c;
      }
    }
  }
}

// One pass over a register tile: output[rows x cols] (+)= weights[rows x
// depth] * packed[depth x Cols]. The first block of taps starts from the
// bias, the last applies the ReLU.
struct Tile {
  // Both strides count floats, and weights already points at the block's first tap. rows and cols
  // may be smaller than the register tile at the edges of the output.
  const float* weights;
  size_t weight_stride;
  int rows;
  const float* packed;
  int depth;
  float* output;
  size_t output_stride;
  int cols;
  const float* bias;
  bool first, last, relu;
};

// Where the image's x range [x0, x1) of one tap meets the output row.
struct RowSpan {
  int x0, x1;
};
// Keeps the x values for which both x and x + dx are in range. With input and output 10 wide, dx
// -1 gives [1, 10) and dx 1 gives [0, 9). A shift beyond the picture gives x0 >= x1, for which
// add_scaled does nothing.
inline RowSpan row_span(const Job& job, int dx) {
  return {std::max(0, -dx), std::min(job.out_w, job.width - dx)};
}

struct Avx512 {
  static constexpr int kRows = 8, kCols = 32;

  __attribute__((target("avx512f"))) static void pack(float* packed, const Job& job, int n0, int count, int k0,
                                                      int k1) {
    pack_pixels<kCols>(packed, job, n0, count, k0, k1);
  }

  __attribute__((target("avx512f"))) static void multiply(const Tile& t) {
    const float* a[kRows];
    // Rows past the last real one reuse its weights. The loops can then run a fixed 8 rows without
    // reading beyond the weight matrix, and the surplus results are never stored.
    for (int r = 0; r < kRows; ++r) a[r] = t.weights + size_t(std::min(r, t.rows - 1)) * t.weight_stride;
    // One bit per valid column: 20 columns give 0xffff and 0x000f, 5 columns give 0x001f and 0.
    // The floats past a short tile belong to the next output channel, which another thread may be
    // writing, or lie beyond the buffer; masked loads and stores leave them alone.
    const __mmask16 mask0 = t.cols >= 16 ? __mmask16(0xffff) : __mmask16((1u << t.cols) - 1);
    const __mmask16 mask1 = t.cols >= 32   ? __mmask16(0xffff)
                            : t.cols <= 16 ? __mmask16(0)
                                           : __mmask16((1u << (t.cols - 16)) - 1);
    __m512 acc[kRows][2];
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {
      // The first block ignores what the output holds, so the caller need not clear it; later
      // blocks pick up the partial sums stored by the one before.
      if (t.first) {
        acc[r][0] = acc[r][1] = _mm512_set1_ps(t.bias && r < t.rows ? t.bias[r] : 0.0f);
      } else if (r < t.rows) {
        acc[r][0] = _mm512_maskz_loadu_ps(mask0, t.output + size_t(r) * t.output_stride);
        acc[r][1] = _mm512_maskz_loadu_ps(mask1, t.output + size_t(r) * t.output_stride + 16);
      } else {
        acc[r][0] = acc[r][1] = _mm512_setzero_ps();
      }
    }
    for (int k = 0; k < t.depth; ++k) {
      // These aligned loads rely on the 64-byte alignment of packing_buffer and on each tap taking
      // kCols floats (128 bytes).
      const __m512 b0 = _mm512_load_ps(t.packed + size_t(k) * kCols);
      const __m512 b1 = _mm512_load_ps(t.packed + size_t(k) * kCols + 16);
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) {
        const __m512 w = _mm512_set1_ps(a[r][k]);
        acc[r][0] = _mm512_fmadd_ps(w, b0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(w, b1, acc[r][1]);
      }
    }
    // Clamping has to wait for the complete sum. A partial sum of -3 followed by +5 must give 2,
    // but clamping in between would give 5.
    if (t.last && t.relu) {
      const __m512 zero = _mm512_setzero_ps();
#pragma GCC unroll 8
      for (int r = 0; r < kRows; ++r) {
        acc[r][0] = _mm512_maskz_max_ps(__mmask16(0xffff), acc[r][0], zero);
        acc[r][1] = _mm512_maskz_max_ps(__mmask16(0xffff), acc[r][1], zero);
      }
    }
#pragma GCC unroll 8
    for (int r = 0; r < kRows; ++r) {  // whole-tile bounds keep the accumulators in registers
      if (r >= t.rows) break;
      _mm512_mask_storeu_ps(t.output + size_t(r) * t.output_stride, mask0, acc[r][0]);
      _mm512_mask_storeu_ps(t.output + size_t(r) * t.output_stride + 16, mask1, acc[r][1]);
    }
  }

  // out[x0, x1) += weight * in[x0, x1)
  __attribute__((target("avx512f"))) static void add_scaled(float* out, const float* in, float weight, int x0,
                                                            int x1) {
    const __m512 w = _mm512_set1_ps(weight);
    for (int x = x0; x < x1; x += 16) {
      // The last step covers the remainder: a span of 20 takes 16 values, then 4 with mask 0x000f.
      const __mmask16 mask = x1 - x >= 16 ? __mmask16(0xffff) : __mmask16((1u << (x1 - x)) - 1);
      _mm512_mask_storeu_ps(out + x, mask,
                            _mm512_fmadd_ps(w, _mm512_maskz_loadu_ps(mask, in + x), _mm512_maskz_loadu_ps(mask, out + x)));
    }
  }
};

struct Avx2 {
  static constexpr int kRows = 6, kCols = 16;

  __attribute__((target("avx2,fma"))) static void pack(float* packed, const Job& job, int n0, int count, int k0,
                                                       int k1) {
    pack_pixels<kCols>(packed, job, n0, count, k0, k1);
  }

  __attribute__((target("avx2,fma"))) static void multiply(const Tile& t) {
    const float* a[kRows];
    for (int r = 0; r < kRows; ++r) a[r] = t.weights + size_t(std::min(r, t.rows - 1)) * t.weight_stride;
    // A partial tile goes through a full-width copy of its output.
    alignas(32) float part[kRows][kCols];
    float* out = t.output;
    size_t stride = t.output_stride;
    // Plain AVX2 stores write 8 floats at once and would spill into the next output channel.
    // Earlier partial sums are copied in only after the first block, because the first one starts
    // from the bias.
    if (t.cols < kCols) {
      if (!t.first)
        for (int r = 0; r < t.rows; ++r) std::copy_n(t.output + size_t(r) * t.output_stride, t.cols, part[r]);
      out = &part[0][0];
      stride = kCols;
    }
    __m256 acc[kRows][2];
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {
      if (t.first) {
        acc[r][0] = acc[r][1] = _mm256_set1_ps(t.bias && r < t.rows ? t.bias[r] : 0.0f);
      } else if (r < t.rows) {
        acc[r][0] = _mm256_loadu_ps(out + size_t(r) * stride);
        acc[r][1] = _mm256_loadu_ps(out + size_t(r) * stride + 8);
      } else {
        acc[r][0] = acc[r][1] = _mm256_setzero_ps();
      }
    }
    for (int k = 0; k < t.depth; ++k) {
      const __m256 b0 = _mm256_load_ps(t.packed + size_t(k) * kCols);
      const __m256 b1 = _mm256_load_ps(t.packed + size_t(k) * kCols + 8);
#pragma GCC unroll 6
      for (int r = 0; r < kRows; ++r) {
        const __m256 w = _mm256_broadcast_ss(a[r] + k);
        acc[r][0] = _mm256_fmadd_ps(w, b0, acc[r][0]);
        acc[r][1] = _mm256_fmadd_ps(w, b1, acc[r][1]);
      }
    }
    if (t.last && t.relu) {
      const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 6
      for (int r = 0; r < kRows; ++r) {
        acc[r][0] = _mm256_max_ps(acc[r][0], zero);
        acc[r][1] = _mm256_max_ps(acc[r][1], zero);
      }
    }
#pragma GCC unroll 6
    for (int r = 0; r < kRows; ++r) {  // whole-tile bounds keep the accumulators in registers
      if (r >= t.rows) break;
      _mm256_storeu_ps(out + size_t(r) * stride, acc[r][0]);
      _mm256_storeu_ps(out + size_t(r) * stride + 8, acc[r][1]);
    }
    // Only the valid columns go back to the real output; the rest of the copy is dropped.
    if (t.cols < kCols)
      for (int r = 0; r < t.rows; ++r) std::copy_n(part[r], t.cols, t.output + size_t(r) * t.output_stride);
  }

  __attribute__((target("avx2,fma"))) static void add_scaled(float* out, const float* in, float weight, int x0,
                                                             int x1) {
    const __m256 w = _mm256_set1_ps(weight);
    int x = x0;
    for (; x + 8 <= x1; x += 8)
      _mm256_storeu_ps(out + x, _mm256_fmadd_ps(w, _mm256_loadu_ps(in + x), _mm256_loadu_ps(out + x)));
    // The remaining 0 to 7 values are added one by one, so nothing outside the span is touched.
    for (; x < x1; ++x) out[x] += weight * in[x];
  }
};

// Output rows [y0, y1) of output channel m, summed tap by tap straight from
// the input: for one or two output channels (the model's side maps) packing
// the pixels would cost more than the product itself.
template <class Isa>
void sum_rows(const Job& job, int m, int y0, int y1) {
  // Each output row is built on its own: filled with the bias, then increased by one scaled input
  // row per tap, and clamped only at the end. That lets convolve split this path by rows.
  const ConvolutionGeometry& g = job.geometry;
  const size_t plane = size_t(job.height) * size_t(job.width);
  const float* w = job.weights + size_t(m) * size_t(job.taps());
  const float start = job.bias ? job.bias[m] : 0.0f;
  for (int y = y0; y < y1; ++y) {
    float* out = job.output + size_t(m) * size_t(job.pixels()) + size_t(y) * size_t(job.out_w);
    std::fill(out, out + job.out_w, start);
    for (int c = 0; c < job.channels; ++c)
      for (int ky = 0; ky < g.kernel_h; ++ky) {
        const int iy = y + ky * g.dilation_h - g.pad_top;
        // An input row in the padding is all zeros and adds nothing to the sum.
        if (iy < 0 || iy >= job.height) continue;
        const float* row = job.input + size_t(c) * plane + size_t(iy) * size_t(job.width);
        for (int kx = 0; kx < g.kernel_w; ++kx) {
          const int dx = kx * g.dilation_w - g.pad_left;
          const RowSpan span = row_span(job, dx);
          // Output x pairs with input x + dx, so shifting the row pointer lets one index serve
          // both; the span keeps that index inside the input row. The weight index follows the
          // same channel, row, column order as in pack_pixels.
          Isa::add_scaled(out, row + dx, w[(c * g.kernel_h + ky) * g.kernel_w + kx], span.x0, span.x1);
        }
      }
    if (job.relu)
      for (int x = 0; x < job.out_w; ++x) out[x] = std::max(out[x], 0.0f);
  }
}

// The packing buffer of the calling thread, kept for the thread's life (a
// fresh 256 KB block per call would come from mmap and fault in every time).
float* packing_buffer() {
  // Memory from aligned_alloc has to be released with free, not delete.
  struct Free {
    void operator()(float* p) const { std::free(p); }
  };
  thread_local std::unique_ptr<float, Free> buffer(
      static_cast<float*>(std::aligned_alloc(64, sizeof(float) * size_t(kDepth) * size_t(kTile))));
  // The thread-local is initialised once, so after a failed allocation later calls on the same
  // thread throw as well.
  if (!buffer) throw std::bad_alloc();
  return buffer.get();
}

// Cuts the output into tiles of kTile pixels and, if needed, groups of output channels. Each task
// packs its tile one block of taps at a time and multiplies every panel with its own channels
// before packing the next block over it.
template <class Isa>
void convolve(const Job& job) {
  constexpr int kRows = Isa::kRows, kCols = Isa::kCols;
  if (job.outputs <= 2) {
    cv::parallel_for_(cv::Range(0, job.out_h), [&](const cv::Range& rows) {
      for (int m = 0; m < job.outputs; ++m) sum_rows<Isa>(job, m, rows.start, rows.end);
    });
    return;
  }
  const int pixels = job.pixels(), taps = job.taps();
  const int tiles = (pixels + kTile - 1) / kTile;
  const int row_blocks = (job.outputs + kRows - 1) / kRows;
  // Small pictures have few pixel tiles: with several threads, the output
  // channels are split too so that every thread has work.
  const int threads = std::max(1, cv::getNumThreads());
  int splits = 1;
  // Aims at about four tasks per thread. A 100x100 output has 40 tiles; with 16 threads that is
  // below 64, so splits becomes (64 + 39) / 40 = 2, unless there are fewer row blocks.
  if (threads > 1 && tiles < 4 * threads) splits = std::min(row_blocks, (4 * threads + tiles - 1) / tiles);
  const int blocks_per_split = (row_blocks + splits - 1) / splits;
  // Rounding up the blocks per split can leave trailing splits without work. 5 row blocks in 4
  // splits give 2 blocks each, so 3 splits are enough; a fourth would pack a tile for no channels.
  splits = (row_blocks + blocks_per_split - 1) / blocks_per_split;

  cv::parallel_for_(cv::Range(0, tiles * splits), [&](const cv::Range& range) {
    // Fetched inside the lambda because it must be the buffer of the thread that runs the range,
    // not of the caller.
    float* packed = packing_buffer();
    for (int task = range.start; task < range.end; ++task) {
      const int tile = task / splits, split = task % splits;
      const int n0 = tile * kTile, count = std::min(kTile, pixels - n0);
      const int m_begin = split * blocks_per_split * kRows;
      const int m_end = std::min(job.outputs, m_begin + blocks_per_split * kRows);
      const int panels = (count + kCols - 1) / kCols;
      // Blocks must run in ascending order within one task: the block at tap 0 sets the output,
      // the following ones add to it, and the one reaching taps applies the ReLU.
      for (int k0 = 0; k0 < taps; k0 += kDepth) {
        const int k1 = std::min(taps, k0 + kDepth), depth = k1 - k0;
        Isa::pack(packed, job, n0, count, k0, k1);
        for (int p = 0; p < panels; ++p) {
          for (int m = m_begin; m < m_end; m += kRows) {
            Isa::multiply(Tile{job.weights + size_t(m) * size_t(taps) + size_t(k0), size_t(taps),
                               std::min(kRows, m_end - m), packed + size_t(p) * size_t(depth) * kCols, depth,
                               job.output + size_t(m) * size_t(pixels) + size_t(n0) + size_t(p) * kCols,
                               size_t(pixels), std::min(kCols, count - p * kCols), job.bias ? job.bias + m : nullptr,
                               k0 == 0, k1 == taps, job.relu});
          }
        }
      }
    }
  });
}

#endif  // KELVORA_FAST_CONVOLUTION

// The CPU is asked once and the answer kept, so each later call in the process gets the same
// kernel.
ConvolutionKernel best_kernel() {
  static const ConvolutionKernel best = [] {
#if KELVORA_FAST_CONVOLUTION
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return ConvolutionKernel::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return ConvolutionKernel::avx2;
#endif
    return ConvolutionKernel::none;
  }();
  return best;
}

bool runs_here(ConvolutionKernel kernel) {
  switch (kernel) {
    case ConvolutionKernel::avx512: return best_kernel() == ConvolutionKernel::avx512;
    // A CPU with AVX-512 also has AVX2 and FMA, so the narrower kernel can be requested there too.
    case ConvolutionKernel::avx2: return best_kernel() != ConvolutionKernel::none;
    case ConvolutionKernel::none: return false;
  }
  return false;
}

// ---------------------------------------------------------------- the layer

// Stands in for OpenCV's convolution where it can (stride 1, one group,
// constant float weights, single float input); OpenCV's own layer parses the
// parameters, gives the shapes and runs anything else.
class FastConvolutionLayer final : public cv::dnn::Layer {
 public:
  // Requires that handles accepted these parameters: the weight shape and the two-element dilation
  // and padding vectors are read here without checks. Weights are ordered outputs, channels,
  // kernel height, kernel width.
  FastConvolutionLayer(const cv::dnn::LayerParams& params, cv::Ptr<cv::dnn::BaseConvolutionLayer> builtin)
      : builtin_(std::move(builtin)) {
    setParamsFrom(params);
    const cv::Mat& w = blobs[0];
    channels_ = w.size[1];
    geometry_.kernel_h = w.size[2];
    geometry_.kernel_w = w.size[3];
    geometry_.dilation_h = int(builtin_->dilations[0]);
    geometry_.dilation_w = int(builtin_->dilations[1]);
    geometry_.pad_top = int(builtin_->pads_begin[0]);
    geometry_.pad_left = int(builtin_->pads_begin[1]);
  }

  static bool handles(const cv::dnn::LayerParams& params, const cv::dnn::BaseConvolutionLayer& builtin) {
    if (builtin.kernel_size.size() != 2 || builtin.strides.size() != 2 || builtin.dilations.size() != 2 ||
        builtin.pads_begin.size() != 2)
      return false;
    // With a pad mode set, OpenCV derives the padding from the input size, whereas the constructor
    // copies it only once. Padding at the end needs no test: the output size comes from the
    // built-in layer, and taps outside the input count as zero.
    if (builtin.strides[0] != 1 || builtin.strides[1] != 1 || !builtin.padMode.empty()) return false;
    if (params.get<int>("group", 1) != 1 || params.blobs.empty()) return false;
    const cv::Mat& w = params.blobs[0];
    if (w.dims != 4 || w.type() != CV_32F || !w.isContinuous() || size_t(w.size[2]) != builtin.kernel_size[0] ||
        size_t(w.size[3]) != builtin.kernel_size[1])
      return false;
    if (params.blobs.size() > 1) {
      const cv::Mat& b = params.blobs[1];
      if (b.type() != CV_32F || !b.isContinuous() || b.total() != size_t(w.size[0])) return false;
    }
    return params.blobs.size() <= 2;
  }

  bool supportBackend(int backend_id) override { return backend_id == cv::dnn::DNN_BACKEND_OPENCV; }

  bool getMemoryShapes(const std::vector<cv::dnn::MatShape>& inputs, const int required_outputs,
                       std::vector<cv::dnn::MatShape>& outputs,
                       std::vector<cv::dnn::MatShape>& internals) const override {
    return builtin_->getMemoryShapes(inputs, required_outputs, outputs, internals);
  }

  void finalize(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr) override {
    std::vector<cv::Mat> inputs;
    inputs_arr.getMatVector(inputs);
    // Decides which implementation forward uses for these inputs. The built-in layer is finalized
    // only when it will run, so the two decisions must stay together.
    own_ = inputs.size() == 1 && inputs[0].dims == 4 && inputs[0].type() == CV_32F && inputs[0].size[1] == channels_;
    if (!own_) builtin_->finalize(inputs_arr, outputs_arr);
  }

  bool setActivation(const cv::Ptr<cv::dnn::ActivationLayer>& layer) override {
    if (layer.empty()) {
      relu_ = false;
      builtin_->setActivation(layer);
      return false;
    }
    const cv::Ptr<cv::dnn::ReLULayer> relu = layer.dynamicCast<cv::dnn::ReLULayer>();
    // The built-in layer must accept the ReLU as well, since it runs whenever own_ is false. It is
    // asked last, so it never keeps an activation that this layer has refused; returning false
    // leaves the activation as a separate layer.
    if (relu.empty() || relu->negativeSlope != 0.0f || !builtin_->setActivation(layer)) return false;
    relu_ = true;
    return true;
  }

  void forward(cv::InputArrayOfArrays inputs_arr, cv::OutputArrayOfArrays outputs_arr,
               cv::OutputArrayOfArrays internals_arr) override {
    if (!own_) {
      builtin_->forward(inputs_arr, outputs_arr, internals_arr);
      return;
    }
    std::vector<cv::Mat> inputs, outputs;
    inputs_arr.getMatVector(inputs);
    outputs_arr.getMatVector(outputs);
    const cv::Mat bias = blobs.size() > 1 ? blobs[1] : cv::Mat();
    fast_convolution(inputs[0], blobs[0], bias, geometry_, relu_, outputs[0], best_kernel());
  }

  int64 getFLOPS(const std::vector<cv::dnn::MatShape>& inputs,
                 const std::vector<cv::dnn::MatShape>& outputs) const override {
    return builtin_->getFLOPS(inputs, outputs);
  }

 private:
  cv::Ptr<cv::dnn::BaseConvolutionLayer> builtin_;
  ConvolutionGeometry geometry_;
  int channels_ = 0;
  bool own_ = false;
  bool relu_ = false;
};

cv::Ptr<cv::dnn::Layer> make_convolution(cv::dnn::LayerParams& params) {
  cv::Ptr<cv::dnn::BaseConvolutionLayer> builtin = cv::dnn::ConvolutionLayer::create(params);
  if (!FastConvolutionLayer::handles(params, *builtin)) return builtin;
  return cv::makePtr<FastConvolutionLayer>(params, builtin);
}

}  // namespace

ConvolutionKernel fast_convolution_kernel() { return best_kernel(); }

bool use_fast_convolution() {
  // Registration happens once, however often and from however many threads this is called. It is
  // process-wide and affects layers created afterwards.
  static const bool in_use = [] {
    if (best_kernel() == ConvolutionKernel::none) return false;
    cv::dnn::LayerFactory::registerLayer("Convolution", make_convolution);
    return true;
  }();
  return in_use;
}

void fast_convolution(const cv::Mat& input, const cv::Mat& weights, const cv::Mat& bias,
                      const ConvolutionGeometry& geometry, bool relu, cv::Mat& output, ConvolutionKernel kernel) {
  // Running vector code the CPU lacks would crash on an illegal instruction. This also refuses
  // ConvolutionKernel::none, which is why the choice below can treat everything but avx512 as
  // avx2.
  CV_Assert(runs_here(kernel));
  CV_Assert(input.dims == 4 && input.type() == CV_32F && input.isContinuous());
  CV_Assert(weights.dims == 4 && weights.type() == CV_32F && weights.isContinuous());
  CV_Assert(weights.size[1] == input.size[1] && weights.size[2] == geometry.kernel_h &&
            weights.size[3] == geometry.kernel_w);
  CV_Assert(bias.empty() || (bias.type() == CV_32F && bias.isContinuous() && bias.total() == size_t(weights.size[0])));
  // Continuity matters because the kernels step through planes by plain pointer arithmetic. The
  // output's own height and width decide how many positions are computed.
  CV_Assert(output.dims == 4 && output.type() == CV_32F && output.isContinuous());
  CV_Assert(output.size[0] == input.size[0] && output.size[1] == weights.size[0]);
  const int batch = input.size[0];
  for (int i = 0; i < batch; ++i) {
    Job job;
    job.channels = input.size[1];
    job.height = input.size[2];
    job.width = input.size[3];
    job.input = input.ptr<float>(i);
    job.weights = weights.ptr<float>();
    job.bias = bias.empty() ? nullptr : bias.ptr<float>();
    job.outputs = weights.size[0];
    job.geometry = geometry;
    job.out_h = output.size[2];
    job.out_w = output.size[3];
    job.output = output.ptr<float>(i);
    job.relu = relu;
    // An output without pixels would give zero tiles, and convolve divides by the tile count.
    if (job.pixels() <= 0 || job.outputs <= 0) continue;
#if KELVORA_FAST_CONVOLUTION
    if (kernel == ConvolutionKernel::avx512) convolve<Avx512>(job);
    else convolve<Avx2>(job);
#endif
  }
}

}  // namespace kelvora::services::matting

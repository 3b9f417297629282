// What the stabiliser hands back, pinned byte for byte: for a table of masks
// (empty, full, sparse, dense, ordinary, flat), sizes and pattern types, the
// returned mask, what the stabiliser did and where it leaves the thread's
// random sources. Each case runs twice with different thread seeds before
// the call, so a repeated call (which may take kept work) must agree with the
// first, and a call that draws nothing must leave the thread's sources alone.
#include "tools/designer/core/patterns/base_generator.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

using namespace kelvora::raster;
using namespace kelvora::designer;
using kelvora::designer::testing::designer_config;

namespace {

// The kinds of input the stabiliser is given. A failure message prints the kind as its number,
// from 0 for Empty to 5 for FlatLow, so a changed order changes how those messages read.
enum class MaskKind { Empty, Full, Sparse, Dense, Ordinary, FlatLow };

// Builds the mask from position alone, with no random draw, so the same kind and size give the
// same bytes in each run and on each thread. It starts out black, which already is the Empty mask
// and leaves FlatLow with just its band to paint.
cv::Mat input_mask(MaskKind kind, int w, int h) {
  cv::Mat m = cv::Mat::zeros(h, w, CV_8UC1);
  switch (kind) {
    case MaskKind::Empty:
      break;
    case MaskKind::Full:
      m.setTo(255);
      break;
    case MaskKind::Sparse:  // about 1 % lit, scattered
      // 7 and 97 share no factor, so one pixel in 97 along a row is lit, and the y term shifts the
      // hits from row to row: x = 0 and 97 in row 0, x = 12 in row 1, where 84 + 13 = 97.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = ((x * 7 + y * 13) % 97 == 0) ? 255 : 0;
      break;
    case MaskKind::Dense:  // about 99 % lit, with grey values
      // The reverse of Sparse: one pixel in 89 is dark and the others hold 200 rather than 255.
      // Row 0 is dark at x = 0 and 89, row 1 at x = 69, where 345 + 11 = 4 * 89.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = ((x * 5 + y * 11) % 89 == 0) ? 0 : 200;
      break;
    case MaskKind::Ordinary:  // a checker of 4 px cells: nothing to repair
      // Integer division gives the cell, and the parity of the cell sum gives its colour: the
      // block at the origin is dark, the one starting at x = 4 is lit. About half the mask is lit,
      // with many edges.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = ((x / 4 + y / 4) % 2) ? 255 : 0;
      break;
    case MaskKind::FlatLow:  // one solid band of 6 %: little fill, hardly any edge
      // The division rounds down: 61 rows give a band of 3, 160 rows give 9 and 800 rows give 48.
      // Below 17 rows it would give 0, hence the minimum of one row. In the table the band of 3
      // rows is left alone with 0 candidates, while those of 9 and 48 rows are repaired.
      m.rowRange(0, std::max(1, h * 6 / 100)).setTo(255);
      break;
  }
  return m;
}

// Chains the shape and then the pixels of a mask onto the CRC. The mask must hold pixels, as zlib
// answers a null buffer with its start value and the chain so far would be lost.
uLong crc_of(uLong crc, const cv::Mat& m) {
  // A mask whose rows do not follow each other directly in memory is compacted first, because the
  // pixels are hashed as one block.
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  const int dims[3] = {c.rows, c.cols, c.type()};
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(dims), sizeof dims);
  return ::crc32(crc, c.data, static_cast<uInt>(c.total() * c.elemSize()));
}

// Makes the position of the thread's two random sources visible by drawing one number from each
// and hashing the pair. The draws move the sources on, so this belongs after the stabiliser call
// under test, and the sources have to be seeded again before the next one.
uLong crc_of_thread_sources(uLong crc) {
  const uint32_t next[2] = {kelvora::thread_array_random().next_u32(), kelvora::thread_standard_random().next_u32()};
  return ::crc32(crc, reinterpret_cast<const Bytef*>(next), sizeof next);
}

// One row of the table: the input, then what is expected of it. The CRC spans both runs of the
// case, each adding its mask and then the two random draws, while the candidate count and the flag
// are compared with the trace of the second run.
struct Case {
  const char* type;
  const char* sliders;  // the type's sub-configuration as JSON, or ""
  int width, height;
  MaskKind mask;
  uint32_t crc;
  int candidates;
  bool emergency;
};

// Rows with 0 candidates share one CRC per size and mask whatever the type or sliders, such as
// 0xa622073d for Ordinary at 97x61: the configuration has no part in the result there. For 抖动 the
// repaired rows fall into two groups, Empty with Sparse and Full with Dense, while for the other
// types the repaired masks of one size and slider set share a single CRC.
const Case kCases[] = {
    // type, sliders, size, input mask, pinned crc, candidates rendered, safe mask built
    {"抖动", R"()", 97, 61, MaskKind::Empty, 0x9acf79d6u, 4, true},
    {"抖动", R"()", 97, 61, MaskKind::Full, 0x601d4018u, 4, true},
    {"抖动", R"()", 97, 61, MaskKind::Sparse, 0x9acf79d6u, 4, true},
    {"抖动", R"()", 97, 61, MaskKind::Dense, 0x601d4018u, 4, true},
    {"抖动", R"()", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"抖动", R"()", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"抖动", R"()", 240, 160, MaskKind::Empty, 0x47183214u, 4, true},
    {"抖动", R"()", 240, 160, MaskKind::Full, 0x770d5505u, 4, true},
    {"抖动", R"()", 240, 160, MaskKind::Sparse, 0x47183214u, 4, true},
    {"抖动", R"()", 240, 160, MaskKind::Dense, 0x770d5505u, 4, true},
    {"抖动", R"()", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"抖动", R"()", 240, 160, MaskKind::FlatLow, 0x47183214u, 4, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 97, 61, MaskKind::Empty, 0xf8cb533cu, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 97, 61, MaskKind::Full, 0x2196af2u, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 97, 61, MaskKind::Sparse, 0xf8cb533cu, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 97, 61, MaskKind::Dense, 0x2196af2u, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 240, 160, MaskKind::Empty, 0x6ff81967u, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 240, 160, MaskKind::Full, 0x5fed7e76u, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 240, 160, MaskKind::Sparse, 0x6ff81967u, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 240, 160, MaskKind::Dense, 0x5fed7e76u, 7, true},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"抖动", R"({"pattern_density": 90, "pattern_size": 10})", 240, 160, MaskKind::FlatLow, 0x6ff81967u, 7, true},
    {"网格", R"()", 97, 61, MaskKind::Empty, 0x662ba57eu, 1, false},
    {"网格", R"()", 97, 61, MaskKind::Full, 0x662ba57eu, 1, false},
    {"网格", R"()", 97, 61, MaskKind::Sparse, 0x662ba57eu, 1, false},
    {"网格", R"()", 97, 61, MaskKind::Dense, 0x662ba57eu, 1, false},
    {"网格", R"()", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"网格", R"()", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"网格", R"()", 240, 160, MaskKind::Empty, 0x24007e33u, 1, false},
    {"网格", R"()", 240, 160, MaskKind::Full, 0x24007e33u, 1, false},
    {"网格", R"()", 240, 160, MaskKind::Sparse, 0x24007e33u, 1, false},
    {"网格", R"()", 240, 160, MaskKind::Dense, 0x24007e33u, 1, false},
    {"网格", R"()", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"网格", R"()", 240, 160, MaskKind::FlatLow, 0x24007e33u, 1, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 97, 61, MaskKind::Empty, 0xe7ca24b1u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 97, 61, MaskKind::Full, 0xe7ca24b1u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 97, 61, MaskKind::Sparse, 0xe7ca24b1u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 97, 61, MaskKind::Dense, 0xe7ca24b1u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 240, 160, MaskKind::Empty, 0xa5a00819u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 240, 160, MaskKind::Full, 0xa5a00819u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 240, 160, MaskKind::Sparse, 0xa5a00819u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 240, 160, MaskKind::Dense, 0xa5a00819u, 3, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"网格", R"({"pattern_density": 98, "pattern_intensity": 100})", 240, 160, MaskKind::FlatLow, 0xa5a00819u, 3, false},
    {"条纹", R"()", 97, 61, MaskKind::Empty, 0xe17f9327u, 1, false},
    {"条纹", R"()", 97, 61, MaskKind::Full, 0xe17f9327u, 1, false},
    {"条纹", R"()", 97, 61, MaskKind::Sparse, 0xe17f9327u, 1, false},
    {"条纹", R"()", 97, 61, MaskKind::Dense, 0xe17f9327u, 1, false},
    {"条纹", R"()", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"条纹", R"()", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"条纹", R"()", 240, 160, MaskKind::Empty, 0x51231628u, 1, false},
    {"条纹", R"()", 240, 160, MaskKind::Full, 0x51231628u, 1, false},
    {"条纹", R"()", 240, 160, MaskKind::Sparse, 0x51231628u, 1, false},
    {"条纹", R"()", 240, 160, MaskKind::Dense, 0x51231628u, 1, false},
    {"条纹", R"()", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"条纹", R"()", 240, 160, MaskKind::FlatLow, 0x51231628u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 97, 61, MaskKind::Empty, 0x29d9ac17u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 97, 61, MaskKind::Full, 0x29d9ac17u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 97, 61, MaskKind::Sparse, 0x29d9ac17u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 97, 61, MaskKind::Dense, 0x29d9ac17u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"同心圆", R"({"pattern_size": 95})", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"同心圆", R"({"pattern_size": 95})", 240, 160, MaskKind::Empty, 0xf118e6c8u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 240, 160, MaskKind::Full, 0xf118e6c8u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 240, 160, MaskKind::Sparse, 0xf118e6c8u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 240, 160, MaskKind::Dense, 0xf118e6c8u, 1, false},
    {"同心圆", R"({"pattern_size": 95})", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"同心圆", R"({"pattern_size": 95})", 240, 160, MaskKind::FlatLow, 0xf118e6c8u, 1, false},
    {"棋盘格", R"()", 97, 61, MaskKind::Empty, 0x33a893a3u, 1, false},
    {"棋盘格", R"()", 97, 61, MaskKind::Full, 0x33a893a3u, 1, false},
    {"棋盘格", R"()", 97, 61, MaskKind::Sparse, 0x33a893a3u, 1, false},
    {"棋盘格", R"()", 97, 61, MaskKind::Dense, 0x33a893a3u, 1, false},
    {"棋盘格", R"()", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"棋盘格", R"()", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"棋盘格", R"()", 240, 160, MaskKind::Empty, 0xb56a1895u, 1, false},
    {"棋盘格", R"()", 240, 160, MaskKind::Full, 0xb56a1895u, 1, false},
    {"棋盘格", R"()", 240, 160, MaskKind::Sparse, 0xb56a1895u, 1, false},
    {"棋盘格", R"()", 240, 160, MaskKind::Dense, 0xb56a1895u, 1, false},
    {"棋盘格", R"()", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"棋盘格", R"()", 240, 160, MaskKind::FlatLow, 0xb56a1895u, 1, false},
    {"鱼眼格", R"()", 97, 61, MaskKind::Empty, 0x108245f4u, 1, false},
    {"鱼眼格", R"()", 97, 61, MaskKind::Full, 0x108245f4u, 1, false},
    {"鱼眼格", R"()", 97, 61, MaskKind::Sparse, 0x108245f4u, 1, false},
    {"鱼眼格", R"()", 97, 61, MaskKind::Dense, 0x108245f4u, 1, false},
    {"鱼眼格", R"()", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"鱼眼格", R"()", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"鱼眼格", R"()", 240, 160, MaskKind::Empty, 0x15264644u, 1, false},
    {"鱼眼格", R"()", 240, 160, MaskKind::Full, 0x15264644u, 1, false},
    {"鱼眼格", R"()", 240, 160, MaskKind::Sparse, 0x15264644u, 1, false},
    {"鱼眼格", R"()", 240, 160, MaskKind::Dense, 0x15264644u, 1, false},
    {"鱼眼格", R"()", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"鱼眼格", R"()", 240, 160, MaskKind::FlatLow, 0x15264644u, 1, false},
    {"五向干涉", R"()", 97, 61, MaskKind::Empty, 0xf86049feu, 1, false},
    {"五向干涉", R"()", 97, 61, MaskKind::Full, 0xf86049feu, 1, false},
    {"五向干涉", R"()", 97, 61, MaskKind::Sparse, 0xf86049feu, 1, false},
    {"五向干涉", R"()", 97, 61, MaskKind::Dense, 0xf86049feu, 1, false},
    {"五向干涉", R"()", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"五向干涉", R"()", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"五向干涉", R"()", 240, 160, MaskKind::Empty, 0x4e27d7b9u, 1, false},
    {"五向干涉", R"()", 240, 160, MaskKind::Full, 0x4e27d7b9u, 1, false},
    {"五向干涉", R"()", 240, 160, MaskKind::Sparse, 0x4e27d7b9u, 1, false},
    {"五向干涉", R"()", 240, 160, MaskKind::Dense, 0x4e27d7b9u, 1, false},
    {"五向干涉", R"()", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"五向干涉", R"()", 240, 160, MaskKind::FlatLow, 0x4e27d7b9u, 1, false},
    {"随机点", R"({"pattern_density": 5})", 97, 61, MaskKind::Empty, 0x2673db5bu, 1, false},
    {"随机点", R"({"pattern_density": 5})", 97, 61, MaskKind::Full, 0x2673db5bu, 1, false},
    {"随机点", R"({"pattern_density": 5})", 97, 61, MaskKind::Sparse, 0x2673db5bu, 1, false},
    {"随机点", R"({"pattern_density": 5})", 97, 61, MaskKind::Dense, 0x2673db5bu, 1, false},
    {"随机点", R"({"pattern_density": 5})", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"随机点", R"({"pattern_density": 5})", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"随机点", R"({"pattern_density": 5})", 240, 160, MaskKind::Empty, 0x3adc25e1u, 1, false},
    {"随机点", R"({"pattern_density": 5})", 240, 160, MaskKind::Full, 0x3adc25e1u, 1, false},
    {"随机点", R"({"pattern_density": 5})", 240, 160, MaskKind::Sparse, 0x3adc25e1u, 1, false},
    {"随机点", R"({"pattern_density": 5})", 240, 160, MaskKind::Dense, 0x3adc25e1u, 1, false},
    {"随机点", R"({"pattern_density": 5})", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"随机点", R"({"pattern_density": 5})", 240, 160, MaskKind::FlatLow, 0x3adc25e1u, 1, false},
    {"未知纹", R"()", 97, 61, MaskKind::Empty, 0x2b050e93u, 4, true},
    {"未知纹", R"()", 97, 61, MaskKind::Full, 0x2b050e93u, 4, true},
    {"未知纹", R"()", 97, 61, MaskKind::Sparse, 0x2b050e93u, 4, true},
    {"未知纹", R"()", 97, 61, MaskKind::Dense, 0x2b050e93u, 4, true},
    {"未知纹", R"()", 97, 61, MaskKind::Ordinary, 0xa622073du, 0, false},
    {"未知纹", R"()", 97, 61, MaskKind::FlatLow, 0x7761b232u, 0, false},
    {"未知纹", R"()", 240, 160, MaskKind::Empty, 0xff37d3a1u, 4, true},
    {"未知纹", R"()", 240, 160, MaskKind::Full, 0xff37d3a1u, 4, true},
    {"未知纹", R"()", 240, 160, MaskKind::Sparse, 0xff37d3a1u, 4, true},
    {"未知纹", R"()", 240, 160, MaskKind::Dense, 0xff37d3a1u, 4, true},
    {"未知纹", R"()", 240, 160, MaskKind::Ordinary, 0x55d67e5bu, 0, false},
    {"未知纹", R"()", 240, 160, MaskKind::FlatLow, 0xff37d3a1u, 4, true},
    {"抖动", R"()", 1200, 800, MaskKind::Empty, 0x5e33db8u, 4, true},
    {"抖动", R"()", 1200, 800, MaskKind::Full, 0xc336b2cdu, 4, true},
    {"抖动", R"()", 1200, 800, MaskKind::Sparse, 0x5e33db8u, 4, true},
    {"抖动", R"()", 1200, 800, MaskKind::Dense, 0xc336b2cdu, 4, true},
    {"抖动", R"()", 1200, 800, MaskKind::Ordinary, 0xb996b907u, 0, false},
    {"抖动", R"()", 1200, 800, MaskKind::FlatLow, 0x5e33db8u, 4, true},
    {"网格", R"()", 1200, 800, MaskKind::Empty, 0x1a2c6265u, 1, false},
    {"网格", R"()", 1200, 800, MaskKind::Full, 0x1a2c6265u, 1, false},
    {"网格", R"()", 1200, 800, MaskKind::Sparse, 0x1a2c6265u, 1, false},
    {"网格", R"()", 1200, 800, MaskKind::Dense, 0x1a2c6265u, 1, false},
    {"网格", R"()", 1200, 800, MaskKind::Ordinary, 0xb996b907u, 0, false},
    {"网格", R"()", 1200, 800, MaskKind::FlatLow, 0x1a2c6265u, 1, false},
    {"奢侈品防伪纹", R"()", 600, 400, MaskKind::Empty, 0x5c12b0a4u, 1, false},
    {"玫瑰网纹", R"({"pattern_intensity": 20})", 600, 400, MaskKind::Full, 0x401b72f6u, 1, false},
};

}  // namespace

TEST(StabilizationOutputs, EveryCaseGivesThePinnedMaskTraceAndRandomState) {
  ReadModeGuard g(ReadMode::Effective);
  for (const Case& k : kCases) {
    Config c = designer_config();
    c["pattern_type"] = k.type;
    // The parsed object replaces the whole sub-configuration, so the designer's other sliders for
    // the type are gone, not merged. The key is built from the type as written, so a row with
    // sliders needs a name that normalising leaves alone, such as 同心圆 and not 问心圆.
    if (*k.sliders) c[std::string(k.type) + "_config"] = Config::parse(k.sliders);
    const cv::Mat in = input_mask(k.mask, k.width, k.height);
    // A deep copy, since a const cv::Mat does not protect the pixels it points to. The comparison
    // after the loop shows whether the stabiliser wrote into its input.
    const cv::Mat before = in.clone();
    // zlib's start value. It is set once per case and not once per seed, so both runs end up in
    // the one pinned number.
    uLong crc = ::crc32(0L, Z_NULL, 0);
    StabilizationTrace trace;
    // With two seeds a call that draws nothing leaves two different positions behind, and both
    // enter the CRC. A call that sets the sources itself hides the seed, and then that position is
    // what gets pinned.
    for (uint32_t seed : {1234u, 98765u}) {
      // A new engine for the second run means that nothing held in the first engine can help it;
      // work it takes over must have been kept outside the engine.
      PatternEngine engine(c);
      // Seeding comes after the engine is built and directly before the call, so whatever the
      // construction does to the sources does not reach the CRC.
      kelvora::seed_thread_random(seed);
      const cv::Mat out = engine.stabilize_extreme_pattern_mask(in, k.width, k.height);
      // The mask goes in first and the random draws second. The pinned values depend on that
      // order.
      crc = crc_of_thread_sources(crc_of(crc, out));
      // The second run overwrites the trace of the first, so the comparison below also requires a
      // repeated call to report the same candidate count and flag, even when it takes kept work.
      trace = engine.last_stabilization();
    }
    EXPECT_TRUE(kelvora::designer::testing::same_mat(in, before)) << k.type;
    // zlib's uLong may be wider than 32 bits, so the CRC is narrowed before it is compared with
    // the pinned value.
    const bool same = static_cast<uint32_t>(crc) == k.crc && trace.candidates_rendered == k.candidates &&
                      trace.emergency_built == k.emergency;
    // The message is written as a finished table row, so an intended change can be pasted into
    // kCases. MaskKind(3) is a valid cast there, and std::dec has to follow the CRC or the
    // candidate count would be printed in hexadecimal.
    EXPECT_TRUE(same) << "actual: {\"" << k.type << "\", R\"(" << k.sliders << ")\", " << k.width << ", " << k.height
                      << ", MaskKind(" << static_cast<int>(k.mask) << "), 0x" << std::hex << static_cast<uint32_t>(crc)
                      << std::dec << "u, " << trace.candidates_rendered << ", "
                      << (trace.emergency_built ? "true" : "false") << "},";
  }
}

// The kept repairs are shared by every render thread: threads repairing the
// same and different configurations at once each get the mask a lone call
// gives. Also run under ThreadSanitizer.
TEST(StabilizationOutputs, ThreadsRepairingAtOnceGetWhatALoneCallGives) {
  struct Job {
    const char* type;
    MaskKind mask;
  };
  // The four types take different ways through the stabiliser: in the table above, 抖动 and 未知纹 end
  // with the safe mask after 4 candidates under the designer's sliders, while 网格 is done after
  // one.
  const Job jobs[] = {{"抖动", MaskKind::Empty}, {"网格", MaskKind::Full}, {"同心圆", MaskKind::Sparse},
                      {"未知纹", MaskKind::Dense}};
  const int w = 120, h = 80;
  // Does one complete repair with its own guard, configuration, engine and input mask, so calls on
  // different threads share nothing from this test but the constant job and size. What they do
  // share lies inside the stabiliser.
  auto run = [&](const Job& j) {
    ReadModeGuard g(ReadMode::Effective);
    Config c = designer_config();
    c["pattern_type"] = j.type;
    PatternEngine engine(c);
    // Each call starts from the same seed, whichever thread runs it and whatever ran there before.
    // Without that the random draws in the CRC would depend on the order of the calls.
    kelvora::seed_thread_random(7);
    const cv::Mat out = engine.stabilize_extreme_pattern_mask(input_mask(j.mask, w, h), w, h);
    return crc_of_thread_sources(crc_of(0, out));
  };
  // The reference results are taken on the calling thread before the others start, so the threads
  // may find repairs already kept and must still return the same bytes.
  std::vector<uLong> alone;
  for (const Job& j : jobs) alone.push_back(run(j));
  // The outer vector gets its full size before a thread starts and is not resized afterwards. Each
  // thread appends only to its own element, so the results need no lock.
  std::vector<std::vector<uLong>> got(8);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing its variable while the
  // threads run.
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&, t] {
      // Each thread makes 12 calls and starts at a different job from its neighbour. Threads 0 and
      // 4 both begin with job 0 while thread 1 begins with job 1, so equal and different
      // configurations overlap.
      for (int round = 0; round < 3; ++round)
        for (size_t i = 0; i < std::size(jobs); ++i) got[t].push_back(run(jobs[(i + t) % std::size(jobs)]));
    });
  // The results may be read only after the joins, and destroying a std::thread that is still
  // joinable would end the program.
  for (auto& th : threads) th.join();
  // The index repeats the order in which the calls were made: call 5 of thread 3 was the second
  // job of its second round, so 5 % 4 = 1 and (1 + 3) % 4 = 0 compare it with job 0.
  for (size_t t = 0; t < got.size(); ++t)
    for (size_t n = 0; n < got[t].size(); ++n)
      EXPECT_EQ(got[t][n], alone[(n % std::size(jobs) + t) % std::size(jobs)]) << "thread " << t << " call " << n;
}

// A caller may draw into the mask it gets back; the next call with the same
// configuration still gets the untouched repair.
TEST(StabilizationOutputs, WritingIntoARepairLeavesTheNextOneAlone) {
  ReadModeGuard g(ReadMode::Effective);
  Config c = designer_config();
  c["pattern_type"] = "网格";
  const cv::Mat empty = cv::Mat::zeros(61, 97, CV_8UC1);
  PatternEngine engine(c);
  cv::Mat first = engine.stabilize_extreme_pattern_mask(empty, 97, 61);
  // The copy has to be taken before the mask is cleared, as a plain assignment would share its
  // pixels and be cleared with it.
  const cv::Mat pristine = first.clone();
  // If the repair were black already, clearing it would change nothing and the comparison at the
  // end would prove nothing.
  ASSERT_GT(cv::countNonZero(first), 0);
  // cv::Mat headers share their pixel buffer, so this writes through to whatever else uses it. If
  // the stabiliser handed out the buffer of a kept repair, the second call would return a black
  // mask.
  first.setTo(0);
  const cv::Mat second = engine.stabilize_extreme_pattern_mask(empty, 97, 61);
  EXPECT_TRUE(kelvora::designer::testing::same_mat(second, pristine));
}

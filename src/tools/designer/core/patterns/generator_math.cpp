#include "tools/designer/core/patterns/generator_math.hpp"

#include <algorithm>

#include "core/parallel.hpp"

namespace kelvora::designer::gm {

// Blocks of rows handed out one at a time keep the work even where rows
// differ in cost. Masks of fewer than 128 rows stay on the calling thread.
void parallel_rows(int height, const std::function<void(int)>& row_fn) {
  constexpr int kBlockRows = 16;
  if (height <= 0) return;
  if (height < 128) {
    for (int y = 0; y < height; ++y) row_fn(y);
    return;
  }
  parallel_for((height + kBlockRows - 1) / kBlockRows, [&](int block) {
    const int end = std::min(height, (block + 1) * kBlockRows);
    for (int y = block * kBlockRows; y < end; ++y) row_fn(y);
  });
}

void apply_lut(cv::Mat& mask, const uint8_t lut[256]) {
  for (int y = 0; y < mask.rows; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < mask.cols; ++x) row[x] = lut[row[x]];
  }
}

}  // namespace kelvora::designer::gm

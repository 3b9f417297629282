#include "imaging/picture_buffer.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kelvora::imaging {

cv::Mat new_picture_matrix(int rows, int cols, int type) {
  cv::Mat m(rows, cols, type);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  constexpr size_t kLarge = size_t(4) << 20;
  const size_t bytes = m.total() * m.elemSize();
  if (bytes >= kLarge) {
    // Only the whole huge pages inside the block: the advice never reaches
    // memory the allocator hands to anything else.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(m.datastart) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(m.dataend) & ~(kHuge - 1);
    if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#endif
  return m;
}

}  // namespace kelvora::imaging

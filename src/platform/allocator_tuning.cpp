/*
 * Sets glibc's mmap and trim thresholds with mallopt, trying both even if one fails; without those
 * settings it only returns false.
 */
#include "platform/allocator_tuning.hpp"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace kelvora::platform {

bool tune_allocator_for_images() {
#if defined(M_MMAP_THRESHOLD) && defined(M_TRIM_THRESHOLD)
  constexpr int kMiB = 1024 * 1024;
  const bool mmap_ok = mallopt(M_MMAP_THRESHOLD, 32 * kMiB) == 1;
  const bool trim_ok = mallopt(M_TRIM_THRESHOLD, 128 * kMiB) == 1;
  return mmap_ok && trim_ok;
#else
  return false;
#endif
}

}  // namespace kelvora::platform

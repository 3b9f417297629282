/*
 * Counts the living failure objects in one process-wide atomic, so the package is available again
 * only once the last of several overlapping ones is gone.
 */
#include "tools/designer/core/patterns/pattern_package.hpp"

#include <atomic>

namespace kelvora::designer {

namespace {
std::atomic<int> g_forced_failures{0};
}  // namespace

bool pattern_package_available() { return g_forced_failures.load(std::memory_order_acquire) == 0; }

ScopedPatternPackageFailure::ScopedPatternPackageFailure() { g_forced_failures.fetch_add(1, std::memory_order_acq_rel); }
ScopedPatternPackageFailure::~ScopedPatternPackageFailure() {
  g_forced_failures.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace kelvora::designer

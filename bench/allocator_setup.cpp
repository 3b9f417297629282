// The benchmarks run with the application's heap settings, set before
// Google Benchmark's main starts any thread.
#include "platform/allocator_tuning.hpp"

namespace {
[[maybe_unused]] const bool tuned = kelvora::platform::tune_allocator_for_images();
}  // namespace

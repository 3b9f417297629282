// The heap settings take effect on the C library the application ships on.
#include <gtest/gtest.h>

#include "platform/allocator_tuning.hpp"

namespace {

TEST(AllocatorTuning, AppliesOnGlibc) {
#if defined(__GLIBC__)
  EXPECT_TRUE(kelvora::platform::tune_allocator_for_images());
#else
  GTEST_SKIP() << "only glibc has these settings";
#endif
}

}  // namespace

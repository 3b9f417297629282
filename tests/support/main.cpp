#include <gtest/gtest.h>

#include "support/own_display.hpp"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's suppressions for every test program of the TSAN tree.
// cpp-httplib (the loopback test server) comes as a shared library built
// without ThreadSanitizer: the synchronisation inside it (its function-local
// statics, its socket hand-offs) is invisible, so its threads look racy. Only
// reports whose stacks pass through that library are dropped. OpenCV and its
// TBB thread pool come the same way: their function-local statics and the
// pool's hand-offs are invisible, so an OpenCV call on a worker thread looks
// racy against the pool's own threads.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\nrace:libtbb.so\nrace:libopencv_core.so\n";
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) kelvora::testing::start_own_display_if_asked();
  return RUN_ALL_TESTS();
}

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>
#endif

#include "core/worker_stop.hpp"
#include "support/own_display.hpp"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's suppressions for every test program of the TSAN tree.
// cpp-httplib (the loopback test server) comes as a shared library built
// without ThreadSanitizer: the synchronisation inside it (its function-local
// statics, its socket hand-offs) is invisible, so its threads look racy. Its
// threads are the test server's, not ours: reports whose stacks pass through
// that library are dropped. OpenCV is not left out as a whole: its own thread
// pool is off in these programs (below), so every OpenCV call runs on the
// thread of ours that made it and is ordered by our synchronisation. Only
// named functions whose ordering lives inside the uninstrumented library are
// left out, each with its reason.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n"
         // The matrix-expression conversion reads OpenCV's operator table,
         // which the library creates once behind a function-local static of
         // its own: the first creation on one thread and a read on another
         // look unordered, though the static's guard orders them.
         "race:cv::MatExpr::operator cv::Mat\n";
}
#endif

int main(int argc, char** argv) {
#if defined(__SANITIZE_THREAD__)
  // OpenCV's pool (TBB) is not built for ThreadSanitizer: its hand-offs would
  // hide or fake races. With no pool threads each OpenCV call runs on its
  // caller's thread, and the synchronisation around it is ours to check.
  cv::setNumThreads(0);
#endif
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) kelvora::testing::start_own_display_if_asked();
  const int result = RUN_ALL_TESTS();
  // A test may end while a worker of the process still renders (its tool
  // gone, its task under way). The static state that work reads is destroyed
  // once main() returns, so every worker is joined first, here: not in an
  // atexit handler, which would run after the statics created later than it.
  kelvora::stop_process_workers();
  return result;
}

// OpenCV's own worker pool (TBB) is not built for ThreadSanitizer, which then
// reports races inside it. The pattern tests run OpenCV's functions on the
// calling thread; the engine's own threads stay as they are.
#include <opencv2/core/utility.hpp>

namespace {
const bool kOpenCvSequential = [] {
  cv::setNumThreads(0);
  return true;
}();
}  // namespace

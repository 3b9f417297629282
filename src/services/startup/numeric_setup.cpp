/*
 * Limits numeric libraries to one thread through environment variables and checks once that OpenCV
 * arithmetic works. The two parts share no state: the environment write takes no lock, while the
 * check holds one for its whole run.
 */
#include "services/startup/numeric_setup.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <opencv2/core.hpp>

namespace kelvora::services {

const std::vector<std::pair<std::string, std::string>>& numeric_environment_table() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"OPENBLAS_NUM_THREADS", "1"},
      {"MKL_NUM_THREADS", "1"},
      {"NUMEXPR_NUM_THREADS", "1"},
      {"OMP_NUM_THREADS", "1"},
      {"NUMPY_DISABLE_THREADING", "1"},
      {"KMP_DUPLICATE_LIB_OK", "TRUE"},
      {"MKL_THREADING_LAYER", "sequential"},
      {"BLAS_NUM_THREADS", "1"},
      {"LAPACK_NUM_THREADS", "1"},
      {"NPY_DISABLE_CPU_FEATURES", "AVX512F,AVX512CD,AVX512VL,AVX512BW,AVX512DQ"},
      {"NPY_NUM_BUILD_JOBS", "1"},
  };
  return table;
}

void write_numeric_environment() {
  // The final 0 keeps a value that is already set: OMP_NUM_THREADS=4 from the shell stays 4.
  for (const auto& [k, v] : numeric_environment_table()) ::setenv(k.c_str(), v.c_str(), 0);
}

NumericSetupResult numeric_initialize_once() {
  static std::mutex mu;
  static bool initialised = false;
  std::lock_guard lk(mu);
  // Only success is remembered; after a failure the next call runs the check again.
  if (initialised) return {true, "cached"};
  try {
    // Element-wise minimum of 255 and [1, 2, 3] + 10.
    cv::Mat a = (cv::Mat_<int>(1, 3) << 1, 2, 3);
    cv::Mat r = cv::min(a + 10, 255);
    // 1 + 10 = 11 and 3 + 10 = 13 both lie under 255, so the minimum must leave them unchanged.
    if (r.at<int>(0, 0) != 11 || r.at<int>(0, 2) != 13) return {false, "failed: smoke test gave a wrong result"};
    initialised = true;
    return {true, "loaded"};
  } catch (const std::exception& e) {
    return {false, std::string("failed: ") + e.what()};
  }
}

}  // namespace kelvora::services

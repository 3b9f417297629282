// Our resampler against OpenCV's INTER_AREA on one core: 4000x3000 -> 1200x900.
// Goal: the antialiased filters within 2x of INTER_AREA.
#include "imaging/resample.hpp"

#include <benchmark/benchmark.h>

#include "bench_goals.hpp"
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

using kelvora::imaging::Filter;
using kelvora::imaging::Image;
using kelvora::imaging::Mode;

// Built on the first call and then shared by all rows, so each filter and OpenCV shrink the same
// pixels and the setup stays outside the timed loops.
const Image& photo_like() {
  static const Image img = [] {
    Image m = Image::create(Mode::RGB, 4000, 3000);
    cv::RNG rng(7);
    cv::randu(m.mat, cv::Scalar::all(0), cv::Scalar::all(255));
    // A size of (0, 0) makes OpenCV derive the kernel from the sigma of 1.5. The blur ties
    // neighbouring pixels together, which raw noise lacks.
    cv::GaussianBlur(m.mat, m.mat, cv::Size(0, 0), 1.5);
    return m;
  }();
  return img;
}

void BM_Resize(benchmark::State& state, Filter filter) {
  kelvora::bench::limit_to_one_core();
  const Image& src = photo_like();
  for (auto _ : state) {
    // The output is created in every iteration, as in the OpenCV row, so both sides of the
    // comparison include its allocation.
    Image out = kelvora::imaging::resize(src, 1200, 900, filter);
    benchmark::DoNotOptimize(out.mat.data);
  }
  // Items are source pixels, 12 million per iteration, and not the 1.08 million written.
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
  // The goal is only a label: nothing here compares the two rows, so the reader does.
  if (filter == Filter::Lanczos || filter == Filter::Bicubic) state.SetLabel("goal <= 2x BM_OpenCvInterArea");
}

void BM_OpenCvInterArea(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  const Image& src = photo_like();
  for (auto _ : state) {
    cv::Mat out;
    // The scale factors are 0 because the explicit target size determines them.
    cv::resize(src.mat, out, cv::Size(1200, 900), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}

BENCHMARK_CAPTURE(BM_Resize, lanczos, Filter::Lanczos)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resize, bilinear, Filter::Bilinear)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resize, bicubic, Filter::Bicubic)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvInterArea)->Unit(benchmark::kMillisecond);

}  // namespace

// The warps on a 768 x 512 photo: the plain four-point warp with mask and
// blend, the arc grid warp at its three resolutions and the bulge pre-warp.
#include "tools/designer/core/geometry/arc_warp.hpp"
#include "raster/geometry/bulge_warp.hpp"
#include "raster/geometry/control_points.hpp"
#include "raster/geometry/perspective_warp.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include "bench_goals.hpp"

#include <algorithm>

using namespace kelvora::raster::geometry;
using namespace kelvora::designer::geometry;
using kelvora::imaging::Image;
using kelvora::imaging::Mode;

namespace {

// Uniform noise from OpenCV's default generator, which is not seeded here, so each call draws on
// from where the last one stopped. The upper bound of 255 is exclusive for integer pixels.
Image photo() {
  Image p = Image::create(Mode::RGB, 768, 512);
  cv::randu(p.mat, cv::Scalar::all(0), cv::Scalar::all(255));
  return p;
}

// An opaque layer of noise with a faded border band, as the edge fade leaves it.
Image layer(int w, int h) {
  Image l = Image::create(Mode::RGBA, w, h);
  cv::randu(l.mat, cv::Scalar::all(0), cv::Scalar::all(255));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int edge = std::min({x, y, w - 1 - x, h - 1 - y});
      // Replaces the random alpha with a ramp over the outer 16 pixels: edge 0 gives 0, edge 5
      // gives 80, edge 15 gives 240, and from edge 16 on the product (256 or more) is clamped to
      // 255.
      l.mat.at<cv::Vec4b>(y, x)[3] = uint8_t(std::min(255, edge * 16));
    }
  return l;
}

// Centred on the 768 x 512 photo: (768 - 500) / 2 = 134 and (512 - 340) / 2 = 86. The benches size
// their layer from it, so layer and pattern_rect must stay equal.
const Rect kRect{134, 86, 500, 340};

WarpGeometry geometry() {
  WarpGeometry g;
  g.pattern_rect = kRect;
  // Clockwise from the top left. Some corners lie outside kRect (x 650 against its right edge at
  // 634), but all stay within the photo.
  g.perspective_points = {{160, 70}, {650, 110}, {620, 440}, {120, 400}};
  g.arc_enabled = true;
  g.arc_strength = {0.4, -0.2, 0.3, 0.0};
  const Quad q{g.perspective_points[0], g.perspective_points[1], g.perspective_points[2], g.perspective_points[3]};
  // Derived from the same corners and strengths, so the handles agree with both; change either
  // above this line, not after it.
  g.arc_control_points = arc_handles_from_strengths(q, g.arc_strength);
  return g;
}

void BM_PlainPerspectiveWarp(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  const Image base = photo(), l = layer(kRect.width, kRect.height);
  const PerspectiveWarpParams params{geometry(), {0.8, OverlayBlendMode::Multiply}, {}, {}};
  // The inputs are built before the loop, so only the warp and the release of its result are
  // timed.
  for (auto _ : state) benchmark::DoNotOptimize(apply_perspective_transform(base, l, params).mat.data);
}
BENCHMARK(BM_PlainPerspectiveWarp)->Unit(benchmark::kMillisecond);

void BM_ArcGridWarp(benchmark::State& state) {
  kelvora::bench::limit_to_one_core();
  const Image base = photo(), l = layer(kRect.width, kRect.height);
  // One GridCaches serves every iteration of a run, so whatever the first warp stores there is
  // still present for the later ones.
  ArcWarpParams params{geometry(), {}, {}, {}, {}, std::make_shared<GridCaches>()};
  params.quality.resolution = int(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(apply_arc_perspective_transform(base, l, params).mat.data);
}
BENCHMARK(BM_ArcGridWarp)->Arg(kGridFull)->Arg(kGridDrag)->Arg(kGridQuick)->Unit(benchmark::kMillisecond);

// Takes the layer alone, so no photo or blend enters this time.
void BM_BulgePreWarp(benchmark::State& state) {
  const Image l = layer(kRect.width, kRect.height);
  for (auto _ : state) benchmark::DoNotOptimize(preapply_concave_convex_to_pattern(l, {true, 0.5}).mat.data);
}
BENCHMARK(BM_BulgePreWarp)->Unit(benchmark::kMillisecond);

}  // namespace

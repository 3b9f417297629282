// Pictures of the warps for a person to look at, and the grid caches shared by
// renders on several threads.
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "tools/designer/core/geometry/arc_warp.hpp"
#include "raster/geometry/control_points.hpp"
#include "raster/geometry/handle_overlay.hpp"
#include "raster/geometry/perspective_warp.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/pattern_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <thread>

namespace kelvora::designer::geometry {
namespace {

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using namespace kelvora::raster::geometry;

using imaging::Image;
using imaging::Mode;

#if defined(__SANITIZE_THREAD__)
// GCC announces the thread sanitizer with a macro, Clang through __has_feature. The Clang check is
// nested because a preprocessor without __has_feature could not parse the call on the same line as
// the defined() test.
constexpr bool kUnderTsan = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#else
constexpr bool kUnderTsan = false;
#endif

// A made-up photo: a sky-to-ground gradient with a few discs.
Image generated_photo(int w, int h) {
  // Drawn in code so that no image file is needed and every run sees the same pixels. The
  // gradients stay within 71 to 220, so the casts to uint8_t cannot wrap.
  Image p = Image::create(Mode::RGB, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p.mat.at<cv::Vec3b>(y, x) = cv::Vec3b(uint8_t(90 + 120 * y / h), uint8_t(140 + 60 * x / w), uint8_t(220 - 150 * y / h));
  cv::circle(p.mat, {w / 4, h / 3}, h / 6, cv::Scalar(240, 200, 60), cv::FILLED, cv::LINE_AA);
  cv::circle(p.mat, {3 * w / 4, 2 * h / 3}, h / 5, cv::Scalar(60, 120, 70), cv::FILLED, cv::LINE_AA);
  return p;
}

// Used both as the size of the rendered layer and as the rectangle passed to the handle drawing,
// which keeps the two in step.
const Rect kRect{134, 86, 500, 340};

WarpGeometry bent_geometry() {
  WarpGeometry g;
  g.pattern_rect = kRect;
  g.perspective_points = {{160, 70}, {650, 110}, {620, 440}, {120, 400}};
  g.arc_enabled = true;
  // One strength per edge, in the order top, right, bottom, left. The second is negative and bends
  // towards the centre; the last edge stays straight.
  g.arc_strength = {0.4, -0.2, 0.3, 0.0};
  g.arc_proximity = {0.8, 0.4, 0.6, 0.0};
  const Quad q{g.perspective_points[0], g.perspective_points[1], g.perspective_points[2], g.perspective_points[3]};
  // The handles are computed from the strengths, so the drawn circles match the bent edges.
  g.arc_control_points = arc_handles_from_strengths(q, g.arc_strength);
  return g;
}

TEST(GeometryArtifacts, WarpsOfTheDefaultPatternOnAPhoto) {
  if (kUnderTsan) GTEST_SKIP() << "pictures are made by the plain build";
  const Image photo = generated_photo(768, 512);
  designer::PatternEngine engine(testing::designer_config());
  const Image layer = imaging::convert(engine.generate_pattern(kRect.width, kRect.height), Mode::RGBA);
  const WarpGeometry bent = bent_geometry();
  // Same corners without arcs, used for the perspective picture and for the handles drawn on it.
  WarpGeometry plain = bent;
  plain.arc_enabled = false;
  plain.arc_strength = {};

  struct Shot {
    const char* file;
    Image image;
  } shots[] = {
      {"geometry_perspective_warp.png", apply_perspective_transform(photo, layer, {plain, {0.9, OverlayBlendMode::Multiply}, {}, {}})},
      {"geometry_arc_warp.png", designer::geometry::apply_arc_perspective_transform(photo, layer, designer::geometry::ArcWarpParams{bent, {}, {}, {}, {}, nullptr})},
      {"geometry_bulge_warp.png",
       designer::geometry::apply_arc_perspective_transform(photo, layer, designer::geometry::ArcWarpParams{bent, {}, {true, 0.6}, {}, {}, nullptr})},
  };
  for (Shot& s : shots) {
    ASSERT_EQ(s.image.width(), 768);
    // The file name selects the geometry for the handles: only a name containing "perspective"
    // gets the straight one. Renaming a picture can therefore change its handles.
    const Image with_handles = draw_selection_box(s.image, std::string(s.file).find("perspective") != std::string::npos ? plain : bent, true, kRect);
    const auto path = kelvora::testing::artifacts_dir() / s.file;
    ASSERT_TRUE(imaging::write_image_file(with_handles, path).ok) << path;
    // Guards against an empty or truncated picture; what it shows is left to the viewer.
    EXPECT_GT(std::filesystem::file_size(path), 1000u);
  }
}

TEST(GeometryConcurrency, RendersOnSeveralThreadsShareTheGridCaches) {
  const Image photo = generated_photo(240, 160);
  Image layer = Image::create(Mode::RGBA, 120, 80);
  cv::randu(layer.mat, cv::Scalar::all(0), cv::Scalar::all(255));
  std::vector<WarpGeometry> geometries;
  // Six geometries that all differ: the first corner moves with k, the rectangle width cycles
  // through 120, 110 and 100, and the top strength runs from -0.25 to 0.25.
  for (int k = 0; k < 6; ++k) {
    WarpGeometry g;
    g.pattern_rect = Rect{40, 30, 120 - 10 * (k % 3), 80};
    g.perspective_points = {{40.0 + k, 30}, {160, 35}, {150, 120}, {45, 110}};
    g.arc_enabled = true;
    g.arc_strength = {0.1 * k - 0.25, 0.2, 0, -0.1};
    const Quad q{g.perspective_points[0], g.perspective_points[1], g.perspective_points[2], g.perspective_points[3]};
    g.arc_control_points = arc_handles_from_strengths(q, g.arc_strength);
    geometries.push_back(g);
  }
  // Rendered one after another with a null cache pointer, as the reference for the threaded runs.
  std::vector<Image> expected;
  for (const auto& g : geometries)
    expected.push_back(designer::geometry::apply_arc_perspective_transform(photo, layer, designer::geometry::ArcWarpParams{g, {}, {}, {}, {20, false, false}, nullptr}));

  auto caches = std::make_shared<designer::geometry::GridCaches>();
  // Sized before the threads start, so the outer vector never reallocates and each thread appends
  // only to its own element, without a lock.
  std::vector<std::vector<Image>> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < geometries.size(); ++k) {
          // Each thread starts at a different geometry, e.g. thread 1 goes 1, 2, 3, 4, 5, 0, so
          // different keys are requested at the same time.
          const size_t pick = (k + t) % geometries.size();
          Image out = designer::geometry::apply_arc_perspective_transform(
              photo, layer, designer::geometry::ArcWarpParams{geometries[pick], {}, {}, {}, {20, false, false}, caches});
          // Earlier rounds warm the caches; the last one is kept, when grids can come from entries
          // made by other threads.
          if (round == 2) got[t].push_back(std::move(out));
        }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t)
    for (size_t k = 0; k < geometries.size(); ++k) {
      // got[t] is in the thread's own rotated order, so the same index formula finds its
      // reference.
      const size_t pick = (k + t) % geometries.size();
      // A largest difference of 0 demands identical pixels: a cached grid may not change the
      // result at all.
      EXPECT_EQ(cv::norm(got[t][k].mat, expected[pick].mat, cv::NORM_INF), 0.0) << t << " " << pick;
    }
  // Read after the joins, when no thread can still be changing the caches.
  EXPECT_LE(caches->source.size(), 8u);
  EXPECT_LE(caches->corner.size(), 6u);
}

}  // namespace
}  // namespace kelvora::designer::geometry

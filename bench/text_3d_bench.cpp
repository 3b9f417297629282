// The 3D text renderer on one core.
// Goals: the tool's default "Kelvora" at preview quality (preview, then the
// reduced in-application configuration: 130 dpi, ssaa 1, 2080 × 1560 canvas)
// under 300 ms; full quality (preview configuration: "高清", 140 dpi, ssaa 2,
// 4480 × 3360 canvas halved) under 2 s; our depth-buffered rasteriser within
// 1.5× of cv::fillConvexPoly drawing the same quads without depth; the
// tool's largest canvas (8880 × 6660: depth below 250, 185 dpi, ssaa 3)
// under 0.6 GB peak memory in the worker program.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>

#include "support/child_run.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/core/render_output.hpp"
#include "tools/text_3d/core/render_worker.hpp"
#include "tools/text_3d/core/zbuffer_renderer.hpp"

namespace {

using namespace kelvora::text_3d;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Creates the directory on each call, which does nothing if it exists already, so callers can open
// the returned path straight away. Files stay there after the run, and a later run with the same
// name reuses the path.
fs::path scratch_file(const char* name) {
  const fs::path dir = fs::temp_directory_path() / "kelvora_text3d_bench";
  fs::create_directories(dir);
  return dir / name;
}

// Both message callbacks discard their text, so console output does not enter the timings. The
// object is static because callers receive a reference to it.
const RenderOptions& quiet() {
  static const RenderOptions options{[](const std::string&) {}, [](const std::string&) {}, false};
  return options;
}

// Times the whole in-process render to a file. The configuration is built by the caller before the
// loop and is not measured. The goal is only reported as a counter, so missing it does not fail
// the benchmark.
void render_bench(benchmark::State& state, const json& cfg, const char* name, double goal_ms) {
  cv::setNumThreads(1);
  const fs::path out = scratch_file(name);
  for (auto _ : state) {
    if (!render_3d_text_in_process(cfg, out, quiet())) state.SkipWithError("render failed");
  }
  state.counters["goal_ms"] = goal_ms;
}

void BM_Text3DPreviewQuality(benchmark::State& state) {
  render_bench(state, build_reduced_config(build_preview_config(default_tool_config())), "preview.png", 300);
}

void BM_Text3DFullQuality(benchmark::State& state) {
  render_bench(state, build_preview_config(default_tool_config()), "full.png", 2000);
}

// The full-quality solid's quads, projected for its 4480 × 3360 canvas.
struct Scene {
  SolidPolygons polygons;
  AxisBox box;
  CanvasSize size;
  RenderSettings settings;
};

// Built on the first call, before the caller's timed loop, and kept for the whole process. Both
// rasteriser benchmarks read this one scene, so their times compare the same quads.
const Scene& full_quality_scene() {
  static const Scene scene = [] {
    Scene s;
    s.settings = read_render_settings(build_preview_config(default_tool_config()));
    PointSet points = create_text_3d_data_worker(s.settings);
    VoxelBuild grid = build_voxel_grid(points, s.settings, s.settings.extrude_depth, s.settings.preview_fast, nullptr);
    // The quads come from the surface voxels only, while ambient occlusion is computed from the
    // full filled grid.
    const VoxelGrid surface = surface_of(grid.filled);
    s.polygons = build_polygons(surface, compute_ambient_occlusion(grid.filled, s.settings),
                                face_intensities(s.settings), hex_to_rgb01(s.settings.text_color));
    s.box = apply_axis_limits(surface, s.settings, s.settings.preview_fast);
    // The size already includes supersampling: 16 × 12 inches at 140 dpi gives 2240 × 1680, and
    // ssaa 2 doubles that to 4480 × 3360.
    s.size = canvas_size(s.settings.figure_width, s.settings.figure_height, effective_dpi(s.settings),
                         s.settings.ssaa);
    return s;
  }();
  return scene;
}

void BM_RasteriseWithDepth(benchmark::State& state) {
  cv::setNumThreads(1);
  const Scene& s = full_quality_scene();
  const ViewTransform view(s.box, s.settings.view_elevation, s.settings.view_azimuth, s.size.width, s.size.height);
  // Allocated once and drawn over in every iteration, so creating the canvas is not part of the
  // measured time.
  kelvora::imaging::Image canvas =
      kelvora::imaging::Image::create(kelvora::imaging::Mode::RGBA, s.size.width, s.size.height);
  for (auto _ : state) {
    render_quads_into(view, canvas, {{&s.polygons.sides, 0.0}, {&s.polygons.tops, 0.0}});
    benchmark::DoNotOptimize(canvas.mat.data);
  }
  state.counters["quads"] = static_cast<double>(s.polygons.sides.size() + s.polygons.tops.size());
  // The ratio is not computed here: divide this benchmark's time by that of
  // BM_FillConvexPolyWithoutDepth and compare the result with 1.5.
  state.counters["goal_ratio_to_fillConvexPoly"] = 1.5;
}

void BM_FillConvexPolyWithoutDepth(benchmark::State& state) {
  cv::setNumThreads(1);
  const Scene& s = full_quality_scene();
  // Must take the same arguments as the view in BM_RasteriseWithDepth, or the quads would cover
  // different pixels and the ratio would mean nothing.
  const ViewTransform view(s.box, s.settings.view_elevation, s.settings.view_azimuth, s.size.width, s.size.height);
  cv::Mat canvas(s.size.height, s.size.width, CV_8UC4, cv::Scalar::all(0));
  for (auto _ : state) {
    // The same projection per corner as our renderer does, then OpenCV's fill.
    for (const QuadSet* set : {&s.polygons.sides, &s.polygons.tops}) {
      for (size_t n = 0; n < set->size(); ++n) {
        cv::Point pts[4];
        for (int v = 0; v < 4; ++v) {
          // Each quad holds 12 floats, four corners of x, y, z: corner 1 of quad 2 starts at 12 *
          // 2 + 3 * 1 = 27.
          const float* c = &set->corners[12 * n + 3 * v];
          const auto p = view.project(c[0], c[1], c[2]);
          // Fixed point with 4 fractional bits, matching the shift of 4 passed to fillConvexPoly:
          // 10.5 pixels becomes 168. Changing one without the other would scale the picture.
          pts[v] = cv::Point(static_cast<int>(p[0] * 16), static_cast<int>(p[1] * 16));
        }
        const float* rgb = &set->colours[3 * n];
        cv::fillConvexPoly(canvas, pts, 4, cv::Scalar(rgb[0] * 255, rgb[1] * 255, rgb[2] * 255, 255), cv::LINE_8, 4);
      }
    }
    benchmark::DoNotOptimize(canvas.data);
  }
}

// The render runs in a child process so that the peak is the worker's own and excludes memory used
// by earlier benchmarks here.
void BM_LargestCanvasPeakMemory(benchmark::State& state) {
  json cfg = default_tool_config();
  cfg["extrude_depth"] = 240;
  cfg["dpi"] = 185;
  cfg["ssaa"] = 3.0;
  // Applied after the overrides, so the preview configuration is derived from the large values.
  cfg = build_preview_config(cfg);
  const fs::path config_file = scratch_file("largest.json");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // worker reads it.
  std::ofstream(config_file) << cfg.dump();
  long peak_kb = 0;
  for (auto _ : state) {
    const auto run = kelvora::testing::run_child({KELVORA_TEXT3D_WORKER, config_file.string(),
                                                  scratch_file("largest.png").string()});
    if (run.exit_code != 0) state.SkipWithError("worker failed");
    peak_kb = std::max(peak_kb, run.peak_rss_kb);
  }
  state.counters["peak_MB"] = peak_kb / 1024.0;
  state.counters["goal_MB"] = 600;
}

BENCHMARK(BM_Text3DPreviewQuality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Text3DFullQuality)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasteriseWithDepth)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillConvexPolyWithoutDepth)->Unit(benchmark::kMillisecond);
// One run is enough because the figure of interest is peak memory, not an averaged time.
BENCHMARK(BM_LargestCanvasPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

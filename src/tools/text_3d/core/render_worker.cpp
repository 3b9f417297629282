/*
 * Carries one 3D text render from its configuration to a PNG and reports the outcome as a bool or
 * an exit code. run_render_worker reads the configuration and calls render_3d_text_in_process,
 * which builds the points, writes the first still and leaves grid, polygons, canvas and final
 * picture to render_solid. Failures travel as exceptions up to render_3d_text_in_process, where
 * they are logged; the second still and the crop are caught on the way, so they cannot stop the
 * render. Large arrays are dropped once the next stage has used them, which makes the order of the
 * stages matter.
 */
#include "tools/text_3d/core/render_worker.hpp"

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

#include <cmath>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <typeinfo>

#include "core/json_file.hpp"
#include "platform/process_priority.hpp"
#include "services/logging/service_console.hpp"
#include "tools/text_3d/core/glyph_mask.hpp"
#include "tools/text_3d/core/shading.hpp"
#include "tools/text_3d/core/voxel_solid.hpp"
#include "tools/text_3d/core/zbuffer_renderer.hpp"

namespace kelvora::text_3d {
namespace {

// The failure's type as a reader knows it ("std::bad_alloc", not "St9bad_alloc").
std::string demangled(const std::type_info& type) {
#if !defined(__GNUG__)
  return type.name();
#else
  int status = 0;
  // __cxa_demangle returns a buffer from malloc, hence std::free as the deleter. When it fails,
  // the raw name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
#endif
}

// Appends to the whole name and keeps the extension: out.png becomes out.png.stage2.png.
std::filesystem::path beside(const std::filesystem::path& p, const char* suffix) {
  return std::filesystem::path(p.string() + suffix);
}

// The steps of one render once the point set exists; throws on failure.
void render_solid(const RenderSettings& s, PointSet points, const std::filesystem::path& output_path,
                  const LogSink& log) {
  const long long depth_cfg = s.extrude_depth;
  const long long dpi_eff = effective_dpi(s);
  const bool preview_fast = s.preview_fast;
  log("[Worker] 使用3D实体渲染，点数: " + std::to_string(points.size()) +
      " (preview_fast=" + (preview_fast ? "True" : "False") + ")");

  VoxelBuild grid = build_voxel_grid(points, s, depth_cfg, preview_fast, log);
  // The grid has been built from the points by now, so they are let go before the later stages
  // allocate.
  points = PointSet{};
  // Counted here because grid.filled is emptied further down, before the count is logged. A grid
  // with no filled voxel throws, which the caller turns into a failed render.
  const size_t filled = grid.filled.filled_count();
  if (filled == 0) throw std::runtime_error("体素网格为空");
  // save_stage_silhouette handles its own errors; this guard is for footprint and the path, which
  // are evaluated before that function is entered.
  try {
    save_stage_silhouette(footprint(grid.filled), grid.filled.nx, grid.filled.ny,
                          beside(output_path, ".stage2.png"), s.text_color, log);
  } catch (const std::exception& e) {
    log(std::string("[Worker] 生成阶段轮廓失败: ") + e.what());
  }

  if (s.render_engine == "open3d") {
    // This build carries no Open3D; the configuration still renders.
    log("[Worker] Open3D 不可用（本程序未包含 Open3D），改用默认渲染路径");
  }

  SolidPolygons polygons;
  AxisBox box;
  {
    // surface and ao live only in this block and are destroyed at its end, before the canvas is
    // allocated. Only polygons and box are carried on.
    const VoxelGrid surface = surface_of(grid.filled);
    const AmbientOcclusion ao = compute_ambient_occlusion(grid.filled, s);
    // Both the surface and the occlusion are computed from the filled grid, so it can be emptied
    // only after them.
    grid.filled = VoxelGrid{};
    polygons = build_polygons(surface, ao, face_intensities(s), hex_to_rgb01(s.text_color));
    box = apply_axis_limits(surface, s, preview_fast);
  }
  log("[Worker] 3D实体渲染完成，体素数: " + std::to_string(filled));

  // From here size.dpi_save is the resolution that counts, not dpi_eff: it includes ssaa and may
  // have been lowered by the pixel cap.
  const CanvasSize size = canvas_size(s.figure_width, s.figure_height, dpi_eff, s.ssaa);
  if (size.lowered) {
    log("[Worker] 画布超过 " + std::to_string(kMaxCanvasPixels / 1'000'000) + " 百万像素，分辨率降为 " +
        std::to_string(size.dpi_save) + " DPI（" + std::to_string(size.width) + "×" + std::to_string(size.height) +
        "）");
  }
  const ViewTransform view(box, s.view_elevation, s.view_azimuth, size.width, size.height);
  // Edge lines are given in points (1/72 inch) of the figure.
  const double edge_px = s.show_edges ? std::max(1.0, s.edge_width * size.dpi_save / 72.0) : 0.0;
  // Edge lines go on the tops alone; the sides pass a width of 0. A width of 0.5 points at 400 DPI
  // is 0.5 × 400 / 72 = 2.78 pixels. The quad sets are passed by address, so polygons may be
  // cleared only after this call.
  imaging::Image canvas = render_quads(view, size.width, size.height,
                                       {{&polygons.sides, 0.0}, {&polygons.tops, edge_px}});
  polygons = SolidPolygons{};

  imaging::Image picture;
  try {
    picture = finish_picture(canvas, s.ssaa, preview_fast);
  } catch (const std::exception& e) {
    // The picture must still reach its file: uncropped, at full size.
    log(std::string("[Worker] 裁剪失败: ") + e.what());
    picture = canvas;
  }
  // Not guarded like the crop: without this file there is no result, so a write failure goes up to
  // the caller.
  write_png_fast(picture, output_path);
}

}  // namespace

bool render_3d_text_in_process(const Text3DRenderConfig& config, const std::filesystem::path& output_path,
                               const RenderOptions& options) {
  // Both sinks are given a default here, so the code below can call them without testing for an
  // empty function.
  const LogSink log = options.log ? options.log : LogSink([](const std::string& l) { services::console_print(l); });
  const LogSink err =
      options.error_log ? options.error_log : LogSink([](const std::string& l) { services::stderr_print(l); });
  try {
    if (options.lower_thread_priority) platform::lower_current_thread_priority();
    log("[Worker] 开始渲染3D文字，输出: " + output_path.string());
    const RenderSettings settings = read_render_settings(config);
    PointSet points = create_text_3d_data_worker(settings);
    // Checked before the first still is written, so a text without points leaves no still behind.
    if (points.empty()) {
      log("[Worker] 未生成3D数据");
      return false;
    }
    save_stage_text("准备渲染...", beside(output_path, ".stage1.png"), settings.font_path, log);
    render_solid(settings, std::move(points), output_path, log);
    log("[Worker] 渲染完成，已保存: " + output_path.string());
    return true;
  } catch (const std::exception& e) {
    // A failure is told twice: its text in the log, and its text with the exception type on the
    // error sink.
    log(std::string("[Worker] 渲染失败: ") + e.what());
    err("渲染失败 (" + demangled(typeid(e)) + "): " + e.what());
  } catch (...) {
    log("[Worker] 渲染失败: 未知错误");
    err("渲染失败: 未知错误");
  }
  return false;
}

int run_render_worker(const std::vector<std::string>& arguments, const LogSink& out, const LogSink& err,
                      const std::function<void()>& lower_priority) {
  // The program name counts as the first argument, so two real ones make three. Further arguments
  // are ignored.
  if (arguments.size() < 3) {
    out("用法: text_3d_render_worker <config_json> <output_path>");
    return 1;
  }
  Text3DRenderConfig config;
  try {
    const std::string& source = arguments[1];
    // With an error code, exists returns false instead of throwing when the text cannot be looked
    // up as a path, for instance when inline JSON is longer than a path may be. The text is then
    // parsed as JSON.
    std::error_code ec;
    // Within the bounded reader's size and nesting limits: a configuration
    // nested thousands deep is refused here, before anything recurses over it.
    JsonRead read = std::filesystem::exists(source, ec) ? read_json_file(source) : parse_json_text(source);
    if (!read) throw std::runtime_error(read.error);
    config = std::move(read.value);
    // Valid JSON that is no object, such as [1], gives code 2 just like a syntax error.
    if (!config.is_object()) throw std::runtime_error("配置不是 JSON 对象");
  } catch (const std::exception& e) {
    out(std::string("[Worker] 解析配置失败: ") + e.what());
    return 2;
  }
  if (lower_priority) lower_priority();
  // The last option is false because lowering the priority was left to lower_priority just above.
  return render_3d_text_in_process(config, arguments[2], {out, err, false}) ? 0 : 1;
}

}  // namespace kelvora::text_3d

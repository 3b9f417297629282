#pragma once
// The turning GIF of the 3D text tool, without a screen: one light render of
// the text (the GIF grade), composed on white, and the other frames made by
// turning that picture clockwise about its centre. A failed render still
// gives a GIF, of the turning placeholder card that names the failure. Every
// step is appended to a plain-text log in the private temporary folder and
// reported through the status hook.
//
// Threads: run_gif_export runs on a GIF thread of its own, on its own copy of
// the configuration; the hooks are called on that thread.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "imaging/image.hpp"
#include "tools/text_3d/core/render_config.hpp"
#include "tools/text_3d/core/render_launch.hpp"

namespace kelvora::text_3d {

// Writes an animated GIF of `frames` (RGB, one size), each shown for its
// delay in hundredths of a second, looping `loop_count` times (0: forever),
// each frame on a palette of its own; replaces the target in one step.
using AnimatedGifWriter = std::function<Status(const std::filesystem::path& target,
                                               const std::vector<imaging::ImagePtr>& frames,
                                               const std::vector<int>& delays_cs, int loop_count)>;
// The application's writer (the shared animated-GIF encoder of the image core).
AnimatedGifWriter default_gif_writer();

struct GifExportRequest {
  Text3DRenderConfig tool_config;  // the tool's configuration at the start
  long long frames = 8;
  std::filesystem::path save_path;
  bool warmed_up = false;
};

struct GifExportHooks {
  std::function<void(const std::string&)> status;  // each log line and the progress
  // The 640 x 360 RGB placeholder card for a message.
  std::function<imaging::Image(const std::string&)> placeholder;
  AnimatedGifWriter writer;
};

struct GifExportOutcome {
  bool saved = false;
  std::optional<std::string> base_failure;  // "基础帧失败: {e}" text's {e}
  std::string failure;                      // "导出GIF失败: {e}" when not saved
  std::filesystem::path log_path;
};

// The picture turned clockwise about its centre at the same size (bicubic,
// uncovered corners black).
imaging::Image turn_clockwise(const imaging::Image& picture, double degrees);
// Frame 0 and n - 1 copies turned clockwise by i * 360 / n degrees about the
// centre (bicubic, same size, uncovered corners black).
std::vector<imaging::Image> make_turning_frames(const imaging::Image& frame0, long long n);
// An RGBA picture composed onto opaque white (RGB); other modes converted to RGB.
imaging::Image compose_on_white(const imaging::Image& picture);

GifExportOutcome run_gif_export(const GifExportRequest& request, const RenderLauncher& launcher,
                                const GifExportHooks& hooks);

}  // namespace kelvora::text_3d

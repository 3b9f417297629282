/*
 * Renders the text once at a light grade, then builds the other frames by rotating that one
 * picture, so a GIF costs a single render however many frames it has. run_gif_export drives the
 * order: temporary folder, log, base picture, rotated frames, writer. The base comes either from
 * an in-process hook or from a child process that receives a configuration file and leaves a PNG.
 * A failed base is replaced by the placeholder card and a failed rotation by the unrotated frame,
 * while a failed save ends the export. Errors caught on the way are recorded in the returned
 * outcome.
 */
#include "tools/text_3d/core/gif_export.hpp"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>

#include "core/utf8.hpp"
#include "imaging/convert.hpp"
#include "imaging/gif_animation.hpp"
#include "platform/files/atomic_file.hpp"
#include "platform/private_temp.hpp"
#include "platform/subprocess_utils.hpp"
#include "core/failure.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/text_3d/core/job_settings.hpp"


namespace kelvora::text_3d {

namespace fs = std::filesystem;

namespace {

// A string comes back without the quotes that dump would add, and other types as their JSON text,
// so a dpi of 80 reads "80". The presence check comes first because operator[] on a const object
// requires the key to exist.
std::string json_text(const Text3DRenderConfig& c, const char* key) {
  if (!c.contains(key)) return "";
  const auto& v = c[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Sends each message to the log file and then to the status hook. The file is opened for appending
// and closed again on every call, so earlier lines are already written out if a later step fails.
class GifLog {
 public:
  GifLog(fs::path path, std::function<void(const std::string&)> status)
      : path_(std::move(path)), status_(std::move(status)) {}
  void operator()(const std::string& message) const {
    // A log that cannot be written must not stop the export, so errors here are swallowed. The
    // hook is called outside this block: it still gets the message when the file fails, but an
    // exception of its own reaches the caller.
    try {
      const std::time_t now = std::time(nullptr);
      std::tm tm{};
      localtime_r(&now, &tm);
      char stamp[16];
      std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
      std::ofstream out(path_, std::ios::app | std::ios::binary);
      out << stamp << " - " << message << "\n";
    } catch (...) {
    }
    if (status_) status_(message);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::function<void(const std::string&)> status_;
};

// The base render through a worker child: the configuration file, the time
// limit, the exit code and the file. Throws with the text for "❌ ".
void render_base_in_child(const Text3DRenderConfig& gif_config, const fs::path& base, const fs::path& cfg_path,
                          const fs::path& worker, double timeout, const GifLog& log) {
  // Declared before the file is written, so the configuration is removed on every way out,
  // including a partial write, a timeout or a failed child.
  struct RemoveCfg {
    fs::path p;
    ~RemoveCfg() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_cfg{cfg_path};
  auto written = platform::write_new_file(cfg_path, config_file_text(gif_config));
  if (!written) throw std::runtime_error(written.message);
  char secs[32];
  std::snprintf(secs, sizeof secs, "%g", timeout);
  log(std::string("启动渲染进程，超时: ") + secs + "秒");
  std::error_code ec;
  // The error_code overload makes a path that cannot be examined count as a missing worker instead
  // of throwing a filesystem error.
  if (!fs::is_regular_file(worker, ec)) throw FileNotFoundError("缺少渲染组件");
  auto started = platform::ChildProcess::start({worker.string(), cfg_path.string(), base.string()}, {});
  if (!started) throw std::runtime_error(started.error());
  auto child = std::move(started).value();
  auto out = child->communicate(timeout);
  if (out.timed_out) {
    // The child is killed and waited for before the exception leaves, so it has ended by the time
    // the guard removes its configuration and the caller removes the base picture.
    child->kill();
    child->wait();
    const std::string text = std::string("基础帧渲染超时（") + secs + "秒）";
    log("❌ " + text);
    throw std::runtime_error(text);
  }
  // A child without an exit code counts as -1 and so takes the failure branch below.
  const int rc = child->returncode().value_or(-1);
  if (rc != 0) {
    std::string err = platform::decode_text_output(out.stderr_data);
    // The first 200 characters (code points).
    const size_t cut = utf8_prefix_size(err, 200);
    const std::string text = "基础帧渲染失败: 返回码 " + std::to_string(rc) + ", stderr: " + err.substr(0, cut);
    log("❌ " + text);
    throw std::runtime_error(text);
  }
  // Exit code 0 alone is not enough: the picture must exist, because the caller loads it next.
  if (!fs::exists(base, ec)) {
    const std::string text = "基础帧文件未生成: " + base.string();
    log("❌ " + text);
    throw std::runtime_error(text);
  }
  log("✅ 基础帧生成成功");
}

}  // namespace

// The returned function captures nothing, so it can be kept and called repeatedly. run_gif_export
// falls back to it when the writer hook is empty.
AnimatedGifWriter default_gif_writer() {
  return [](const fs::path& target, const std::vector<imaging::ImagePtr>& frames, const std::vector<int>& delays,
            int loop) -> Status {
    // Written beside the target and renamed over it in one step.
    return platform::write_file_atomically_with(
        target, [&](std::FILE* f) { return imaging::write_per_frame_palette_gif(f, frames, delays, loop); });
  };
}

imaging::Image compose_on_white(const imaging::Image& picture) {
  // Without an alpha channel there is nothing to blend, so the white sheet is skipped.
  if (picture.mode != imaging::Mode::RGBA) return imaging::convert(picture, imaging::Mode::RGB);
  const auto white = imaging::Image::create(imaging::Mode::RGB, picture.width(), picture.height(),
                                            cv::Scalar(255, 255, 255));
  // The white sheet is given an alpha channel first so that both layers are RGBA, and the result
  // drops it again. A fully transparent pixel ends as 255, 255, 255.
  return imaging::convert(imaging::alpha_composite(imaging::convert(white, imaging::Mode::RGBA), picture),
                          imaging::Mode::RGB);
}

imaging::Image turn_clockwise(const imaging::Image& picture, double degrees) {
  const cv::Point2f centre(picture.width() / 2.0f, picture.height() / 2.0f);
  cv::Mat turned;
  // OpenCV turns counter-clockwise for a positive angle.
  cv::warpAffine(picture.mat, turned, cv::getRotationMatrix2D(centre, -degrees, 1.0), picture.mat.size(),
                 cv::INTER_CUBIC, cv::BORDER_CONSTANT, cv::Scalar::all(0));
  return imaging::Image::wrap(picture.mode, turned);
}

// Each frame is rotated from frame0, not from the one before, so interpolation blur does not build
// up. With n = 8 the angles are 0, 45, 90 up to 315 degrees, and the step back to frame 0 is again
// 45. An n of 1 or less gives frame0 alone.
std::vector<imaging::Image> make_turning_frames(const imaging::Image& frame0, long long n) {
  std::vector<imaging::Image> frames{frame0};
  for (long long i = 1; i < n; ++i)
    frames.push_back(turn_clockwise(frame0, static_cast<double>(i) * 360.0 / static_cast<double>(n)));
  return frames;
}

GifExportOutcome run_gif_export(const GifExportRequest& request, const RenderLauncher& launcher,
                                const GifExportHooks& hooks) {
  GifExportOutcome outcome;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const long long tenth_ms = std::chrono::duration_cast<std::chrono::microseconds>(now).count() / 100;
  fs::path dir;
  try {
    dir = launcher.temp_dir();
  } catch (const std::exception& e) {
    // There is no log yet because it lives in the folder that could not be obtained, so the status
    // hook is called directly.
    outcome.failure = e.what();
    if (hooks.status) hooks.status("导出GIF失败: " + outcome.failure);
    return outcome;
  }
  GifLog log(dir / ("text3d_gif_" + std::to_string(seconds) + ".log"), hooks.status);
  outcome.log_path = log.path();
  // At least one frame, so the divisions by n below are defined and the base frame is always
  // present.
  const long long n = std::clamp<long long>(request.frames, 1, kMaxGifFrames);
  try {
    const Text3DRenderConfig gif_config = build_gif_config(request.tool_config);
    log("开始生成 " + std::to_string(n) + " 帧 GIF（新方案：一次渲染+旋转）");
    log("GIF 优化参数: DPI=" + json_text(gif_config, "dpi") + ", 字体=" + json_text(gif_config, "font_size") +
        ", 厚度=" + json_text(gif_config, "extrude_depth"));
    log("步骤1：渲染一次 3D 文字");
    const fs::path base = dir / ("text3d_gif_" + std::to_string(tenth_ms) + "_base.png");
    imaging::Image frame0;
    try {
      const auto& settings = launcher.settings();
      if (settings.order == LaunchOrder::in_process_first) {
        std::error_code ec;
        // Checked left to right: an empty hook, a hook that reports failure and a missing file all
        // end in the same exception.
        if (!settings.render_in_process || !settings.render_in_process(gif_config, base) || !fs::exists(base, ec))
          throw std::runtime_error("基础帧生成失败（打包环境）");
      } else {
        // A configured limit is taken as it is, even below 120 seconds. The estimate with its
        // floor applies only when none is set.
        const double timeout =
            settings.timeout_seconds.value_or(std::max(120.0, gif_render_timeout(gif_config, request.warmed_up)));
        render_base_in_child(gif_config, base, dir / ("text3d_cfg_" + std::to_string(tenth_ms) + ".json"),
                             launcher.worker_program_path(), timeout, log);
      }
      frame0 = compose_on_white(load_rendered_image(base));
      if (hooks.status) hooks.status("🎬 生成GIF帧 " + std::to_string(100 / std::max<long long>(1, n)) + "%");
    } catch (const std::exception& e) {
      // This does not end the export: base_failure can be set while saved is still true. An
      // exception from the placeholder hook itself goes to the outer handler and fails the export.
      outcome.base_failure = e.what();
      frame0 = imaging::convert(hooks.placeholder(std::string("基础帧失败: ") + e.what()), imaging::Mode::RGB);
    }
    {
      std::error_code ec;
      // Runs after success and failure alike. The picture is already loaded by now, and a file
      // that was never made is ignored through the error code.
      fs::remove(base, ec);
    }
    log("步骤2：旋转图像生成剩余 " + std::to_string(n - 1) + " 帧");
    std::vector<imaging::ImagePtr> frames;
    frames.push_back(std::make_shared<const imaging::Image>(frame0));
    // The same angles as make_turning_frames, but with a handler around each frame, so one failure
    // costs one frame and not the whole GIF.
    for (long long i = 1; i < n; ++i) {
      try {
        frames.push_back(std::make_shared<const imaging::Image>(
            turn_clockwise(frame0, static_cast<double>(i) * 360.0 / static_cast<double>(n))));
      } catch (const std::exception& e) {
        log("⚠️ 帧 " + std::to_string(i) + " 旋转失败: " + e.what());
        // The unrotated first frame stands in, which keeps the frame count and the even timing.
        frames.push_back(frames.front());
      }
      log("生成帧 " + std::to_string(i + 1) + "/" + std::to_string(n) + " (" +
          std::to_string((i + 1) * 100 / std::max<long long>(1, n)) + "%)");
    }
    log("步骤3：保存 GIF，共 " + std::to_string(frames.size()) + " 帧");
    // GIF delays are whole hundredths of a second: the frame duration cut down to them.
    const int delay_cs = gif_frame_duration_ms(n) / 10;
    // One equal delay per frame, as the writer takes both lists. Eight frames last 125 ms each,
    // which becomes 12 hundredths; 83 ms becomes 8.
    const std::vector<int> delays(frames.size(), delay_cs);
    const AnimatedGifWriter writer = hooks.writer ? hooks.writer : default_gif_writer();
    Status saved = writer(request.save_path, frames, delays, 0);
    if (!saved) throw std::runtime_error(saved.message);
    outcome.saved = true;
    log("✅ GIF已保存: " + request.save_path.filename().string());
    log("日志文件: " + log.path().string());
  } catch (const std::exception& e) {
    outcome.saved = false;
    outcome.failure = e.what();
    log("❌ 导出GIF失败: " + outcome.failure);
  }
  return outcome;
}

}  // namespace kelvora::text_3d

/*
 * Records a screen rectangle into a list of frames with their capture times and turns that list
 * into a GIF file. start_recording fixes the area, rate, width cap and memory budget, then
 * launches capture_loop on its own thread. The loop runs until recording_ goes false, which a
 * limit, an error or stop_recording brings about, and the first reason stored in stop_reason_
 * stands. Watermarks, duration and frame cap are read again as the loop runs. save_gif derives
 * delays from the capture times and writes the file atomically, with a second writer to fall back
 * on.
 */
#include "tools/gif_recorder/core/gif_recorder.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "core/numeric.hpp"
#include "imaging/gif_animation.hpp"
#include "imaging/resample.hpp"
#include "platform/files/atomic_file.hpp"
#include "platform/memory.hpp"
#include "services/logging/logger.hpp"

namespace kelvora::gif_recorder {
namespace {

constexpr const char* kTag = "GIF录制";
namespace fs = std::filesystem;

// A folder given by the caller wins over HOME; with neither, the current directory stands in, so
// the default output path becomes "./Desktop".
std::string home_folder(const std::string& given) {
  if (!given.empty()) return given;
  const char* h = std::getenv("HOME");
  return h ? h : ".";
}

// What saves killed midway left in `folder` (see kSaveTempTag).
void remove_abandoned_saves(const fs::path& folder) {
  platform::remove_abandoned_temporary_files(folder, kSaveTempTag, kSaveTempSuffix);
  platform::remove_stale_temporary_files(folder, kSaveTempPrefix, kSaveTempSuffix, std::chrono::hours(24));
}

// Waits in real time (a stop waits for the capture thread, whatever clock the
// recording runs on) until `done` is set or the time is up.
bool wait_done(const std::shared_ptr<std::atomic<bool>>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done->load()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

// Quality acts only through the palette size: the default 85 gives 256 colors, 79 gives 128, 30
// gives 64 and 29 gives 32.
int colors_for_quality(int quality) {
  if (quality >= 80) return 256;
  if (quality >= 55) return 128;
  if (quality >= 30) return 64;
  return 32;
}

// At 30 fps this is 33 ms; 60 fps would round to 17 and is raised to 20. The inner max keeps an
// fps of zero or less from dividing by zero.
int frame_duration_ms(int fps) {
  return std::max<int>(20, int(numeric::round_half_even_int(1000.0 / std::max(1, fps))));
}

// Only ever shrinks, keeping the proportions: 1920x1080 with a cap of 800 becomes 800x450. A very
// flat area keeps a height of at least 1.
std::pair<int, int> output_size(int width, int height, int max_width) {
  if (max_width <= 0 || width <= max_width) return {width, height};
  return {max_width, std::max<int>(1, int(numeric::round_half_even_int(double(height) * max_width / width)))};
}

// Real gaps are used, so a late frame makes its predecessor last longer and playback keeps the
// recorded pace. Times 0.0, 0.1 and 0.35 at 10 fps give 10, 25 and, for the last frame, the
// nominal 10. At 24 fps the nominal value is 42 ms, which rounds to 4.
std::vector<int> delays_from_times(const std::vector<double>& times, int fps) {
  std::vector<int> delays(times.size());
  const int nominal = std::max(2, int(numeric::round_half_even_int(frame_duration_ms(fps) / 10.0)));
  for (size_t i = 0; i < times.size(); ++i) {
    if (i + 1 == times.size()) {
      delays[i] = nominal;
    } else {
      delays[i] = std::max(2, int(numeric::round_half_even_int((times[i + 1] - times[i]) * 100.0)));
    }
  }
  return delays;
}

// Fills in what the caller left empty, except `screen`: a null one stays null, and
// check_dependencies then makes starts and previews fail.
GifRecorder::GifRecorder(RecorderDeps deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = system_clock();
  if (!deps_.available_memory) deps_.available_memory = [] { return platform::available_memory(); };
  if (!deps_.writer)
    deps_.writer = [](std::FILE* f, const std::vector<imaging::ImagePtr>& frames, const std::vector<int>& delays,
                      int colors, int loop) {
      return imaging::write_shared_palette_gif(f, frames, delays, {colors, loop});
    };
  if (!deps_.fallback_writer)
    deps_.fallback_writer = [](std::FILE* f, const std::vector<imaging::ImagePtr>& frames,
                               const std::vector<int>& delays, int, int loop) {
      return imaging::write_per_frame_palette_gif(f, frames, delays, loop);
    };
  output_path_ = (fs::path(home_folder(deps_.home)) / "Desktop").string();
  remove_abandoned_saves(output_path_);
}

// The flag must drop before the wake, or a held capture would test its condition, find nothing
// changed and sleep on. The join has no time limit because the thread uses this object's members.
GifRecorder::~GifRecorder() {
  recording_ = false;
  wake_held_capture();
  if (thread_.joinable()) thread_.join();
}

void GifRecorder::wake_held_capture() {
  // Taken and let go before the notice, so a capture thread that has just
  // found itself held cannot miss it.
  { std::lock_guard lk(release_mu_); }
  release_cv_.notify_all();
}

void GifRecorder::begin_capture() {
  capture_released_ = true;
  wake_held_capture();
}

bool GifRecorder::check_dependencies() const { return deps_.screen != nullptr; }

void GifRecorder::set_record_area(int x, int y, int width, int height) {
  std::lock_guard lk(mu_);
  area_ = RecordArea{x, y, width, height};
}

// On failure the area set earlier stays as it was.
bool GifRecorder::set_fullscreen_area() {
  if (!deps_.screen) return false;
  auto screen = deps_.screen->virtual_screen();
  if (!screen) {
    services::error("设置全屏录制区域失败: " + screen.error(), kTag);
    return false;
  }
  set_record_area(screen->x, screen->y, screen->width, screen->height);
  return true;
}

std::optional<RecordArea> GifRecorder::record_area() const {
  std::lock_guard lk(mu_);
  return area_;
}

// The lower bound of 1 on fps also protects the 1.0 / fps in capture_loop. A running capture keeps
// the fps it started with but follows a changed duration, while quality and loop count matter only
// when saving.
void GifRecorder::set_recording_params(int fps, int quality, int loop_count, int duration) {
  fps_ = std::clamp(fps, 1, 60);
  quality_ = std::clamp(quality, 1, 100);
  loop_count_ = std::max(0, loop_count);
  duration_seconds_ = std::max(0, duration);
}

void GifRecorder::set_text_watermark(const TextWatermark& w) {
  std::lock_guard lk(mu_);
  text_ = w;
}
void GifRecorder::set_image_watermark(const ImageWatermark& w) {
  std::lock_guard lk(mu_);
  picture_ = w;
}
void GifRecorder::set_image_watermark_path(const std::string& path) {
  std::lock_guard lk(mu_);
  picture_.image_path = path;
}
std::pair<TextWatermark, ImageWatermark> GifRecorder::watermarks() const {
  std::lock_guard lk(mu_);
  return {text_, picture_};
}
TextWatermark GifRecorder::text_watermark() const {
  std::lock_guard lk(mu_);
  return text_;
}
ImageWatermark GifRecorder::image_watermark() const {
  std::lock_guard lk(mu_);
  return picture_;
}
void GifRecorder::set_output_path(const std::string& folder) {
  {
    std::lock_guard lk(mu_);
    if (output_path_ == folder) return;
    output_path_ = folder;
  }
  // Done after the lock is released, so that file system work does not hold up the capture thread,
  // which needs the same lock for each frame.
  if (!folder.empty()) remove_abandoned_saves(folder);
}
std::string GifRecorder::output_path() const {
  std::lock_guard lk(mu_);
  return output_path_;
}

std::string GifRecorder::get_auto_filename() const {
  const std::time_t now = std::time_t(deps_.clock->wall_time());
  std::tm local{};
  localtime_r(&now, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "screen_record_%Y%m%d_%H%M%S.gif", &local);
  return buf;
}

// Draws on a copy. If the painter throws, that copy may be half drawn, so a fresh clone of the
// untouched input is returned instead.
imaging::Image GifRecorder::apply_watermarks(const imaging::Image& frame) {
  imaging::Image out = frame.clone();
  const auto [text, picture] = watermarks();
  try {
    preview_painter_.apply(out, text, picture);
  } catch (const std::exception& e) {
    services::error(std::string("应用水印失败: ") + e.what(), kTag);
    return frame.clone();
  }
  return out;
}

bool GifRecorder::start_recording(std::function<void(int)> on_frame, bool held) {
  if (!check_dependencies()) {
    services::error("GIF录制依赖库未安装", kTag);
    return false;
  }
  const auto area = record_area();
  if (!area) {
    services::error("未设置录制区域", kTag);
    return false;
  }
  if (recording_) {
    services::warning("录制已在进行中", kTag);
    return false;
  }
  // A capture that ended by itself at a limit or on an error leaves its thread joinable. It has to
  // be joined before thread_ is assigned again, since assigning over a joinable std::thread
  // terminates the program. The wait bounds how long a start can block on a slow thread.
  if (thread_.joinable()) {
    if (!wait_done(thread_done_, 3.0)) {
      services::warning("之前的录制线程未能正常结束", kTag);
      return false;
    }
    thread_.join();
  }
  // Half of what the system can give now is this recording's budget.
  const auto available = deps_.available_memory();
  // With 8 GB available the frames may take 4 GB; when the figure is unknown, the maximum value
  // means no memory limit in practice.
  const uint64_t budget = available ? *available / 2 : UINT64_MAX;
  {
    // Emptying the lists drops only this object's references; a snapshot held by a save keeps its
    // images alive through its own shared pointers.
    std::lock_guard lk(mu_);
    frames_.clear();
    times_.clear();
  }
  stop_reason_ = StopReason::None;
  capture_released_ = !held;
  // Must be true before the thread exists, because capture_loop takes a false value as a stop and
  // would end without a frame.
  recording_ = true;
  thread_done_ = std::make_shared<std::atomic<bool>>(false);
  auto done = thread_done_;
  // The area, fps, width and budget are passed by value, so changing them in the settings affects
  // the next recording and not this one. The thread also holds its own reference to its completion
  // flag.
  thread_ = std::thread([this, done, on_frame = std::move(on_frame), a = *area, fps = fps_.load(),
                         width = output_max_width_.load(), budget] {
    capture_loop(on_frame, a, fps, width, budget);
    done->store(true);
  });
  services::info("开始录制: 区域 " + std::to_string(area->x) + "," + std::to_string(area->y) + " " +
                     std::to_string(area->width) + "x" + std::to_string(area->height) + ", " +
                     std::to_string(fps_.load()) + " fps",
                 kTag);
  return true;
}

// The exchange succeeds only while no reason is stored, so a later call cannot overwrite an
// earlier one: a capture that hit TimeLimit still reports it after the closing call with Stopped.
void GifRecorder::end_capture(StopReason reason) {
  StopReason none = StopReason::None;
  stop_reason_.compare_exchange_strong(none, reason);
  recording_ = false;
}

void GifRecorder::capture_loop(std::function<void(int)> on_frame, RecordArea area, int fps, int max_width,
                               uint64_t budget) {
  Clock& clock = *deps_.clock;
  try {
    auto session = deps_.screen->open_session();
    if (!session) {
      services::error("录制依赖库不可用: " + session.error(), kTag);
      end_capture(StopReason::SetupFailed);
      return;
    }
    {
      // A held start: no time is read and no frame taken until the window
      // lets the capture begin, or a stop ends it first.
      std::unique_lock lk(release_mu_);
      // The condition is tested before sleeping and after each wake, so a release or stop that
      // came before the wait is not lost and a spurious wake does no harm.
      release_cv_.wait(lk, [&] { return capture_released_.load() || !recording_.load(); });
    }
    // A painter local to this thread; previews use preview_painter_, so the two never share one.
    WatermarkPainter painter;
    const double interval = 1.0 / fps;
    const double start = clock.now();
    // The frame number due next, at start + next / fps. The first frame falls
    // one interval after the start, so a stop right after the start leaves no
    // frame rather than a recording of a frame or two.
    long long next = 1;
    uint64_t bytes = 0;
    double last_progress = start;
    while (recording_) {
      // One reading serves the whole pass: the limit check, the due check and the time stored with
      // the frame.
      const double t = clock.now();
      const int duration = duration_seconds_.load();
      if (duration > 0) {
        const double elapsed = t - start;
        if (t - last_progress >= 1.0) {
          last_progress = t;
          char line[96];
          std::snprintf(line, sizeof line, "录制中 %.1f / %d 秒", elapsed, duration);
          services::info(line, kTag);
        }
        // Tested before the frame is taken, so the end itself yields none: 3 seconds at 10 fps
        // gives at most 29 frames, the 30th being due just at the limit. The small tolerance
        // absorbs floating-point rounding.
        if (elapsed + 1e-9 >= duration) {
          end_capture(StopReason::TimeLimit);
          break;
        }
      }
      const int cap = max_frames_.load();
      size_t count;
      {
        std::lock_guard lk(mu_);
        count = frames_.size();
      }
      // A cap of zero or less means no cap.
      if (cap > 0 && count >= size_t(cap)) {
        services::warning("已达帧数上限 " + std::to_string(cap) + " 帧，自动停止录制（可在设置里指定录制时长来提前结束）",
                          kTag);
        end_capture(StopReason::FrameCap);
        break;
      }
      // Checked before a grab and not after, so the frames can exceed the budget by up to one
      // frame.
      if (bytes >= budget) {
        services::warning("已达内存上限 " + std::to_string(budget >> 20) + " MB，自动停止录制", kTag);
        end_capture(StopReason::MemoryBudget);
        break;
      }
      // Counted from the start and not from the previous frame, so small delays do not add up. At
      // 10 fps, a frame taken 0.57 s after the start sets the next number to at least floor(5.7) +
      // 1 = 6, due at 0.6 s.
      const double due = start + double(next) * interval;
      if (t + 1e-9 < due) {
        // Short slices, so that a stop is noticed soon even at 1 fps.
        clock.sleep_for(std::min(due - t, 0.02));
        continue;
      }
      // Errors thrown here and by a failed grab go to the outer catch, which ends the recording as
      // GrabFailed; frames already stored remain available for saving.
      if (area.width <= 0 || area.height <= 0) throw std::runtime_error("录制区域无效");
      auto grabbed = (*session)->grab({area.x, area.y, area.width, area.height});
      if (!grabbed) throw std::runtime_error(grabbed.error());
      imaging::Image frame = std::move(grabbed).value();
      try {
        // This inner try keeps a watermark error from ending the recording: it is logged and the
        // frame is still stored.
        const auto [text, picture] = watermarks();
        painter.apply(frame, text, picture);
      } catch (const std::exception& e) {
        services::error(std::string("应用水印失败: ") + e.what(), kTag);
      }
      // Scaling comes after the watermarks, so they shrink along with the picture, and before the
      // byte count, so the budget measures what is really kept.
      const auto [ow, oh] = output_size(frame.width(), frame.height(), max_width);
      if (ow != frame.width()) frame = imaging::resize(frame, ow, oh, imaging::Filter::Bilinear);
      bytes += frame.byte_size();
      int new_count;
      {
        std::lock_guard lk(mu_);
        // Image and time are added under one lock, which keeps both lists the same length in any
        // snapshot from recorded_frames.
        frames_.push_back(std::make_shared<const imaging::Image>(std::move(frame)));
        times_.push_back(t);
        new_count = int(frames_.size());
      }
      // A late frame was taken at once; the frames it missed are not made up.
      next = std::max(next + 1, (long long)std::floor((t - start) * fps + 1e-9) + 1);
      // Called without the lock, so the callback may read the frames or status. Whatever it throws
      // is dropped and the capture goes on.
      if (on_frame) {
        try {
          on_frame(new_count);
        } catch (...) {
        }
      }
    }
  } catch (const std::exception& e) {
    services::error(std::string("录制过程中出错: ") + e.what(), kTag);
    end_capture(StopReason::GrabFailed);
  }
  // Reached on the normal way out and after an error; it stores Stopped only if no other reason
  // was recorded.
  end_capture(StopReason::Stopped);
}

// Returns false when nothing is running, which includes a capture that has already ended at a
// limit.
bool GifRecorder::stop_recording() {
  if (!recording_) return false;
  {
    StopReason none = StopReason::None;
    stop_reason_.compare_exchange_strong(none, StopReason::Stopped);
  }
  recording_ = false;
  wake_held_capture();
  // If the thread is still busy after two seconds, it is left joinable, and the next
  // start_recording or the destructor joins it.
  if (thread_.joinable() && wait_done(thread_done_, 2.0)) thread_.join();
  services::info("录制已停止", kTag);
  return true;
}

GifRecorderStatus GifRecorder::get_status() const {
  GifRecorderStatus s;
  s.recording = recording_.load();
  s.fps = fps_.load();
  s.quality = quality_.load();
  s.dependencies_ok = check_dependencies();
  std::lock_guard lk(mu_);
  s.frame_count = int(frames_.size());
  s.record_area = area_;
  return s;
}

// Opens a session of its own and leaves the recorded frames alone. Apart from a missing area or
// screen source, failures are thrown to the one catch, logged and returned as an empty result.
std::optional<imaging::Image> GifRecorder::capture_preview() {
  const auto area = record_area();
  if (!check_dependencies() || !area) return std::nullopt;
  try {
    if (area->width <= 0 || area->height <= 0) throw std::runtime_error("录制区域无效");
    auto session = deps_.screen->open_session();
    if (!session) throw std::runtime_error(session.error());
    auto grabbed = (*session)->grab({area->x, area->y, area->width, area->height});
    if (!grabbed) throw std::runtime_error(grabbed.error());
    return apply_watermarks(*grabbed);
  } catch (const std::exception& e) {
    services::error(std::string("捕获预览失败: ") + e.what(), kTag);
    return std::nullopt;
  }
}

std::vector<imaging::ImagePtr> GifRecorder::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

std::vector<double> GifRecorder::frame_times() const {
  std::lock_guard lk(mu_);
  return times_;
}

// Separate calls to frames and frame_times could differ by a frame during a capture. The copy
// holds pointers, so no pixels are duplicated.
GifRecorder::RecordedFrames GifRecorder::recorded_frames() const {
  std::lock_guard lk(mu_);
  return {frames_, times_};
}

bool GifRecorder::save_gif(const std::string& filepath) { return save_gif(filepath, recorded_frames()); }

bool GifRecorder::save_gif(const std::string& filepath, const RecordedFrames& recorded) {
  const std::vector<imaging::ImagePtr>& frames = recorded.frames;
  const std::vector<double>& times = recorded.times;
  if (frames.empty()) {
    services::error("没有录制帧可保存", kTag);
    return false;
  }
  const fs::path target = filepath;
  // Read once at save time, so both writers get the same values and a quality or loop count
  // changed after the recording still applies. Here fps affects only the last frame's delay.
  const int fps = fps_.load(), loop = loop_count_.load(), colors = colors_for_quality(quality_.load());
  const std::vector<int> delays = delays_from_times(times, fps);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // A bare file name has no parent path, so the current directory is cleaned instead.
  remove_abandoned_saves(target.has_parent_path() ? target.parent_path() : fs::path("."));
  const std::string temp_prefix = platform::process_temporary_prefix(kSaveTempTag);
  auto write_with = [&](const RecorderDeps::Writer& writer) {
    return platform::write_file_atomically_with(
        target, [&](std::FILE* f) { return writer(f, frames, delays, colors, loop); }, temp_prefix,
        kSaveTempSuffix);
  };
  // The fallback starts the whole file again through a new atomic write, and the save fails only
  // when both writers do.
  Status saved = write_with(deps_.writer);
  if (!saved) {
    services::error("优化保存GIF失败: " + saved.message + "，回退到默认保存", kTag);
    saved = write_with(deps_.fallback_writer);
    if (!saved) {
      services::error("保存GIF失败: " + saved.message, kTag);
      return false;
    }
  }
  // The size is only for the log; if it cannot be read, 0 KB is shown and the save still counts as
  // successful.
  const auto size = fs::file_size(target, ec);
  services::info("GIF已保存: " + target.string() + " (" + std::to_string(ec ? 0 : size / 1024) + " KB)", kTag);
  return true;
}

}  // namespace kelvora::gif_recorder

#pragma once
// The screen-to-GIF recorder engine: captures one screen rectangle at a set
// frame rate on a capture thread of its own, stamps the watermarks onto each
// frame as it is taken, and saves the frames as one looping GIF on a single
// shared palette. No window and no Tk: the recorder window drives it.
//
// Threads: settings, start, stop, status and preview grabs come from the UI
// thread; the capture thread appends frames; save_gif runs on the window's
// save thread. The frame list is guarded by one lock, and a save works on a
// snapshot of it, so a new start or further frames never change a save under
// way. The window takes that snapshot on the UI thread when the user clicks
// save (recorded_frames), not later on the save thread: a new recording
// started right after the click would otherwise empty the list first. Watermark records are swapped whole under the lock and copied once per
// frame. The capture thread is joinable: stop() and the destructor end it.
//
// Memory: frames are kept as RGB, already reduced to `output_max_width` as it
// stood at the start, and a recording stops at the frame cap, at the time
// limit, or when its frames reach half the memory that was available when it
// started.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "imaging/image.hpp"
#include "platform/screen_capture.hpp"
#include "tools/gif_recorder/core/watermarks.hpp"

namespace kelvora::gif_recorder {

inline constexpr int DEFAULT_MAX_FRAMES = 1500;
// The hidden temporary file a save writes beside its target:
// ".gif-save-<pid>-XXXXXX.tmp", named by the saving process. A save killed
// midway leaves it; every save, and a recorder as it is made and whenever its
// output folder changes, removes those of processes that no longer run from
// the folder (a save of another window still running keeps its file), and
// those of the earlier form without a pid (".gif-save-XXXXXX.tmp") a day old.
inline constexpr const char* kSaveTempTag = "gif-save";
inline constexpr const char* kSaveTempPrefix = ".gif-save-";
inline constexpr const char* kSaveTempSuffix = ".tmp";

struct RecordArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RecordArea&) const = default;
};

struct GifRecorderStatus {
  bool recording = false;
  int frame_count = 0;
  std::optional<RecordArea> record_area;
  int fps = 24;
  int quality = 85;
  bool dependencies_ok = true;
};

// Why the last capture ended (tests and the log read it).
enum class StopReason { None, Stopped, TimeLimit, FrameCap, MemoryBudget, GrabFailed, SetupFailed };

// What save_gif derives from the settings.
int colors_for_quality(int quality);                 // 256 / 128 / 64 / 32
int frame_duration_ms(int fps);                      // max(20, 1000 / fps rounded half to even)
std::pair<int, int> output_size(int width, int height, int max_width);  // bilinear target, 0 = no cap
// Delays in hundredths from the capture times (seconds): each frame lasts
// until the next was taken, rounded, at least 2 (players slow shorter ones
// down); the last lasts the nominal frame duration.
std::vector<int> delays_from_times(const std::vector<double>& times, int fps);

struct RecorderDeps {
  std::shared_ptr<platform::ScreenSource> screen = platform::system_screen_source();
  std::shared_ptr<Clock> clock = system_clock();
  // Bytes the system can still give; empty reads the platform's figure.
  std::function<std::optional<uint64_t>()> available_memory;
  // The home folder (for the default output folder); empty reads HOME.
  std::string home;
  // The two GIF writers: the shared-palette one, then the fallback.
  using Writer = std::function<Status(std::FILE*, const std::vector<imaging::ImagePtr>&, const std::vector<int>& delays_cs,
                                      int colors, int loop_count)>;
  Writer writer;
  Writer fallback_writer;
};

class GifRecorder {
 public:
  explicit GifRecorder(RecorderDeps deps = {});
  ~GifRecorder();
  GifRecorder(const GifRecorder&) = delete;
  GifRecorder& operator=(const GifRecorder&) = delete;

  // --- settings (UI thread) ---
  bool check_dependencies() const;
  void set_record_area(int x, int y, int width, int height);
  bool set_fullscreen_area();
  std::optional<RecordArea> record_area() const;
  void set_recording_params(int fps = 24, int quality = 85, int loop_count = 0, int duration = 0);
  void set_text_watermark(const TextWatermark& w);
  void set_image_watermark(const ImageWatermark& w);
  TextWatermark text_watermark() const;
  ImageWatermark image_watermark() const;
  // Writes only the picture path of the current picture record.
  void set_image_watermark_path(const std::string& path);
  void set_max_frames(int n) { max_frames_ = n; }
  void set_output_max_width(int w) { output_max_width_ = w; }
  int output_max_width() const { return output_max_width_; }
  void set_output_path(const std::string& folder);
  std::string output_path() const;
  int fps() const { return fps_; }
  int quality() const { return quality_; }
  int loop_count() const { return loop_count_; }
  int duration_seconds() const { return duration_seconds_; }

  // "screen_record_%Y%m%d_%H%M%S.gif" in local time.
  std::string get_auto_filename() const;

  // One RGB frame with the watermarks drawn (a copy).
  imaging::Image apply_watermarks(const imaging::Image& frame);

  // --- recording ---
  // `on_frame` runs on the capture thread with the new frame count. A `held`
  // start opens the capture but takes no time and no frame until
  // begin_capture(): the window lets its own start work finish first, so a
  // stop the user gives meanwhile ends a recording of nothing.
  bool start_recording(std::function<void(int)> on_frame = {}, bool held = false);
  // Lets a held capture run; its first frame falls one interval later.
  void begin_capture();
  // A held capture that has not begun (it counts as recording).
  bool capture_held() const { return recording_.load() && !capture_released_.load(); }
  bool stop_recording();
  bool is_recording() const { return recording_.load(); }
  GifRecorderStatus get_status() const;
  StopReason last_stop_reason() const { return stop_reason_.load(); }
  std::optional<imaging::Image> capture_preview();

  // The frames and their capture times (a snapshot).
  std::vector<imaging::ImagePtr> frames() const;
  std::vector<double> frame_times() const;

  // The frames and their times as one consistent snapshot.
  struct RecordedFrames {
    std::vector<imaging::ImagePtr> frames;
    std::vector<double> times;
  };
  RecordedFrames recorded_frames() const;

  // --- saving (any thread) ---
  // The frames held now.
  bool save_gif(const std::string& filepath);
  // The frames of `recorded` (a snapshot taken earlier).
  bool save_gif(const std::string& filepath, const RecordedFrames& recorded);

 private:
  void capture_loop(std::function<void(int)> on_frame, RecordArea area, int fps, int max_width, uint64_t budget);
  void end_capture(StopReason reason);
  // Both records as one consistent pair (a frame never mixes two settings).
  std::pair<TextWatermark, ImageWatermark> watermarks() const;

  RecorderDeps deps_;
  std::atomic<bool> recording_{false};
  // A held capture waits on this until begin_capture() or a stop.
  std::atomic<bool> capture_released_{true};
  std::mutex release_mu_;
  std::condition_variable release_cv_;
  void wake_held_capture();
  std::atomic<StopReason> stop_reason_{StopReason::None};
  std::atomic<int> fps_{24}, quality_{85}, loop_count_{0}, duration_seconds_{0}, max_frames_{DEFAULT_MAX_FRAMES},
      output_max_width_{0};

  mutable std::mutex mu_;  // guards what follows
  std::vector<imaging::ImagePtr> frames_;
  std::vector<double> times_;
  std::optional<RecordArea> area_;
  TextWatermark text_;
  ImageWatermark picture_;
  std::string output_path_;

  // The capture thread; `thread_done_` is set as its last step.
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_done_;
  WatermarkPainter preview_painter_;
};

}  // namespace kelvora::gif_recorder

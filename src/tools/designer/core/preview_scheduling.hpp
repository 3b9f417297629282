#pragma once
// How the designer turns control changes into renders, headless parts:
// its fixed-delay debounce with a fast window, the generation numbers by which
// a superseded preview gives up, the per-thread clean-render flag of export
// renders, the backup of the last good preview and the error placeholder.
#include "core/clock.hpp"
#include "imaging/image.hpp"
#include "services/fonts/text_font.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvora::designer {

// ---- clean renders ----

// True on the calling thread while it renders an export image (single or
// batch). Per thread, so an export on one thread leaves the handles of a
// preview rendering on another thread alone.
bool clean_render_active();

// Sets the calling thread's clean-render flag for its lifetime and puts the
// previous value back afterwards.
class CleanRenderScope {
 public:
  CleanRenderScope();
  ~CleanRenderScope();
  CleanRenderScope(const CleanRenderScope&) = delete;
  CleanRenderScope& operator=(const CleanRenderScope&) = delete;

 private:
  bool previous_;
};

// ---- generation numbers ----

// `_bg_seq` counts preview renders up as they start; `_gen_seq_at_start` is
// the number the running render was stamped with. Both are read and written
// from the UI thread and the rendering threads.
class GenerationCounter {
 public:
  // A preview render starts: the new number.
  uint64_t begin_preview() { return bg_seq_->fetch_add(1, std::memory_order_acq_rel) + 1; }
  // The framework numbered a render itself: it becomes the newest.
  void note_started(uint64_t number) { bg_seq_->store(number, std::memory_order_release); }
  void stamp(uint64_t number) { gen_seq_at_start_.store(number, std::memory_order_release); }
  // An export render stamps the current number so that its own check passes.
  void stamp_current() { stamp(bg_seq()); }
  uint64_t bg_seq() const { return bg_seq_->load(std::memory_order_acquire); }
  uint64_t gen_seq_at_start() const { return gen_seq_at_start_.load(std::memory_order_acquire); }
  // The counter itself, for render contexts that compare against it later.
  std::shared_ptr<const std::atomic<uint64_t>> latest() const { return bg_seq_; }

  // True when a newer preview has started since the running one was
  // stamped; always false while the calling thread renders an export.
  bool should_abort_generation() const;
  // The same question for a render that carries its own number.
  bool superseded(uint64_t render_number) const;

 private:
  std::shared_ptr<std::atomic<uint64_t>> bg_seq_ = std::make_shared<std::atomic<uint64_t>>(0);
  std::atomic<uint64_t> gen_seq_at_start_{0};
};

// Edit handles go into an image only for a preview while the pointer is over
// the canvas, never into an export.
bool should_draw_edit_overlay(bool show_selection_box);

// ---- the debounce ----

// The fast window a request opens: whole milliseconds / 1000, within 0.05 … 0.25 s.
double fast_window_seconds(double delay_ms);
// The timer delay of a request: whole milliseconds, never negative.
int debounce_delay_ms(double delay_ms);

// Of a burst of requests only the last runs, `delay_ms` after it was made:
// the delay neither grows with the burst nor is capped. Each request also
// moves `fast_until` forward. UI thread only, except fast_until(), which the
// rendering threads read.
class DesignerDebounce {
 public:
  DesignerDebounce(std::shared_ptr<const Clock> clock, std::function<void()> update_preview);
  ~DesignerDebounce();
  DesignerDebounce(const DesignerDebounce&) = delete;
  DesignerDebounce& operator=(const DesignerDebounce&) = delete;

  // The design content frame's timer service; nothing is scheduled without one.
  void set_parent(TimerHost* parent) { parent_ = parent; }
  void schedule_debounced_preview(double delay_ms = 50);
  void cancel();
  bool pending() const;

  double fast_until() const { return fast_until_.load(std::memory_order_acquire); }
  void set_fast_until(double t) {
    fast_until_.store(t, std::memory_order_release);
    if (fast_until_sink_) fast_until_sink_(t);
  }
  // Also told every new window (the framework keeps its own copy for its renders).
  void set_fast_until_sink(std::function<void(double)> sink) { fast_until_sink_ = std::move(sink); }
  // Inside the fast window now.
  bool in_fast_window() const;
  const Clock& clock() const { return *clock_; }

  // Failures reported as the designer's warnings ("操作失败: " + text).
  void set_warning_sink(std::function<void(const std::string&)> sink) { warn_ = std::move(sink); }

 private:
  void fallback_schedule(double delay_ms);
  std::shared_ptr<const Clock> clock_;
  std::function<void()> update_preview_;
  std::function<void(const std::string&)> warn_;
  std::function<void(double)> fast_until_sink_;
  TimerHost* parent_ = nullptr;
  std::string debounce_handle_;
  std::string fallback_handle_;
  std::atomic<double> fast_until_{0.0};
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// ---- last good preview ----

// A copy of the last preview known to be good, taken at most once a second.
class PreviewBackup {
 public:
  explicit PreviewBackup(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}
  // False when the last backup is less than 1.0 s old (nothing changes).
  bool save(const imaging::Image& image);
  bool has_backup() const;
  // The backup scaled down to fit width × height keeping its aspect ratio
  // (Lanczos); a backup that fits already is returned as it is, never enlarged.
  std::optional<imaging::Image> fitted(int width, int height) const;
  void clear();

 private:
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  std::optional<imaging::Image> backup_;
  double last_backup_time_ = 0.0;
  bool ever_saved_ = false;
};

// ---- error placeholder ----

struct ErrorPlaceholder {
  imaging::Image image;  // RGB
  int center_x = 0;
  int center_y = 0;
};
// The message line: "错误: " + the first 50 characters and "..." when longer.
std::string placeholder_error_line(const std::string& error_msg);
// The placeholder for a canvas of the given size (nothing: 800 × 600), each side
// clamped to 400 … 1920 and 300 … 1080. Without a font the text is left out.
ErrorPlaceholder build_error_placeholder(std::optional<std::pair<int, int>> canvas_size, const std::string& error_msg,
                                         const services::TextFontPtr& font);

}  // namespace kelvora::designer

/*
 * Decides when a preview is rendered and when a running render should give up, and supplies what
 * is shown if one fails. A request replaces the waiting timer and moves the fast window; when the
 * timer fires, the update callback runs. Renders compare their number with the newest one, except
 * on a thread inside a CleanRenderScope, where those checks always pass and edit handles stay off.
 * The backup image is guarded by a mutex, while the debounce timers belong to the UI thread.
 */
#include "tools/designer/core/preview_scheduling.hpp"

#include "core/utf8.hpp"
#include "imaging/resample.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kelvora::designer {

namespace {
// Does not carry over to other threads: a scope opened on one thread has no effect on work handed
// to another.
thread_local bool t_clean_render = false;
}

bool clean_render_active() { return t_clean_render; }

// Keeping the old value lets scopes nest: when an inner one ends, the outer one is still in force.
CleanRenderScope::CleanRenderScope() : previous_(t_clean_render) { t_clean_render = true; }
CleanRenderScope::~CleanRenderScope() { t_clean_render = previous_; }

// Any difference counts, not just a larger number: a render stamped 4 gives up as soon as
// begin_preview returns 5.
bool GenerationCounter::should_abort_generation() const {
  if (clean_render_active()) return false;
  return gen_seq_at_start() != bg_seq();
}

bool GenerationCounter::superseded(uint64_t render_number) const {
  if (clean_render_active()) return false;
  return render_number != bg_seq();
}

bool should_draw_edit_overlay(bool show_selection_box) { return !clean_render_active() && show_selection_box; }

// 120.9 ms gives 0.12 s and 1000 ms gives 0.25 s. NaN and infinity count as 0 and give 0.05 s; a
// NaN would otherwise pass through the clamp.
double fast_window_seconds(double delay_ms) {
  const double whole = std::isfinite(delay_ms) ? std::trunc(delay_ms) : 0.0;
  return std::clamp(whole / 1000.0, 0.05, 0.25);
}

// The limits come before the cast because converting an out-of-range double to int is undefined.
int debounce_delay_ms(double delay_ms) {
  if (!std::isfinite(delay_ms) || delay_ms <= 0) return 0;
  if (delay_ms > 1e8) return 100000000;
  return static_cast<int>(delay_ms);
}

DesignerDebounce::DesignerDebounce(std::shared_ptr<const Clock> clock, std::function<void()> update_preview)
    : clock_(std::move(clock)), update_preview_(std::move(update_preview)) {}

// Cancels while the handles still exist; a callback that fires later finds the alive_ token
// expired and returns.
DesignerDebounce::~DesignerDebounce() { cancel(); }

void DesignerDebounce::schedule_debounced_preview(double delay_ms) {
  if (!parent_) return;
  try {
    if (!debounce_handle_.empty()) {
      try {
        parent_->after_cancel(debounce_handle_);
      } catch (const std::exception& e) {
        // A timer that cannot be cancelled is only warned about, and the new request still goes
        // ahead.
        if (warn_) warn_(std::string("操作失败: ") + e.what());
      }
      debounce_handle_.clear();
    }
    set_fast_until(clock_->now() + fast_window_seconds(delay_ms));
    // The callback holds a raw this, so it tests the token before touching a member.
    std::weak_ptr<int> alive = alive_;
    debounce_handle_ = parent_->after(debounce_delay_ms(delay_ms), [this, alive] {
      if (alive.expired()) return;
      // Cleared before the update runs, so pending() is already false inside it and a request made
      // there keeps its new handle.
      debounce_handle_.clear();
      if (update_preview_) update_preview_();
    });
  } catch (...) {
    fallback_schedule(delay_ms);
  }
}

// A second try with a handle of its own, reached when anything in the normal path throws. It
// leaves the fast window alone.
void DesignerDebounce::fallback_schedule(double delay_ms) {
  try {
    if (!fallback_handle_.empty()) {
      try {
        parent_->after_cancel(fallback_handle_);
      } catch (...) {
      }
      fallback_handle_.clear();
    }
    std::weak_ptr<int> alive = alive_;
    fallback_handle_ = parent_->after(debounce_delay_ms(delay_ms), [this, alive] {
      if (alive.expired()) return;
      fallback_handle_.clear();
      if (update_preview_) update_preview_();
    });
  } catch (...) {
    // Nothing more to try: the next control change asks again.
  }
}

// Each handle has its own try block, so a failure on the first does not keep the second from being
// cancelled. Without a parent the handles are simply forgotten.
void DesignerDebounce::cancel() {
  for (std::string* h : {&debounce_handle_, &fallback_handle_}) {
    if (h->empty()) continue;
    try {
      if (parent_) parent_->after_cancel(*h);
    } catch (...) {
    }
    h->clear();
  }
}

bool DesignerDebounce::pending() const { return !debounce_handle_.empty() || !fallback_handle_.empty(); }

bool DesignerDebounce::in_fast_window() const { return clock_->now() < fast_until(); }

// ---- backup ----

bool PreviewBackup::save(const imaging::Image& image) {
  const double now = clock_->now();
  std::lock_guard lk(mu_);
  // ever_saved_ lets the first backup through even if the clock still reads less than 1.0, which
  // the initial time of 0 would reject.
  if (ever_saved_ && now - last_backup_time_ < 1.0) return false;
  last_backup_time_ = now;
  ever_saved_ = true;
  backup_ = image.clone();
  return true;
}

bool PreviewBackup::has_backup() const {
  std::lock_guard lk(mu_);
  return backup_.has_value() && !backup_->empty();
}

std::optional<imaging::Image> PreviewBackup::fitted(int width, int height) const {
  std::lock_guard lk(mu_);
  if (!backup_ || backup_->empty() || width < 1 || height < 1) return std::nullopt;
  // Returns a copy, so the caller's image stays independent of the backup once the lock is
  // released.
  if (backup_->width() <= width && backup_->height() <= height) return backup_->clone();
  return imaging::thumbnail(*backup_, width, height, imaging::Filter::Lanczos);
}

void PreviewBackup::clear() {
  std::lock_guard lk(mu_);
  backup_.reset();
}

// ---- placeholder ----

std::string placeholder_error_line(const std::string& error_msg) {
  // The length is counted in characters but the cut is made in bytes, at a boundary that splits no
  // multi-byte character.
  if (utf8_count(error_msg) > 50) return "错误: " + error_msg.substr(0, utf8_prefix_size(error_msg, 50)) + "...";
  return "错误: " + error_msg;
}

ErrorPlaceholder build_error_placeholder(std::optional<std::pair<int, int>> canvas_size, const std::string& error_msg,
                                         const services::TextFontPtr& font) {
  auto [cw, ch] = canvas_size.value_or(std::pair<int, int>{800, 600});
  // A 100 × 2000 canvas gives a 400 × 1080 image.
  const int width = std::clamp(cw, 400, 1920);
  const int height = std::clamp(ch, 300, 1080);
  ErrorPlaceholder out;
  out.image = imaging::Image::create(imaging::Mode::RGB, width, height, cv::Scalar(0xF5, 0xF5, 0xF5));
  out.center_x = width / 2;
  out.center_y = height / 2;
  // A 2 px outline from (10, 10) to (w - 10, h - 10), drawn inwards.
  cv::rectangle(out.image.mat, cv::Point(10, 10), cv::Point(width - 10, height - 10), cv::Scalar(0xDD, 0xDD, 0xDD), 1);
  cv::rectangle(out.image.mat, cv::Point(11, 11), cv::Point(width - 11, height - 11), cv::Scalar(0xDD, 0xDD, 0xDD), 1);
  if (!font) return out;
  const std::vector<std::string> lines = {"⚠️ 预览更新失败", "", placeholder_error_line(error_msg), "", "建议:",
                                          "• 调整参数后重试", "• 检查图像是否过大", "• 尝试重置设置"};
  int y = height / 2 - 80;
  for (const std::string& line : lines) {
    if (!line.empty()) {
      try {
        const imaging::Image mask = font->render_text(line);
        const int x = (width - mask.width()) / 2;
        for (int r = 0; r < mask.height(); ++r) {
          const int yy = y + r;
          if (yy < 0 || yy >= height) continue;
          const uint8_t* m = mask.mat.ptr<uint8_t>(r);
          cv::Vec3b* dst = out.image.mat.ptr<cv::Vec3b>(yy);
          for (int c = 0; c < mask.width(); ++c) {
            const int xx = x + c;
            if (xx < 0 || xx >= width || m[c] == 0) continue;
            // Blends grey 0x66 over the background by the mask's coverage; the 127 rounds to
            // nearest. Coverage 128 over 0xF5 gives (13056 + 31115 + 127) / 255 = 173.
            for (int k = 0; k < 3; ++k)
              dst[xx][k] = static_cast<uint8_t>((0x66 * m[c] + dst[xx][k] * (255 - m[c]) + 127) / 255);
          }
        }
      } catch (...) {
        // A line that cannot be drawn is left out.
      }
    }
    y += 30;
  }
  return out;
}

}  // namespace kelvora::designer

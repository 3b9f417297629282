// The status bar (a dot, one line of text, the version at the right) and the
// UI-idle services of the main window.
#include <chrono>
#include <thread>

#include "platform/version.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_rules.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using ui::tk::Word;

namespace {
// First value for the left or top side, second for the right or bottom: pads(12, 0) pads 12 on the
// left and nothing on the right.
Word pads(int a, int b) { return Word::list({std::to_string(a), std::to_string(b)}); }
}  // namespace

// Called again by sync_status_display when the label has died, so it must be able to build the
// whole bar from nothing.
void MainWindow::create_status_bar() {
  status_frame_ = root_->add<th::Frame>(
      {{"height", 34}, {"corner_radius", tok::RADIUS_CARD}, {"fg_color", tok::themed(tok::SURFACE)}, {"border_width", 0}});
  status_frame_->grid({"-row", 1, "-column", 0, "-columnspan", 3, "-sticky", "ew", "-padx", tok::GAP_WINDOW, "-pady",
                       pads(0, tok::GAP_WINDOW)});
  // Keeps the requested height of 34; otherwise the packed labels would resize the frame to their
  // own size.
  status_frame_->propagate(false);
  status_dot_label_ =
      status_frame_->add<th::Label>({{"text", "●"}, {"font", th::default_font(12)}, {"text_color", tok::themed(tok::TEXT_FAINT)}});
  status_dot_label_->pack({"-side", "left", "-padx", pads(12, 0), "-pady", 4});
  status_label_ = status_frame_->add<th::Label>(
      {{"text", "就绪"}, {"font", th::default_font(11)}, {"text_color", tok::themed(tok::TEXT_MUTED)}, {"anchor", "w"}});
  status_label_->pack({"-side", "left", "-padx", pads(6, 8), "-pady", 4});
  // Stays empty if formatting the version throws; the bar is then built without a version label.
  std::string version;
  try {
    version = version_label_text(std::string(APP_VERSION));
  } catch (...) {
  }
  if (!version.empty()) {
    version_status_label_ = status_frame_->add<th::Label>(
        {{"text", version}, {"font", th::default_font(11)}, {"text_color", tok::themed(tok::TEXT_FAINT)}});
    version_status_label_->pack({"-side", "right", "-padx", pads(8, 8), "-pady", 4});
  }
}

void MainWindow::update_status(const std::string& text) {
  if (text == last_status_message_) return;
  last_status_message_ = text;
  sync_status_display(text, "green");
}

// Defaults are filled in before the comparison, so ("", "") and ("已就绪", "green") give the same key
// and the second call does nothing. Text and dot are configured in separate try blocks, so a
// failure of one still leaves the other updated.
void MainWindow::sync_status_display(const std::string& text_in, const std::string& color_in) {
  try {
    const std::string text = text_in.empty() ? "已就绪" : text_in;
    const std::string color = color_in.empty() ? "green" : color_in;
    const auto key = std::make_pair(text, color);
    if (last_status_sync_key_ == key) return;
    last_status_sync_key_ = key;
    // A missing or destroyed label is rebuilt on demand, but not while the window is going down.
    if (!status_label_ || !status_label_->alive()) {
      if (destroyed_ || closing_.load()) return;
      try {
        create_status_bar();
      } catch (...) {
        return;
      }
      if (!status_label_) return;
    }
    try {
      status_label_->configure({{"text", normalize_status_text(text)}});
    } catch (...) {
    }
    try {
      if (status_dot_label_ && status_dot_label_->alive()) status_dot_label_->configure({{"text_color", color}});
    } catch (...) {
    }
  } catch (...) {
  }
}

std::string MainWindow::status_label_text() const {
  return status_label_ && status_label_->alive() ? status_label_->cget("text").text() : std::string();
}

void MainWindow::show_status_message(const std::string& message, const std::string&) {
  services::info("状态消息: " + message, "主窗口");
}

// For worker threads: it blocks the caller, so on the main thread it returns at once. A timeout of
// zero or less also returns without waiting. The caller is not told whether the window became idle
// or time ran out.
void MainWindow::wait_until_ui_idle(double timeout) {
  try {
    if (is_main_thread()) return;
    using C = std::chrono::steady_clock;
    const auto deadline = C::now() + std::chrono::duration<double>(std::max(0.0, timeout));
    auto busy = [this] { return module_switch_in_progress_.load() || ui_building_.load(); };
    while (C::now() < deadline) {
      // Idle must hold at two readings 300 ms apart, so a short gap between two jobs does not
      // count. The deadline is tested only at the top, so a last pass can overrun it by about 400
      // ms.
      if (!busy()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (!busy()) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } catch (...) {
  }
}

void MainWindow::init_ui_performance_optimizations() {
  // The queue's poll runs for the whole session: not a start-up step.
  after_idle([this] { process_ui_update_queue(); });
  after(100, startup_step([this] {
    try {
      // Warms the frame widget for the first tool; never placed.
      if (design_content_frame_ && design_content_frame_->alive())
        design_content_frame_->add<th::Frame>({{"fg_color", "transparent"}});
    } catch (...) {
    }
  }));
}

// Runs at most five calls per pass and then yields to the event loop for 16 ms: twelve waiting
// calls take three passes of 5, 5 and 2.
void MainWindow::process_ui_update_queue() {
  if (!can_run_after_callbacks()) return;
  for (int i = 0; i < 5 && !ui_update_queue.empty(); ++i) {
    // Taken out of the queue before it runs, because the call may itself queue more work and
    // change the container.
    auto call = std::move(ui_update_queue.front());
    ui_update_queue.erase(ui_update_queue.begin());
    try {
      if (call) call();
    } catch (...) {
    }
  }
  // Asked again because one of the calls may have started the closing of the window.
  if (can_run_after_callbacks()) after(16, [this] { process_ui_update_queue(); });
}

// With 20 calls waiting, a further one is dropped without notice.
void MainWindow::queue_ui_update(std::function<void()> call) {
  if (ui_update_queue.size() < 20) ui_update_queue.push_back(std::move(call));
}

// Each call under a name cancels the pending one and starts the delay afresh, so only the last
// callback of a burst runs: with a delay of 100 ms, calls at 0, 60 and 120 ms give one run at
// about 220 ms.
void MainWindow::throttle_event(const std::string& name, std::function<void()> callback, int delay_ms) {
  if (auto it = event_throttle_timers.find(name); it != event_throttle_timers.end()) {
    after_cancel(it->second);
    event_throttle_timers.erase(it);
  }
  if (auto id = after(delay_ms, [this, name, callback = std::move(callback)] {
        // Erased before the callback, which may throttle the same name again; erasing afterwards
        // would remove the entry of that new timer.
        event_throttle_timers.erase(name);
        callback();
      }))
    event_throttle_timers[name] = *id;
}

}  // namespace kelvora::shell

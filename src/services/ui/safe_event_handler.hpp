#pragma once
// Throttled event bindings, the input blocker of the loading overlay, and the
// overlay itself: a covering frame with "正在加载，请稍候..." and a running
// progress bar. UI thread only.
//
// Until the themed widget layer is available the overlay is built from plain
// Tk widgets (a frame, a label and a ttk progress bar) through the bridge.
#include <functional>
#include <memory>
#include <string>

#include "core/clock.hpp"
#include "services/threads/liveness.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {

struct EventInfo {
  std::string type;    // "ButtonPress", "KeyPress", ...
  std::string keysym;  // "unknown" when the event has none
};

class SafeEventHandler {
 public:
  // Returns the binding's result ("break" stops further bindings) or "".
  using Handler = std::function<std::string(const EventInfo&)>;

  explicit SafeEventHandler(ui::tk::Tk& tk, std::shared_ptr<Clock> clock = system_clock());

  // Binds `event` on `widget` (replacing an earlier binding of it there) so
  // that at most one event per event_throttle_ms passes; the rest get "break".
  Status safe_bind(const std::string& widget, const std::string& event, Handler callback = nullptr);
  // Swallows clicks and keys on the widget, with a debug line each.
  void create_loading_blocker(const std::string& widget);
  void unbind_all_safe(const std::string& widget);

  int event_throttle_ms = 50;
  double last_event_time() const { return last_event_time_; }

 private:
  ui::tk::Tk& tk_;
  std::shared_ptr<Clock> clock_;
  double last_event_time_ = 0;  // wall-clock ms of the last event let through
  ui::tk::Scope scope_;
};

struct OverlayOptions {
  // Arms the auto-hides (the parent's `after`); default: Tk timers.
  std::shared_ptr<TimerHost> timers;
  // The throttle clock of the input blocker.
  std::shared_ptr<Clock> clock;
  // Dark appearance; default: the themed layer's current appearance.
  std::function<bool()> dark;
};

class LoadingOverlayManager {
 public:
  LoadingOverlayManager(ui::tk::Tk& tk, std::string parent, OverlayOptions options = {});
  ~LoadingOverlayManager();
  LoadingOverlayManager(const LoadingOverlayManager&) = delete;
  LoadingOverlayManager& operator=(const LoadingOverlayManager&) = delete;

  void create_overlay(int timeout_ms = 3000);
  void hide_overlay();
  void force_hide();

  // The overlay frame's path, or "" when there is none.
  const std::string& overlay() const { return overlay_; }
  bool is_visible() const { return is_visible_; }
  const std::string& loading_label() const { return loading_label_; }
  const std::string& progress_bar() const { return progress_bar_; }
  SafeEventHandler& event_handler() { return event_handler_; }

  static constexpr const char* kText = "正在加载，请稍候...";

 private:
  void create_loading_content();

  ui::tk::Tk& tk_;
  std::string parent_;
  OverlayOptions options_;
  SafeEventHandler event_handler_;
  std::string overlay_;
  bool is_visible_ = false;
  std::string auto_hide_timer_;
  std::string loading_label_;
  std::string progress_bar_;
  LifeToken alive_;
};

std::shared_ptr<LoadingOverlayManager> create_safe_loading_overlay(ui::tk::Tk& tk, const std::string& parent,
                                                                   OverlayOptions options = {});

}  // namespace kelvora::services

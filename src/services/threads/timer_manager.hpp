#pragma once
// Named timers on one timer host (a widget's `after` in the application):
// at most one pending timer per name; a destroyed manager runs and accepts
// nothing. Used on the UI thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"

namespace kelvora::services {

// KLVR_TIMER_DEBUG, read once per process.
bool timer_debug_enabled();

class SafeTimerManager {
 public:
  explicit SafeTimerManager(std::shared_ptr<TimerHost> host, bool debug = timer_debug_enabled());
  // Cancels what is still armed, quietly.
  ~SafeTimerManager();
  SafeTimerManager(const SafeTimerManager&) = delete;
  SafeTimerManager& operator=(const SafeTimerManager&) = delete;

  // Replaces the name's pending timer. The host's timer id, or nothing when
  // destroyed or when arming fails.
  std::optional<std::string> schedule_once(const std::string& name, int delay_ms, std::function<void()> callback);
  // Runs every interval (from the end of one run to the start of the next)
  // until cancelled, failed, or `max_count` runs when that is above 0.
  std::optional<std::string> schedule_repeat(const std::string& name, int interval_ms, std::function<void()> callback,
                                             int max_count = -1);
  void cancel_timer(const std::string& name);
  void cancel_all();
  void destroy();
  // Registered names in order of registration.
  std::vector<std::string> get_active_timers() const;
  bool is_destroyed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

std::unique_ptr<SafeTimerManager> create_timer_manager(std::shared_ptr<TimerHost> host);

}  // namespace kelvora::services

#pragma once
// Waiting in GUI tests: a test waits for the condition it needs with the event
// loop running, never for a time. The bound on a wait only says when to give
// up (a generous one, not a speed check); the machine may be loaded by other
// work, and ThreadSanitizer runs the application many times slower, so there
// the bound is longer still. GUI tests only.
#include <chrono>
#include <functional>
#include <thread>

#include "services/threads/async_processor.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::testing {

#if defined(__SANITIZE_THREAD__)
inline constexpr double kWaitScale = 4.0;
#else
inline constexpr double kWaitScale = 1.0;
#endif

// Runs the event loop (and `between`, e.g. a fixture's drain of worker posts)
// until `done` holds; false once `seconds` (scaled) have passed without it.
inline bool event_loop_until(ui::tk::Tk& tk, const std::function<bool()>& done, double seconds = 30.0,
                             const std::function<void()>& between = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * kWaitScale);
  for (;;) {
    if (between) between();
    if (done()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Runs every event that is due now, then returns (timers due later stay).
inline void run_due_events(ui::tk::Tk& tk) {
  while (tk.do_one_event(false)) {
  }
}

// Runs the event loop until the shared worker pool holds no task and runs
// none (a cancelled task may still be running), and the results its tasks
// handed back to the UI thread have run.
inline bool event_loop_until_pool_idle(ui::tk::Tk& tk, double seconds = 30.0,
                                       const std::function<void()>& between = nullptr) {
  const bool idle = event_loop_until(
      tk,
      [] {
        const auto s = services::async_processor().get_stats();
        return s.pending_tasks == 0 && s.running_tasks == 0;
      },
      seconds, between);
  if (between) between();
  run_due_events(tk);
  return idle;
}

// A quiet period: the event loop runs for `seconds` whatever happens. Only for
// a check that nothing more happens, and only after a wait for the condition
// that the action's own work has finished, so that a slow machine can neither
// pass nor fail the check by timing.
inline void event_loop_quiet_for(ui::tk::Tk& tk, double seconds, const std::function<void()>& between = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() <= end) {
    if (between) between();
    if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kelvora::testing

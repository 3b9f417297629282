/*
 * Reads real time for the services, and fires timers by hand against a fake clock. ManualTimerHost
 * keeps its timers in a map under one mutex; advance() and run_idle() both drain it through
 * fire_next_due(). Callbacks run on the thread that calls those two, with the mutex released.
 */
#include "core/clock.hpp"

#include <thread>
#include <cstdint>

namespace kelvora {

double SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double SystemClock::wall_time() const {
  using namespace std::chrono;
  // Before "::" only types and namespaces are looked up, so this finds the std::chrono clock and
  // not the function system_clock() below.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemClock::sleep_for(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::string ManualTimerHost::after(int delay_ms, Callback fn) {
  std::lock_guard lk(mu_);
  const uint64_t seq = next_++;
  std::string id = "after#" + std::to_string(seq);
  timers_[id] = Entry{clock_->now() + (delay_ms < 0 ? 0 : delay_ms) / 1000.0, seq, std::move(fn)};
  return id;
}

std::string ManualTimerHost::after_idle(Callback fn) { return after(0, std::move(fn)); }

bool ManualTimerHost::after_cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  return timers_.erase(id) > 0;
}

bool ManualTimerHost::fire_next_due(double limit) {
  Callback fn;
  double due = 0;
  {
    std::lock_guard lk(mu_);
    auto best = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.due > limit + 1e-9) continue;
      // The map orders ids as text ("after#10" before "after#2"), so equal due times are settled
      // by seq.
      if (best == timers_.end() || it->second.due < best->second.due ||
          (it->second.due == best->second.due && it->second.seq < best->second.seq))
        best = it;
    }
    if (best == timers_.end()) return false;
    // Moved out and erased before it runs: the callback can then schedule or cancel timers without
    // a deadlock, and its own id is no longer pending.
    fn = std::move(best->second.fn);
    due = best->second.due;
    timers_.erase(best);
  }
  const double now = clock_->now();
  if (due > now) clock_->advance(due - now);
  if (fn) fn();
  return true;
}

void ManualTimerHost::advance(int ms) {
  // From 1000.0, advance(100) with a callback that re-arms itself for 30 ms fires at 1000.03,
  // 1000.06 and 1000.09, then leaves the clock at 1000.1.
  const double target = clock_->now() + ms / 1000.0;
  while (fire_next_due(target)) {
  }
  const double now = clock_->now();
  if (target > now) clock_->advance(target - now);
}

void ManualTimerHost::run_idle() {
  const double now = clock_->now();
  while (fire_next_due(now)) {
  }
}

size_t ManualTimerHost::pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

bool ManualTimerHost::is_pending(const std::string& id) const {
  std::lock_guard lk(mu_);
  return timers_.count(id) > 0;
}

}  // namespace kelvora

#include "core/worker_stop.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace kelvora {
namespace {

struct Stops {
  std::mutex mu;
  std::vector<std::function<void()>> stops;
  bool stopped = false;
};

// Never destroyed: a set may register (and be stopped) during the exit itself.
Stops& stops() {
  static Stops* s = new Stops;
  return *s;
}

}  // namespace

void on_stop_process_workers(std::function<void()> stop) {
  if (!stop) return;
  Stops& s = stops();
  {
    std::lock_guard lk(s.mu);
    if (!s.stopped) {
      s.stops.push_back(std::move(stop));
      return;
    }
  }
  stop();
}

void stop_process_workers() {
  Stops& s = stops();
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard lk(s.mu);
    s.stopped = true;
    taken.swap(s.stops);
  }
  // Outside the lock: a stop may create (and so register) another set.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) (*it)();
}

bool process_workers_stopped() {
  Stops& s = stops();
  std::lock_guard lk(s.mu);
  return s.stopped;
}

}  // namespace kelvora

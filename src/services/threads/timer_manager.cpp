/*
 * Keeps at most one registration per name in a shared State and arms it as a one-shot timer on the
 * host; a repeating timer is armed again after each run. Host callbacks hold a weak pointer to
 * State plus the name and a generation number, so a firing that comes after a cancel or a
 * replacement owns nothing and does nothing. State has no lock, so scheduling, cancelling and
 * firing must happen on one thread.
 */
#include "services/threads/timer_manager.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "services/logging/service_console.hpp"

namespace kelvora::services {

bool timer_debug_enabled() {
  static const bool on = switch_is_on(env_value("KLVR_TIMER_DEBUG"));
  return on;
}

struct SafeTimerManager::State : std::enable_shared_from_this<SafeTimerManager::State> {
  struct Timer {
    std::string name;
    std::string id;
    // Taken from next_generation for each schedule call, so two registrations of the same name
    // never compare equal. If a name is scheduled as 4 and then as 5, a late firing of 4 no longer
    // matches and returns.
    uint64_t generation;
  };
  std::shared_ptr<TimerHost> host;
  bool debug = false;
  bool destroyed = false;
  std::vector<Timer> timers;  // order of registration
  uint64_t next_generation = 0;

  void trace(const std::string& message) const {
    if (debug) console_print("[DEBUG] " + message);
  }

  Timer* find(const std::string& name) {
    auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.name == name; });
    return it == timers.end() ? nullptr : &*it;
  }
  bool owns(const std::string& name, uint64_t generation) {
    const Timer* t = find(name);
    return t && t->generation == generation;
  }
  void remove_if_owned(const std::string& name, uint64_t generation) {
    timers.erase(std::remove_if(timers.begin(), timers.end(),
                                [&](const Timer& t) { return t.name == name && t.generation == generation; }),
                 timers.end());
  }

  std::string arm(int delay_ms, std::function<void()> fire) {
    std::string id = host ? host->after(delay_ms, std::move(fire)) : std::string();
    if (id.empty()) throw std::runtime_error("timer host refused the timer");
    return id;
  }

  void cancel_timer(const std::string& name) {
    auto it = std::find_if(timers.begin(), timers.end(), [&](const Timer& t) { return t.name == name; });
    if (it == timers.end()) return;
    const std::string id = it->id;
    timers.erase(it);
    try {
      if (host) host->after_cancel(id);
      trace("定时器已取消: " + name);
    } catch (...) {
      // The timer is forgotten either way; a firing finds no name.
    }
  }

  // The entry stays registered while the callback runs, so its name still counts as active in
  // there. If the callback schedules the same name again, the new entry has a higher generation
  // and the removal at the end leaves it alone.
  void fire_once(const std::string& name, uint64_t generation, const std::function<void()>& callback) {
    if (destroyed || !owns(name, generation)) return;
    try {
      if (callback) callback();
    } catch (...) {
      console_print("[ERROR] 定时器回调执行失败 [" + name + "]: " + current_exception_text());
    }
    remove_if_owned(name, generation);
  }

  // Runs the callback, then arms the next one-shot under the same generation, so a slow callback
  // pushes later runs back instead of overlapping them. With max_count 3 the count goes 1, 2, 3
  // and the third run cancels instead of arming again; a max_count of 0 or below sets no limit. A
  // callback that throws ends the series without being counted.
  void fire_repeat(const std::string& name, uint64_t generation, int interval_ms,
                   const std::shared_ptr<std::function<void()>>& callback, int max_count,
                   const std::shared_ptr<int>& count) {
    if (destroyed || !owns(name, generation)) return;
    try {
      if (*callback) (*callback)();
    } catch (...) {
      console_print("[ERROR] 重复定时器执行失败 [" + name + "]: " + current_exception_text());
      if (owns(name, generation)) cancel_timer(name);
      return;
    }
    ++*count;
    // A callback that cancelled or replaced its own name ends this series.
    if (destroyed || !owns(name, generation)) return;
    if (max_count > 0 && *count >= max_count) {
      cancel_timer(name);
      return;
    }
    try {
      std::weak_ptr<State> weak = weak_from_this();
      const std::string id = arm(interval_ms, [weak, name, generation, interval_ms, callback, max_count, count] {
        if (auto self = weak.lock()) self->fire_repeat(name, generation, interval_ms, callback, max_count, count);
      });
      // Arming again gives a new host id. Without storing it, cancel_timer() would pass the host
      // an id that has already fired.
      if (Timer* t = find(name)) t->id = id;
    } catch (...) {
      console_print("[ERROR] 重复定时器执行失败 [" + name + "]: " + current_exception_text());
      remove_if_owned(name, generation);
    }
  }
};

SafeTimerManager::SafeTimerManager(std::shared_ptr<TimerHost> host, bool debug) : state_(std::make_shared<State>()) {
  state_->host = std::move(host);
  state_->debug = debug;
}

SafeTimerManager::~SafeTimerManager() {
  // Matters when a repeating callback destroys its own manager: that firing keeps State alive
  // through its locked pointer and stops at this flag instead of arming again.
  state_->destroyed = true;
  for (auto& t : state_->timers) {
    try {
      if (state_->host) state_->host->after_cancel(t.id);
    } catch (...) {
    }
  }
  state_->timers.clear();
}

std::optional<std::string> SafeTimerManager::schedule_once(const std::string& name, int delay_ms,
                                                           std::function<void()> callback) {
  if (state_->destroyed) return std::nullopt;
  // The old timer goes before the new one is armed, so a failed arming leaves the name with no
  // timer at all.
  state_->cancel_timer(name);
  const uint64_t generation = ++state_->next_generation;
  try {
    std::weak_ptr<State> weak = state_;
    const std::string id = state_->arm(delay_ms, [weak, name, generation, callback = std::move(callback)] {
      if (auto self = weak.lock()) self->fire_once(name, generation, callback);
    });
    state_->timers.push_back({name, id, generation});
    state_->trace("定时器已调度: " + name + " (" + std::to_string(delay_ms) + "ms)");
    return id;
  } catch (...) {
    console_print("[ERROR] 定时器调度失败 [" + name + "]: " + current_exception_text());
    return std::nullopt;
  }
}

std::optional<std::string> SafeTimerManager::schedule_repeat(const std::string& name, int interval_ms,
                                                             std::function<void()> callback, int max_count) {
  if (state_->destroyed) return std::nullopt;
  state_->cancel_timer(name);
  const uint64_t generation = ++state_->next_generation;
  auto cb = std::make_shared<std::function<void()>>(std::move(callback));
  // Callback and count are shared by all the one-shots of the series; a count copied into each
  // would start again from 0.
  auto count = std::make_shared<int>(0);
  try {
    std::weak_ptr<State> weak = state_;
    const std::string id = state_->arm(interval_ms, [weak, name, generation, interval_ms, cb, max_count, count] {
      if (auto self = weak.lock()) self->fire_repeat(name, generation, interval_ms, cb, max_count, count);
    });
    state_->timers.push_back({name, id, generation});
    state_->trace("重复定时器已调度: " + name + " (" + std::to_string(interval_ms) + "ms)");
    return id;
  } catch (...) {
    console_print("[ERROR] 重复定时器调度失败 [" + name + "]: " + current_exception_text());
    return std::nullopt;
  }
}

void SafeTimerManager::cancel_timer(const std::string& name) { state_->cancel_timer(name); }

void SafeTimerManager::cancel_all() {
  // The names are copied because cancel_timer() erases from the list that would otherwise be
  // walked.
  std::vector<std::string> names;
  for (const auto& t : state_->timers) names.push_back(t.name);
  for (const auto& n : names) state_->cancel_timer(n);
  state_->trace("已取消所有定时器 (" + std::to_string(names.size()) + "个)");
}

// The flag goes up before cancelling, so nothing can be scheduled from here on and a firing the
// host still delivers is ignored.
void SafeTimerManager::destroy() {
  state_->destroyed = true;
  cancel_all();
  state_->timers.clear();
  console_print("[DEBUG] 定时器管理器已销毁");
}

std::vector<std::string> SafeTimerManager::get_active_timers() const {
  std::vector<std::string> names;
  for (const auto& t : state_->timers) names.push_back(t.name);
  return names;
}

bool SafeTimerManager::is_destroyed() const { return state_->destroyed; }

std::unique_ptr<SafeTimerManager> create_timer_manager(std::shared_ptr<TimerHost> host) {
  return std::make_unique<SafeTimerManager>(std::move(host));
}

}  // namespace kelvora::services

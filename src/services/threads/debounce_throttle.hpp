#pragma once
// Keyed rate control for callbacks: debounce (run once, a fixed time after
// the last request), throttle (at most one per interval, the rest dropped),
// an adaptive debouncer and a frame-rate limiter.
//
// Delayed callbacks go through a CallbackScheduler: to the UI thread when a
// UI scheduler (the main window's marshaller) is registered, else to a
// background timer thread.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "core/clock.hpp"

namespace kelvora::services {

class ThreadSafeCallMarshaller;

// A pending delayed callback: through the UI scheduler (kind ui, the id it
// returned) or a background timer (kind background, the timer id).
struct PendingHandle {
  enum class Kind { none, ui, background };
  Kind kind = Kind::none;
  std::string id;
  explicit operator bool() const { return kind != Kind::none; }
};

class CallbackScheduler {
 public:
  // Schedules a callback after whole milliseconds; returns a handle id or nothing.
  using ScheduleFn = std::function<std::optional<std::string>(std::function<void()>, int delay_ms)>;
  using CancelFn = std::function<void(const std::string&)>;

  explicit CallbackScheduler(std::shared_ptr<TimerHost> background = nullptr);

  // Stores each function that is set and clears the slot of each that is not.
  void set_ui_scheduler(ScheduleFn schedule, CancelFn cancel = nullptr);
  bool has_ui_scheduler() const;

  // The delay in seconds; negative or not a number counts as 0. The UI
  // scheduler receives the delay truncated to whole milliseconds.
  PendingHandle schedule(std::function<void()> callback, double delay_seconds);
  // A callback that has started is not stopped. Failures are ignored.
  void cancel(const PendingHandle& handle);

  static int to_whole_ms(double delay_seconds);

 private:
  mutable std::mutex mu_;
  ScheduleFn schedule_;
  CancelFn cancel_;
  std::shared_ptr<TimerHost> background_;
};

// The process-wide scheduler and its hook.
std::shared_ptr<CallbackScheduler> default_callback_scheduler();
void set_ui_scheduler(CallbackScheduler::ScheduleFn schedule, CallbackScheduler::CancelFn cancel = nullptr);
bool has_ui_scheduler();
// Registers the marshaller's post and cancel (held weakly) as the UI scheduler.
void register_marshaller_as_ui_scheduler(const std::shared_ptr<ThreadSafeCallMarshaller>& marshaller,
                                         CallbackScheduler& scheduler);

class Debouncer {
 public:
  explicit Debouncer(double delay = 0.3, std::shared_ptr<CallbackScheduler> scheduler = nullptr);
  // Cancels every pending run; a run that fires later does nothing.
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Runs `fn` once, `delay` after the last request for the key.
  void debounce(const std::string& key, std::function<void()> fn);
  // The same with a delay of this request's own.
  void debounce_after(const std::string& key, std::function<void()> fn, double delay_seconds);
  void cancel(const std::string& key);
  void cancel_all();
  size_t pending_count() const;
  bool is_pending(const std::string& key) const;
  double delay() const { return delay_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  const double delay_;
};

class Throttler {
 public:
  explicit Throttler(double interval = 0.1, std::shared_ptr<CallbackScheduler> scheduler = nullptr,
                     std::shared_ptr<Clock> clock = system_clock());
  // True when let through (the function is scheduled at once), false when dropped.
  bool throttle(const std::string& key, std::function<void()> fn);
  bool can_execute(const std::string& key) const;
  void reset(const std::string& key);
  double interval() const { return interval_; }

 private:
  const double interval_;
  std::shared_ptr<CallbackScheduler> scheduler_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex lock_;
  std::map<std::string, double> last_calls_;
};

class SmartDebouncer {
 public:
  explicit SmartDebouncer(double min_delay = 0.05, double max_delay = 0.5,
                          std::shared_ptr<CallbackScheduler> scheduler = nullptr,
                          std::shared_ptr<Clock> clock = system_clock());
  // The faster the requests come, the sooner the last one runs.
  void adaptive_debounce(const std::string& key, std::function<void()> fn);
  std::optional<double> current_delay(const std::string& key) const;
  size_t pending_count() const { return debouncer_.pending_count(); }

 private:
  const double min_delay_;
  const double max_delay_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex lock_;
  std::map<std::string, std::deque<double>> call_history_;
  std::map<std::string, double> current_delays_;
  Debouncer debouncer_;
};

class FrameRateLimiter {
 public:
  // Throws std::invalid_argument for a rate that is not above 0.
  explicit FrameRateLimiter(double fps = 60, std::shared_ptr<Clock> clock = system_clock());
  // Runs `fn` at once on the caller's thread when a frame interval has
  // passed for the key (a new key always passes); false when skipped.
  bool limit_fps(const std::string& key, const std::function<void()>& fn);
  // Throws std::invalid_argument: "fps 必须是正数" for not a number,
  // "fps 必须大于 0" for a rate not above 0.
  void set_fps(double fps);
  double fps() const;
  double frame_interval() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex lock_;
  double fps_ = 60;
  double frame_interval_ = 1.0 / 60;
  std::map<std::string, double> last_frame_times_;
};

// Process-wide instances.
Debouncer& global_debouncer();
Throttler& global_throttler();
SmartDebouncer& smart_debouncer();
FrameRateLimiter& frame_limiter();

// A unique default key for a wrapped function: its name, "_" and a number.
std::string unique_function_key(const std::string& name);

// Wrapped functions, each with a private instance. Without a key function a
// call's key is the wrapper's default key.
template <typename... Args>
class Debounced {
 public:
  using Fn = std::function<void(Args...)>;
  using KeyFn = std::function<std::string(const Args&...)>;
  Debounced(const std::string& name, Fn fn, double delay = 0.3, KeyFn key_func = nullptr,
            std::shared_ptr<CallbackScheduler> scheduler = nullptr)
      : fn_(std::move(fn)), key_func_(std::move(key_func)), default_key_(unique_function_key(name)),
        debouncer_(std::make_shared<Debouncer>(delay, std::move(scheduler))) {}
  void operator()(Args... args) {
    const std::string key = key_func_ ? key_func_(args...) : default_key_;
    debouncer_->debounce(key, [fn = fn_, tup = std::make_tuple(std::move(args)...)]() mutable { std::apply(fn, tup); });
  }
  void cancel(const std::optional<std::string>& key = std::nullopt) { debouncer_->cancel(key.value_or(default_key_)); }
  void cancel_all() { debouncer_->cancel_all(); }
  const std::string& default_key() const { return default_key_; }

 private:
  Fn fn_;
  KeyFn key_func_;
  std::string default_key_;
  std::shared_ptr<Debouncer> debouncer_;
};

template <typename... Args>
class Throttled {
 public:
  using Fn = std::function<void(Args...)>;
  using KeyFn = std::function<std::string(const Args&...)>;
  Throttled(const std::string& name, Fn fn, double interval = 0.1, KeyFn key_func = nullptr,
            std::shared_ptr<CallbackScheduler> scheduler = nullptr, std::shared_ptr<Clock> clock = system_clock())
      : fn_(std::move(fn)), key_func_(std::move(key_func)), default_key_(unique_function_key(name)),
        throttler_(std::make_shared<Throttler>(interval, std::move(scheduler), std::move(clock))) {}
  bool operator()(Args... args) {
    const std::string key = key_func_ ? key_func_(args...) : default_key_;
    return throttler_->throttle(key, [fn = fn_, tup = std::make_tuple(std::move(args)...)]() mutable { std::apply(fn, tup); });
  }
  bool can_execute(const std::optional<std::string>& key = std::nullopt) const {
    return throttler_->can_execute(key.value_or(default_key_));
  }
  void reset(const std::optional<std::string>& key = std::nullopt) { throttler_->reset(key.value_or(default_key_)); }

 private:
  Fn fn_;
  KeyFn key_func_;
  std::string default_key_;
  std::shared_ptr<Throttler> throttler_;
};

template <typename... Args>
class FpsLimited {
 public:
  using Fn = std::function<void(Args...)>;
  using KeyFn = std::function<std::string(const Args&...)>;
  FpsLimited(const std::string& name, Fn fn, double fps = 60, KeyFn key_func = nullptr,
             std::shared_ptr<Clock> clock = system_clock())
      : fn_(std::move(fn)), key_func_(std::move(key_func)), default_key_(unique_function_key(name)),
        limiter_(std::make_shared<FrameRateLimiter>(fps, std::move(clock))) {}
  bool operator()(Args... args) {
    const std::string key = key_func_ ? key_func_(args...) : default_key_;
    return limiter_->limit_fps(key, [&] { fn_(args...); });
  }
  void set_fps(double fps) { limiter_->set_fps(fps); }

 private:
  Fn fn_;
  KeyFn key_func_;
  std::string default_key_;
  std::shared_ptr<FrameRateLimiter> limiter_;
};

// A new debouncer for this one call: every call schedules its own run.
void debounce_call(const std::string& key, double delay, std::function<void()> fn,
                   std::shared_ptr<CallbackScheduler> scheduler = nullptr);
// A new throttler for this one call: the function is always scheduled at once.
bool throttle_call(const std::string& key, double interval, std::function<void()> fn,
                   std::shared_ptr<CallbackScheduler> scheduler = nullptr);

}  // namespace kelvora::services

/*
 * Limits how often keyed functions run, by delaying, refusing or spacing them. CallbackScheduler
 * tries the registered UI scheduler first and falls back to a background timer, and its handle
 * remembers which of the two must cancel. The debouncer replaces a key's waiting timer on each
 * request, and the smart one picks the delay from the recent call rate before handing over to it.
 * The throttler and the frame limiter refuse calls that come too early; the first schedules
 * accepted work, the second runs it on the calling thread. Locks are taken from the outside in:
 * smart debouncer, debouncer, scheduler.
 */
#include "services/threads/debounce_throttle.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "services/threads/call_marshaller.hpp"
#include "services/threads/thread_timer_host.hpp"

namespace kelvora::services {

// ---------------------------------------------------------------------------
// Scheduler

CallbackScheduler::CallbackScheduler(std::shared_ptr<TimerHost> background)
    : background_(background ? std::move(background) : background_timer_host()) {}

void CallbackScheduler::set_ui_scheduler(ScheduleFn schedule, CancelFn cancel) {
  std::lock_guard lk(mu_);
  schedule_ = std::move(schedule);
  cancel_ = std::move(cancel);
}

bool CallbackScheduler::has_ui_scheduler() const {
  std::lock_guard lk(mu_);
  return static_cast<bool>(schedule_);
}

// Fractions are cut off: 0.0159 s gives 15 ms, and anything under 1 ms gives 0. NaN and negative
// values give 0 and positive infinity gives INT_MAX. The range test comes before the cast because
// converting a double too large for int is undefined.
int CallbackScheduler::to_whole_ms(double delay_seconds) {
  if (!std::isfinite(delay_seconds) || delay_seconds <= 0) return delay_seconds == INFINITY ? INT_MAX : 0;
  const double ms = delay_seconds * 1000.0;
  if (ms >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(ms);  // truncated, as the UI scheduler counts whole milliseconds
}

PendingHandle CallbackScheduler::schedule(std::function<void()> callback, double delay_seconds) {
  const int ms = to_whole_ms(delay_seconds);
  ScheduleFn schedule;
  {
    std::lock_guard lk(mu_);
    // Copied out so that the UI function is called without mu_ and may itself use this scheduler.
    schedule = schedule_;
  }
  if (schedule) {
    try {
      // Passes a copy of the callback, because the background timer still needs it if the UI side
      // throws or returns no id.
      if (auto id = schedule(callback, ms); id && !id->empty()) return {PendingHandle::Kind::ui, *id};
    } catch (...) {
      // Falls back to a background timer below.
    }
  }
  // The background host counts whole milliseconds too; keep the exact delay
  // to the millisecond it can express.
  std::string id;
  try {
    id = background_->after(ms, std::move(callback));
  } catch (...) {
    id.clear();
  }
  // Neither side took the callback; the empty handle tells the caller that nothing is scheduled.
  if (id.empty()) return {};
  return {PendingHandle::Kind::background, id};
}

void CallbackScheduler::cancel(const PendingHandle& handle) {
  if (!handle) return;
  // An id means something only to the side that issued it, so the kind decides where the cancel
  // goes.
  if (handle.kind == PendingHandle::Kind::ui) {
    CancelFn cancel;
    {
      std::lock_guard lk(mu_);
      cancel = cancel_;
    }
    if (cancel) {
      try {
        cancel(handle.id);
      } catch (...) {
      }
    }
    return;
  }
  try {
    background_->after_cancel(handle.id);
  } catch (...) {
  }
}

std::shared_ptr<CallbackScheduler> default_callback_scheduler() {
  // Never deleted, so threads that still run during process exit can go on using it.
  static auto* scheduler = new std::shared_ptr<CallbackScheduler>(std::make_shared<CallbackScheduler>());
  return *scheduler;
}

void set_ui_scheduler(CallbackScheduler::ScheduleFn schedule, CallbackScheduler::CancelFn cancel) {
  default_callback_scheduler()->set_ui_scheduler(std::move(schedule), std::move(cancel));
}

bool has_ui_scheduler() { return default_callback_scheduler()->has_ui_scheduler(); }

void register_marshaller_as_ui_scheduler(const std::shared_ptr<ThreadSafeCallMarshaller>& marshaller,
                                         CallbackScheduler& scheduler) {
  // Registering does not keep the marshaller alive. Once it is gone or stopped, no id comes back
  // and schedule() turns to the background timer.
  std::weak_ptr<ThreadSafeCallMarshaller> weak = marshaller;
  scheduler.set_ui_scheduler(
      [weak](std::function<void()> fn, int delay_ms) -> std::optional<std::string> {
        auto m = weak.lock();
        if (!m) return std::nullopt;
        return m->post(std::move(fn), delay_ms);
      },
      [weak](const std::string& id) {
        if (auto m = weak.lock()) m->cancel(id);
      });
}

// ---------------------------------------------------------------------------
// Debouncer

struct Debouncer::State : std::enable_shared_from_this<Debouncer::State> {
  struct Entry {
    PendingHandle handle;
    // Tells apart successive entries under one key. If run 1 requests the same key again, entry 2
    // takes its place, and the cleanup of run 1 sees 2 instead of 1 and leaves it.
    uint64_t generation;
  };
  std::shared_ptr<CallbackScheduler> scheduler;
  mutable std::mutex lock;
  std::map<std::string, Entry> timers;
  uint64_t next_generation = 0;

  void debounce(const std::string& key, std::function<void()> fn, double delay) {
    std::lock_guard lk(lock);
    if (auto it = timers.find(key); it != timers.end()) {
      // The earlier request is dropped and the delay starts over, so of a quick series only the
      // last function runs.
      scheduler->cancel(it->second.handle);
      timers.erase(it);
    }
    const uint64_t generation = ++next_generation;
    std::weak_ptr<State> weak = weak_from_this();
    auto run = [weak, key, generation, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self) return;  // the debouncer is gone
      // A destructor does the cleanup so that the entry also goes when the function throws. It is
      // declared after self and so destroyed first, while State is still held.
      struct Release {
        State* s;
        const std::string& k;
        uint64_t g;
        ~Release() {
          // Only this run's own entry goes: a request made from inside the
          // function has already put a newer one in its place.
          std::lock_guard lk(s->lock);
          auto it = s->timers.find(k);
          if (it != s->timers.end() && it->second.generation == g) s->timers.erase(it);
        }
      } release{self.get(), key, generation};
      // Runs without the lock, so the function may debounce or cancel keys of the same debouncer.
      fn();
    };
    // Still under the lock: a run that finishes very early must wait in its cleanup until its
    // entry is stored, or the entry would stay behind. The scheduler must therefore not run the
    // callback inside schedule(), as the cleanup would wait for a lock its own thread holds.
    PendingHandle handle = scheduler->schedule(std::move(run), delay);
    if (handle) timers[key] = Entry{handle, generation};
  }
};

Debouncer::Debouncer(double delay, std::shared_ptr<CallbackScheduler> scheduler)
    : state_(std::make_shared<State>()), delay_(delay) {
  state_->scheduler = scheduler ? std::move(scheduler) : default_callback_scheduler();
}

Debouncer::~Debouncer() { cancel_all(); }

void Debouncer::debounce(const std::string& key, std::function<void()> fn) {
  state_->debounce(key, std::move(fn), delay_);
}

void Debouncer::debounce_after(const std::string& key, std::function<void()> fn, double delay_seconds) {
  state_->debounce(key, std::move(fn), delay_seconds);
}

void Debouncer::cancel(const std::string& key) {
  std::lock_guard lk(state_->lock);
  auto it = state_->timers.find(key);
  if (it == state_->timers.end()) return;
  PendingHandle h = it->second.handle;
  state_->timers.erase(it);
  state_->scheduler->cancel(h);
}

void Debouncer::cancel_all() {
  std::lock_guard lk(state_->lock);
  for (auto& [key, e] : state_->timers) state_->scheduler->cancel(e.handle);
  state_->timers.clear();
}

size_t Debouncer::pending_count() const {
  std::lock_guard lk(state_->lock);
  return state_->timers.size();
}

// Stays true while the function is running, since the entry is removed only after it returns.
bool Debouncer::is_pending(const std::string& key) const {
  std::lock_guard lk(state_->lock);
  return state_->timers.count(key) > 0;
}

// ---------------------------------------------------------------------------
// Throttler

Throttler::Throttler(double interval, std::shared_ptr<CallbackScheduler> scheduler, std::shared_ptr<Clock> clock)
    : interval_(interval),
      scheduler_(scheduler ? std::move(scheduler) : default_callback_scheduler()),
      clock_(clock ? std::move(clock) : system_clock()) {}

// With an interval of 0.1, calls at 100.00, 100.05 and 100.12 are accepted, refused and accepted.
// A refused call is dropped, not queued, and does not move the recorded time.
bool Throttler::throttle(const std::string& key, std::function<void()> fn) {
  const double now = clock_->wall_time();
  std::lock_guard lk(lock_);
  auto it = last_calls_.find(key);
  // A key without a record counts as last called at time 0, so its first call passes as soon as
  // the wall time has reached the interval.
  const double last = it == last_calls_.end() ? 0.0 : it->second;
  if (now - last < interval_) return false;
  last_calls_[key] = now;
  scheduler_->schedule(std::move(fn), 0);
  return true;
}

// Only a look: it reserves nothing, so another thread may take the slot before a following
// throttle(), which decides for itself.
bool Throttler::can_execute(const std::string& key) const {
  const double now = clock_->wall_time();
  std::lock_guard lk(lock_);
  auto it = last_calls_.find(key);
  const double last = it == last_calls_.end() ? 0.0 : it->second;
  return now - last >= interval_;
}

void Throttler::reset(const std::string& key) {
  std::lock_guard lk(lock_);
  last_calls_.erase(key);
}

// ---------------------------------------------------------------------------
// Smart debouncer

SmartDebouncer::SmartDebouncer(double min_delay, double max_delay, std::shared_ptr<CallbackScheduler> scheduler,
                               std::shared_ptr<Clock> clock)
    : min_delay_(min_delay),
      max_delay_(max_delay),
      clock_(clock ? std::move(clock) : system_clock()),
      debouncer_(max_delay, std::move(scheduler)) {}

// lock_ is held through the hand-over, so the delay recorded for a key and the timer set with it
// come from the same call.
void SmartDebouncer::adaptive_debounce(const std::string& key, std::function<void()> fn) {
  const double now = clock_->wall_time();
  std::lock_guard lk(lock_);
  auto& history = call_history_[key];
  history.push_back(now);
  while (!history.empty() && now - history.front() > 1.0) history.pop_front();
  const size_t n = history.size();
  // The count covers the last second and includes this call: up to 5 calls wait max_delay_, 6 to
  // 10 the mean, 11 or more min_delay_. With 0.05 and 0.5 that is 0.5, 0.275 and 0.05 seconds.
  double delay = max_delay_;
  if (n > 10)
    delay = min_delay_;
  else if (n > 5)
    delay = (min_delay_ + max_delay_) / 2.0;
  current_delays_[key] = delay;
  debouncer_.debounce_after(key, std::move(fn), delay);
}

// The delay chosen by the latest request; it remains after that request has run, and is empty only
// for a key never used.
std::optional<double> SmartDebouncer::current_delay(const std::string& key) const {
  std::lock_guard lk(lock_);
  auto it = current_delays_.find(key);
  if (it == current_delays_.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------
// Frame-rate limiter

FrameRateLimiter::FrameRateLimiter(double fps, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {
  set_fps(fps);
}

// Throws before any field changes, so a rejected value leaves the old rate in force. Infinity is
// accepted and gives an interval of 0.
void FrameRateLimiter::set_fps(double fps) {
  if (std::isnan(fps)) throw std::invalid_argument("fps 必须是正数");
  if (!(fps > 0)) throw std::invalid_argument("fps 必须大于 0");
  std::lock_guard lk(lock_);
  fps_ = fps;
  frame_interval_ = 1.0 / fps;
}

double FrameRateLimiter::fps() const {
  std::lock_guard lk(lock_);
  return fps_;
}

double FrameRateLimiter::frame_interval() const {
  std::lock_guard lk(lock_);
  return frame_interval_;
}

bool FrameRateLimiter::limit_fps(const std::string& key, const std::function<void()>& fn) {
  const double now = clock_->now();
  {
    std::lock_guard lk(lock_);
    auto it = last_frame_times_.find(key);
    // At 60 fps the interval is about 0.0167 s: after a run at 0, a call at 0.010 is refused and
    // one at 0.017 runs. A new key runs at once.
    if (it != last_frame_times_.end() && now - it->second < frame_interval_) return false;
    // Recorded before the function runs, so a second thread cannot pass in the same frame; an
    // empty function uses up the frame as well.
    last_frame_times_[key] = now;
  }
  // Called outside the lock, so the function may use this limiter again.
  if (fn) fn();
  return true;
}

// ---------------------------------------------------------------------------
// Instances and helpers

Debouncer& global_debouncer() {
  // Like the other shared instances below, created on first use and never destroyed, so no
  // destructor cancels its timers at exit.
  static Debouncer* d = new Debouncer(0.3);
  return *d;
}
Throttler& global_throttler() {
  static Throttler* t = new Throttler(0.1);
  return *t;
}
SmartDebouncer& smart_debouncer() {
  static SmartDebouncer* s = new SmartDebouncer(0.05, 0.5);
  return *s;
}
FrameRateLimiter& frame_limiter() {
  static FrameRateLimiter* f = new FrameRateLimiter(60);
  return *f;
}

std::string unique_function_key(const std::string& name) {
  // One counter serves every name: "save" and then "load" give "save_1" and "load_2" in a fresh
  // process.
  static std::atomic<unsigned long long> counter{0};
  return name + "_" + std::to_string(++counter);
}

void debounce_call(const std::string& key, double delay, std::function<void()> fn,
                   std::shared_ptr<CallbackScheduler> scheduler) {
  // Held by shared pointer because a plain local would be destroyed on return, and its destructor
  // cancels the timer just set. The debouncer stores only the handle, not the function, so there
  // is no ownership cycle.
  auto d = std::make_shared<Debouncer>(delay, std::move(scheduler));
  // The run keeps its own debouncer alive until it has run or been dropped.
  d->debounce(key, [d, fn = std::move(fn)]() mutable {
    (void)d;
    fn();
  });
}

bool throttle_call(const std::string& key, double interval, std::function<void()> fn,
                   std::shared_ptr<CallbackScheduler> scheduler) {
  Throttler t(interval, std::move(scheduler));
  t.throttle(key, std::move(fn));
  return true;
}

}  // namespace kelvora::services

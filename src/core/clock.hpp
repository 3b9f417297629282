#pragma once
// Time as a seam: services read time through a Clock and schedule through a
// TimerHost, so that tests can drive both without waiting.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kelvora {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic seconds (for intervals and rate limits).
  virtual double now() const = 0;
  // Seconds since the Unix epoch (for time stamps).
  virtual double wall_time() const = 0;
  // Blocks the calling thread (a fake clock just advances).
  virtual void sleep_for(double seconds) = 0;
};

class SystemClock final : public Clock {
 public:
  double now() const override;
  double wall_time() const override;
  void sleep_for(double seconds) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told; thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(double start = 1000.0, double wall_start = 1.7e9) : now_(start), wall_(wall_start) {}
  double now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  double wall_time() const override {
    std::lock_guard lk(mu_);
    return wall_;
  }
  void sleep_for(double seconds) override { advance(seconds); }
  void advance(double seconds) {
    std::lock_guard lk(mu_);
    now_ += seconds;
    wall_ += seconds;
  }

 private:
  mutable std::mutex mu_;
  double now_;
  double wall_;
};

// Something that runs callbacks later on its own (UI) thread: Tk's `after`
// in the application, a manual host in tests. Ids are opaque texts.
class TimerHost {
 public:
  using Callback = std::function<void()>;
  virtual ~TimerHost() = default;
  virtual std::string after(int delay_ms, Callback fn) = 0;
  virtual std::string after_idle(Callback fn) = 0;
  // True when the timer was still pending and is now cancelled.
  virtual bool after_cancel(const std::string& id) = 0;
};

// Test host: timers fire only from advance()/run_idle(), in due-time order
// (ties in scheduling order), against a FakeClock that it moves.
class ManualTimerHost final : public TimerHost {
 public:
  explicit ManualTimerHost(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  std::string after(int delay_ms, Callback fn) override;
  std::string after_idle(Callback fn) override;
  bool after_cancel(const std::string& id) override;

  // Moves the clock forward by `ms`, firing every timer that falls due on the way.
  void advance(int ms);
  // Fires idle callbacks and timers already due.
  void run_idle();
  size_t pending() const;
  bool is_pending(const std::string& id) const;
  FakeClock& clock() { return *clock_; }

 private:
  struct Entry {
    double due;
    uint64_t seq;
    Callback fn;
  };
  bool fire_next_due(double limit);
  std::shared_ptr<FakeClock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> timers_;
  uint64_t next_ = 0;
};

}  // namespace kelvora

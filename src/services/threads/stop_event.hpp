#pragma once
// A stop flag that a thread can wait on with a time-out (a threading "event").
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kelvora::services {

class StopEvent {
 public:
  void set() {
    {
      std::lock_guard lk(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard lk(mu_);
    set_ = false;
  }
  bool is_set() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  // Waits up to `seconds` (real time); true when the flag is set.
  bool wait_for(double seconds) const {
    std::unique_lock lk(mu_);
    if (seconds <= 0) return set_;
    return cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return set_; });
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace kelvora::services

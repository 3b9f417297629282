#pragma once
// What the UI thread would run in the dual-layer presenters' thread tests:
// calls posted from the workers, drained by the test as the UI thread would.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kelvora::dual_layer::testing {

class UiQueue {
 public:
  void post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(fn));
    cv_.notify_all();
  }
  // Waits until a call has come (a generous bound) and runs every waiting one.
  bool run_when_posted() {
    std::deque<std::function<void()>> calls;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !calls_.empty(); })) return false;
      calls.swap(calls_);
    }
    for (auto& fn : calls) fn();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
};

}  // namespace kelvora::dual_layer::testing

#pragma once
// The two ends of the dual-layer presenters' thread tests: a real worker
// pool whose work waits for a gate the test opens, and what the UI thread
// would run (calls posted from the workers, drained by the test).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "services/threads/async_processor.hpp"
#include "tools/dual_layer/core/tool_dialogs.hpp"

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

class GatedPool {
 public:
  ~GatedPool() { pool_.shutdown(true); }
  // Submits to the pool; the work starts only once the gate is open.
  SubmitWork submit() {
    return [this](const std::string& id, WorkerTask work, WorkerDone done) {
      auto gate = gate_;
      return static_cast<bool>(pool_.submit_task(
          id,
          [work, gate] {
            gate.wait();
            return work();
          },
          std::move(done)));
    };
  }
  void open() { open_gate_.set_value(); }

 private:
  services::AsyncImageProcessor pool_{2};
  std::promise<void> open_gate_;
  std::shared_future<void> gate_ = open_gate_.get_future().share();
};

}  // namespace kelvora::dual_layer::testing

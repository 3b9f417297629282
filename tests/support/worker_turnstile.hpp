#pragma once
// Lets the worker threads that reach a test hook through as the test allows,
// one pass at a time, and holds the others until it allows more: a test that
// reads the screen lets exactly the render it waits for through, and the
// render after it is held while the screen is sampled, so what is on the
// screen cannot change under the reading however slow the machine is. The
// UI thread is never held (it would wait for itself). Shared with the hook,
// so a render that comes after the test is over finds it open, never gone.
//
//   auto gate = std::make_shared<WorkerTurnstile>();
//   module->before_generate_for_test = [gate](const auto&) { gate->pass(); };  // while no render runs
//   gate->allow(1);  ... the action; pump until its picture is shown; sample ...
//   gate->open();    // at the end, whatever the test asserted
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvora::testing {

class WorkerTurnstile {
 public:
  WorkerTurnstile() = default;
  WorkerTurnstile(const WorkerTurnstile&) = delete;
  WorkerTurnstile& operator=(const WorkerTurnstile&) = delete;

  // The hook's body: a worker passes when a pass is left (using it) or the
  // turnstile is open, else waits for one.
  void pass() {
    if (std::this_thread::get_id() == ui_thread_) return;
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.wait(lk, [&] { return open_ || passes_ > 0; });
    --waiting_;
    if (!open_) --passes_;
    ++passed_;
  }
  // `n` more workers may pass.
  void allow(int n = 1) {
    {
      std::lock_guard lk(mu_);
      passes_ += n;
    }
    cv_.notify_all();
  }
  // Holds every worker from now on (passes not used are withdrawn).
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
    passes_ = 0;
  }
  // Lets every worker through, now and later, until close().
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard lk(mu_);
    return waiting_;
  }
  int passed() {
    std::lock_guard lk(mu_);
    return passed_;
  }

 private:
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int passes_ = 0, waiting_ = 0, passed_ = 0;
};

}  // namespace kelvora::testing

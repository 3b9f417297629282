#pragma once
// Holds the worker threads that reach a test hook until the test lets them
// go, so that a whole-application test sees what the window does while a job
// is under way, however fast the machine would finish it. The UI thread is
// never held (it would wait for itself); that it came is only noted. When the
// hold ends it lets every thread go and runs `unhook`, whatever the test
// asserted.
//
//   WorkerHold hold([] { services::set_picture_open_hook_for_test(nullptr); });
//   services::set_picture_open_hook_for_test([&](const auto&) { hold.hold(); });
//   ... pump until hold.held() and the window has beaten ...
//   hold.release();
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace kelvora::testing {

class WorkerHold {
 public:
  explicit WorkerHold(std::function<void()> unhook) : unhook_(std::move(unhook)) {}
  ~WorkerHold() {
    release();
    if (unhook_) unhook_();
  }
  WorkerHold(const WorkerHold&) = delete;
  WorkerHold& operator=(const WorkerHold&) = delete;

  // The hook's body: a worker waits here until release().
  void hold() {
    if (std::this_thread::get_id() == ui_thread_) {
      reached_on_ui_thread_ = true;
      return;
    }
    std::unique_lock lk(mu_);
    held_ = true;
    cv_.wait(lk, [&] { return released_; });
  }
  // A worker is waiting (or has waited) in hold().
  bool held() {
    std::lock_guard lk(mu_);
    return held_;
  }
  bool reached_on_ui_thread() const { return reached_on_ui_thread_; }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::thread::id ui_thread_ = std::this_thread::get_id();
  std::function<void()> unhook_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  std::atomic<bool> reached_on_ui_thread_{false};
};

}  // namespace kelvora::testing

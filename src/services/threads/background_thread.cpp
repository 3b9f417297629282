/*
 * Runs one delayed job on its own thread. The thread waits on the condition variable until the
 * delay ends or stop_ is set, and stop() sets that flag, wakes the thread and joins it. A finished
 * job still occupies thread_, so start() refuses until stop() has been called.
 */
#include "services/threads/background_thread.hpp"

#include <chrono>
#include <system_error>

namespace kelvora::services {

bool DelayedTaskThread::start(double delay_seconds, std::function<void()> work) {
  std::lock_guard lk(mu_);
  if (thread_.joinable()) return false;
  stop_ = false;
  try {
    thread_ = std::thread([this, delay_seconds, work = std::move(work)] {
      {
        std::unique_lock lk(mu_);
        if (cv_.wait_for(lk, std::chrono::duration<double>(delay_seconds), [this] { return stop_; })) return;
      }
      if (work) work();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void DelayedTaskThread::stop() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    // Moved out under the lock but joined after it, because the waking thread needs mu_ to leave
    // its wait.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  else if (t.joinable()) t.detach();
}

bool DelayedTaskThread::stop_requested() const {
  std::lock_guard lk(mu_);
  return stop_;
}

}  // namespace kelvora::services

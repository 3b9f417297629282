#pragma once
// A thread that sleeps, then runs its work once. It is stoppable and joinable:
// stop() wakes it from its sleep (the work is then skipped) and waits for it,
// so tests and the shutdown can end it instead of leaving it to the process exit.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kelvora::services {

class DelayedTaskThread {
 public:
  DelayedTaskThread() = default;
  ~DelayedTaskThread() { stop(); }
  DelayedTaskThread(const DelayedTaskThread&) = delete;
  DelayedTaskThread& operator=(const DelayedTaskThread&) = delete;

  // Starts the thread; false when it is running already or cannot be started.
  bool start(double delay_seconds, std::function<void()> work);
  // Wakes the thread (skipping work not begun) and joins it. Safe to repeat.
  void stop();
  bool stop_requested() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kelvora::services

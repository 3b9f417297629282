#pragma once
// One-shot timers that fire on background threads of their own: the real
// host for work that must happen without a UI thread (debounced callbacks
// before the main window exists, the UI-update queue's retries).
//
// Every timer thread is tracked; shutdown() cancels what is still waiting
// and joins every thread, so tests and the shutdown sequence can end them.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.hpp"

namespace kelvora::services {

class ThreadTimerHost final : public TimerHost {
 public:
  ThreadTimerHost() = default;
  ~ThreadTimerHost() override;
  ThreadTimerHost(const ThreadTimerHost&) = delete;
  ThreadTimerHost& operator=(const ThreadTimerHost&) = delete;

  // Runs `fn` on a new thread after `delay_ms`. Empty id once shut down.
  std::string after(int delay_ms, Callback fn) override;
  std::string after_idle(Callback fn) override { return after(0, std::move(fn)); }
  // True when the timer had not fired yet and now never will.
  bool after_cancel(const std::string& id) override;

  // Cancels waiting timers, refuses new ones and joins every timer thread
  // (a callback that is running is waited for). Not from a timer callback.
  void shutdown();
  size_t pending() const;

 private:
  struct Timer {
    bool cancelled = false;
    bool fired = false;
    bool finished = false;
    std::thread thread;
  };
  void reap_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Timer>> timers_;
  std::list<std::shared_ptr<Timer>> threads_;  // every timer thread not joined yet
  uint64_t next_ = 0;
  bool shut_ = false;
};

// The process-wide background timer host (never destroyed; shut down with
// the process's workers, core/worker_stop.hpp).
std::shared_ptr<ThreadTimerHost> background_timer_host();

}  // namespace kelvora::services

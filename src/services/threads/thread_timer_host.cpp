/*
 * Gives each one-shot timer a thread that sleeps on the shared condition variable until its due
 * time or its cancellation, then runs the callback with no lock held. mu_ guards the id map, the
 * thread list and the flags, so whoever takes it first decides between firing and cancelling.
 * Finished threads are joined by a later after() call or by shutdown().
 */
#include "services/threads/thread_timer_host.hpp"

#include <chrono>

#include "core/worker_stop.hpp"
#include "services/logging/service_console.hpp"

namespace kelvora::services {

ThreadTimerHost::~ThreadTimerHost() { shutdown(); }

// Needs mu_ held by the caller. A thread sets finished in its last locked section, so once the
// flag is seen here that thread has let go of mu_ and the join cannot deadlock.
void ThreadTimerHost::reap_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if ((*it)->finished) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string ThreadTimerHost::after(int delay_ms, Callback fn) {
  std::lock_guard lk(mu_);
  if (shut_) return {};
  reap_locked();
  const std::string id = "bg-timer#" + std::to_string(++next_);
  auto timer = std::make_shared<Timer>();
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms < 0 ? 0 : delay_ms);
  timers_[id] = timer;
  // mu_ stays held until after() returns, so even a zero-delay thread blocks at its first lock
  // until its handle is stored and it is listed in threads_.
  timer->thread = std::thread([this, id, timer, due, fn = std::move(fn)]() mutable {
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, due, [&] { return timer->cancelled; });
      if (!timer->cancelled) timer->fired = true;
      timers_.erase(id);
    }
    if (timer->fired && fn) {
      try {
        fn();
      } catch (...) {
        console_print("[ERROR] background timer: " + current_exception_text());
      }
    }
    fn = nullptr;  // release captured state before the thread is reaped
    std::lock_guard lk(mu_);
    timer->finished = true;
  });
  threads_.push_back(timer);
  return id;
}

bool ThreadTimerHost::after_cancel(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = timers_.find(id);
  if (it == timers_.end() || it->second->fired || it->second->cancelled) return false;
  it->second->cancelled = true;
  timers_.erase(it);
  cv_.notify_all();
  return true;
}

void ThreadTimerHost::shutdown() {
  std::list<std::shared_ptr<Timer>> all;
  {
    std::lock_guard lk(mu_);
    shut_ = true;
    for (auto& [id, t] : timers_)
      if (!t->fired) t->cancelled = true;
    timers_.clear();
    all.swap(threads_);
    cv_.notify_all();
  }
  // Joined outside the lock, because a timer thread needs mu_ once more to mark itself finished.
  for (auto& t : all)
    if (t->thread.joinable()) {
      if (t->thread.get_id() == std::this_thread::get_id())
        t->thread.detach();  // shut down from its own callback: it ends right after
      else
        t->thread.join();
    }
}

size_t ThreadTimerHost::pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

std::shared_ptr<ThreadTimerHost> background_timer_host() {
  static auto* host = [] {
    auto* created = new std::shared_ptr<ThreadTimerHost>(std::make_shared<ThreadTimerHost>());
    std::weak_ptr<ThreadTimerHost> weak = *created;
    on_stop_process_workers([weak] {
      if (auto h = weak.lock()) h->shutdown();
    });
    return created;
  }();
  return *host;
}

}  // namespace kelvora::services

#pragma once
// The way from any thread to the UI thread: calls are posted, with an
// optional delay, into a locked time-ordered queue that the UI thread drains
// by polling through a timer host (Tk's `after` in the application).
//
// A call another thread posts for now also wakes the UI thread through the
// wake function the UI side gives (in the application: an event queued to
// the UI thread's Tcl notifier, which rouses an event loop asleep in its wait
// and then runs run_due()). A worker's result is then shown as soon as the
// loop is free, not at the next poll; the poll stays for delayed calls and as
// the fallback where nothing wakes.
//
// The marshaller itself is headless: the Tk side only supplies the timer host
// and the wake.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "services/threads/liveness.hpp"

namespace kelvora::services {

class ThreadSafeCallMarshaller {
 public:
  // `host` drives the polling and is used on the UI thread only.
  explicit ThreadSafeCallMarshaller(std::shared_ptr<TimerHost> host, std::shared_ptr<Clock> clock = system_clock(),
                                    int idle_interval_ms = 60, int active_interval_ms = 15);
  // Drops every queued call; a poll that still fires does nothing.
  ~ThreadSafeCallMarshaller();
  ThreadSafeCallMarshaller(const ThreadSafeCallMarshaller&) = delete;
  ThreadSafeCallMarshaller& operator=(const ThreadSafeCallMarshaller&) = delete;

  // Any thread; set before the marshaller is shared. Called (on the posting
  // thread, outside the marshaller's lock) when another thread posts a call
  // that is due at once and no wake is outstanding; it must lead the UI thread
  // to run_due() soon and may never run a posted call itself.
  void set_wake(std::function<void()> wake);
  // UI thread (does nothing elsewhere). Runs the calls that are due now,
  // outside the polling rhythm: what a wake leads to.
  void run_due();

  // UI thread. Arms polling; false when stopped or already started.
  bool start();
  // Any thread. The new id ("thread-call-N"), or nothing when `fn` is empty
  // or the marshaller is stopped. A refused call is dropped, never run here.
  // A negative or not-a-number delay counts as 0. With a bound owner the call
  // does nothing once the owner is gone.
  std::optional<std::string> post(std::function<void()> fn, double delay_ms = 0, LifeWatch owner = {});
  // Any thread. True when the call was still pending and now never runs.
  bool cancel(const std::string& id);
  static bool is_marshalled_id(std::string_view value);
  // Any thread. Calls posted and neither run nor cancelled.
  size_t pending_count() const;
  // UI thread. Final: drops every pending call and cancels the armed poll.
  void stop();

  bool started() const;
  bool stopped() const;
  // Any thread. True on the thread that started the marshaller (the UI thread).
  bool is_ui_thread() const;
  int idle_interval_ms() const { return idle_interval_ms_; }
  int active_interval_ms() const { return active_interval_ms_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
  const int idle_interval_ms_;
  const int active_interval_ms_;
};

// The process-wide default marshaller (set and cleared on the UI thread,
// read from any thread).
void set_default_marshaller(std::shared_ptr<ThreadSafeCallMarshaller> marshaller);
std::shared_ptr<ThreadSafeCallMarshaller> get_default_marshaller();
// Posts through the default marshaller. Nothing when there is none, when it
// is stopped or when posting fails; the call is then not queued and the
// caller chooses its own fallback.
std::optional<std::string> post_to_ui(std::function<void()> fn, double delay_ms = 0, LifeWatch owner = {});
// True on the UI thread recorded by the default marshaller; false when there is none.
bool is_ui_thread();

// A timer host whose timers are marshalled calls: what a window's `after`
// does when called off the UI thread. Ids are the marshaller's ids.
class MarshalledTimerHost final : public TimerHost {
 public:
  explicit MarshalledTimerHost(std::weak_ptr<ThreadSafeCallMarshaller> marshaller)
      : marshaller_(std::move(marshaller)) {}
  std::string after(int delay_ms, Callback fn) override;
  std::string after_idle(Callback fn) override { return after(0, std::move(fn)); }
  bool after_cancel(const std::string& id) override;

 private:
  std::weak_ptr<ThreadSafeCallMarshaller> marshaller_;
};

}  // namespace kelvora::services

/*
 * Carries calls from other threads to the UI thread through a queue kept in a shared State. post()
 * puts an entry in the time-ordered heap and the function in the pending map; a poll on the UI
 * thread, or run_due() after a wake, takes what is due under the lock and runs it after releasing
 * the lock. Each poll arms the next one, sooner while entries remain in the heap. The stopped flag
 * is set before the queue is cleared, and it is never reset. The free functions and the timer host
 * at the end forward to a marshaller and report failure with an empty result.
 */
#include "services/threads/call_marshaller.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <tuple>

namespace kelvora::services {

struct ThreadSafeCallMarshaller::State : std::enable_shared_from_this<ThreadSafeCallMarshaller::State> {
  struct Entry {
    double due;
    uint64_t seq;
    std::string id;
    // Calls due at the same moment run in posting order: with due 5.0 and seq 3 and 4, seq 3 comes
    // out first.
    bool operator>(const Entry& o) const { return std::tie(due, seq) > std::tie(o.due, o.seq); }
  };
  struct Call {
    std::function<void()> fn;
    LifeWatch owner;
  };

  std::shared_ptr<TimerHost> host;
  std::shared_ptr<Clock> clock;
  int idle_ms = 60;
  int active_ms = 15;

  mutable std::mutex lock;  // innermost lock of the process
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> heap;
  std::map<std::string, Call> pending;
  std::set<std::string> cancelled;
  uint64_t seq = 0;

  // UI-thread state; atomics because other threads read them.
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<std::thread::id> ui_thread{};
  std::string after_id;  // UI thread only
  std::function<void()> wake;  // under `lock`
  // A wake has been sent and run_due() has not yet taken the calls: further
  // posts need not send another.
  std::atomic<bool> wake_outstanding{false};

  void schedule(int delay_ms) {
    // The timer holds State weakly, so an armed poll does not keep a destroyed marshaller's queue
    // alive.
    std::weak_ptr<State> weak = weak_from_this();
    std::string id;
    try {
      id = host ? host->after(delay_ms, [weak] {
        if (auto self = weak.lock()) self->drain();
      })
                : std::string();
    } catch (...) {
      id.clear();
    }
    // An empty id means no poll was armed (no host, a refusal or an exception). Clearing started
    // makes start() return false and lets it be tried again.
    if (id.empty()) {
      after_id.clear();
      started = false;
      return;
    }
    after_id = id;
  }

  void drain() {
    // This timer has fired, so its id is forgotten; stop() would otherwise cancel a spent one.
    after_id.clear();
    if (stopped) return;
    const bool more = run_due_calls();
    // A call just run may have stopped the marshaller; arming another poll would undo that.
    if (stopped) return;
    schedule(more ? active_ms : idle_ms);
  }

  // UI thread. Runs every call due now; true when calls remain queued.
  bool run_due_calls() {
    // Cleared before the queue is read. A post arriving after the read then sends its own wake;
    // clearing later could swallow that wake and leave the call to the next poll.
    wake_outstanding = false;
    const double now = clock->now();
    std::vector<Call> due;
    bool more;
    {
      std::lock_guard lk(lock);
      while (!heap.empty() && heap.top().due <= now) {
        Entry e = heap.top();
        heap.pop();
        // cancel() leaves the heap entry behind, so it is dropped here when its time comes,
        // together with its mark.
        if (cancelled.erase(e.id)) continue;
        auto it = pending.find(e.id);
        if (it == pending.end()) continue;
        // From here on cancel() no longer finds the call and returns false, even though it has not
        // run yet.
        due.push_back(std::move(it->second));
        pending.erase(it);
      }
      more = !heap.empty();
    }
    for (auto& call : due) {
      // When a call stops the marshaller, the rest of this batch is dropped too.
      if (stopped) break;
      // The pin is held until the call returns; when it fails, the call is skipped.
      auto pin = call.owner.pin();
      if (!pin) continue;
      try {
        call.fn();
      } catch (...) {
        // A failing call is swallowed; the next one runs.
      }
    }
    return more;
  }
};

// Intervals have floors of 10 ms idle and 1 ms active, so an interval of 0 cannot make the poll
// spin.
ThreadSafeCallMarshaller::ThreadSafeCallMarshaller(std::shared_ptr<TimerHost> host, std::shared_ptr<Clock> clock,
                                                   int idle_interval_ms, int active_interval_ms)
    : state_(std::make_shared<State>()),
      idle_interval_ms_(std::max(10, idle_interval_ms)),
      active_interval_ms_(std::max(1, active_interval_ms)) {
  state_->host = std::move(host);
  state_->clock = clock ? std::move(clock) : system_clock();
  state_->idle_ms = idle_interval_ms_;
  state_->active_ms = active_interval_ms_;
}

ThreadSafeCallMarshaller::~ThreadSafeCallMarshaller() {
  // The destructor may run on any thread, so it does not touch the host: the
  // armed poll holds only a weak reference and finds nothing to do.
  state_->stopped = true;
  std::lock_guard lk(state_->lock);
  state_->heap = {};
  state_->pending.clear();
  state_->cancelled.clear();
}

void ThreadSafeCallMarshaller::set_wake(std::function<void()> wake) {
  std::lock_guard lk(state_->lock);
  state_->wake = std::move(wake);
}

// Leaves the armed poll and after_id alone, so a wake adds a run without starting a second chain
// of polls.
void ThreadSafeCallMarshaller::run_due() {
  if (!state_->started || state_->stopped || !is_ui_thread()) return;
  state_->run_due_calls();
}

bool ThreadSafeCallMarshaller::start() {
  if (state_->stopped || state_->started) return false;
  // Set before schedule(), which resets it when the poll cannot be armed; the return value reads
  // the outcome.
  state_->started = true;
  state_->ui_thread = std::this_thread::get_id();
  state_->schedule(state_->idle_ms);
  return state_->started.load();
}

std::optional<std::string> ThreadSafeCallMarshaller::post(std::function<void()> fn, double delay_ms,
                                                          LifeWatch owner) {
  if (!fn || state_->stopped) return std::nullopt;
  double delay = 0.0;
  // The heap counts in seconds: 250 ms becomes 0.25. An infinite delay also counts as 0.
  if (std::isfinite(delay_ms) && delay_ms > 0) delay = delay_ms / 1000.0;
  // Filled only if a wake must be sent. The exchange stands last in the test below, so the flag is
  // set only by a post that passed the other conditions.
  std::function<void()> wake;
  std::string id;
  {
    std::lock_guard lk(state_->lock);
    // Checked again under the lock: stop() sets the flag before it clears the queue, so a racing
    // post is either refused here or cleared there.
    if (state_->stopped) return std::nullopt;
    const uint64_t seq = ++state_->seq;
    id = "thread-call-" + std::to_string(seq);
    state_->heap.push(State::Entry{state_->clock->now() + delay, seq, id});
    state_->pending.emplace(id, State::Call{std::move(fn), std::move(owner)});
    // The UI thread posting to itself is running its loop anyway; a delayed
    // call waits for the poll.
    if (delay == 0.0 && state_->wake && state_->started && !is_ui_thread() &&
        !state_->wake_outstanding.exchange(true))
      wake = state_->wake;
  }
  if (wake) {
    try {
      wake();
    } catch (...) {
      // Not woken: the next poll runs the call.
      state_->wake_outstanding = false;
    }
  }
  return id;
}

bool ThreadSafeCallMarshaller::cancel(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lk(state_->lock);
  auto it = state_->pending.find(id);
  if (it == state_->pending.end()) return false;
  state_->pending.erase(it);
  // A priority queue cannot remove from its middle, so the id is marked and run_due_calls()
  // discards the entry once it is due.
  state_->cancelled.insert(id);
  return true;
}

bool ThreadSafeCallMarshaller::is_marshalled_id(std::string_view value) {
  // Tests the 12-character prefix only, not whether the id was ever issued; a shorter string
  // simply compares unequal.
  return value.substr(0, 12) == "thread-call-";
}

size_t ThreadSafeCallMarshaller::pending_count() const {
  std::lock_guard lk(state_->lock);
  return state_->pending.size();
}

void ThreadSafeCallMarshaller::stop() {
  state_->stopped = true;
  state_->started = false;
  std::string id;
  id.swap(state_->after_id);
  if (!id.empty() && state_->host) {
    try {
      state_->host->after_cancel(id);
    } catch (...) {
    }
  }
  std::lock_guard lk(state_->lock);
  state_->heap = {};
  state_->pending.clear();
  state_->cancelled.clear();
}

bool ThreadSafeCallMarshaller::started() const { return state_->started; }
bool ThreadSafeCallMarshaller::stopped() const { return state_->stopped; }
bool ThreadSafeCallMarshaller::is_ui_thread() const {
  // Before start() the stored id is the default one, which matches no running thread. stop()
  // leaves it in place, so the answer stays true there afterwards.
  return state_->ui_thread.load() == std::this_thread::get_id();
}

namespace {
std::mutex& default_mutex() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<ThreadSafeCallMarshaller>& default_slot() {
  static std::shared_ptr<ThreadSafeCallMarshaller> slot;
  return slot;
}
}  // namespace

void set_default_marshaller(std::shared_ptr<ThreadSafeCallMarshaller> marshaller) {
  std::lock_guard lk(default_mutex());
  default_slot() = std::move(marshaller);
}

std::shared_ptr<ThreadSafeCallMarshaller> get_default_marshaller() {
  std::lock_guard lk(default_mutex());
  // Returns an owning copy, so the caller's marshaller survives a change of the default while it
  // is in use.
  return default_slot();
}

std::optional<std::string> post_to_ui(std::function<void()> fn, double delay_ms, LifeWatch owner) {
  auto m = get_default_marshaller();
  if (!m) return std::nullopt;
  try {
    return m->post(std::move(fn), delay_ms, std::move(owner));
  } catch (...) {
    return std::nullopt;
  }
}

bool is_ui_thread() {
  auto m = get_default_marshaller();
  return m && m->is_ui_thread();
}

std::string MarshalledTimerHost::after(int delay_ms, Callback fn) {
  auto m = marshaller_.lock();
  if (!m) return {};
  // A refused post becomes an empty id, the same sign of failure that schedule() looks for in a
  // host.
  return m->post(std::move(fn), delay_ms).value_or(std::string());
}

bool MarshalledTimerHost::after_cancel(const std::string& id) {
  auto m = marshaller_.lock();
  return m && m->cancel(id);
}

}  // namespace kelvora::services

#pragma once
// The main window's start-up schedule as a count of steps still to come.
//
// Each delayed call the window schedules once at start (a timer or an idle
// call) is wrapped as a step: it is counted from the moment it is scheduled
// until it has run, or until it is dropped without running (cancelled,
// refused, the window closing). A step that schedules further steps takes
// their counts before its own ends, so the count reaches zero only once the
// whole chain has run: that is the end of the start-up. Counting, rather than
// listing the steps by name, keeps the end right when a step is added.
//
// The count is atomic because a dropped step may be destroyed off the UI
// thread (a marshalled call freed by the queue that held it).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/clock.hpp"

namespace kelvora::shell {

class StartupStepCount {
 public:
  // `fn` as a step: counted until it has run (or has been dropped unrun).
  std::function<void()> step(std::function<void()> fn) const {
    auto token = std::make_shared<Token>(state_);
    return [token, state = state_, fn = std::move(fn)] {
      struct Done {
        Token& t;
        State& s;
        ~Done() {
          --s.running;
          t.release();
        }
      } done{*token, *state};
      ++state->running;
      if (fn) fn();
    };
  }
  // What a step schedules to finish its own work (a retry) is part of the
  // start-up too; the same call made later by the user is not.
  std::function<void()> continuation(std::function<void()> fn) const {
    return state_->running.load() > 0 ? step(std::move(fn)) : std::move(fn);
  }
  // Steps scheduled and not yet run (or dropped).
  int outstanding() const { return state_->outstanding.load(); }

 private:
  struct State {
    std::atomic<int> outstanding{0};
    std::atomic<int> running{0};  // steps running now (UI thread; nested event loops nest them)
  };
  class Token {
   public:
    explicit Token(std::shared_ptr<State> state) : state_(std::move(state)) { state_->outstanding.fetch_add(1); }
    ~Token() { release(); }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    void release() {
      if (!released_.exchange(true)) state_->outstanding.fetch_sub(1);
    }

   private:
    std::shared_ptr<State> state_;
    std::atomic<bool> released_{false};
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A timer host whose every timer is a start-up step (for the start-up's named
// timers and the start-up overlay, which schedule nothing else).
class StartupStepTimers final : public TimerHost {
 public:
  StartupStepTimers(std::shared_ptr<TimerHost> inner, StartupStepCount steps)
      : inner_(std::move(inner)), steps_(std::move(steps)) {}
  std::string after(int delay_ms, Callback fn) override { return inner_->after(delay_ms, steps_.step(std::move(fn))); }
  std::string after_idle(Callback fn) override { return inner_->after_idle(steps_.step(std::move(fn))); }
  bool after_cancel(const std::string& id) override { return inner_->after_cancel(id); }

 private:
  std::shared_ptr<TimerHost> inner_;
  StartupStepCount steps_;
};

}  // namespace kelvora::shell

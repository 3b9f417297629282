#pragma once
// The marshaller of the UI thread: its polls are Tk timers, and a call
// another thread posts wakes the UI thread's event loop.
#include <memory>

#include "services/threads/call_marshaller.hpp"
#include "ui/tk/timer_host.hpp"

namespace kelvora::services {

// Forwards to a timer host that someone else owns, and does nothing once it
// is gone. The marshaller holds this one, so that dropping the marshaller on
// any thread never destroys Tk state there.
class WeakTimerHost final : public TimerHost {
 public:
  explicit WeakTimerHost(std::weak_ptr<TimerHost> target) : target_(std::move(target)) {}
  std::string after(int delay_ms, Callback fn) override {
    auto t = target_.lock();
    return t ? t->after(delay_ms, std::move(fn)) : std::string();
  }
  std::string after_idle(Callback fn) override {
    auto t = target_.lock();
    return t ? t->after_idle(std::move(fn)) : std::string();
  }
  bool after_cancel(const std::string& id) override {
    auto t = target_.lock();
    return t && t->after_cancel(id);
  }

 private:
  std::weak_ptr<TimerHost> target_;
};

// The Tk timers (owned by the UI side, destroyed on the UI thread) and the
// marshaller that polls through them.
struct UiMarshaller {
  std::shared_ptr<ui::tk::TkTimerHost> host;
  std::shared_ptr<ThreadSafeCallMarshaller> marshaller;
};

// UI thread. Not started yet: call marshaller->start().
UiMarshaller make_ui_marshaller(ui::tk::Tk& tk, int idle_interval_ms = 60, int active_interval_ms = 15);

}  // namespace kelvora::services

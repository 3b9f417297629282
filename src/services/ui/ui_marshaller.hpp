#pragma once
// The marshaller of the UI thread: it polls through the timer host its owner
// gives (the main window passes its own tracked timers, so the poll stops by
// itself once the window is closing), and a call another thread posts wakes
// the UI thread's event loop, which runs the due calls as soon as it is free.
//
// UI thread. The marshaller holds the timer host weakly: its owner keeps the
// host alive for as long as polls should run, and dropping the marshaller on
// any thread never destroys Tk state there.
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "services/threads/call_marshaller.hpp"

namespace kelvora::ui::tk {
class Tk;
}

namespace kelvora::services {

struct UiMarshallerOptions {
  std::shared_ptr<Clock> clock = system_clock();
  int idle_interval_ms = 60;
  int active_interval_ms = 15;
  // Asked on the UI thread when a wake arrives; false leaves the due calls
  // where they are (the owner is closing, or cannot take callbacks now).
  // Empty: always run them.
  std::function<bool()> may_run;
};

// Not started yet: call start() on the UI thread.
std::shared_ptr<ThreadSafeCallMarshaller> make_ui_marshaller(ui::tk::Tk& tk, const std::shared_ptr<TimerHost>& polls,
                                                             UiMarshallerOptions options = {});

}  // namespace kelvora::services

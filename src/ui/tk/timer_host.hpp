#pragma once
// TimerHost over Tk's `after`: services schedule through the TimerHost seam
// and run on the UI thread; tests swap in ManualTimerHost.
#include "core/clock.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::tk {

class TkTimerHost final : public TimerHost {
 public:
  explicit TkTimerHost(Tk& tk) : scope_(tk) {}
  std::string after(int delay_ms, Callback fn) override { return scope_.after(delay_ms, std::move(fn)); }
  std::string after_idle(Callback fn) override { return scope_.after_idle(std::move(fn)); }
  bool after_cancel(const std::string& id) override { return scope_.after_cancel(id); }
  bool is_pending(const std::string& id) const { return scope_.timer_pending(id); }

 private:
  Scope scope_;  // pending timers are cancelled with the host
};

}  // namespace kelvora::ui::tk

#include "services/ui/ui_marshaller.hpp"

#include "ui/tk/tk.hpp"

namespace kelvora::services {

namespace {

// Forwards to a timer host that someone else owns, and does nothing once it
// is gone.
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

}  // namespace

std::shared_ptr<ThreadSafeCallMarshaller> make_ui_marshaller(ui::tk::Tk& tk, const std::shared_ptr<TimerHost>& polls,
                                                             UiMarshallerOptions options) {
  auto marshaller = std::make_shared<ThreadSafeCallMarshaller>(
      std::make_shared<WeakTimerHost>(polls), options.clock ? options.clock : system_clock(),
      options.idle_interval_ms, options.active_interval_ms);
  // A call posted by another thread wakes the UI thread's event loop; the
  // loop runs the due calls before its next event.
  std::weak_ptr<ThreadSafeCallMarshaller> weak = marshaller;
  marshaller->set_wake([ui = tk.ui_thread(), weak, may_run = std::move(options.may_run)] {
    ui.run([weak, may_run] {
      auto m = weak.lock();
      if (!m || !m->is_ui_thread()) return;
      if (may_run && !may_run()) return;
      m->run_due();
    });
  });
  return marshaller;
}

}  // namespace kelvora::services

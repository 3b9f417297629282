#include "services/ui/ui_marshaller.hpp"

namespace kelvora::services {

UiMarshaller make_ui_marshaller(ui::tk::Tk& tk, int idle_interval_ms, int active_interval_ms) {
  UiMarshaller m;
  m.host = std::make_shared<ui::tk::TkTimerHost>(tk);
  m.marshaller = std::make_shared<ThreadSafeCallMarshaller>(
      std::make_shared<WeakTimerHost>(std::weak_ptr<TimerHost>(m.host)), system_clock(), idle_interval_ms,
      active_interval_ms);
  // A call posted by another thread wakes the UI thread's event loop; the
  // loop runs the due calls before its next event.
  std::weak_ptr<ThreadSafeCallMarshaller> weak = m.marshaller;
  m.marshaller->set_wake([ui = tk.ui_thread(), weak] {
    ui.run([weak] {
      if (auto marshaller = weak.lock()) marshaller->run_due();
    });
  });
  return m;
}

}  // namespace kelvora::services

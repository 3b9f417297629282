#include "services/ui/ui_marshaller.hpp"

namespace kelvora::services {

UiMarshaller make_ui_marshaller(ui::tk::Tk& tk, int idle_interval_ms, int active_interval_ms) {
  UiMarshaller m;
  m.host = std::make_shared<ui::tk::TkTimerHost>(tk);
  m.marshaller = std::make_shared<ThreadSafeCallMarshaller>(
      std::make_shared<WeakTimerHost>(std::weak_ptr<TimerHost>(m.host)), system_clock(), idle_interval_ms,
      active_interval_ms);
  return m;
}

}  // namespace kelvora::services

#pragma once
// Letting a test's main window go. Tools keep a reference to their window, and
// a preview still rendering on the worker pool reports back through it: the
// window goes only once the pool is idle (the application keeps it until the
// process ends).
#include <memory>

#include "shell/main_window.hpp"
#include "support/event_loop_wait.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::testing {

inline void release_main_window(ui::tk::Tk& tk, std::shared_ptr<shell::MainWindow>& window) {
  if (window) {
    // A preview the shown tool has scheduled (a timer not yet run) reaches
    // the pool later: wait until none is due, then until the pool is idle.
    event_loop_until(tk, [&] {
      auto tool = std::dynamic_pointer_cast<tools::BaseAlgorithmModule>(window->current_module());
      return !tool || !tool->preview_work_pending();
    }, 30.0);
    // Hidden tools may have scheduled one too: a quiet period lets those
    // reach the pool before the wait for it to be idle.
    event_loop_quiet_for(tk, 0.3);
    event_loop_until_pool_idle(tk);
    event_loop_quiet_for(tk, 0.05);
  }
  window.reset();
}

}  // namespace kelvora::testing

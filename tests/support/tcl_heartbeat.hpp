#pragma once
// A heartbeat for whole-application tests: a Tcl procedure behind `after 100`
// that schedules itself again, counts its ticks and keeps the largest gap
// between two ticks (milliseconds). It ticks only while the UI thread runs
// the event loop, so ticks counted while a job is in flight show that the job
// left the window alive. The gap is for people to read, never to assert on.
#include <string>

#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class TclHeartbeat {
 public:
  explicit TclHeartbeat(ui::tk::Tk& tk) : tk_(tk) {
    tk_.run({"set", "::kv_heartbeat_ticks", "0"});
    tk_.run({"set", "::kv_heartbeat_last", "0"});
    tk_.run({"set", "::kv_heartbeat_gap", "0"});
    tk_.run({"proc", "::kv_heartbeat", "",
             "set now [clock milliseconds]\n"
             "if {$::kv_heartbeat_last > 0} {\n"
             "  set gap [expr {$now - $::kv_heartbeat_last}]\n"
             "  if {$gap > $::kv_heartbeat_gap} { set ::kv_heartbeat_gap $gap }\n"
             "}\n"
             "set ::kv_heartbeat_last $now\n"
             "incr ::kv_heartbeat_ticks\n"
             "set ::kv_heartbeat_id [after 100 ::kv_heartbeat]"});
    tk_.run({"set", "::kv_heartbeat_id", tk_.run({"after", "100", "::kv_heartbeat"})});
  }
  ~TclHeartbeat() {
    try {
      tk_.run({"after", "cancel", tk_.run({"set", "::kv_heartbeat_id"})});
    } catch (...) {
    }
  }
  TclHeartbeat(const TclHeartbeat&) = delete;
  TclHeartbeat& operator=(const TclHeartbeat&) = delete;

  int ticks() { return std::stoi(tk_.run({"set", "::kv_heartbeat_ticks"})); }
  int largest_gap_ms() { return std::stoi(tk_.run({"set", "::kv_heartbeat_gap"})); }
  // Starts the largest gap afresh from the next tick.
  void restart_gap() {
    tk_.run({"set", "::kv_heartbeat_gap", "0"});
    tk_.run({"set", "::kv_heartbeat_last", tk_.run({"clock", "milliseconds"})});
  }

 private:
  ui::tk::Tk& tk_;
};

}  // namespace kelvora::testing

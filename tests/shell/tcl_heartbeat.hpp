#pragma once
// A 100 ms heartbeat kept in Tcl: `after 100` reschedules itself, counts its
// ticks and records the largest gap between two of them. Whether the window
// answers while a tool works is read as "the ticks went on"; the gap is
// printed for the reader, never asserted (the machine may be loaded).
// UI thread; the beat stops with the object.
#include <string>

#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class TclHeartbeat {
 public:
  explicit TclHeartbeat(ui::tk::Tk& tk) : tk_(tk) {
    tk_.run({"set", "::heartbeat_ticks", "0"});
    tk_.run({"set", "::heartbeat_gap", "0"});
    tk_.run({"set", "::heartbeat_last", tk_.run({"clock", "milliseconds"})});
    tk_.run({"proc", "::heartbeat_tick", "",
             "set now [clock milliseconds]\n"
             "set gap [expr {$now - $::heartbeat_last}]\n"
             "if {$gap > $::heartbeat_gap} {set ::heartbeat_gap $gap}\n"
             "set ::heartbeat_last $now\n"
             "incr ::heartbeat_ticks\n"
             "set ::heartbeat_id [after 100 ::heartbeat_tick]"});
    tk_.run({"set", "::heartbeat_id", tk_.run({"after", "100", "::heartbeat_tick"})});
  }
  ~TclHeartbeat() {
    try {
      tk_.run({"after", "cancel", tk_.run({"set", "::heartbeat_id"})});
    } catch (...) {
    }
  }
  TclHeartbeat(const TclHeartbeat&) = delete;
  TclHeartbeat& operator=(const TclHeartbeat&) = delete;

  // Starts a new measurement: the gap counts from now.
  void restart() {
    tk_.run({"set", "::heartbeat_gap", "0"});
    tk_.run({"set", "::heartbeat_last", tk_.run({"clock", "milliseconds"})});
  }
  int ticks() { return std::stoi(tk_.run({"set", "::heartbeat_ticks"})); }
  // The largest gap in milliseconds since the start or the last restart.
  int largest_gap_ms() { return std::stoi(tk_.run({"set", "::heartbeat_gap"})); }

 private:
  ui::tk::Tk& tk_;
};

}  // namespace kelvora::testing

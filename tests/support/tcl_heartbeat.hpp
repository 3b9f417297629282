#pragma once
// A heartbeat for whole-application tests: a Tcl procedure behind `after 100`
// that schedules itself again, counts its ticks and keeps the largest gap
// between two ticks twice: in wall-clock time and in the UI thread's own CPU
// time. It ticks only while the UI thread runs the event loop, so ticks
// counted while a job is in flight show that the job left the window alive.
//
// The wall gap measures the machine as much as the tool (another process on
// the cores stretches it), so it is for people to read, never to assert on.
// The CPU gap counts only what the UI thread itself computed between two
// ticks: a long stretch of work there shows as a long CPU gap however busy the
// machine is, so a test may hold it to a budget.
#include <time.h>

#include <cstdint>
#include <string>

#include "ui/tk/tk.hpp"

namespace kelvora::testing {

// The calling thread's CPU time in microseconds.
inline int64_t thread_cpu_microseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The UI thread's CPU budget between two heartbeat ticks while a tool works:
// more than this in one stretch is a stall the user feels.
// Under ThreadSanitizer everything runs 5-15 times slower, so there the
// budget is not held (the ticks still are).
inline constexpr int kUiCpuBudgetMs = 150;
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUiCpuBudgetHeld = false;
#else
inline constexpr bool kUiCpuBudgetHeld = true;
#endif

class TclHeartbeat {
 public:
  explicit TclHeartbeat(ui::tk::Tk& tk) : tk_(tk), scope_(tk) {
    // Runs on the UI thread (it is a Tcl command), so it reads that thread's clock.
    tk_.run({"set", "::kv_heartbeat_cpu_command",
             scope_.command([] { return std::to_string(thread_cpu_microseconds()); })});
    tk_.run({"set", "::kv_heartbeat_ticks", "0"});
    tk_.run({"set", "::kv_heartbeat_last", "0"});
    tk_.run({"set", "::kv_heartbeat_gap", "0"});
    tk_.run({"set", "::kv_heartbeat_cpu_last", "0"});
    tk_.run({"set", "::kv_heartbeat_cpu_gap", "0"});
    tk_.run({"proc", "::kv_heartbeat", "",
             "set now [clock milliseconds]\n"
             "set cpu [$::kv_heartbeat_cpu_command]\n"
             "if {$::kv_heartbeat_last > 0} {\n"
             "  set gap [expr {$now - $::kv_heartbeat_last}]\n"
             "  if {$gap > $::kv_heartbeat_gap} { set ::kv_heartbeat_gap $gap }\n"
             "  set cpu_gap [expr {$cpu - $::kv_heartbeat_cpu_last}]\n"
             "  if {$cpu_gap > $::kv_heartbeat_cpu_gap} { set ::kv_heartbeat_cpu_gap $cpu_gap }\n"
             "}\n"
             "set ::kv_heartbeat_last $now\n"
             "set ::kv_heartbeat_cpu_last $cpu\n"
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
  // The largest wall-clock gap between two ticks, in milliseconds.
  int largest_gap_ms() { return std::stoi(tk_.run({"set", "::kv_heartbeat_gap"})); }
  // The largest stretch of the UI thread's own CPU time between two ticks, in milliseconds.
  double largest_cpu_gap_ms() { return std::stod(tk_.run({"set", "::kv_heartbeat_cpu_gap"})) / 1000.0; }
  // Starts both largest gaps afresh from now.
  void restart_gap() {
    tk_.run({"set", "::kv_heartbeat_gap", "0"});
    tk_.run({"set", "::kv_heartbeat_cpu_gap", "0"});
    tk_.run({"set", "::kv_heartbeat_last", tk_.run({"clock", "milliseconds"})});
    tk_.run({"set", "::kv_heartbeat_cpu_last", std::to_string(thread_cpu_microseconds())});
  }

 private:
  ui::tk::Tk& tk_;
  ui::tk::Scope scope_;
};

}  // namespace kelvora::testing

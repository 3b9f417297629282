#pragma once
// How much of the machine other programs are using: the CPUs' worth of time
// the system spent busy outside this process between two readings. Work that
// spreads over every CPU sizes its team by it: threads that meet after every
// step wait for the slowest, and a thread the system cannot schedule because
// another program holds its CPU stops the whole team.
#include <optional>
#include <string_view>

namespace kelvora::platform {

// One reading of the clocks: the system's busy time summed over its CPUs,
// this process's CPU time and the wall clock, all in seconds.
struct CpuClocks {
  double system_busy = 0;
  double own = 0;
  double wall = 0;
};

// The clocks now; nothing when the system does not say.
std::optional<CpuClocks> read_cpu_clocks();

// CPUs other programs kept busy on average from `before` to `after` (at
// least 0); nothing when no time passed between them.
std::optional<double> other_programs_cpus(const CpuClocks& before, const CpuClocks& after);

// The busy time in the first line of Linux's /proc/stat ("cpu  user nice
// system idle iowait irq softirq steal ..."), in clock ticks: what is neither
// idle, nor waiting for the disk, nor taken by other virtual machines.
std::optional<double> busy_ticks_of_proc_stat(std::string_view text);

// Threads of other programs ready to run at this moment: the system's
// runnable threads (Linux's /proc/loadavg) less this process's own running
// ones. Nothing where the system does not say.
std::optional<int> runnable_elsewhere();

// The runnable threads in /proc/loadavg ("0.50 0.40 0.30 5/170 12345": 5).
std::optional<int> runnable_of_loadavg(std::string_view text);

// A thread's state letter in its /proc/.../stat line ("R" running), read
// after the command name, which may itself hold spaces and parentheses.
std::optional<char> state_of_thread_stat(std::string_view text);

// A reading kept between calls: each call answers for the time since the
// previous one. After a long spell the average says little of this moment (a
// build started a second ago): then the other programs' threads ready to run
// now count too, when there are more of them.
class OtherProgramsCpu {
 public:
  static constexpr double kLongSpellSeconds = 2.0;
  OtherProgramsCpu() : last_(read_cpu_clocks()) {}
  std::optional<double> since_last_reading();

 private:
  std::optional<CpuClocks> last_;
};

}  // namespace kelvora::platform

/*
 * Estimates how many CPUs other programs are using. read_cpu_clocks() takes the system's busy
 * time, this process's own CPU time and a wall clock, all in seconds; OtherProgramsCpu keeps the
 * last reading and other_programs_cpus() works on the difference between two. After a long gap the
 * number of threads runnable right now can raise the result. The parsers take plain text, apart
 * from the code that reads /proc, and return nothing when the text does not fit.
 */
#include "platform/cpu_load.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#endif

namespace kelvora::platform {

// Idle, iowait and steal are left out of the sum. "cpu 100 5 20 900 30 1 2 7" gives 100 + 5 + 20 +
// 1 + 2 = 128; fields that are absent count as 0. The space in the prefix rejects per-core lines
// such as "cpu0".
std::optional<double> busy_ticks_of_proc_stat(std::string_view text) {
  if (text.substr(0, 4) != "cpu ") return std::nullopt;
  const std::string line(text.substr(4, text.find('\n') - 4));  // to the line's end (all of it without one)
  // user nice system idle iowait irq softirq steal (guest time is inside user's)
  double field[8] = {};
  const char* at = line.c_str();
  int read = 0;
  for (; read < 8; ++read) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(at, &end, 10);
    if (end == at) break;
    field[read] = double(v);
    at = end;
  }
  if (read < 4) return std::nullopt;  // older kernels stop after idle
  return field[0] + field[1] + field[2] + field[5] + field[6];
}

// If the system was busy for 3 s and this process for 1 s over 2 s of wall time, the others used
// (3 - 1) / 2 = 1 CPU. The clocks differ in resolution, so a slightly negative difference is
// raised to 0.
std::optional<double> other_programs_cpus(const CpuClocks& before, const CpuClocks& after) {
  const double wall = after.wall - before.wall;
  if (!(wall > 0)) return std::nullopt;
  const double others = (after.system_busy - before.system_busy) - (after.own - before.own);
  return std::max(0.0, others / wall);
}

std::optional<int> runnable_of_loadavg(std::string_view text) {
  // The fourth field: runnable/total.
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  const size_t slash = text.find('/', at);
  if (slash == std::string_view::npos || slash == at) return std::nullopt;
  int n = 0;
  for (size_t i = at; i < slash; ++i) {
    // Checking n before it grows keeps n * 10 within an int. "0.50 0.40 0.30 3/812 4567" gives 3.
    if (text[i] < '0' || text[i] > '9' || n > 1000000) return std::nullopt;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

std::optional<char> state_of_thread_stat(std::string_view text) {
  // A thread name may itself hold spaces and brackets, so the last ')' marks its end: "42 (a) b) R
  // 1" gives R.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 >= text.size() || text[close + 1] != ' ') return std::nullopt;
  return text[close + 2];
}

// The first call has nothing to compare with and returns nothing. A failed reading leaves last_ as
// it was, so the next good one covers the whole gap.
std::optional<double> OtherProgramsCpu::since_last_reading() {
  const std::optional<CpuClocks> now = read_cpu_clocks();
  std::optional<double> cpus;
  if (now && last_) {
    cpus = other_programs_cpus(*last_, *now);
    // An average over a long gap hides a program that has just started. With an average of 0.2 and
    // 3 threads runnable elsewhere, the result is 3.
    if (cpus && now->wall - last_->wall > kLongSpellSeconds)
      if (const std::optional<int> running = runnable_elsewhere()) cpus = std::max(*cpus, double(*running));
  }
  if (now) last_ = now;
  return cpus;
}

#ifdef _WIN32
namespace {
// FILETIME counts units of 100 ns in two 32-bit halves.
double seconds(const FILETIME& t) {
  return double((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
}
}  // namespace

std::optional<CpuClocks> read_cpu_clocks() {
  FILETIME idle, kernel, user, created, exited, own_kernel, own_user;
  if (!GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &own_kernel, &own_user)) return std::nullopt;
  CpuClocks c;
  c.system_busy = seconds(kernel) + seconds(user) - seconds(idle);  // kernel time holds the idle time
  c.own = seconds(own_kernel) + seconds(own_user);
  c.wall = double(GetTickCount64()) * 1e-3;
  return c;
}

// With no count here, since_last_reading() keeps the plain average.
std::optional<int> runnable_elsewhere() { return std::nullopt; }
#else
std::optional<CpuClocks> read_cpu_clocks() {
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  if (ticks_per_second <= 0) return std::nullopt;
  std::ifstream in("/proc/stat");
  std::string first;
  if (!std::getline(in, first)) return std::nullopt;
  const std::optional<double> busy = busy_ticks_of_proc_stat(first);
  timespec own{}, wall{};
  if (!busy || clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &own) != 0 || clock_gettime(CLOCK_MONOTONIC, &wall) != 0)
    return std::nullopt;
  CpuClocks c;
  c.system_busy = *busy / double(ticks_per_second);
  c.own = double(own.tv_sec) + double(own.tv_nsec) * 1e-9;
  c.wall = double(wall.tv_sec) + double(wall.tv_nsec) * 1e-9;
  return c;
}

std::optional<int> runnable_elsewhere() {
  std::ifstream loadavg("/proc/loadavg");
  std::string line;
  if (!std::getline(loadavg, line)) return std::nullopt;
  const std::optional<int> runnable = runnable_of_loadavg(line);
  if (!runnable) return std::nullopt;
  int own = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    // The system-wide count includes this process's running threads, so they are counted for
    // subtraction. A thread that ends during the walk has no line to read and is skipped.
    if (std::getline(stat, text) && state_of_thread_stat(text) == 'R') ++own;
  }
  if (ec) return std::nullopt;
  // The two counts are taken at different moments, so the difference can fall below 0.
  return std::max(0, *runnable - own);
}
#endif

}  // namespace kelvora::platform

#include "platform/cpu_load.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <optional>
#include <thread>
#include <vector>

namespace {

using kelvora::platform::busy_ticks_of_proc_stat;
using kelvora::platform::CpuClocks;
using kelvora::platform::other_programs_cpus;
using kelvora::platform::read_cpu_clocks;

// Threads of this process that keep a CPU busy until they go.
class Spinners {
 public:
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this] {
        volatile unsigned long n = 0;
        while (!stop_.load(std::memory_order_relaxed)) n = n + 1;
      });
  }
  ~Spinners() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

TEST(CpuLoad, BusyTicksAreWhatIsNeitherIdleNorWaitingNorStolen) {
  struct Case {
    const char* text;
    std::optional<double> busy;
  };
  const Case cases[] = {
      // user nice system idle iowait irq softirq steal guest guest_nice
      {"cpu  100 20 30 5000 40 5 6 700 50 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n", 161},
      {"cpu  100 20 30 5000", 150},  // a kernel that stops after idle
      {"cpu  100 20 30 5000 40 5 6", 161},
      {"cpu0 100 20 30 5000 40 5 6 700 0 0", std::nullopt},  // one CPU's line, not the sum
      {"cpu  100 20 30", std::nullopt},
      {"intr 12345 0 0", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(busy_ticks_of_proc_stat(c.text), c.busy);
  }
}

TEST(CpuLoad, OtherProgramsAreTheSystemsBusyTimeLessThisProcesss) {
  struct Case {
    CpuClocks before, after;
    std::optional<double> cpus;
  };
  const Case cases[] = {
      {{10, 1, 100}, {14, 1, 101}, 4.0},    // four CPUs busy elsewhere for the second
      {{10, 1, 100}, {18, 5, 102}, 2.0},    // this process's own four seconds left out
      {{10, 1, 100}, {10.5, 1.9, 101}, 0.0},  // the clocks' ticks behind this process's own: none
      {{10, 1, 100}, {12, 1, 100}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(other_programs_cpus(c.before, c.after), c.cpus);
}

TEST(CpuLoad, RunnableThreadsAndThreadStatesAreRead) {
  EXPECT_EQ(kelvora::platform::runnable_of_loadavg("0.50 0.40 0.30 5/170 12345\n"), 5);
  EXPECT_EQ(kelvora::platform::runnable_of_loadavg("12.00 9.10 8.00 17/900 1"), 17);
  EXPECT_EQ(kelvora::platform::runnable_of_loadavg("0.50 0.40 0.30 /170 12345"), std::nullopt);
  EXPECT_EQ(kelvora::platform::runnable_of_loadavg("0.50 0.40"), std::nullopt);
  EXPECT_EQ(kelvora::platform::runnable_of_loadavg("0.50 0.40 0.30 x/170 1"), std::nullopt);
  using kelvora::platform::state_of_thread_stat;
  EXPECT_EQ(state_of_thread_stat("123 (kelvora) R 1 2 3"), 'R');
  EXPECT_EQ(state_of_thread_stat("123 (a ) S (b) R 1 2 3"), 'R');  // the name ends at the last ')'
  EXPECT_EQ(state_of_thread_stat("123 (worker 2) S 1"), 'S');
  EXPECT_EQ(state_of_thread_stat("123 kelvora R"), std::nullopt);
  EXPECT_EQ(state_of_thread_stat("123 (kelvora)"), std::nullopt);
}

// This process's own running threads are not other programs': while three
// of its threads spin, at most what the system runs beside them is counted.
TEST(CpuLoad, ThisProcesssRunningThreadsAreNotCounted) {
  std::optional<Spinners> spinners(std::in_place, 3);
  // Read the system's runnable count right around each answer: the answer
  // never exceeds it less this reading thread.
  bool seen = false;
  for (int tries = 0; tries < 200 && !seen; ++tries) {
    const auto elsewhere = kelvora::platform::runnable_elsewhere();
    ASSERT_TRUE(elsewhere);
    std::ifstream loadavg("/proc/loadavg");
    std::string line;
    std::getline(loadavg, line);
    const auto system = kelvora::platform::runnable_of_loadavg(line);
    ASSERT_TRUE(system);
    // With the spinners running, the system counts at least them and this thread.
    if (*system >= 4 && *elsewhere <= *system - 4) seen = true;
  }
  spinners.reset();
  EXPECT_TRUE(seen) << "the process's own spinning threads were counted as other programs'";
}

// The system's and the process's clocks in the same unit: what this process
// burns shows in both, and the system's busy time never exceeds what its CPUs
// can give in the time.
TEST(CpuLoad, TheClocksAgreeInSeconds) {
  const auto before = read_cpu_clocks();
  ASSERT_TRUE(before);
  std::optional<Spinners> spinners(std::in_place, 2);
  std::optional<CpuClocks> after;
  do {
    std::this_thread::yield();
    after = read_cpu_clocks();
    ASSERT_TRUE(after);
  } while (after->own - before->own < 0.4);
  spinners.reset();
  const double cpus = double(sysconf(_SC_NPROCESSORS_ONLN));
  const double busy = after->system_busy - before->system_busy, wall = after->wall - before->wall;
  EXPECT_GT(busy, 0.5 * (after->own - before->own)) << "the system's clock counts this process too";
  // /proc/stat counts in ticks of every CPU and is read a moment apart from
  // the wall clock: a busy machine can show two ticks a CPU more than the
  // wall time allows. A unit mistake would be a hundredfold.
  EXPECT_LE(busy, cpus * (wall + 0.02) + 0.05) << "ticks read as seconds";
}

}  // namespace

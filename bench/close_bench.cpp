// Closing as a user meets it: the real `kelvora` program started as a child
// process with a fresh home and working folder, every tool of the sidebar
// shown once and the recorder opened (through Tk's `send`, as the
// whole-application tests drive it), then its window closed; timed from the
// close request to the moment the process has ended (waitpid). Goal: <= 500 ms.
//
// Like start-up this is not a one-core figure: the child runs on every CPU.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_display.hpp"
#include "bench_goals.hpp"
#include "child_program.hpp"
#include "support/app_driver.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct CloseRun {
  double close_to_end_ms = -1;
  std::string error;
};

void end_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

CloseRun run_once(kelvora::ui::tk::Tk& tk, int n) {
  CloseRun out;
  kelvora::testing::TempDir home, work;
  kelvora::bench::ChildProgram program(
      KELVORA_APPLICATION,
      kelvora::bench::child_environment(home.path(), "kelvora-close-bench-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(n)),
      work.path().string());
  const pid_t pid = program.start();
  if (pid < 0) {
    out.error = "cannot start the program";
    return out;
  }
  kelvora::testing::AppDriver drive(tk, pid);
  std::string missing = drive.connect(60.0) ? drive.show_every_tool() : "the interpreter never answered";
  if (!missing.empty()) {
    end_child(pid);
    out.error = "the program never showed every tool: " + missing;
    return out;
  }
  const auto closed = Clock::now();
  drive.press_close_box();
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (Clock::now() - closed > std::chrono::seconds(30)) {
      end_child(pid);
      out.error = "the program did not end within 30 s of the close";
      return out;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  out.close_to_end_ms = std::chrono::duration<double, std::milli>(Clock::now() - closed).count();
  return out;
}

void BM_WindowClosedToProcessEnded(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  auto tk = kelvora::ui::tk::Tk::create({.app_name = "kelvora-close-bench", .withdraw_root = true});
  if (!tk) {
    state.SkipWithError(("no Tk: " + tk.error()).c_str());
    return;
  }
  double worst = 0;
  int n = 0;
  for (auto _ : state) {
    const CloseRun r = run_once(*tk.value(), n++);
    if (r.close_to_end_ms < 0) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.close_to_end_ms / 1000.0);
    worst = std::max(worst, r.close_to_end_ms);
  }
  state.counters["worst_ms"] = worst;
  kelvora::bench::goal_ms(state, 500);
  state.SetLabel("kelvora with every tool shown once: close request to process ended; goal <= 500 ms");
}
BENCHMARK(BM_WindowClosedToProcessEnded)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

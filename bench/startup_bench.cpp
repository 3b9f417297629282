// Start-up as a user meets it: the real `kelvora` program started as a child
// process with a fresh home folder and working folder, timed from the moment
// it is started (fork and exec) to the moment the designer's first picture is
// handed to Tk. Goal: <= 1000 ms.
//
// The program reports that moment through its opt-in report
// (services/startup/startup_first_picture.hpp): the bench names a named pipe in
// KELVORA_FIRST_PICTURE_REPORT and waits on it; the line carries the child's
// own monotonic clock reading, the clock this process reads before the fork.
//
// Unlike the other rows this one is not a one-core figure: start-up is what
// a user's machine does with all its cores, so the child leaves this
// process's CPU pinning and its one-thread pool setting behind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_display.hpp"
#include "bench_goals.hpp"
#include "child_program.hpp"
#include "services/startup/startup_first_picture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct StartupRun {
  std::optional<double> first_picture_ms;  // exec to the first picture
  std::string error;
};

// Reads "first_picture <seconds>" from the pipe within `timeout_s`.
std::optional<double> wait_for_report(int fd, double timeout_s) {
  std::string line;
  const double until = monotonic_seconds() + timeout_s;
  while (line.find('\n') == std::string::npos) {
    const double left = until - monotonic_seconds();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left * 1000) + 1) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) line.append(buf, size_t(n));
  }
  const std::string prefix = "first_picture ";
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  return std::strtod(line.c_str() + prefix.size(), nullptr);
}

void end_child(pid_t pid) {
  // Ctrl+C ends the program at once; a stuck child is killed.
  ::kill(pid, SIGINT);
  for (int i = 0; i < 500; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// `settings`, when given, is written as the settings file of the run (the
// working folder is the data folder of a source run).
StartupRun run_once(const std::string& program, const std::optional<std::string>& settings = std::nullopt) {
  StartupRun out;
  kelvora::testing::TempDir home, work, pipe_dir;
  if (settings) {
    fs::create_directories(work / "config");
    if (FILE* f = std::fopen((work / "config" / "user_config.json").c_str(), "wb")) {
      std::fwrite(settings->data(), 1, settings->size(), f);
      std::fclose(f);
    }
  }
  const fs::path report = pipe_dir / "first_picture";
  if (::mkfifo(report.c_str(), 0600) != 0) {
    out.error = "cannot make the report pipe";
    return out;
  }
  // Read and write: the pipe never reports an end while the child has not opened it yet.
  const int fd = ::open(report.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    out.error = "cannot open the report pipe";
    return out;
  }
  kelvora::bench::ChildProgram child(
      program,
      kelvora::bench::child_environment(home.path(), "kelvora-startup-bench-" + std::to_string(::getpid()),
                                        {{kelvora::services::kFirstPictureReportVariable, report.string()}}),
      work.path().string());

  const double started = monotonic_seconds();
  const pid_t pid = child.start();
  if (pid < 0) {
    ::close(fd);
    out.error = "cannot start the program";
    return out;
  }
  const std::optional<double> at = wait_for_report(fd, 60.0);
  end_child(pid);
  ::close(fd);
  if (!at) {
    out.error = "no first picture within 60 s (is the program built? does it start?)";
    return out;
  }
  out.first_picture_ms = (*at - started) * 1000.0;
  return out;
}

void BM_StartupToFirstPicture(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  double worst = 0, total = 0;
  int runs = 0;
  for (auto _ : state) {
    const StartupRun r = run_once(KELVORA_APPLICATION);
    if (!r.first_picture_ms) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(*r.first_picture_ms / 1000.0);
    worst = std::max(worst, *r.first_picture_ms);
    total += *r.first_picture_ms;
    ++runs;
  }
  state.counters["worst_ms"] = worst;
  state.counters["mean_ms"] = runs ? total / runs : 0;
  kelvora::bench::goal_ms(state, 1000);
  state.SetLabel("exec of kelvora (fresh HOME, every CPU) to the designer's first picture handed to Tk; goal <= 1000 ms");
}
BENCHMARK(BM_StartupToFirstPicture)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

// The same with a damaged settings file met at start (it is set aside and the
// defaults are used): truncated, zero bytes, 4 KB of garbage, lists nested
// 100,000 deep. Goal: as a start with a good file, <= 1000 ms.
void BM_StartupWithDamagedSettings(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  std::string content;
  switch (state.range(0)) {
    case 0: content = "{\"version\": \"1.0\", \"font_family\": \"微软"; break;
    case 1: break;
    case 2:
      for (int i = 0; i < 4096; ++i) content.push_back(char((i * 7919 + 13) & 0xFF));
      break;
    default: content = std::string(100'000, '[') + std::string(100'000, ']'); break;
  }
  double worst = 0;
  for (auto _ : state) {
    const StartupRun r = run_once(KELVORA_APPLICATION, content);
    if (!r.first_picture_ms) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(*r.first_picture_ms / 1000.0);
    worst = std::max(worst, *r.first_picture_ms);
  }
  state.counters["worst_ms"] = worst;
  kelvora::bench::goal_ms(state, 1000);
  const char* kinds[] = {"truncated", "zero bytes", "4 KB garbage", "nested 100,000 deep"};
  state.SetLabel(std::string("start with a damaged settings file (") + kinds[std::min<int64_t>(state.range(0), 3)] +
                 ") to the first picture; goal <= 1000 ms");
}
BENCHMARK(BM_StartupWithDamagedSettings)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

}  // namespace

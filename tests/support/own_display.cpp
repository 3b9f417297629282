#include "support/own_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kelvora::testing {

namespace {

// The display every GUI test was written for.
constexpr const char* kScreen = "1920x1080x24";

bool asked() {
  const char* v = std::getenv("KELVORA_OWN_DISPLAY");
  return v && std::strcmp(v, "1") == 0;
}

}  // namespace

bool start_own_display_if_asked() {
  if (!asked()) return true;
  return start_display_with_screen(kScreen);
}

bool start_display_with_screen(const char* screen) {
  std::fflush(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "own display: pipe failed: %s\n", std::strerror(errno));
    return false;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "own display: fork failed: %s\n", std::strerror(errno));
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // The server must not outlive the test, however the test ends (a crash or
    // a time-out kill included): the kernel ends it when the test process goes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    // Only the write end survives exec, at a number the server is told.
    const int wfd = dup(fds[1]);
    if (wfd < 0) _exit(1);
    const std::string fd_arg = std::to_string(wfd);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
    }
    execlp("Xvfb", "Xvfb", "-displayfd", fd_arg.c_str(), "-screen", "0", screen, "-dpi", "96", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  // The server writes its display number once it accepts connections.
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    const int r = poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        ended = true;
        break;
      }
      number += buf[i];
    }
  }
  close(fds[0]);
  if (!ended || number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "own display: Xvfb did not start; keeping DISPLAY=%s\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return false;
  }
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  // Children (the application started as a process by some tests) must use
  // it too, and no cookie of the shared display applies to it.
  unsetenv("XAUTHORITY");
  // A test program that the test starts as a child joins this display
  // rather than starting one of its own.
  setenv("KELVORA_OWN_DISPLAY", "0", 1);
  return true;
}

}  // namespace kelvora::testing

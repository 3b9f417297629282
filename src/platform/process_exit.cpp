#include "platform/process_exit.hpp"

#include <unistd.h>

#if defined(__linux__)
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <csignal>
#include <ctime>
#endif

namespace kelvora::platform {

#if defined(__linux__)
namespace {

// The helper's stack: memory of the exiting process, which stays mapped for
// as long as the helper uses it (the helper is what keeps it mapped).
alignas(64) char helper_stack[64 * 1024];
pid_t exiting_process = 0;

// Runs in the helper, on its own stack in the shared address space: system
// calls only, no allocation, no lock.
int release_after_exit(void*) {
  // Nothing may wait on this copy of the files: the X server sees the
  // display connection close, a reader of the output pipes their end, and a
  // second launch finds the instance lock free as the process ends.
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, 0U, ~0U, 0U) != 0)
#endif
    for (int fd = 0; fd < 65536; ++fd) ::close(fd);
  ::prctl(PR_SET_NAME, "kelvora-exit", 0, 0, 0);
  // Until the process has ended: a pidfd reads as ready then; without one,
  // the helper's parent changes when the process is gone.
  int pidfd = -1;
#if defined(SYS_pidfd_open)
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, exiting_process, 0U));
#endif
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
    }
  } else {
    while (::getppid() == exiting_process) {
      timespec pause{0, 1'000'000};
      ::nanosleep(&pause, nullptr);
    }
  }
  ::_exit(0);
}

}  // namespace
#endif

void exit_now(int code) {
#if defined(__linux__)
  exiting_process = ::getpid();
  (void)::clone(release_after_exit, helper_stack + sizeof helper_stack, CLONE_VM | SIGCHLD, nullptr);
#endif
  ::_exit(code);
}

}  // namespace kelvora::platform

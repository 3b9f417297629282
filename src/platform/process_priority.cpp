// Linux and other POSIX systems (the Windows form is process_priority_win.cpp).
#ifndef _WIN32
#include "platform/process_priority.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace kelvora::platform {
namespace {

// The nice value of one thread (Linux) or of the process (elsewhere) raised by
// the lowering step; `who` 0 is the caller.
bool raise_nice(id_t who) {
  errno = 0;
  const int now = getpriority(PRIO_PROCESS, who);
  if (now == -1 && errno != 0) return false;
  const int wanted = now + kLoweredNiceIncrement > 19 ? 19 : now + kLoweredNiceIncrement;
  return setpriority(PRIO_PROCESS, who, wanted) == 0;
}

}  // namespace

bool lower_process_priority() {
  // On Linux this is the calling thread's value; threads started afterwards
  // inherit it, which is why a process lowers itself before starting any.
  return raise_nice(0);
}

bool lower_current_thread_priority() {
#ifdef __linux__
  return raise_nice(static_cast<id_t>(syscall(SYS_gettid)));
#else
  // Systems with a per-process nice value offer no per-thread lowering.
  return false;
#endif
}

}  // namespace kelvora::platform
#endif

/*
 * Mutes a process at two levels. Text sent through console_print goes to a replaceable routine
 * kept in one mutex-guarded slot, while direct stream output is cut off by swapping stream buffers
 * or by redirecting descriptors 1 and 2. Both muting calls return at once unless packaged is true,
 * and they flush before switching so that earlier text still reaches its old destination.
 */
#include "platform/output_muting.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <mutex>
#include <sstream>

namespace kelvora::platform {

bool is_exe_environment() {
#ifdef KELVORA_PACKAGED
  return true;
#else
  return false;
#endif
}

namespace {

std::mutex& routine_mutex() {
  static std::mutex m;
  return m;
}

PrintRoutine& routine_slot() {
  static PrintRoutine r;
  return r;
}

void plain_print(std::string_view text) {
  std::cout << text << '\n';
  std::cout.flush();
}

// Sinks live for the whole process: a stream may still point at them at exit.
NullOutput* new_null_sink() { return new NullOutput(); }

std::istringstream& empty_input() {
  static std::istringstream in{std::string()};
  return in;
}

}  // namespace

void set_print_routine(PrintRoutine routine) {
  std::lock_guard lk(routine_mutex());
  routine_slot() = std::move(routine);
}

PrintRoutine get_print_routine() {
  std::lock_guard lk(routine_mutex());
  return routine_slot();
}

void console_print(std::string_view text) {
  // The routine is a copy and runs after the mutex is released, so it may itself call
  // set_print_routine without deadlocking.
  PrintRoutine r = get_print_routine();
  if (r) r(text);
  else plain_print(text);
}

void silent_print(std::string_view text, bool packaged) {
  if (packaged) return;
  plain_print(text);
}

ConsoleStreams ConsoleStreams::standard() { return {&std::cout, &std::cerr, &std::cin}; }

void enable_silent_mode(bool packaged, ConsoleStreams streams) {
  if (!packaged) return;
  if (streams.out) {
    streams.out->flush();
    streams.out->rdbuf(new_null_sink());
  }
  if (streams.err) {
    streams.err->flush();
    streams.err->rdbuf(new_null_sink());
  }
  set_print_routine([](std::string_view t) { silent_print(t, true); });
  if (streams.in) {
    streams.in->rdbuf(empty_input().rdbuf());
    streams.in->clear();
  }
}

void suppress_all_output(bool packaged) {
  if (!packaged) return;
  std::cout.flush();
  std::cerr.flush();
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only the C++ streams are muted on this path; direct writes to descriptors 1 and 2 still come
    // out.
    std::cout.rdbuf(new_null_sink());
    std::cerr.rdbuf(new_null_sink());
    return;
  }
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
}

void disable_silent_mode() {}

}  // namespace kelvora::platform

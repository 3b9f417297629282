#pragma once
// Silencing every console output of the packaged build, which has no console.
// A source run keeps its console: every operation here changes nothing there.
#include <functional>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <string_view>

namespace kelvora::platform {

// True in the packaged build (decided at compile time).
bool is_exe_environment();

// A sink that swallows everything and says it wrote it; installed in place of
// standard output and standard error.
class NullOutput : public std::streambuf {
 public:
  size_t write(std::string_view text) { return text.size(); }
  void flush() {}
  void close() {}
  bool isatty() const { return false; }
  bool readable() const { return false; }
  bool writable() const { return true; }

 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Like NullOutput, but a write reports nothing.
class SilentOutput : public std::streambuf {
 public:
  void write(std::string_view) {}
  void flush() {}
  void close() {}
  bool isatty() const { return false; }
  bool readable() const { return false; }
  bool writable() const { return true; }

 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// The process's console print routine: one line of text to the console.
using PrintRoutine = std::function<void(std::string_view)>;
void set_print_routine(PrintRoutine routine);
PrintRoutine get_print_routine();
// Prints through the current routine (standard output by default).
void console_print(std::string_view text);

// Prints through the plain console printer in a source run; nothing when packaged.
void silent_print(std::string_view text, bool packaged = is_exe_environment());

// The three standard streams an operation acts on (the real ones by default).
struct ConsoleStreams {
  std::ostream* out;
  std::ostream* err;
  std::istream* in;
  static ConsoleStreams standard();
};

// Packaged build only: standard output and error become NullOutput sinks, the
// console print routine becomes silent_print, standard input reads as empty.
void enable_silent_mode(bool packaged = is_exe_environment(), ConsoleStreams streams = ConsoleStreams::standard());
// Packaged build only: the null device becomes file descriptors 1 and 2
// (NullOutput sinks on the streams when it cannot be opened).
void suppress_all_output(bool packaged = is_exe_environment());
// No effect: muting is never undone.
void disable_silent_mode();

}  // namespace kelvora::platform

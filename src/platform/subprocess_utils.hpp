#pragma once
// Running a console program to completion from the GUI process without a
// console window flashing up on Windows. Commands are argument vectors only:
// no command text ever reaches a shell, so nothing in an argument can become
// a second command.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace kelvora::platform {

// The Windows start-up record that hides the child's window
// (STARTF_USESHOWWINDOW with SW_HIDE). Other systems have none.
struct HiddenStartupInfo {
  uint32_t flags = 0x00000001;  // STARTF_USESHOWWINDOW
  uint16_t show_window = 0;     // SW_HIDE
};

inline constexpr uint32_t CREATE_NO_WINDOW = 0x08000000;

struct ProcessOptions {
  bool capture_output = true;          // collect stdout and stderr (else they pass through)
  bool text = true;                    // decode as UTF-8, undecodable bytes replaced, newlines unified
  std::optional<double> timeout;       // seconds; the child is killed when it runs past it
  std::optional<std::filesystem::path> cwd;
  std::optional<std::map<std::string, std::string>> env;  // whole environment when given
  std::optional<std::string> input;    // bytes fed to standard input (else it reads nothing)
  // Windows only; left empty elsewhere.
  std::optional<HiddenStartupInfo> startupinfo;
  std::optional<uint32_t> creation_flags;
};

struct CompletedProcess {
  std::vector<std::string> args;
  int returncode = 0;  // exit status; minus the signal number when a signal ended it
  std::string stdout_data;
  std::string stderr_data;
};

// A started child: its argument vector, its environment, pipes for its
// standard streams, and its exit status once reaped.
//
// The thread that waits for the child (communicate, wait) reaps it; any other
// thread may ask it to end (terminate, kill) meanwhile. A child is signalled
// only until it has been reaped, because its process id may belong to another
// process afterwards; both sides take one lock for that. The child leads a
// process group of its own and signals go to the whole group, so a helper it
// started cannot keep its pipes open after it is gone. The destructor kills
// and reaps a child still running: no child outlives its handle as a zombie.
class ChildProcess {
 public:
  struct Options {
    // Whole environment when given (else the parent's).
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::filesystem::path> cwd;
    bool capture_output = true;        // pipes for stdout and stderr (else they pass through)
    std::optional<std::string> input;  // bytes for standard input (else it reads nothing)
    bool search_path = false;          // look args[0] up in PATH (else it must be a path)
  };
  struct Output {
    std::string stdout_data, stderr_data;  // raw bytes read so far
    bool timed_out = false;                // the wait ended before the child did
  };

  static Result<std::unique_ptr<ChildProcess>> start(const std::vector<std::string>& args, Options options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Feeds the input and reads both pipes until the child has ended (it is
  // then reaped), or until `timeout_seconds` have passed (timed_out; what was
  // read so far is returned and later calls go on reading). A helper of the
  // child that keeps a pipe open does not hold the wait once the child ended.
  Output communicate(std::optional<double> timeout_seconds = std::nullopt);
  // Waits (reading and dropping nothing: output stays in the pipes' buffers)
  // until the child ended; its exit code, or nothing after the time-out.
  std::optional<int> wait(std::optional<double> timeout_seconds = std::nullopt);
  // SIGTERM / SIGKILL to the child's group; false once the child was reaped.
  // Any thread.
  bool terminate();
  bool kill();
  // The exit code once reaped: the status, or minus the signal number.
  std::optional<int> returncode() const;
  int pid() const { return pid_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  ChildProcess() = default;
  bool signal_group(int sig);
  bool try_reap();  // true once reaped
  void close_pipes();

  std::vector<std::string> args_;
  int pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string input_;
  size_t written_ = 0;
  Output read_;
  mutable std::mutex mu_;  // guards the reaped state against signals from other threads
  bool reaped_ = false;
  int returncode_ = 0;
};

// The hidden start-up record on Windows, nothing elsewhere.
std::optional<HiddenStartupInfo> get_hidden_startupinfo();
// A new option set holding only the hidden start-up record.
ProcessOptions create_no_window();
// The option set made once at start: create_no_window().
const ProcessOptions& hidden_window_kwargs();

// The options actually used for a child: on Windows the hidden record unless the
// caller gave one and CREATE_NO_WINDOW unless the caller gave creation flags;
// elsewhere unchanged (no record, no flags).
ProcessOptions apply_hidden_defaults(ProcessOptions opts, bool windows);

// Runs the program args[0] (looked up in PATH) and waits for it. A program that
// cannot be started, or one that runs past the time-out, gives a failure.
Result<CompletedProcess> run_hidden(const std::vector<std::string>& args, ProcessOptions opts = {});

// run_hidden with a time-out of 10 s unless given; every failure gives `default_return`.
std::optional<CompletedProcess> run_hidden_safe(const std::vector<std::string>& args,
                                                std::optional<CompletedProcess> default_return = std::nullopt,
                                                ProcessOptions opts = {.timeout = 10.0});

// Whether a process whose command line matches `process_name` runs ("pgrep -f"
// on Linux and macOS, "tasklist" on Windows); false on any failure.
bool check_process_running(const std::string& process_name);

// Text as UTF-8 with every undecodable byte replaced by U+FFFD; CR LF and lone CR become LF.
std::string decode_text_output(const std::string& bytes);

}  // namespace kelvora::platform

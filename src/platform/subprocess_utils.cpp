/*
 * Starts child programs with posix_spawn, feeds and drains their pipes and collects their exit
 * status. run_hidden ties the steps together: start sets up the pipes and the child, communicate
 * alternates between try_reap and a short poll round until the child ends or the deadline passes,
 * and text output then goes through decode_text_output. mu_ covers the reaped state and the
 * signalling, but communicate uses the descriptors, written_ and read_ without it, so only one
 * thread at a time may run communicate.
 */
#include "platform/subprocess_utils.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <utility>

#include "core/utf8.hpp"

extern char** environ;

namespace kelvora::platform {

std::optional<HiddenStartupInfo> get_hidden_startupinfo() {
#ifdef _WIN32
  return HiddenStartupInfo{};
#else
  return std::nullopt;
#endif
}

ProcessOptions create_no_window() {
  ProcessOptions o;
  o.startupinfo = get_hidden_startupinfo();
  return o;
}

// Built on the first call and shared afterwards, so the reference stays valid and callers copy it
// to change anything.
const ProcessOptions& hidden_window_kwargs() {
  static const ProcessOptions kwargs = create_no_window();
  return kwargs;
}

ProcessOptions apply_hidden_defaults(ProcessOptions opts, bool windows) {
  if (!windows) {
    opts.startupinfo.reset();
    opts.creation_flags.reset();
    return opts;
  }
  if (!opts.startupinfo) opts.startupinfo = HiddenStartupInfo{};
  if (!opts.creation_flags) opts.creation_flags = CREATE_NO_WINDOW;
  return opts;
}

std::string decode_text_output(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (in[i] == '\r') {
      out.push_back('\n');
      // CR LF is consumed as a pair and a lone CR by itself: "a\r\nb\rc" becomes "a\nb\nc". The
      // bounds test covers a CR that is the last byte.
      i += (i + 1 < n && in[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    const Utf8Char c = decode_utf8_at(in, i);
    if (c.valid)
      out.append(in, i, c.size);
    else
      append_utf8(out, kReplacementCharacter);
    // Progress depends on c.size being at least 1, for an invalid sequence too; a size of 0 would
    // loop forever.
    i += c.size;
  }
  return out;
}

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
    // Close-on-exec keeps these descriptors out of spawned programs; the dup2 copies on 0, 1 and 2
    // do not carry the flag. A leaked write end of the input pipe would keep its reader from ever
    // seeing end of file.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    return true;
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // Closes whatever start has not handed to the ChildProcess, which is what cleans up on its
  // failure returns.
  ~Pipe() {
    close_r();
    close_w();
  }
};

// A child that exits without reading its input must not end us with SIGPIPE:
// block it on this thread for the write and swallow the one it raised.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, size);
  const int saved = errno;
  if (w < 0 && saved == EPIPE) {
    // A zero time-out takes the pending signal without waiting. It must go before the old mask
    // returns, or it would be delivered then.
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The calls above may change errno, and communicate tests it for EAGAIN.
  errno = saved;
  return w;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& args, Options options) {
  using R = Result<std::unique_ptr<ChildProcess>>;
  if (args.empty() || args[0].empty()) return R::fail("no program given");
  Pipe in, out, err;
  if (!in.open()) return R::fail(std::string("cannot create a pipe: ") + std::strerror(errno));
  if (options.capture_output && (!out.open() || !err.open()))
    return R::fail(std::string("cannot create a pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is a pipe even when there is no input, so the child gets end of file instead of
  // reading this process's own input.
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  }
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&fa, options.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own (signals reach its helpers too) and default signal
  // dispositions whatever this process blocks.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child's pid its group id, which is why kill(-pid_) reaches the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (options.env) {
    for (const auto& [k, v] : *options.env) env_store.push_back(k + "=" + v);
    // Pointers are taken only once env_store is complete, since growing the vector may move the
    // strings and leave earlier pointers dangling.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  pid_t pid = 0;
  char** env = options.env ? envp.data() : environ;
  const int rc = options.search_path ? posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), env)
                                     : posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) return R::fail("cannot start " + args[0] + ": " + std::strerror(rc));

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->args_ = args;
  child->pid_ = pid;
  // The child has its own copies of these ends. An output write end kept open here would stop the
  // reads from ever reaching end of file.
  in.close_r();
  out.close_w();
  err.close_w();
  child->input_ = options.input.value_or("");
  // Absent and empty input are treated alike: closing the write end gives the child end of file at
  // once.
  if (child->input_.empty()) {
    in.close_w();
  } else {
    ::fcntl(in.w, F_SETFL, O_NONBLOCK);
    // The write end is non-blocking so that a child slow to read cannot stall communicate while
    // its own output pipes fill up. The exchange passes ownership on, so ~Pipe does not close it.
    child->in_ = std::exchange(in.w, -1);
  }
  // Without capture these are already -1, and communicate skips them.
  child->out_ = std::exchange(out.r, -1);
  child->err_ = std::exchange(err.r, -1);
  return R::ok(std::move(child));
}

// Kills the group first, so the blocking waitpid that follows does not wait for the child to
// finish by itself; an interrupted wait is repeated.
ChildProcess::~ChildProcess() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  close_pipes();
}

void ChildProcess::close_pipes() {
  for (int* fd : {&in_, &out_, &err_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

bool ChildProcess::signal_group(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_ || pid_ <= 0) return false;
  // Tries the group first and falls back to the child alone if that fails.
  return ::kill(-pid_, sig) == 0 || ::kill(pid_, sig) == 0;
}

bool ChildProcess::terminate() { return signal_group(SIGTERM); }
bool ChildProcess::kill() { return signal_group(SIGKILL); }

std::optional<int> ChildProcess::returncode() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!reaped_) return std::nullopt;
  return returncode_;
}

bool ChildProcess::try_reap() {
  std::lock_guard<std::mutex> lock(mu_);
  if (reaped_) return true;
  int status = 0;
  // WNOHANG keeps the lock short, so a thread calling terminate or kill is not held up while the
  // child runs.
  pid_t w = ::waitpid(pid_, &status, WNOHANG);
  if (w == pid_) {
    reaped_ = true;
    // exit(3) gives 3; an end by SIGKILL gives -9.
    if (WIFEXITED(status)) returncode_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) returncode_ = -WTERMSIG(status);
    return true;
  }
  if (w < 0 && errno == ECHILD) {
    // Reaped elsewhere (a SIGCHLD handler ignoring children): no status left.
    reaped_ = true;
    returncode_ = -1;
    return true;
  }
  return false;
}

ChildProcess::Output ChildProcess::communicate(std::optional<double> timeout_seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline =
      timeout_seconds
          ? clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*timeout_seconds))
          : clock::time_point::max();
  char buf[65536];
  // One round of poll and reads; `wait_ms` 0 only drains what is there.
  auto pump = [&](int wait_ms) -> bool {
    pollfd fds[3];
    int nf = 0;
    if (out_ >= 0) fds[nf++] = {out_, POLLIN, 0};
    if (err_ >= 0) fds[nf++] = {err_, POLLIN, 0};
    if (in_ >= 0) fds[nf++] = {in_, POLLOUT, 0};
    if (nf == 0) {
      // With all pipes closed there is nothing to poll, so a sleep of at most 2 ms keeps the
      // caller's loop from spinning.
      if (wait_ms > 0) ::usleep(static_cast<useconds_t>(std::min(wait_ms, 2) * 1000));
      return false;
    }
    const int pr = ::poll(fds, nf, wait_ms);
    if (pr <= 0) return false;
    bool any = false;
    for (int k = 0; k < nf; ++k) {
      if (!fds[k].revents) continue;
      any = true;
      if (fds[k].fd == in_) {
        const ssize_t w = write_no_sigpipe(in_, input_.data() + written_, input_.size() - written_);
        if (w > 0) written_ += static_cast<size_t>(w);
        // Any error but a full pipe counts as all input written, so the descriptor is closed below
        // and not polled again.
        if (w < 0 && errno != EAGAIN) written_ = input_.size();  // reader gone
        // Closing the pipe tells the child that its input is complete.
        if (written_ >= input_.size()) {
          ::close(in_);
          in_ = -1;
        }
        continue;
      }
      // One read per ready pipe and round lets stdout and stderr take turns. A hang-up also lands
      // here, and the pipe is closed only when read returns 0 or a real error, so buffered data is
      // not lost.
      const ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[k].fd == out_ ? read_.stdout_data : read_.stderr_data).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        int& fd = fds[k].fd == out_ ? out_ : err_;
        ::close(fd);
        fd = -1;
      }
    }
    return any;
  };
  // Only the flag is reset: read_ keeps growing, so a call after a time-out returns the earlier
  // output as well.
  read_.timed_out = false;
  while (true) {
    if (try_reap()) {
      // What the child wrote before it ended is in the pipes: take it, but a
      // helper still writing cannot hold us here.
      if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
      }
      // Stops at the first round with nothing ready. The cap of 4096 rounds of 64 KiB limits each
      // pipe to 256 MiB if a helper writes without pause.
      for (int round = 0; round < 4096 && pump(0); ++round) {
      }
      close_pipes();
      return read_;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    // Comes after try_reap, so a child that has already ended is reported as ended even with a
    // time-out of 0.
    if (left <= 0) {
      read_.timed_out = true;
      return read_;
    }
    // Waits at most 20 ms at a time, because a child's end does not wake poll while a helper holds
    // its pipes open.
    pump(static_cast<int>(std::min<long long>(left, 20)));
  }
}

std::optional<int> ChildProcess::wait(std::optional<double> timeout_seconds) {
  using clock = std::chrono::steady_clock;
  const auto deadline =
      timeout_seconds
          ? clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*timeout_seconds))
          : clock::time_point::max();
  while (!try_reap()) {
    if (clock::now() >= deadline) return std::nullopt;
    ::usleep(2000);
  }
  return returncode();
}

Result<CompletedProcess> run_hidden(const std::vector<std::string>& args, ProcessOptions opts) {
  using R = Result<CompletedProcess>;
  opts = apply_hidden_defaults(std::move(opts), false);
  ChildProcess::Options co;
  co.env = opts.env;
  co.cwd = opts.cwd;
  co.capture_output = opts.capture_output;
  co.input = opts.input;
  co.search_path = true;
  auto started = ChildProcess::start(args, std::move(co));
  if (!started) return R::fail(started.error());
  auto child = std::move(started).value();
  auto output = child->communicate(opts.timeout);
  if (output.timed_out) {
    // The child must be killed before the wait, which has no time-out of its own.
    child->kill();
    child->wait();
    char secs[32];
    // timed_out implies that a time-out was given, so the dereference holds; 10.0 prints as "10".
    std::snprintf(secs, sizeof secs, "%g", *opts.timeout);
    return R::fail("command " + args[0] + " timed out after " + secs + " seconds");
  }
  CompletedProcess result;
  result.args = args;
  result.returncode = child->returncode().value_or(-1);
  result.stdout_data = std::move(output.stdout_data);
  result.stderr_data = std::move(output.stderr_data);
  if (opts.text) {
    result.stdout_data = decode_text_output(result.stdout_data);
    result.stderr_data = decode_text_output(result.stderr_data);
  }
  return R::ok(std::move(result));
}

std::optional<CompletedProcess> run_hidden_safe(const std::vector<std::string>& args,
                                                std::optional<CompletedProcess> default_return,
                                                ProcessOptions opts) {
  auto r = run_hidden(args, std::move(opts));
  // Only a failed start or a time-out gives the default; a program that exits non-zero still
  // returns its result.
  if (!r) return default_return;
  return std::move(r).value();
}

bool check_process_running(const std::string& process_name) {
  // An empty name would be found in any tasklist output.
  if (process_name.empty()) return false;
#ifdef _WIN32
  auto r = run_hidden_safe({"tasklist", "/FI", "IMAGENAME eq " + process_name});
  if (!r) return false;
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  return lower(r->stdout_data).find(lower(process_name)) != std::string::npos;
#else
  // "--" so that a name starting with "-" is a pattern, not an option.
  auto r = run_hidden_safe({"pgrep", "-f", "--", process_name});
  // pgrep exits with 0 only when something matched; the name is used as a regular expression.
  return r && r->returncode == 0;
#endif
}

}  // namespace kelvora::platform

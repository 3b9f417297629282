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
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  static const char kReplacement[] = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    bool ok = len > 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if (ok && ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    out.append(in, i, len);
    i += len;
  }
  return out;
}

namespace {

struct Pipe {
  int r = -1, w = -1;
  bool open() {
    int fds[2];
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
    const timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

Result<CompletedProcess> run_hidden(const std::vector<std::string>& args, ProcessOptions opts) {
  using R = Result<CompletedProcess>;
  if (args.empty() || args[0].empty()) return R::fail("no program given");
  opts = apply_hidden_defaults(std::move(opts), false);

  Pipe in, out, err;
  if (!in.open()) return R::fail(std::string("cannot create a pipe: ") + std::strerror(errno));
  if (opts.capture_output && (!out.open() || !err.open()))
    return R::fail(std::string("cannot create a pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  if (opts.capture_output) {
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
  }
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) env_store.push_back(k + "=" + v);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), opts.env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return R::fail("cannot start " + args[0] + ": " + std::strerror(rc));

  in.close_r();
  out.close_w();
  err.close_w();

  const std::string input = opts.input.value_or("");
  size_t written = 0;
  if (input.empty()) in.close_w();
  else ::fcntl(in.w, F_SETFL, O_NONBLOCK);

  CompletedProcess result;
  result.args = args;
  using clock = std::chrono::steady_clock;
  const auto deadline =
      opts.timeout ? clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*opts.timeout))
                   : clock::time_point::max();
  bool timed_out = false;
  char buf[65536];
  while (out.r >= 0 || err.r >= 0 || in.w >= 0) {
    pollfd fds[3];
    int nf = 0;
    if (out.r >= 0) fds[nf++] = {out.r, POLLIN, 0};
    if (err.r >= 0) fds[nf++] = {err.r, POLLIN, 0};
    if (in.w >= 0) fds[nf++] = {in.w, POLLOUT, 0};
    int wait_ms = -1;
    if (opts.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int pr = ::poll(fds, nf, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < nf; ++k) {
      if (!fds[k].revents) continue;
      if (fds[k].fd == in.w) {
        ssize_t w = write_no_sigpipe(in.w, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();  // reader gone
        if (written >= input.size()) in.close_w();
        continue;
      }
      ssize_t r = ::read(fds[k].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[k].fd == out.r ? result.stdout_data : result.stderr_data).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (fds[k].fd == out.r) out.close_r();
        else err.close_r();
      }
    }
    if (!opts.capture_output && in.w < 0) break;
  }

  int status = 0;
  if (!timed_out) {
    // Output closed; wait for the exit, still bounded by the time-out.
    while (true) {
      pid_t w = ::waitpid(pid, &status, opts.timeout ? WNOHANG : 0);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return R::fail("cannot wait for " + args[0]);
      if (w == 0) {
        if (clock::now() >= deadline) {
          timed_out = true;
          break;
        }
        ::usleep(2000);
      }
    }
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char secs[32];
    std::snprintf(secs, sizeof secs, "%g", *opts.timeout);
    return R::fail("command " + args[0] + " timed out after " + secs + " seconds");
  }
  if (WIFEXITED(status)) result.returncode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) result.returncode = -WTERMSIG(status);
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
  if (!r) return default_return;
  return std::move(r).value();
}

bool check_process_running(const std::string& process_name) {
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
  return r && r->returncode == 0;
#endif
}

}  // namespace kelvora::platform

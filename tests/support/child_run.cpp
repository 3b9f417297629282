/*
 * Runs a child with its standard output and error sent to two temporary files, waits for it to
 * end, then reads both files back into the result. With files in place of pipes, a child that
 * writes a lot never blocks waiting for this side to read.
 */
#include "support/child_run.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace kelvora::testing {
namespace {

// This process's environment with `overrides` set over it.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  const auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    // An inherited entry is dropped when an override has the same name: with A=1 inherited and A=2
    // given, only A=2 remains, so the child cannot find the old value first.
    const bool overridden = std::any_of(overrides.begin(), overrides.end(),
                                        [&](const std::string& o) { return name_of(o) == name_of(entry); });
    if (!overridden) merged.push_back(entry);
  }
  merged.insert(merged.end(), overrides.begin(), overrides.end());
  return merged;
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& arguments, const std::vector<std::string>& environment) {
  ChildRun run;
  char out_path[] = "/tmp/kelvora_child_out_XXXXXX";
  char err_path[] = "/tmp/kelvora_child_err_XXXXXX";
  const int out_fd = mkstemp(out_path), err_fd = mkstemp(err_path);
  if (out_fd < 0 || err_fd < 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> variables = environment_with(environment);
  std::vector<char*> envp;
  // These pointers lead into `variables`, which must stay alive and unchanged until the spawn has
  // returned.
  for (auto& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(out_fd);
  close(err_fd);
  if (rc == 0) {
    int status = 0;
    struct rusage usage {};
    pid_t done = -1;
    do {
      // wait4 reports the usage of this one child; a signal that interrupts the wait only repeats
      // it.
      done = wait4(pid, &status, 0, &usage);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return run;
    // An exit with 3 gives 3, an end by signal 9 gives -9.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.peak_rss_kb = usage.ru_maxrss;
  }
  run.out = read_file_text(out_path);
  run.err = read_file_text(err_path);
  std::remove(out_path);
  std::remove(err_path);
  return run;
}

}  // namespace kelvora::testing

#pragma once
// The real `kelvora` program as a benchmark's child process: a fresh home,
// a single-instance name of its own (a developer's running copy must not turn
// it away), and every CPU (it leaves this process's pinning behind).
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace kelvora::bench {

// This process's environment, less what the benchmarks set for themselves,
// with `home`, the instance name and the `extra` variables (name, value).
inline std::vector<std::string> child_environment(const std::filesystem::path& home, const std::string& instance,
                                                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    const std::string name = v.substr(0, v.find('='));
    bool set_here = name == "HOME" || name == "KLVR_ASYNC_MAX_WORKERS" || name == "KLVR_SINGLE_INSTANCE_NAME";
    for (const auto& [k, value] : extra) set_here = set_here || name == k;
    if (!set_here) env.push_back(v);
  }
  env.push_back("HOME=" + home.string());
  env.push_back("KLVR_SINGLE_INSTANCE_NAME=" + instance);
  for (const auto& [k, value] : extra) env.push_back(k + "=" + value);
  return env;
}

// Everything the child needs is made here, before the fork: between fork
// and exec it makes system calls only, so start() is fork and exec and
// nothing else a timer around it would count.
class ChildProgram {
 public:
  ChildProgram(std::string program, std::vector<std::string> env, std::string cwd)
      : program_(std::move(program)), env_(std::move(env)), cwd_(std::move(cwd)) {
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    CPU_ZERO(&every_cpu_);
    const long cpus = ::sysconf(_SC_NPROCESSORS_CONF);
    for (long c = 0; c < cpus && c < CPU_SETSIZE; ++c) CPU_SET(int(c), &every_cpu_);
  }
  // The child's pid (its output goes to /dev/null), or -1.
  pid_t start() {
    char* argv[] = {program_.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::sched_setaffinity(0, sizeof every_cpu_, &every_cpu_);
      if (::chdir(cwd_.c_str()) != 0) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::execve(argv[0], argv, envp_.data());
      ::_exit(127);
    }
    return pid;
  }

 private:
  std::string program_;
  std::vector<std::string> env_;
  std::vector<char*> envp_;
  std::string cwd_;
  cpu_set_t every_cpu_;
};

}  // namespace kelvora::bench

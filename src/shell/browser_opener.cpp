/*
 * Starts the opener program with the address as a separate argument, then polls the child until it
 * ends or five seconds pass, and turns the outcome into a Status.
 */
#include "shell/browser_opener.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvora::shell {

Status XdgOpenBrowser::open(const std::string& url) {
  std::vector<std::string> argv_s = {program_, url};
  std::vector<char*> argv;
  // The pointers refer to the strings in argv_s, which therefore has to outlive the spawn call;
  // the null entry after them ends the vector.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so the message is made from rc and not from
  // errno.
  const int rc = ::posix_spawnp(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return Status::failure(program_ + ": " + std::strerror(rc));
  // xdg-open hands the address to the browser and ends; a browser that keeps
  // the opener running is given the benefit of the doubt after a while.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs, which lets the loop reach its deadline
    // check.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Status::success();
      if (WIFEXITED(status)) return Status::failure(program_ + " ended with code " + std::to_string(WEXITSTATUS(status)));
      return Status::failure(program_ + " was ended by a signal");
    }
    if (r < 0 && errno != EINTR) return Status::failure(program_ + ": " + std::strerror(errno));
    if (std::chrono::steady_clock::now() > end) return Status::success();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::shared_ptr<BrowserOpener> default_browser_opener() { return std::make_shared<XdgOpenBrowser>(); }

}  // namespace kelvora::shell

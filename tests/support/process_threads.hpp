#pragma once
// The names of this process's live threads (Linux: /proc/self/task), for
// tests that check a set of workers was joined rather than left running.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kelvora::testing {

inline std::vector<std::string> live_thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    if (in && std::getline(in, name)) names.push_back(name);
  }
  return names;
}

inline int live_threads_named(const std::string& name) {
  int n = 0;
  for (const auto& t : live_thread_names()) n += t == name ? 1 : 0;
  return n;
}

}  // namespace kelvora::testing

#include "services/files/picture_open_hook.hpp"

#include <mutex>

namespace kelvora::services {

namespace {
std::mutex g_hook_mu;
std::function<void(const std::filesystem::path&)> g_open_hook;
}  // namespace

void set_picture_open_hook_for_test(std::function<void(const std::filesystem::path&)> hook) {
  std::lock_guard lk(g_hook_mu);
  g_open_hook = std::move(hook);
}

void run_picture_open_hook(const std::filesystem::path& path) {
  std::function<void(const std::filesystem::path&)> hook;
  {
    std::lock_guard lk(g_hook_mu);
    hook = g_open_hook;
  }
  // Run outside the lock: the hook may wait for as long as the test likes.
  if (hook) hook(path);
}

}  // namespace kelvora::services

#pragma once
// A test's hold on pictures the user picked: every tool that opens a picked
// picture on a worker calls run_picture_open_hook first (the tools' one
// shared picture loader), so a whole-application
// test can hold the load there and look at the window meanwhile, whatever
// the speed of the machine. Without a hook set it does nothing.
//
// Thread-safe: the hook is set on the test's thread and run on workers.
#include <filesystem>
#include <functional>

namespace kelvora::services {

// Tests only: `hook` runs before each picked picture is opened (nullptr: none).
void set_picture_open_hook_for_test(std::function<void(const std::filesystem::path&)> hook);
// Runs the hook, when one is set, with the picture's path.
void run_picture_open_hook(const std::filesystem::path& path);

}  // namespace kelvora::services

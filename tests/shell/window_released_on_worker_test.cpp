// The whole main window released last by a worker thread (a worker that held
// it for a moment while the test, or the application, let it go): nothing of
// its clean-up runs on the worker; the UI thread destroys the window when its
// event loop next turns, and the window's callbacks go with it. Tcl run from
// two threads at once corrupts the interpreter, and widgets freed on the
// worker were still asked whether they were alive.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "shell/app_road_fixture.hpp"

namespace kelvora::testing {
namespace {

class WindowReleasedOnWorkerTest : public AppRoadTest {
 protected:
  size_t callback_commands() {
    auto names = tk().split_list(tk().run({"info", "commands", "::kelvora_cb*"}));
    return names ? names.value().size() : 0;
  }
  size_t windows_in_root() {
    auto names = tk().split_list(tk().run({"winfo", "children", "."}));
    return names ? names.value().size() : 0;
  }
};

TEST_F(WindowReleasedOnWorkerTest, ItsCleanUpRunsOnTheUiThread) {
  start();
  ASSERT_TRUE(wait_for_settled_preview(0));
  const size_t while_open = callback_commands();
  const size_t windows_while_open = windows_in_root();
  std::weak_ptr<shell::MainWindow> watch = window_;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::thread worker([held = std::shared_ptr<shell::MainWindow>(window_), gate]() mutable {
    gate.wait();
    held.reset();
  });
  designer_.reset();
  window_.reset();
  go.set_value();
  worker.join();
  EXPECT_TRUE(watch.expired());
  // The event loop runs on; the window's widgets and commands are gone with it
  // (a worker's calls into Tcl are refused: its clean-up would leave them all).
  EXPECT_TRUE(pump_until([&] { return callback_commands() < while_open / 2; })) << callback_commands() << " of "
                                                                                  << while_open;
  EXPECT_TRUE(pump_until([&] { return windows_in_root() < windows_while_open / 2; }))
      << windows_in_root() << " of " << windows_while_open;
  EXPECT_EQ(tk().run({"winfo", "exists", "."}), "1");
}

}  // namespace
}  // namespace kelvora::testing

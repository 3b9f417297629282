// The whole main window released last by a worker thread (a worker that held
// it for a moment while the test, or the application, let it go): nothing of
// its clean-up reaches Tcl on the worker, and the UI thread removes its
// callbacks when it next runs the event loop. Tcl run from two threads at once
// corrupts the interpreter (it aborted a test run with "Tcl_Release couldn't
// find reference").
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
};

TEST_F(WindowReleasedOnWorkerTest, ItsCleanUpRunsOnTheUiThread) {
  start();
  ASSERT_TRUE(wait_for_settled_preview(0));
  const size_t while_open = callback_commands();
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
  // The event loop runs on, and the window's commands are gone.
  pump_for(0.3);
  EXPECT_LT(callback_commands(), while_open / 2) << "of " << while_open;
  EXPECT_EQ(tk().run({"winfo", "exists", "."}), "1");
}

}  // namespace
}  // namespace kelvora::testing

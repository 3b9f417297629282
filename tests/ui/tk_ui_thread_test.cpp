// Work handed to the UI thread by a worker (the last release of an object
// that holds Tk widgets): it never runs on the worker; the UI thread's event
// loop runs it at its next turn, is woken for it while it waits, and the
// bridge runs what is left when it goes, before its interpreter does.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "tk_fixture.hpp"

namespace kelvora::testing {
namespace {

class TkUiThread : public TkTest {};

TEST_F(TkUiThread, WorkHandedOverByAWorkerRunsOnTheUiThreadAtTheLoopsNextTurn) {
  const auto ui = std::this_thread::get_id();
  std::thread::id ran_on;
  int runs = 0;
  std::thread worker([handle = tk().ui_thread(), &ran_on, &runs] {
    handle.run([&] {
      ran_on = std::this_thread::get_id();
      ++runs;
    });
  });
  worker.join();
  EXPECT_EQ(runs, 0);
  tk().run({"set", "::x", 1});  // a Tcl call is not a turn of the loop
  EXPECT_EQ(runs, 0);
  tk().do_one_event(false);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(ran_on, ui);
  // On the UI thread itself the work runs at once.
  tk().ui_thread().run([&] { ++runs; });
  EXPECT_EQ(runs, 2);
}

TEST_F(TkUiThread, AWaitingEventLoopIsWokenForTheWork) {
  // The worker hands its work over once the loop is running and has nothing
  // else to do; the work ends the loop. A timer far off stands in for a hang.
  std::promise<void> loop_running;
  auto running = loop_running.get_future();
  ui::tk::Scope scope(tk());
  scope.after(0, [&] { loop_running.set_value(); });
  scope.after(60000, [&] { tk().quit(9); });
  std::thread worker([handle = tk().ui_thread(), &running, this] {
    running.wait();
    handle.run([this] { tk().quit(0); });
  });
  tk().run({"wm", "withdraw", "."});
  const int code = tk().mainloop();
  worker.join();
  EXPECT_EQ(code, 0);
}

TEST_F(TkUiThread, WorkLeftWhenTheBridgeGoesRunsBeforeItsInterpreterGoes) {
  bool had_tcl = false;
  ui::tk::Tk* bridge = &tk();
  std::thread worker([handle = tk().ui_thread(), &had_tcl, bridge] {
    handle.run([&had_tcl, bridge] { had_tcl = bridge->call({"winfo", "exists", "."}).has_value(); });
  });
  worker.join();
  tk_.reset();
  EXPECT_TRUE(had_tcl);
  // Once the bridge is gone the work runs where it is handed over.
  bool ran = false;
  ui::tk::UiThread gone;
  gone.run([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace kelvora::testing

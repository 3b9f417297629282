// A scope whose owner is released last on a worker thread: the interpreter
// belongs to the UI thread, so the worker never reaches Tcl, and the UI thread
// removes the scope's commands, timers and binding lines before it next runs
// Tcl or handles an event.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tk_fixture.hpp"

namespace kelvora::testing {
namespace {

using ui::tk::Scope;

class TkScopeThreads : public TkTest {};

TEST_F(TkScopeThreads, AScopeDyingOnAWorkerLeavesItsCleanUpToTheUiThread) {
  int fired = 0;
  auto scope = std::make_unique<Scope>(tk());
  const std::string cmd = scope->command([&] { ++fired; });
  const std::string timer = scope->after(1, [&] { ++fired; });
  const std::string idle = scope->after_idle([&] { ++fired; });
  tk().run({"bind", ".", "<Key-a>", "set ::kept 1"});
  ASSERT_TRUE(scope->bind(".", "<Key-a>", [&] { ++fired; }, {}, /*add=*/true));

  std::thread worker([s = std::move(scope)]() mutable { s.reset(); });
  worker.join();

  // The next call on the UI thread finds everything of the scope gone.
  EXPECT_EQ(tk().run({"bind", ".", "<Key-a>"}), "set ::kept 1");
  EXPECT_EQ(tk().run({"info", "commands", cmd}), "");
  EXPECT_EQ(tk().run({"after", "info"}), "");
  // A timer due after the scope's own has fired: the scope's would have run by now.
  tk().run({"after", 2, "set ::later_timer_fired 1"});
  tk().run({"vwait", "::later_timer_fired"});
  tk().run({"event", "generate", ".", "<Key-a>"});
  tk().update();
  EXPECT_EQ(fired, 0);
}

TEST_F(TkScopeThreads, AnEventQueuedBeforeTheDeathRunsNothingOfIt) {
  int fired = 0;
  tk().run({"frame", ".f", "-width", 20, "-height", 20});
  show(".f");
  auto scope = std::make_unique<Scope>(tk());
  ASSERT_TRUE(scope->bind(".f", "<<Poke>>", [&] { ++fired; }));
  tk().run({"event", "generate", ".f", "<<Poke>>", "-when", "tail"});
  std::thread worker([s = std::move(scope)]() mutable { s.reset(); });
  worker.join();
  // Through the event loop alone: it clears the leftovers before the event.
  while (tk().do_one_event(false)) {
  }
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(tk().run({"bind", ".f", "<<Poke>>"}), "");
}

}  // namespace
}  // namespace kelvora::testing

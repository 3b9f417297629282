// The count behind the main window's "start-up settled": a step counts from
// its scheduling until it has run or has been dropped unrun, and what a step
// schedules to finish its work counts before the step itself ends.
#include "shell/startup_step_count.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

using namespace kelvora;
using kelvora::shell::StartupStepCount;
using kelvora::shell::StartupStepTimers;

TEST(StartupStepCount, EndsOnceEveryStepHasRunOrBeenDroppedAndAStepsOwnFollowUpsCount) {
  auto clock = std::make_shared<FakeClock>();
  auto host = std::make_shared<ManualTimerHost>(clock);
  StartupStepCount steps;
  StartupStepTimers timers(host, steps);
  std::vector<int> seen;  // outstanding steps while each step's body runs

  // A: at 100 ms, schedules its own follow-up B (a continuation) 50 ms on.
  timers.after(100, [&] {
    seen.push_back(steps.outstanding());
    host->after(50, steps.continuation([&] { seen.push_back(steps.outstanding()); }));
  });
  // C: cancelled before it runs. D: its body fails.
  const std::string c = timers.after(120, [&] { seen.push_back(-1); });
  timers.after_idle([] { throw std::runtime_error("step failed"); });
  EXPECT_EQ(steps.outstanding(), 3);

  timers.after_cancel(c);
  EXPECT_EQ(steps.outstanding(), 2);
  EXPECT_THROW(host->run_idle(), std::runtime_error);
  EXPECT_EQ(steps.outstanding(), 1);

  host->advance(100);  // A runs and hands over to B before it ends
  EXPECT_EQ(steps.outstanding(), 1);
  host->advance(50);
  EXPECT_EQ(steps.outstanding(), 0);
  EXPECT_EQ(seen, (std::vector<int>{1, 1}));

  // Outside a step the same call is no part of the start-up.
  host->after(10, steps.continuation([] {}));
  EXPECT_EQ(steps.outstanding(), 0);
  // A step dropped with its host (the window closing) ends too.
  {
    auto other = std::make_shared<ManualTimerHost>(clock);
    other->after(10, steps.step([] {}));
    EXPECT_EQ(steps.outstanding(), 1);
  }
  EXPECT_EQ(steps.outstanding(), 0);
}

/*
 * Checks that numeric set-up keeps values already in the environment, reports at most one real
 * load when several threads ask, and that a delayed background task can be stopped while it
 * sleeps. The set-up tests act on the environment and state of the whole process, so earlier
 * callers influence what they see.
 */
#include "services/startup/numeric_setup.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "services/threads/background_thread.hpp"

using namespace kelvora;
using namespace kelvora::services;

TEST(NumericSetup, UserValuesSurviveAndMissingOnesAreWritten) {
  setenv("BLAS_NUM_THREADS", "8", 1);
  unsetenv("OMP_NUM_THREADS");
  unsetenv("NPY_DISABLE_CPU_FEATURES");
  write_numeric_environment();
  EXPECT_STREQ(std::getenv("BLAS_NUM_THREADS"), "8");
  EXPECT_STREQ(std::getenv("OMP_NUM_THREADS"), "1");
  EXPECT_STREQ(std::getenv("NPY_DISABLE_CPU_FEATURES"), "AVX512F,AVX512CD,AVX512VL,AVX512BW,AVX512DQ");
  EXPECT_EQ(numeric_environment_table().size(), 11u);
  unsetenv("BLAS_NUM_THREADS");
}

TEST(NumericSetup, InitialisesOnceAcrossThreads) {
  std::vector<NumericSetupResult> results(4);
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector sized beforehand, so no lock is needed, and the
  // joins make the results visible here.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = numeric_initialize_once(); });
  for (auto& t : threads) t.join();
  int loaded = 0;
  for (const auto& r : results) {
    EXPECT_TRUE(r.ok) << r.status;
    loaded += r.status == "loaded";
  }
  // Not exactly one: an earlier caller in the same process may already have done the load.
  EXPECT_LE(loaded, 1);
  EXPECT_EQ(numeric_initialize_once().status, "cached");
}

TEST(DelayedTaskThread, StopWakesTheSleepAndSkipsTheWork) {
  std::atomic<bool> ran{false};
  DelayedTaskThread t;
  ASSERT_TRUE(t.start(3600.0, [&] { ran = true; }));
  EXPECT_FALSE(t.start(1.0, [] {}));  // one at a time
  t.stop();                          // returns at once although the delay is an hour
  t.stop();
  EXPECT_FALSE(ran.load());

  DelayedTaskThread quick;
  std::atomic<bool> done{false};
  ASSERT_TRUE(quick.start(0.0, [&] { done = true; }));
  while (!done.load()) std::this_thread::yield();
  quick.stop();
  EXPECT_TRUE(done.load());
}


#include "services/startup/numeric_setup.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "services/threads/background_thread.hpp"
#include "support/child_run.hpp"

using namespace kelvora;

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
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { results[i] = numeric_initialize_once(); });
  for (auto& t : threads) t.join();
  int loaded = 0;
  for (const auto& r : results) {
    EXPECT_TRUE(r.ok) << r.status;
    loaded += r.status == "loaded";
  }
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

namespace {

// This test program's own arguments, as it was started.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
  return out;
}

// The value a variable had in the environment this process image started with.
std::string initial_environment_value(const std::string& name) {
  std::ifstream in("/proc/self/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
  return "(unset)";
}

}  // namespace

// Run only as the child of the test below: restarts as the application does,
// then says what the thread runtime found when it loaded in this image.
TEST(ThreadRuntimeRestartChild, ReportsTheEnvironmentItLoadedWith) {
  if (!std::getenv("KELVORA_RESTART_PROBE")) GTEST_SKIP() << "started by ThreadRuntimeRestart only";
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  restart_with_thread_runtime_environment(argv.data());
  std::printf("loaded with OMP_WAIT_POLICY=%s\n", initial_environment_value("OMP_WAIT_POLICY").c_str());
}

TEST(ThreadRuntimeRestart, TheRuntimeLoadsWithTheWaitPolicyAndAUserValueIsKept) {
  struct Case {
    const char* given;     // nullptr: not set at the start
    const char* expected;  // what the runtime must find when it loads
  };
  const Case cases[] = {{nullptr, "PASSIVE"}, {"ACTIVE", "ACTIVE"}};
  for (const Case& c : cases) {
    std::vector<std::string> run = {"/usr/bin/env", "-u", "OMP_WAIT_POLICY", "KELVORA_RESTART_PROBE=1"};
    if (c.given) run.push_back(std::string("OMP_WAIT_POLICY=") + c.given);
    run.push_back(own_arguments().at(0));
    run.push_back("--gtest_filter=ThreadRuntimeRestartChild.*");
    const auto child = kelvora::testing::run_child(run);
    EXPECT_EQ(child.exit_code, 0) << child.err;
    EXPECT_NE(child.out.find(std::string("loaded with OMP_WAIT_POLICY=") + c.expected), std::string::npos)
        << (c.given ? c.given : "unset") << ": " << child.out;
  }
}

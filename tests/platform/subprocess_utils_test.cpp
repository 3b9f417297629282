/*
 * Starts small real programs to pin down how children are launched, fed, read and ended.
 * run_hidden does it all in one call and returns a result or an error; run_hidden_safe turns the
 * error into a default. ChildProcess is a handle instead: communicate may time out and be called
 * again, and signals may be sent from another thread until the child is reaped. The tests need the
 * usual POSIX tools and bash.
 */
#include "platform/subprocess_utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::platform;

TEST(RunHidden, CapturesOutputAndExitCode) {
  // The child's printf expands the escapes, so real carriage returns arrive and text mode turns
  // "\r\n" into "\n". Exit code 3 is still a result, not an error.
  auto r = run_hidden({"sh", "-c", "printf 'out\\r\\nline'; printf 'err' >&2; exit 3"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->returncode, 3);
  EXPECT_EQ(r->stdout_data, "out\nline");
  EXPECT_EQ(r->stderr_data, "err");
}

TEST(RunHidden, ArgumentsAreNeverInterpretedByAShell) {
  kelvora::testing::TempDir dir;
  const auto victim = dir / "victim";
  std::ofstream(victim) << "x";
  // Parsed by a shell, this would delete victim and create made. Passed as one argument, it is
  // only text that printf echoes.
  const std::string hostile = "a; rm -f " + victim.string() + " $(touch " + (dir / "made").string() + ")";
  auto r = run_hidden({"printf", "%s", hostile});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->stdout_data, hostile);
  EXPECT_TRUE(std::filesystem::exists(victim));
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));
}

TEST(RunHidden, TextModeReplacesUndecodableBytesBytesModeKeepsThem) {
  ProcessOptions bytes;
  bytes.text = false;
  auto raw = run_hidden({"printf", "a\\377b\\r\\n\\344\\275\\240"}, bytes);
  ASSERT_TRUE(raw) << raw.error();
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(raw->stdout_data, std::string("a\xff" "b\r\n\xe4\xbd\xa0"));
  auto text = run_hidden({"printf", "a\\377b\\r\\n\\344\\275\\240"});
  ASSERT_TRUE(text);
  // The byte 0xFF cannot occur in UTF-8 and becomes the replacement character EF BF BD, while the
  // valid sequence E4 BD A0 passes through.
  EXPECT_EQ(text->stdout_data, "a\xEF\xBF\xBD" "b\n你");
}

TEST(RunHidden, InputWorkingFolderAndEnvironment) {
  kelvora::testing::TempDir dir;
  ProcessOptions o;
  o.input = "fed through stdin";
  o.cwd = dir.path();
  // The map replaces the environment instead of adding to it, so PATH has to be given for the
  // shell to find its tools.
  o.env = std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}, {"ONLY_THIS", "1"}};
  auto r = run_hidden({"sh", "-c", "cat; echo; pwd; env | grep -c ONLY_THIS"}, o);
  ASSERT_TRUE(r) << r.error();
  // pwd prints the resolved folder, which differs from dir.path() if the temporary folder lies
  // behind a symbolic link.
  EXPECT_EQ(r->stdout_data, "fed through stdin\n" + std::filesystem::canonical(dir.path()).string() + "\n1\n");
  // Without input the child's stdin is at its end at once.
  auto empty = run_hidden({"cat"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->stdout_data, "");
}

TEST(RunHidden, FailuresReachTheCaller) {
  ProcessOptions quick;
  quick.timeout = 0.3;
  auto slow = run_hidden({"sleep", "5"}, quick);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos);
  auto missing = run_hidden({"kelvora-no-such-program-xyz"});
  ASSERT_FALSE(missing);
  // The message has to name the program, so that a caller can tell which one could not be started.
  EXPECT_NE(missing.error().find("kelvora-no-such-program-xyz"), std::string::npos);
  EXPECT_FALSE(run_hidden({}));
}

TEST(RunHidden, ChildThatIgnoresItsInputDoesNotEndUs) {
  ProcessOptions o;
  // One MiB exceeds the usual 64 KiB of a pipe, so the write is still under way when the child
  // exits. Writing to a closed pipe raises SIGPIPE, which by default would end the test process.
  o.input = std::string(1 << 20, 'x');
  auto r = run_hidden({"true"}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->returncode, 0);
}

TEST(RunHiddenSafe, EveryFailureGivesTheDefault) {
  CompletedProcess fallback;
  // An exit code that none of these commands gives, so seeing 77 proves the default was returned.
  fallback.returncode = 77;
  auto a = run_hidden_safe({"kelvora-no-such-program-xyz"}, fallback);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->returncode, 77);
  // When no default is passed, failure shows as an empty optional.
  EXPECT_FALSE(run_hidden_safe({"kelvora-no-such-program-xyz"}).has_value());
  ProcessOptions quick;
  quick.timeout = 0.2;
  EXPECT_EQ(run_hidden_safe({"sleep", "5"}, fallback, quick)->returncode, 77);
  auto ok = run_hidden_safe({"echo", "hi"}, fallback);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->stdout_data, "hi\n");
}

TEST(HiddenDefaults, OnlyWindowsGetsTheRecordAndFlags) {
  struct Case {
    bool windows;
    std::optional<uint32_t> given_flags;
    bool given_record;
    std::optional<uint32_t> want_flags;
    bool want_record;
  };
  // The platform is an argument, so both branches run on one machine. With windows false, flags
  // and record are dropped even if the caller gave them.
  const Case cases[] = {
      {true, std::nullopt, false, CREATE_NO_WINDOW, true},
      {true, 0x10u, false, 0x10u, true},  // caller's flags kept, CREATE_NO_WINDOW not added
      {true, std::nullopt, true, CREATE_NO_WINDOW, true},
      {false, std::nullopt, false, std::nullopt, false},
      {false, 0x10u, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.creation_flags = c.given_flags;
    if (c.given_record) o.startupinfo = HiddenStartupInfo{0x81, 5};
    auto e = apply_hidden_defaults(o, c.windows);
    EXPECT_EQ(e.creation_flags, c.want_flags);
    EXPECT_EQ(e.startupinfo.has_value(), c.want_record);
    if (c.windows && c.given_record) {
      // The 5 set above must survive: a record from the caller is kept, not replaced by the
      // default one.
      EXPECT_EQ(e.startupinfo->show_window, 5);
    }
  }
  EXPECT_FALSE(get_hidden_startupinfo().has_value());
  EXPECT_FALSE(create_no_window().startupinfo.has_value());
}

TEST(CheckProcessRunning, FindsARunningProgramAndNotAMissingOne) {
  const std::string tag = std::to_string(getpid());
  // A leading "-" must stay a pattern, never become an option of the tool.
  const std::string names[] = {"kelvora-probe-" + tag, "-kelvora-dash-probe-" + tag};
  for (const auto& name : names) {
    // exec -a gives sleep the wanted name as its argv[0]; bash receives that name as $0, so a
    // leading "-" is not taken as an option. The redirections matter because a background sleep
    // holding the output pipe would keep run_hidden waiting. echo $! reports the pid to kill
    // later.
    auto r = run_hidden({"bash", "-c", "(exec -a \"$0\" sleep 5) >/dev/null 2>&1 </dev/null & echo $!", name});
    ASSERT_TRUE(r) << r.error();
    const pid_t child = static_cast<pid_t>(std::stol(r->stdout_data));
    EXPECT_TRUE(check_process_running(name)) << name;
    kill(child, SIGKILL);
  }
  EXPECT_FALSE(check_process_running("kelvora-definitely-not-running-" + tag + "-zz"));
  // An empty pattern matches any text, so it has to be turned down, not searched for.
  EXPECT_FALSE(check_process_running(""));
}

namespace {
// Signal 0 only asks whether the process exists. A zombie still does, so ESRCH proves that it was
// reaped as well.
bool process_gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
}  // namespace

// A child that ignores SIGTERM, with a helper holding its output pipe: the
// wait ends at the time-out, terminate changes nothing, kill from another
// thread ends the whole group, and the wait returns without waiting for the
// helper's pipe.
TEST(ChildProcess, KillFromAnotherThreadEndsADeafChildAndItsHelper) {
  // An ignored signal stays ignored in programs the shell starts, so both sleeps are deaf to
  // SIGTERM too.
  auto started = ChildProcess::start({"/bin/sh", "-c", "trap '' TERM; echo ready; sleep 30 & sleep 30"}, {});
  ASSERT_TRUE(started) << started.error();
  auto child = std::move(started).value();
  auto first = child->communicate(0.5);
  EXPECT_TRUE(first.timed_out);
  // Output read before the time-out is handed back with it.
  EXPECT_EQ(first.stdout_data, "ready\n");
  // True means that the signal was sent, not that the child ended.
  EXPECT_TRUE(child->terminate());
  EXPECT_TRUE(child->communicate(0.3).timed_out);  // deaf to SIGTERM
  std::thread killer([&] { EXPECT_TRUE(child->kill()); });
  const auto t0 = std::chrono::steady_clock::now();
  auto out = child->communicate(10.0);
  killer.join();
  EXPECT_FALSE(out.timed_out);
  // Far below the 10 second limit and the 30 second sleeps, so only the kill can have ended the
  // wait.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 5.0);
  // Death by a signal is reported as the negative signal number, here -9.
  EXPECT_EQ(child->returncode(), -SIGKILL);
  // Reaped: no more signals go out under its id.
  EXPECT_FALSE(child->terminate());
  EXPECT_FALSE(child->kill());
}

// Input, both outputs and the exit code through the pipes; the destructor of
// a handle whose child still runs kills and reaps it.
TEST(ChildProcess, FeedsInputReadsOutputsAndNeverLeavesAChildBehind) {
  ChildProcess::Options o;
  // More than a pipe usually holds, so the input cannot be written in one go before the child
  // starts reading.
  o.input = std::string(200000, 'x');
  o.env = std::map<std::string, std::string>{{"ONLY", "1"}};
  auto started = ChildProcess::start({"/bin/sh", "-c", "wc -c; echo $ONLY-$HOME >&2; exit 4"}, o);
  ASSERT_TRUE(started) << started.error();
  auto out = (*started)->communicate(20.0);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.stdout_data, "200000\n");
  // HOME is empty in the child because only ONLY was passed on.
  EXPECT_EQ(out.stderr_data, "1-\n");
  EXPECT_EQ((*started)->returncode(), 4);

  int pid = 0;
  {
    auto running = ChildProcess::start({"/bin/sleep", "30"}, {});
    ASSERT_TRUE(running);
    // The pid is kept outside the block because the handle is destroyed at its end, before the
    // check below.
    pid = (*running)->pid();
    EXPECT_FALSE((*running)->wait(0.05));
  }
  EXPECT_TRUE(process_gone(pid));  // not even a zombie
  EXPECT_FALSE(ChildProcess::start({"sleep", "1"}, {}));  // a bare name needs search_path
}

/*
 * Checks the lock that marks a running instance, both between guards in this process and against
 * second launches, which are this same test executable run again. launch_second picks one
 * SingleInstanceChild test by filter and passes the lock name, folder and window marker in
 * environment variables; the child answers through its exit code. Without the marker variable
 * those child tests skip themselves. The window test also needs an X display, where it compares
 * the stacking order before and after a launch.
 */
#include "platform/single_instance.hpp"
#include "platform/subprocess_utils.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
// X11 after GoogleTest: its macros (None, Bool, Status) clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

using namespace kelvora;
using namespace kelvora::platform;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// Child role of this very executable: run as a second launch and report the
// outcome through the exit code (0: another instance runs, 10: acquired).
constexpr int kAcquired = 10;

// The map becomes the child's environment, so everything it needs, such as DISPLAY, has to be
// copied along. Splitting at the first '=' keeps later ones in the value: "A=b=c" gives A the
// value "b=c".
std::map<std::string, std::string> current_env() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  return env;
}

// Blocks until the child has ended, for at most 20 seconds, and returns its exit code. If the
// launch itself fails, it records a test failure and returns -1, which matches neither outcome.
int launch_second(const std::string& name, const fs::path& runtime, const std::string& marker,
                  const char* role = "SingleInstanceChild.Run") {
  auto env = current_env();
  env["KLVR_SINGLE_INSTANCE_NAME"] = name;
  env["XDG_RUNTIME_DIR"] = runtime.string();
  env["KELVORA_TEST_INSTANCE_CHILD"] = marker;
  ProcessOptions o;
  o.env = env;
  o.timeout = 20.0;
  // This path names the running binary whatever folder or name the tests were started by.
  auto r = run_hidden({"/proc/self/exe", std::string("--gtest_filter=") + role}, o);
  if (!r) {
    ADD_FAILURE() << r.error();
    return -1;
  }
  return r->returncode;
}

struct XWin {
  Display* d;
  Window w;
};

// Sets the title in both the old and the UTF-8 property. Without a pid the property is left out,
// so such a window can be recognised only by its title.
Window make_window(Display* d, const std::string& title, std::optional<long> pid, bool map) {
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 200, 150, 0, 0, 0xffffff);
  XStoreName(d, w, title.c_str());
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  if (pid) {
    // Xlib takes 32-bit property data as an array of long, even where long has 64 bits, so the
    // value must be held in a long.
    long v = *pid;
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&v), 1);
  }
  // Raising on mapping puts the newest window on top, so the order of the make_window calls
  // decides which one covers the other.
  if (map) XMapRaised(d, w);
  // Waits until the server has carried out the requests; otherwise another process could look
  // before the window or its properties exist.
  XSync(d, False);
  return w;
}

// Position in the stacking order of the root's children (higher is nearer the top).
int stack_index(Display* d, Window w) {
  Window r = 0, p = 0, *kids = nullptr;
  unsigned int n = 0;
  XSync(d, False);
  // The server lists children from bottom to top, so the index serves as height. The result is -1
  // if the query fails or the window is not a direct child of the root, as when a window manager
  // puts it inside a frame.
  if (!XQueryTree(d, DefaultRootWindow(d), &r, &p, &kids, &n)) return -1;
  int idx = -1;
  for (unsigned int i = 0; i < n; ++i)
    if (kids[i] == w) idx = static_cast<int>(i);
  if (kids) XFree(kids);
  return idx;
}

// The zeroed structure reads as unmapped, so a failed query gives false.
bool is_mapped(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  return a.map_state == IsViewable;
}

}  // namespace

TEST(SingleInstanceChild, Run) {
  const char* marker = std::getenv("KELVORA_TEST_INSTANCE_CHILD");
  if (!marker) GTEST_SKIP() << "child role of the single-instance tests";
  SingleInstanceGuard g;
  auto folder = runtime_dir();
  // A missing runtime folder counts as not acquired. Unlike the calls made inside the tests, this
  // one passes true and the marker, which the window raising test relies on.
  const bool acquired = folder && g.acquire(instance_name(), *folder, true, marker);
  // Ends at once, before GoogleTest can set its own exit code and without running destructors, so
  // the guard does not release the lock itself.
  std::_Exit(acquired ? kAcquired : 0);
}

// The entry point's guard in a second launch.
TEST(SingleInstanceChild, ProcessGuard) {
  if (!std::getenv("KELVORA_TEST_INSTANCE_CHILD")) GTEST_SKIP() << "child role of the single-instance tests";
  std::_Exit(acquire_single_instance(true) ? kAcquired : 0);
}

// Outside Windows a second launch beside a running one starts too: the
// entry point's guard never ends it (before, it ended with code 0 and no window).
TEST(SingleInstance, EntryPointGuardLetsASecondLaunchRun) {
  kelvora::testing::TempDir dir;
  const char* was = std::getenv("XDG_RUNTIME_DIR");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  const std::optional<std::string> runtime_before = was ? std::optional<std::string>(was) : std::nullopt;
  setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  setenv("KLVR_SINGLE_INSTANCE_NAME", "entry-point", 1);
  ASSERT_TRUE(acquire_single_instance(false));
  // ProcessGuard goes through acquire_single_instance while Run uses the guard class directly,
  // which is why 10 is right here although Run gives 0 for a name already held.
  EXPECT_EQ(launch_second("entry-point", dir.path(), "unused-marker", "SingleInstanceChild.ProcessGuard"), kAcquired);
  EXPECT_TRUE(acquire_single_instance(false));  // again in the same process
  release_single_instance();
  release_single_instance();  // twice: no effect
  unsetenv("KLVR_SINGLE_INSTANCE_NAME");
  if (runtime_before) setenv("XDG_RUNTIME_DIR", runtime_before->c_str(), 1);
  else unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstance, NameFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::string expected;
  };
  // Unset, empty and blank values all fall back to the base name; otherwise only the blanks around
  // the value are cut.
  const Case cases[] = {
      {nullptr, std::string(BASE_INSTANCE_NAME)},
      {"   \t ", std::string(BASE_INSTANCE_NAME)},
      {"", std::string(BASE_INSTANCE_NAME)},
      {"  run-7 ", "run-7"},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("KLVR_SINGLE_INSTANCE_NAME", c.value, 1);
    else unsetenv("KLVR_SINGLE_INSTANCE_NAME");
    EXPECT_EQ(instance_name(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // The environment belongs to the whole process, so the last value would reach later tests.
  unsetenv("KLVR_SINGLE_INSTANCE_NAME");
}

// The first two names differ only in a backslash against an underscore. Merely replacing
// unsuitable characters would give both the same file, and two unrelated instances would block
// each other. The third must become a single file name inside the folder despite its slashes.
TEST(SingleInstance, LockPathsAreSafeAndDistinct) {
  const fs::path dir = "/run/x";
  auto a = instance_lock_path(dir, "Local\\Kelvora_Pro_SingleInstance");
  auto b = instance_lock_path(dir, "Local_Kelvora_Pro_SingleInstance");
  auto c = instance_lock_path(dir, "../../etc/passwd");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir);
  EXPECT_EQ(c.parent_path(), dir);
  EXPECT_EQ(c.filename().string().find('/'), std::string::npos);
}

TEST(SingleInstance, SecondAcquireFailsUntilReleasedAndRecordsPid) {
  kelvora::testing::TempDir dir;
  SingleInstanceGuard first, second;
  ASSERT_TRUE(first.acquire("alpha", dir.path(), false));
  EXPECT_TRUE(first.held());
  // Two guards in one process must exclude each other. A lock owned by the process as a whole, as
  // POSIX record locks are, would let this call succeed.
  EXPECT_FALSE(second.acquire("alpha", dir.path(), false));
  EXPECT_FALSE(second.held());
  // The failed acquire is what supplies the holder's pid, here our own.
  ASSERT_TRUE(second.other_pid().has_value());
  EXPECT_EQ(*second.other_pid(), getpid());
  SingleInstanceGuard other_name;
  EXPECT_TRUE(other_name.acquire("beta", dir.path(), false));
  first.release();
  first.release();  // twice: no effect
  // A guard that was refused can be used again once the holder has let go.
  EXPECT_TRUE(second.acquire("alpha", dir.path(), false));
  SingleInstanceGuard never;
  never.release();  // without acquire: no effect
}

// A true result from acquire means "go on running", not "the lock is ours"; only held() tells the
// two apart.
TEST(SingleInstance, UnusableFolderLetsTheProcessRun) {
  SingleInstanceGuard g;
  EXPECT_TRUE(g.acquire("x", "/nonexistent/folder/for/locks", false));
  EXPECT_FALSE(g.held());
}

TEST(SingleInstance, LockDiesWithTheProcess) {
  kelvora::testing::TempDir dir;
  // A child takes the lock and ends without releasing it; the next launch must start.
  ASSERT_EQ(launch_second("crash", dir.path(), "unused-marker"), kAcquired);
  // The child has already ended when launch_second returns, so whatever it left in the folder must
  // not count as a lock.
  SingleInstanceGuard g;
  EXPECT_TRUE(g.acquire("crash", dir.path(), false));
}

TEST(SingleInstance, SecondLaunchRaisesTheRunningWindow) {
  // Windows of other tests on the shared display come and go while we look.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "needs a display";
  struct Case {
    const char* what;
    bool first_has_pid;
    const char* cover_title;  // a window stacked above the running one
    bool map_first;
    bool expect_raised;
  };
  // In the first row both titles carry the marker, so only the pid tells the right window from the
  // cover. The other rows leave the pid out and depend on the title.
  const Case cases[] = {
      {"own window found by pid over another titled window", true, "MARK folder window", true, true},
      {"window found by title", false, "Some other program", true, true},
      {"withdrawn window is not raised", false, "Some other program", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvora::testing::TempDir dir;
    // Pid and counter keep windows of other runs and earlier rows from matching: process 4711 uses
    // "MARK4711-0", then "MARK4711-1".
    const std::string marker = "MARK" + std::to_string(getpid()) + "-" + std::to_string(n++);
    SingleInstanceGuard held;
    ASSERT_TRUE(held.acquire("shared", dir.path(), false));
    Window first = make_window(d, marker + " v4.2.6 - first", c.first_has_pid ? std::optional<long>(getpid()) : std::nullopt,
                               c.map_first);
    std::string cover_title = c.cover_title;
    // A table title starting with MARK is only a placeholder for the real marker, so the first
    // cover becomes "MARK4711-0 folder".
    if (cover_title.rfind("MARK", 0) == 0) cover_title = marker + " folder";
    Window cover = make_window(d, cover_title, std::nullopt, true);
    if (c.map_first) {
      // The cover must really be on top beforehand, or the later comparison could pass without any
      // raise.
      ASSERT_LT(stack_index(d, first), stack_index(d, cover));
    }
    EXPECT_EQ(launch_second("shared", dir.path(), marker), 0);
    if (c.expect_raised) {
      EXPECT_GT(stack_index(d, first), stack_index(d, cover));
    } else {
      EXPECT_FALSE(is_mapped(d, first));
    }
    XDestroyWindow(d, first);
    XDestroyWindow(d, cover);
    XSync(d, False);
  }
  XCloseDisplay(d);
}

TEST(SingleInstance, DifferentNamesBothRun) {
  kelvora::testing::TempDir dir;
  SingleInstanceGuard held;
  ASSERT_TRUE(held.acquire("one", dir.path(), false));
  EXPECT_EQ(launch_second("two", dir.path(), "unused-marker"), kAcquired);
  // The same launch with the held name gives 0, which shows that the 10 above comes from the name
  // and not from a child looking in another folder.
  EXPECT_EQ(launch_second("one", dir.path(), "unused-marker"), 0);
}

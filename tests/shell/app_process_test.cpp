// The real application binary, as users start it: two processes on one display.
#include "platform/subprocess_utils.hpp"
#include "support/app_driver.hpp"
#include "support/temp_dir.hpp"
#include "ui/tk/tk.hpp"

#include <gtest/gtest.h>
// X11 after GoogleTest and our headers: its macros (None, Bool, Status) clash with their names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

extern char** environ;

using namespace kelvora;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

fs::path app_binary() {
  // build/tests/test_shell -> build/kelvora
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kelvora";
}

std::map<std::string, std::string> app_env(const std::string& name, const fs::path& runtime) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["KLVR_SINGLE_INSTANCE_NAME"] = name;
  env["XDG_RUNTIME_DIR"] = runtime.string();
  env.erase("KELVORA_TEST_SHELL_CHILD");
  return env;
}

// A running application process (started in `cwd`, since a source run makes its folders there).
struct App {
  pid_t pid = -1;
  App(const std::string& name, const fs::path& runtime, const fs::path& cwd) {
    std::vector<std::string> env_store;
    for (const auto& [k, v] : app_env(name, runtime)) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string bin = app_binary().string();
    char* argv[] = {const_cast<char*>(bin.c_str()), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Exit code, or -1 when it did not end within the limit (then it is killed).
  int wait(double seconds) {
    const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (SteadyClock::now() < end) {
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  ~App() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

std::optional<long> window_pid(Display* d, Window w) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &actual, &format, &n,
                         &after, &data) != Success || !data || n < 1) {
    if (data) XFree(data);
    return std::nullopt;
  }
  long v = *reinterpret_cast<long*>(data);
  XFree(data);
  return v;
}

std::vector<Window> root_children(Display* d) {
  Window r, p, *kids = nullptr;
  unsigned int n = 0;
  XSync(d, False);
  std::vector<Window> out;
  if (XQueryTree(d, DefaultRootWindow(d), &r, &p, &kids, &n))
    for (unsigned int i = 0; i < n; ++i) out.push_back(kids[i]);
  if (kids) XFree(kids);
  return out;
}

// The shown top-level window of process `pid` (0 until it appears).
Window wait_for_window(Display* d, pid_t pid, double seconds) {
  const auto end = SteadyClock::now() + std::chrono::duration<double>(seconds);
  while (SteadyClock::now() < end) {
    for (Window w : root_children(d)) {
      XWindowAttributes a{};
      if (window_pid(d, w) == pid && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

std::string window_name(Display* d, Window w) {
  Atom actual;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string s;
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &n, &after, &data) == Success &&
      data)
    s.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return s;
}

// The close box: WM_DELETE_WINDOW as a window manager sends it.
void send_close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

}  // namespace

// The ThreadSanitizer build makes no application binary; these run in the normal build.
#if defined(__SANITIZE_THREAD__)
#define SKIP_WITHOUT_APP() GTEST_SKIP() << "no application binary in this build"
#else
#define SKIP_WITHOUT_APP() (void)0
#endif

// Outside Windows a second launch beside a running one starts a window of its
// own (it used to end with code 0 after about 1.4 s, with no window and no word).
TEST(AppProcess, ASecondLaunchRunsBesideTheFirst) {
  SKIP_WITHOUT_APP();
  ASSERT_TRUE(fs::exists(app_binary())) << app_binary();
  // Windows of other tests on the shared display come and go while we look.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  kelvora::testing::TempDir runtime, work;
  const std::string name = "kelvora-test-" + std::to_string(getpid());
  App first(name, runtime.path(), work.path());
  ASSERT_GT(first.pid, 0);
  Window w = wait_for_window(d, first.pid, 20.0);
  ASSERT_NE(w, 0u) << "the first instance never showed its window";
  EXPECT_EQ(window_name(d, w), "Kelvora v4.2.6 - 图像创作与版权保护工具");
  // A source run prepared its folders in the working folder.
  for (const char* f : {"config", "temp", "cache"}) EXPECT_TRUE(fs::is_directory(work / f)) << f;

  // The same user, the same name, the same folders.
  App second(name, runtime.path(), work.path());
  Window w2 = wait_for_window(d, second.pid, 20.0);
  EXPECT_NE(w2, 0u) << "the second launch showed no window";
  EXPECT_EQ(first.wait(0.0), -1);  // both still run
  EXPECT_EQ(second.wait(0.0), -1);

  // Closing: the shutdown runs and each process ends with 0.
  send_close(d, w);
  EXPECT_EQ(first.wait(15.0), 0);
  if (w2) send_close(d, w2);
  EXPECT_EQ(second.wait(15.0), 0);
  XCloseDisplay(d);
}

TEST(AppProcess, InterruptEndsWithZeroAndNoDisplayWithOne) {
  SKIP_WITHOUT_APP();
  kelvora::testing::TempDir runtime, work;
  const std::string name = "kelvora-test-int-" + std::to_string(getpid());
  {
    App app(name, runtime.path(), work.path());
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(wait_for_window(d, app.pid, 20.0), 0u);
    XCloseDisplay(d);
    kill(app.pid, SIGINT);
    EXPECT_EQ(app.wait(10.0), 0);
  }
  // Without a display Tk cannot start: a message and exit code 1.
  platform::ProcessOptions o;
  o.env = app_env(name + "-nodisplay", runtime.path());
  o.env->erase("DISPLAY");
  o.cwd = work.path();
  o.timeout = 20.0;
  auto r = platform::run_hidden({app_binary().string()}, o);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->returncode, 1);
  EXPECT_NE(r->stderr_data.find("Tcl/Tk"), std::string::npos) << r->stderr_data;
}

// Every tool shown once, the recorder opened, then the window closed: the
// tools save what they keep, every window leaves the screen, and nothing
// keeps the process: the widget tree with its pictures is not taken apart on
// the way out (Tk freeing them one by one held the process a second or more
// after its window had gone).
TEST(AppProcess, EveryToolShownThenClosedLeavesNothingToWaitFor) {
  SKIP_WITHOUT_APP();
  ASSERT_TRUE(fs::exists(app_binary())) << app_binary();
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto tk = ui::tk::Tk::create({.app_name = "kelvora-test-driver", .withdraw_root = true});
  ASSERT_TRUE(tk) << tk.error();
  kelvora::testing::TempDir runtime, work;
  App app("kelvora-test-close-" + std::to_string(getpid()), runtime.path(), work.path());
  ASSERT_GT(app.pid, 0);
  const Window w = wait_for_window(d, app.pid, 60.0);
  ASSERT_NE(w, 0u) << "the application never showed its window";
  kelvora::testing::AppDriver drive(*tk.value(), app.pid);
  ASSERT_TRUE(drive.connect(60.0)) << "the application's interpreter never answered";
  ASSERT_EQ(drive.show_every_tool(), "");

  // Taking the widget tree apart would pass through `destroy .`: the
  // application's own interpreter notes it in a file.
  const fs::path taken_apart = work.path() / "taken_apart";
  ASSERT_EQ(drive.send("trace add execution destroy enter [list apply {{file cmd op} {"
                       "if {[lindex $cmd 1] eq \".\"} { set h [open $file w]; puts $h yes; close $h } }} {" +
                       taken_apart.string() + "}]"),
            "");
  const fs::path settings = work.path() / "config" / "user_config.json";
  struct stat before {};
  const bool had_settings = ::stat(settings.c_str(), &before) == 0;

  send_close(d, w);
  EXPECT_EQ(app.wait(120.0), 0);
  EXPECT_FALSE(fs::exists(taken_apart)) << "the close took the widget tree apart before the process ended";
  // What the tools keep was written at the close.
  struct stat after {};
  ASSERT_EQ(::stat(settings.c_str(), &after), 0) << settings;
  if (had_settings) {
    EXPECT_TRUE(after.st_mtim.tv_sec > before.st_mtim.tv_sec ||
                (after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec > before.st_mtim.tv_nsec));
  }
  XCloseDisplay(d);
}

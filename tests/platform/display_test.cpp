/*
 * Checks screen scale, screen size, work area and window class against literal xdpyinfo text,
 * against Xvfb servers started here, and with no reachable display. The measuring functions take
 * no display argument, so a test steers them through DISPLAY, which belongs to the whole process.
 * PrivateXServer therefore has to exist before anything is measured or opened, and its destructor
 * puts the old value back. Properties and windows are made over a separate Xlib connection and
 * synced before the platform functions look for them.
 */
#include "platform/display.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

using namespace kelvora::platform;

TEST(XdpyinfoScale, ParsesTheFirstResolutionLine) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<double> expected;
  };
  // The scale is the dpi divided by 96, so 120 gives 1.25. The 192x96 row shows that the
  // horizontal number of the first resolution line decides: 192 / 96 = 2.0, whatever the second
  // line says.
  const Case cases[] = {
      {"96 dpi", "screen #0:\n  dimensions:    1920x1080 pixels\n  resolution:    96x96 dots per inch\n", 1.0},
      {"120 dpi", "  resolution:    120x120 dots per inch\n", 1.25},
      {"144 dpi", "  resolution:    144x144 dots per inch\n", 1.5},
      {"192 dpi", "  resolution:    192x96 dots per inch\n  resolution:    96x96 dots per inch\n", 2.0},
      {"no resolution line", "name of display:    :99\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_xdpyinfo_scale(c.output), c.expected) << c.name;
  // A resolution line without a number throws, unlike output with no such line, which gives
  // nullopt.
  EXPECT_THROW(parse_xdpyinfo_scale("  resolution: abcxdef\n"), std::invalid_argument);
  EXPECT_THROW(parse_xdpyinfo_scale("  resolution:\n"), std::invalid_argument);
}

namespace {

// A private X server, so the test owns the screen's DPI and root properties.
class PrivateXServer {
 public:
  PrivateXServer(const char* dpi, const char* screen) {
    // Read before start() overwrites DISPLAY; an empty optional records that the variable was
    // unset, so the destructor unsets it again.
    if (const char* old = std::getenv("DISPLAY")) old_display_ = old;
    // Other test runs start servers at the same moment; a start that loses
    // the race for a display number is retried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (start(dpi, screen)) return;
      stop();
    }
    throw std::runtime_error("Xvfb did not start");
  }
  ~PrivateXServer() {
    if (old_display_) ::setenv("DISPLAY", old_display_->c_str(), 1);
    else ::unsetenv("DISPLAY");
    stop();
  }

 private:
  bool start(const char* dpi, const char* screen) {
    // A display number of our own, far from those xvfb-run and other tests
    // pick; a number already taken makes Xvfb exit and the start is retried.
    std::random_device rd;
    // Gives 300 to 3299: a remainder of 45 makes display :345 and the lock file /tmp/.X345-lock.
    const int number = 300 + static_cast<int>(rd() % 3000);
    if (fs_exists("/tmp/.X" + std::to_string(number) + "-lock")) return false;
    display_ = ":" + std::to_string(number);
    // Without -noreset the server would reset when its last client leaves, as the probe connection
    // below does.
    std::vector<std::string> args{"Xvfb", display_, "-screen", "0", screen, "-dpi", dpi, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    // These pointers go into the strings of args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    ::setenv("DISPLAY", display_.c_str(), 1);
    // Polls for about five seconds, 100 rounds of 50 ms. A successful connection is the sign of
    // readiness, since a spawned process may not be listening yet.
    for (int i = 0; i < 100; ++i) {
      // Zero means the child still runs. Any other result leaves nothing to wait for, so pid_ is
      // cleared and stop() cannot signal a reused process id.
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;  // it exited: the number was in use
        return false;
      }
      if (Display* d = XOpenDisplay(nullptr)) {
        XCloseDisplay(d);
        return true;
      }
      ::usleep(50000);
    }
    return false;
  }
  static bool fs_exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }
  void stop() {
    // The guard matters: kill() with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
};

}  // namespace

TEST(DisplayFacts, ReadFromARealServerAt144Dpi) {
  PrivateXServer x("144", "800x600x24");
  DpiReading r = measure_dpi_scale();
  EXPECT_DOUBLE_EQ(r.scale, 1.5);
  EXPECT_EQ(r.error, "");
  auto size = screen_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 800);
  EXPECT_EQ(size->height, 600);
}

TEST(DisplayFacts, NoDisplayMeansScaleOne) {
  const char* old = std::getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":9999", 1);
  EXPECT_DOUBLE_EQ(measure_dpi_scale().scale, 1.0);  // xdpyinfo fails
  EXPECT_FALSE(screen_size());
  EXPECT_FALSE(work_area());
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

TEST(DisplayFacts, WorkAreaOfTheCurrentDesktop) {
  PrivateXServer x("96", "1024x768x24");
  EXPECT_FALSE(work_area());  // no window manager publishes one
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Window root = DefaultRootWindow(d);
  // Two desktops of x, y, width and height. Desktop 1 is made current below, so the second four
  // apply: y 32 and height 700, not 0 and 768. Xlib takes format 32 data as an array of long, even
  // where long has 64 bits.
  long areas[8] = {0, 0, 1024, 768, 0, 32, 1024, 700};
  XChangeProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(areas), 8);
  long current = 1;
  XChangeProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&current), 1);
  // Xlib buffers requests; the properties must reach the server before work_area() asks for them.
  XSync(d, False);
  auto wa = work_area();
  ASSERT_TRUE(wa);
  EXPECT_EQ(wa->y, 32);
  EXPECT_EQ(wa->height, 700);
  EXPECT_EQ(wa->width, 1024);
  XCloseDisplay(d);
}

TEST(DisplayFacts, TaskbarIdentityIsTheWindowClass) {
  PrivateXServer x("96", "640x480x24");
  Display* d = XOpenDisplay(nullptr);
  ASSERT_TRUE(d);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  XSync(d, False);
  EXPECT_TRUE(set_taskbar_identity(w, "Kelvora.Por"));
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(d, w, &hint));
  EXPECT_STREQ(hint.res_name, "kelvora");
  EXPECT_STREQ(hint.res_class, "Kelvora.Por");
  // XGetClassHint allocates both strings and the caller frees them.
  XFree(hint.res_name);
  XFree(hint.res_class);
  XDestroyWindow(d, w);
  // The server must have destroyed the window before the next call names it.
  XSync(d, False);
  EXPECT_FALSE(set_taskbar_identity(w, "Kelvora.Por"));  // the window is gone: a failure, not an exit
  EXPECT_FALSE(set_taskbar_identity(0, "Kelvora.Por"));
  XCloseDisplay(d);
}

TEST(DisplayFacts, OsName) { EXPECT_STREQ(os_name(), "Linux"); }

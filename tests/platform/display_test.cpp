#include "platform/display.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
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
  const Case cases[] = {
      {"96 dpi", "screen #0:\n  dimensions:    1920x1080 pixels\n  resolution:    96x96 dots per inch\n", 1.0},
      {"120 dpi", "  resolution:    120x120 dots per inch\n", 1.25},
      {"144 dpi", "  resolution:    144x144 dots per inch\n", 1.5},
      {"192 dpi", "  resolution:    192x96 dots per inch\n  resolution:    96x96 dots per inch\n", 2.0},
      {"no resolution line", "name of display:    :99\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_xdpyinfo_scale(c.output), c.expected) << c.name;
  EXPECT_THROW(parse_xdpyinfo_scale("  resolution: abcxdef\n"), std::invalid_argument);
  EXPECT_THROW(parse_xdpyinfo_scale("  resolution:\n"), std::invalid_argument);
}

namespace {

// A private X server, so the test owns the screen's DPI and root properties.
class PrivateXServer {
 public:
  PrivateXServer(const char* dpi, const char* screen) {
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
    int fds[2];
    if (::pipe(fds) != 0) return false;
    std::string fd_text = std::to_string(fds[1]);
    std::vector<std::string> args{"Xvfb", "-displayfd", fd_text, "-screen", "0", screen, "-dpi", dpi, "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "Xvfb", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    ::close(fds[1]);
    std::string number;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    // The server must be ours and answering before the test talks to it.
    for (int i = 0; i < 50; ++i) {
      if (Display* d = XOpenDisplay(nullptr)) {
        XCloseDisplay(d);
        return ::waitpid(pid_, nullptr, WNOHANG) == 0;
      }
      ::usleep(100000);
    }
    return false;
  }
  void stop() {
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
  long areas[8] = {0, 0, 1024, 768, 0, 32, 1024, 700};
  XChangeProperty(d, root, XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(areas), 8);
  long current = 1;
  XChangeProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&current), 1);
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
  XFree(hint.res_name);
  XFree(hint.res_class);
  XDestroyWindow(d, w);
  XSync(d, False);
  EXPECT_FALSE(set_taskbar_identity(w, "Kelvora.Por"));  // the window is gone: a failure, not an exit
  EXPECT_FALSE(set_taskbar_identity(0, "Kelvora.Por"));
  XCloseDisplay(d);
}

TEST(DisplayFacts, OsName) { EXPECT_STREQ(os_name(), "Linux"); }

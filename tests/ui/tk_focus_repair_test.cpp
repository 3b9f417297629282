// The display's focus record after a toplevel that held the focus implicitly
// (no window manager: the pointer entered it while the X focus was on the
// root) is destroyed. Tk 8.6 kept a pointer to the freed window there, and
// the next `focus -force` read it: with the freed memory reused, the process
// crashed (as dialogs opened one after another on a shared Xvfb display did).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tk_fixture.hpp"

namespace kelvora::testing {
namespace {

class TkFocusRepair : public TkTest {
 protected:
  // Runs the event loop until `done`, with a generous bound.
  bool pump_until(const std::function<bool()>& done, double seconds = 5.0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!tk().do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  bool viewable(const std::string& path) { return tk().run({"winfo", "viewable", path}) == "1"; }
  std::string focus() { return tk().run({"focus"}); }

  // The X focus goes to the root (a focused toplevel of ours goes away and
  // the focus reverts to its parent), then the pointer enters `.t`: Tk takes
  // the focus implicitly. Then the pointer leaves and Tk gives it back.
  // False when another program on the display took the X focus meanwhile.
  bool take_and_release_implicit_focus() {
    tk().run({"toplevel", ".a", "-width", 40, "-height", 40});
    tk().run({"wm", "geometry", ".a", "40x40+1700+980"});
    if (!pump_until([&] { return viewable(".a"); })) return false;
    tk().run({"focus", "-force", ".a"});
    tk().update();
    tk().run({"destroy", ".a"});
    tk().update();
    tk().run({"event", "generate", ".t", "<Motion>", "-warp", 1, "-x", 30, "-y", 30});
    if (!pump_until([&] { return focus() == ".t"; }, 2.0)) return false;
    tk().run({"event", "generate", ".t", "<Motion>", "-warp", 1, "-x", -40, "-y", -40});
    return pump_until([&] { return focus().empty(); }, 2.0);
  }
};

TEST_F(TkFocusRepair, ForcedFocusAfterAnImplicitlyFocusedToplevelIsDestroyed) {
  // A corner of the screen where other programs' windows seldom are.
  tk().run({"toplevel", ".t", "-width", 120, "-height", 80});
  tk().run({"wm", "geometry", ".t", "120x80+1780+980"});
  tk().run({"toplevel", ".u", "-width", 60, "-height", 60});
  tk().run({"wm", "geometry", ".u", "60x60+1600+980"});
  ASSERT_TRUE(pump_until([&] { return viewable(".t") && viewable(".u"); }));
  bool released = false;
  for (int attempt = 0; attempt < 10 && !released; ++attempt) released = take_and_release_implicit_focus();
  if (!released) GTEST_SKIP() << "the X focus never stayed on the root long enough on this display";

  tk().run({"destroy", ".t"});
  // Fresh allocations of about a window's size take over the freed memory.
  tk().run({"set", "::junk", ""});
  for (int i = 0; i < 64; ++i) tk().run({"lappend", "::junk", std::string(200 + 4 * i, 'A')});
  tk().run({"focus", "-force", ".u"});
  tk().update();
  EXPECT_EQ(focus(), ".u");
}

}  // namespace
}  // namespace kelvora::testing

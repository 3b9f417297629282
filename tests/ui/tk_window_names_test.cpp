// The repair of window names (ui/tk/window_names) on a title that is broken
// in Tcl's own form: the first two bytes of a surrogate half, then no third.
// from_tcl leaves such a name as it is, so the repair must not write it back:
// each write is a property change the repair hears again, and it wrote the
// name over and over for as long as the window lived.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tk_fixture.hpp"
// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/Xlib.h>
#include <tk.h>

namespace kelvora::testing {
namespace {

struct NameWrites {
  Display* display = nullptr;
  Atom name = None;
  int count = 0;
};

int count_name_writes(ClientData client, XEvent* event) {
  auto* w = static_cast<NameWrites*>(client);
  if (event->xany.display == w->display && event->type == PropertyNotify && event->xproperty.atom == w->name &&
      event->xproperty.state == PropertyNewValue)
    ++w->count;
  return 0;
}

class TkWindowNames : public TkTest {
 protected:
  // Runs the event loop for `seconds`.
  void pump_for(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
      if (!tk().do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
};

TEST_F(TkWindowNames, ABrokenSurrogateHalfInATitleIsNotWrittenBackAgainAndAgain) {
  Tk_Window main = Tk_MainWindow(tk().interp());
  ASSERT_NE(main, nullptr);
  NameWrites writes{Tk_Display(main), Tk_InternAtom(main, "_NET_WM_NAME")};
  tk().run({"toplevel", ".t", "-width", 80, "-height", 60});
  tk().run({"wm", "title", ".t", "plain"});
  pump_for(0.3);
  ASSERT_EQ(tk().run({"winfo", "ismapped", ".t"}), "1");
  Tk_CreateGenericHandler(count_name_writes, &writes);
  // ED A0 starts a surrogate half; "y" is no continuation byte.
  tk().run({"wm", "title", ".t", std::string("x\xED\xA0y")});
  pump_for(0.5);
  Tk_DeleteGenericHandler(count_name_writes, &writes);
  // Tk's own write, and not the endless echo of ours.
  EXPECT_GE(writes.count, 1);
  EXPECT_LE(writes.count, 3);
  tk().run({"destroy", ".t"});
}

}  // namespace
}  // namespace kelvora::testing

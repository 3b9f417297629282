#pragma once
// A user's click for GUI tests. Tk hands an event generated for a window that
// is not yet on screen (the toplevel not mapped by the X server yet, which on
// a loaded machine can take a while) to no binding at all: the click would be
// lost. So a click first waits, running the event loop, until the widget is
// viewable. GUI tests only.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/event_loop_wait.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::testing {

// Runs the event loop (and `between`, e.g. a fixture's drain of worker posts)
// until `path` is viewable; a generous bound, not a speed check.
inline ::testing::AssertionResult wait_until_viewable(ui::tk::Tk& tk, const std::string& path,
                                                      const std::function<void()>& between = nullptr,
                                                      double seconds = 30.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    auto viewable = tk.call({"winfo", "viewable", path});
    if (!viewable) return ::testing::AssertionFailure() << path << ": " << viewable.error();
    if (*viewable == "1") return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > end) return ::testing::AssertionFailure() << path << " never became viewable";
    if (between) between();
    if (!tk.do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Pointer in, primary press and release at (x, y) of the widget, once it is viewable.
inline void click_when_viewable(ui::tk::Tk& tk, const std::string& path, int x = 5, int y = 5,
                                const std::function<void()>& between = nullptr) {
  ASSERT_TRUE(wait_until_viewable(tk, path, between));
  tk.run({"event", "generate", path, "<Enter>", "-x", x, "-y", y});
  tk.run({"event", "generate", path, "<ButtonPress-1>", "-x", x, "-y", y});
  tk.run({"event", "generate", path, "<ButtonRelease-1>", "-x", x, "-y", y});
  tk.update();
}

}  // namespace kelvora::testing

// The capture-area selector driven by real events under Xvfb.
#include "tools/gif_recorder/ui/area_selector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>

#include "platform/screen_capture.hpp"
#include "support/x_threads.hpp"
#include "ui/tk/tk.hpp"

using namespace kelvora;
using gif_recorder::AreaSelector;

namespace {

// Equality is defaulted so EXPECT_EQ can compare a reported area with the expected one, field by
// field.
struct Area {
  int x, y, w, h;
  bool operator==(const Area&) const = default;
};

class AreaSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ui::tk::Tk::create(ui::tk::TkOptions{"kelvora", true});
    // The assertion returns from SetUp on a failed start, so value() is reached only when an
    // interpreter exists.
    ASSERT_TRUE(r) << r.error();
    tk_ = std::move(r).value();
    selector_ = std::make_unique<AreaSelector>(*tk_, [this](int x, int y, int w, int h) {
      got_.push_back({x, y, w, h});
      // Asked while the callback is still running, so the tests can tell whether the overlay was
      // destroyed before the area was handed over.
      overlay_open_in_callback_ = tk_->run({"winfo", "exists", overlay_seen_}) == "1";
    });
  }
  void TearDown() override {
    // The selector was built on *tk_, so it has to go before the interpreter does.
    selector_.reset();
    tk_.reset();
  }
  // Runs the Tk event loop on this thread until the condition holds. The condition is checked
  // after each update, so it sees the effect of events just handled; running out of time gives
  // false.
  bool pump_until(const std::function<bool()>& done, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      tk_->update();
      if (done()) return true;
    }
    return false;
  }
  // Opens the overlay and waits until its canvas is on screen.
  void open() {
    selector_->start_selection();
    ASSERT_TRUE(selector_->selecting());
    // Kept as a copy because the callback and the checks after a drag ask about this window once
    // the selection is over.
    overlay_seen_ = selector_->overlay_path();
    ASSERT_TRUE(pump_until([&] { return tk_->run({"winfo", "viewable", selector_->canvas_path()}) == "1"; }));
  }
  void event(const std::string& type, int x, int y) {
    // The coordinates are relative to the canvas, and -warp 0 leaves the real pointer where it is.
    tk_->run({"event", "generate", selector_->canvas_path(), type, "-x", x, "-y", y, "-button", 1, "-warp", 0});
    tk_->update();
  }
  void drag(int x0, int y0, int x1, int y1) {
    event("<ButtonPress-1>", x0, y0);
    // Two motions, first to the midpoint and then to the end: from (10, 20) to (60, 90) the first
    // lands on (35, 55). State 256 is 1 << 8, X's mask for button 1 being held.
    tk_->run({"event", "generate", selector_->canvas_path(), "<B1-Motion>", "-x", (x0 + x1) / 2, "-y", (y0 + y1) / 2,
              "-state", 256});
    tk_->run({"event", "generate", selector_->canvas_path(), "<B1-Motion>", "-x", x1, "-y", y1, "-state", 256});
    tk_->update();
    event("<ButtonRelease-1>", x1, y1);
  }

  std::unique_ptr<ui::tk::Tk> tk_;
  std::unique_ptr<AreaSelector> selector_;
  std::vector<Area> got_;
  std::string overlay_seen_;
  // Starts true, so a check for false can pass only after a callback has run and found the overlay
  // gone.
  bool overlay_open_in_callback_ = true;
};

}  // namespace

TEST_F(AreaSelectorTest, ADragOverTenPixelsEachWayReachesTheCallback) {
  struct Case {
    const char* name;
    int x0, y0, x1, y1;
    std::optional<Area> area;
  };
  // Both sides must exceed ten pixels: 11 x 11 is reported, while 10 x 50 and 50 x 10 each fail on
  // one side. The reverse drag from (300, 250) to (100, 50) must come back with its top left
  // corner at (100, 50) and positive sizes of 200.
  const Case cases[] = {
      {"11 x 11", 100, 100, 111, 111, Area{100, 100, 11, 11}},
      {"reverse drag", 300, 250, 100, 50, Area{100, 50, 200, 200}},
      {"from the corner", 0, 0, 640, 360, Area{0, 0, 640, 360}},
      {"10 x 50", 100, 100, 110, 150, std::nullopt},
      {"50 x 10", 100, 100, 150, 110, std::nullopt},
      {"a click", 200, 200, 200, 200, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got_.clear();
    open();
    EXPECT_EQ(selector_->overlay_rect().width, std::stoi(tk_->run({"winfo", "screenwidth", "."})));
    EXPECT_EQ(tk_->run({"wm", "overrideredirect", overlay_seen_}), "1");
    // The hint and, during the drag, one red rectangle.
    EXPECT_EQ(tk_->run({selector_->canvas_path(), "itemcget", "all", "-text"}), "拖拽选择录制区域，按ESC取消");
    // Real drags are sent step by step here, because the rectangle has to be read between the
    // motion and the release. The click has no extent to read and goes through drag().
    if (c.x0 != c.x1) {
      event("<ButtonPress-1>", c.x0, c.y0);
      tk_->run({"event", "generate", selector_->canvas_path(), "<B1-Motion>", "-x", c.x1, "-y", c.y1, "-state", 256});
      tk_->update();
      // Tk prints canvas coordinates as floating point numbers, smaller corner first, so the
      // reverse drag reads "100.0 50.0 300.0 250.0".
      EXPECT_EQ(tk_->run({selector_->canvas_path(), "coords", "selection"}),
                std::to_string(std::min(c.x0, c.x1)) + ".0 " + std::to_string(std::min(c.y0, c.y1)) + ".0 " +
                    std::to_string(std::max(c.x0, c.x1)) + ".0 " + std::to_string(std::max(c.y0, c.y1)) + ".0");
      EXPECT_EQ(tk_->run({selector_->canvas_path(), "itemcget", "selection", "-outline"}), "red");
      event("<ButtonRelease-1>", c.x1, c.y1);
    } else {
      drag(c.x0, c.y0, c.x1, c.y1);
    }
    EXPECT_FALSE(selector_->selecting());
    EXPECT_EQ(tk_->run({"winfo", "exists", overlay_seen_}), "0");
    if (c.area) {
      ASSERT_EQ(got_.size(), 1u);
      EXPECT_EQ(got_[0], *c.area);
      EXPECT_FALSE(overlay_open_in_callback_);
    } else {
      EXPECT_TRUE(got_.empty());
    }
  }
}

TEST_F(AreaSelectorTest, EscapeClosesWithoutACallbackAndASecondStartChangesNothing) {
  open();
  const std::string first = selector_->overlay_path();
  selector_->start_selection();
  // An unchanged path shows that the second start kept the open overlay instead of building
  // another.
  EXPECT_EQ(selector_->overlay_path(), first);
  // The button is pressed and never released, so Escape arrives in the middle of a drag.
  event("<ButtonPress-1>", 50, 50);
  tk_->run({"event", "generate", selector_->canvas_path(), "<B1-Motion>", "-x", 200, "-y", 200, "-state", 256});
  // Tk sends key events to the window with the focus, so the key must wait until the overlay holds
  // it.
  ASSERT_TRUE(pump_until([&] { return tk_->run({"focus"}) == first; }));
  tk_->run({"event", "generate", first, "<KeyPress-Escape>"});
  ASSERT_TRUE(pump_until([&] { return !selector_->selecting(); }));
  EXPECT_EQ(tk_->run({"winfo", "exists", first}), "0");
  EXPECT_TRUE(got_.empty());
  // It can be started again.
  open();
  // A full drag after the cancelled one: 60 - 10 and 90 - 20 give the 50 x 70 area, and a single
  // entry shows that nothing was left over from the first attempt.
  drag(10, 20, 60, 90);
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0], (Area{10, 20, 50, 70}));
}

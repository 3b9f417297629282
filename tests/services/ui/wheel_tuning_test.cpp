// Scroll-wheel tuning of the themed scrollable frames.
#include "services/ui/wheel_tuning.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ui/themed/scrollable.hpp"
#include "ui/themed_fixture.hpp"

using namespace kelvora;
using namespace kelvora::services;
using ui::themed::Frame;
using ui::themed::ScrollableFrame;

namespace {

// The tuning belongs to the process and not to a frame, so the fixture clears it and its
// environment variable both before and after each test.
class WheelTest : public kelvora::testing::ThemedTest {
 protected:
  void SetUp() override {
    // The base class comes first here and last in TearDown, so the toolkit exists during all of
    // this fixture's own steps.
    ThemedTest::SetUp();
    ::unsetenv("YZ_DISABLE_WHEEL_TUNING");
    reset_scroll_wheel_tuning_for_tests();
    tk().run({"wm", "geometry", ".", "400x300+0+0"});
  }
  void TearDown() override {
    reset_scroll_wheel_tuning_for_tests();
    ::unsetenv("YZ_DISABLE_WHEEL_TUNING");
    ThemedTest::TearDown();
  }
  // A frame with tall content; returns the widget the wheel is turned over.
  std::pair<ScrollableFrame*, std::string> frame() {
    // The content is 3000 pixels tall in a view of 120, so no test scroll comes near the lower
    // end. The update lays the frame out before the first wheel event arrives.
    auto* sf = root().add<ScrollableFrame>({{"width", 300}, {"height", 120}});
    sf->pack({"-side", "left"});
    auto* tall = sf->add<Frame>({{"width", 280}, {"height", 3000}});
    tall->pack();
    tk().update();
    return {sf, tall->path()};
  }
  // Only <MouseWheel> takes a -delta; for the button events the button number tells the direction,
  // and Tk rejects the option. The final update lets the scrolling finish before the view is read.
  void turn(const std::string& over, const std::string& seq, int delta = 0) {
    if (seq == "<MouseWheel>")
      tk().run({"event", "generate", over, seq, "-delta", delta, "-x", 5, "-y", 5});
    else
      tk().run({"event", "generate", over, seq, "-x", 5, "-y", 5});
    tk().update();
  }
};

}  // namespace

TEST_F(WheelTest, EnvironmentSwitch) {
  struct Case {
    const char* value;
    bool off;
  };
  // The value is trimmed and compared without regard to case, so "  TRUE  " switches the tuning
  // off. "on" is not among the accepted words and leaves it working.
  for (const auto& c : {Case{"  TRUE  ", true}, Case{"yes", true}, Case{"1", true}, Case{"on", false},
                        Case{"0", false}, Case{"", false}}) {
    ::setenv("YZ_DISABLE_WHEEL_TUNING", c.value, 1);
    // The tuning can be applied only once until it is reset. Without this line a later round would
    // get false from the call for the wrong reason.
    reset_scroll_wheel_tuning_for_tests();
    EXPECT_EQ(wheel_tuning_switched_off(), c.off) << '"' << c.value << '"';
    EXPECT_EQ(apply_scroll_wheel_tuning(), !c.off) << '"' << c.value << '"';
    EXPECT_EQ(ScrollableFrame::default_wheel_unit_pixels(), c.off ? 1 : 3) << '"' << c.value << '"';
  }
}

TEST_F(WheelTest, OneNotchScrollsSixtyPixelsForBothEventKinds) {
  auto [before, before_over] = frame();  // made before the tuning: 1-pixel units
  ASSERT_TRUE(apply_scroll_wheel_tuning());
  EXPECT_FALSE(apply_scroll_wheel_tuning());  // once per process
  EXPECT_TRUE(tuning_applied());
  auto [sf, over] = frame();
  // A delta of -120 is one notch of 20 units; at 3 pixels each that makes 60. <Button-5> moves the
  // same distance down and <Button-4> moves it back up.
  turn(over, "<MouseWheel>", -120);
  EXPECT_EQ(sf->view_top(), 60);
  turn(over, "<Button-5>");
  EXPECT_EQ(sf->view_top(), 120);
  turn(over, "<Button-4>");
  EXPECT_EQ(sf->view_top(), 60);
  // A frame keeps the unit that was in force when it was made: 20 units of 1 pixel make 20,
  // although the tuning has been applied since.
  turn(before_over, "<MouseWheel>", -120);
  EXPECT_EQ(before->view_top(), 20);
  EXPECT_EQ(sf->view_top(), 60);  // only the frame under the wheel moved
}

TEST_F(WheelTest, UnitPixelsHaveAFloorOfOne) {
  // A unit of 0 would make the wheel do nothing. It is raised to 1, so one notch gives 20 * 1 = 20
  // pixels.
  ASSERT_TRUE(apply_scroll_wheel_tuning(0));
  auto [sf, over] = frame();
  turn(over, "<MouseWheel>", -120);
  EXPECT_EQ(sf->view_top(), 20);
}

TEST_F(WheelTest, DestroyedFramesLeaveNoGlobalBindings) {
  ASSERT_TRUE(apply_scroll_wheel_tuning());
  // Counts are compared with this starting value, so frames alive before the test do not matter.
  const int base = live_scrollable_count();
  auto [a, a_over] = frame();
  auto [b, b_over] = frame();
  EXPECT_EQ(live_scrollable_count(), base + 2);
  a->destroy();
  tk().update();
  EXPECT_EQ(live_scrollable_count(), base + 1);
  // The frame that is left must still scroll: destroying one frame may not take away what the
  // other needs.
  turn(b_over, "<MouseWheel>", -120);
  EXPECT_EQ(b->view_top(), 60);
  b->destroy();
  tk().update();
  EXPECT_EQ(live_scrollable_count(), base);
  // `bind all` with a sequence returns the script bound to it, or an empty string if there is
  // none. After the last frame has gone, all seven sequences must be free again.
  for (const char* seq : {"<MouseWheel>", "<Button-4>", "<Button-5>", "<KeyPress-Shift_L>", "<KeyPress-Shift_R>",
                          "<KeyRelease-Shift_L>", "<KeyRelease-Shift_R>"})
    EXPECT_EQ(tk().run({"bind", "all", seq}), "") << seq;
}

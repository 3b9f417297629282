// The main window's own message boxes and question, in the whole
// application under Xvfb: each is the themed layer's box, owned by the main
// window, with the picture for its kind, the Chinese buttons, the message as
// given, and the answer of the button (or key) the user pressed.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/app_road_fixture.hpp"
#include "support/message_box_driver.hpp"
#include "ui/themed/message_box.hpp"

namespace kelvora::testing {
namespace {

namespace th = ui::themed;

class MainWindowBoxTest : public AppRoadTest {};

// The window takes the keyboard focus in its first second; a box already open
// then keeps it (and so its keys), both when the step runs by itself and
// when it is run while the box is open.
TEST_F(MainWindowBoxTest, ABoxOpenWhileTheWindowStartsKeepsTheKeyboardFocus) {
  start_unsettled();  // the focus step is still to come
  *boxes_alive_ = false;
  std::string focus_after_step, focus_after_own_step, ok;
  MessageBoxDriver driver(tk(), [&](th::MessageBox& b) {
    ok = b.button_path("确定");
    window_->take_focus_unless_a_box_holds_it();
    tk().update();
    focus_after_step = tk().run({"focus"});
    ASSERT_TRUE(pump_until([&] { return window_->startup_focus_step_done(); }, 30));
    tk().update();
    focus_after_own_step = tk().run({"focus"});
    tk().run({"event", "generate", focus_after_own_step.empty() ? b.path() : focus_after_own_step, "<Return>"});
  });
  EXPECT_EQ(window_->show_custom_messagebox("提示", "正在准备"), "确定");
  ASSERT_TRUE(driver.acted());
  EXPECT_EQ(focus_after_step, ok);
  EXPECT_EQ(focus_after_own_step, ok);
  // With no box open the window takes the focus.
  window_->take_focus_unless_a_box_holds_it();
  tk().update();
  EXPECT_EQ(tk().run({"focus"}), ".");
}

TEST_F(MainWindowBoxTest, BoxesAndTheQuestionAreTheThemedBoxAndGiveThePressedAnswer) {
  struct Case {
    const char* what;
    std::function<std::string(shell::MainWindow&)> show;
    std::string icon;
    std::vector<std::string> buttons;
    std::string key;    // sent to the focused button when not empty
    std::string press;  // clicked when no key is sent
    std::string answer;
  };
  const std::string text = "图像已保存到:\n/tmp/a/b.png";
  auto box = [text](const char* icon, std::vector<std::string> extra = {}) {
    return [=](shell::MainWindow& w) { return w.show_custom_messagebox("提示", text, icon, extra); };
  };
  auto question = [text](shell::MainWindow& w) { return std::string(w.show_custom_question("提示", text) ? "是" : "否"); };
  const Case cases[] = {
      {"information", box("info"), "ℹ️", {"确定"}, "", "确定", "确定"},
      {"a warning with an extra button", box("warning", {"打开文件夹"}), "⚠️", {"确定", "打开文件夹"}, "", "打开文件夹",
       "打开文件夹"},
      {"an error closed by Escape", box("error"), "❌", {"确定"}, "<Escape>", "", ""},
      {"the question answered yes", question, "❓", {"是", "否"}, "", "是", "是"},
      {"the question answered no", question, "❓", {"是", "否"}, "", "否", "否"},
      {"the question closed by Escape", question, "❓", {"是", "否"}, "<Escape>", "", "否"},
  };
  start();
  *boxes_alive_ = false;  // the test answers the boxes itself
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string message, transient, window_box;
    std::vector<std::string> buttons;
    std::string icon;
    MessageBoxDriver driver(tk(), [&](th::MessageBox& b) {
      window_box = window_->open_message_box();
      message = b.message();
      icon = b.options().icon;
      buttons = MessageBoxDriver::captions(b);
      transient = tk().run({"wm", "transient", b.path()});
      if (!c.key.empty())
        tk().run({"event", "generate", tk().run({"focus"}), c.key});
      else
        MessageBoxDriver::click(tk(), window_->message_box_button(c.press));
    });
    const std::string answer = c.show(*window_);
    ASSERT_TRUE(driver.acted());
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(message, text);
    EXPECT_EQ(icon, c.icon);
    EXPECT_EQ(buttons, c.buttons);
    EXPECT_EQ(transient, ".");
    EXPECT_FALSE(window_box.empty()) << "the window knows its open box";
    EXPECT_TRUE(window_->open_message_box().empty());
    EXPECT_EQ(window_->message_box(), nullptr);
  }
}

}  // namespace
}  // namespace kelvora::testing

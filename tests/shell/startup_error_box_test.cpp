// The box a failed start shows: the application's own themed box, through
// the dialog service, even when the start failed before the window (or the
// interpreter) was made, with "确定" and the whole message.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shell/app_startup.hpp"
#include "support/message_box_driver.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/message_box.hpp"

namespace kelvora::testing {
namespace {

namespace th = ui::themed;

// What the box showed while it was open.
struct SeenBox {
  bool shown = false;
  std::string title, message, icon, transient_for;
  std::vector<std::string> buttons;
};

// The real service, with a driver armed on the interpreter the box is shown
// in: it reads the box and presses "确定".
class WatchedBoxes final : public ui::DialogService {
 public:
  Status show_message(const ui::MessageRequest& r) override {
    ui::tk::Tk* tk = ui::tk::Tk::current();
    if (!tk) return Status::failure("no interpreter");
    MessageBoxDriver driver(*tk, [&](th::MessageBox& box) {
      seen.shown = true;
      seen.title = tk->run({"wm", "title", box.path()});
      seen.message = box.message();
      seen.icon = box.options().icon;
      seen.transient_for = tk->run({"wm", "transient", box.path()});
      seen.buttons = MessageBoxDriver::captions(box);
      MessageBoxDriver::click(*tk, box.button_path("确定"));
    });
    return real_.show_message(r);
  }
  Result<bool> ask_yes_no(const ui::MessageRequest& r) override { return real_.ask_yes_no(r); }
  Result<std::vector<std::string>> open_files(const ui::FileRequest& r) override { return real_.open_files(r); }
  Result<std::string> choose_directory(const ui::FileRequest& r) override { return real_.choose_directory(r); }
  SeenBox seen;

 private:
  ui::TkDialogService real_;
};

TEST(StartupErrorBox, AStartThatFailedBeforeTheWindowShowsTheThemedBox) {
  auto boxes = std::make_shared<WatchedBoxes>();
  auto previous = ui::set_dialog_service(boxes);
  const std::string message = "程序启动失败：无法初始化数据目录 /home/user/.local/share/kelvora\n请检查磁盘空间后重试。";
  {
    shell::AppStartupSteps steps({"kelvora"});
    steps.show_startup_error_dialog("启动错误", message);
  }
  ui::set_dialog_service(previous);

  ASSERT_TRUE(boxes->seen.shown) << "the themed box was not shown";
  EXPECT_EQ(boxes->seen.title, "启动错误");
  EXPECT_EQ(boxes->seen.message, message);
  EXPECT_EQ(boxes->seen.icon, "❌");
  EXPECT_EQ(boxes->seen.buttons, std::vector<std::string>{"确定"});
  // No window of the application is shown to own it.
  EXPECT_EQ(boxes->seen.transient_for, "");
}

}  // namespace
}  // namespace kelvora::testing

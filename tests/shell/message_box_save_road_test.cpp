// The application's message box as a user meets it after a save, in the
// whole application under Xvfb: the free collage saves into a deep folder,
// the screen recorder saves its GIF and the designer exports a picture, and
// each shows the themed box (not the test's script) with "确定" and the saved
// path whole (broken into lines only at its separators), within 60 % of the
// screen, above and transient for the window it belongs to. Pictures of the
// boxes in both appearances go to the artifacts folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "shell/collage_app_fixture.hpp"
#include "shell/designer_app_fixture.hpp"
#include "support/message_box_driver.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/message_box.hpp"
#include "ui/themed/theme.hpp"

using namespace kelvora;
namespace fs = std::filesystem;
namespace th = kelvora::ui::themed;
using kelvora::testing::MessageBoxDriver;

namespace {

// The test's script for files, folders and colours; message boxes and
// questions, once `real` is set, are the application's own box.
class RealBoxes final : public ui::DialogService {
 public:
  explicit RealBoxes(std::shared_ptr<ui::ScriptedDialogService> script) : script_(std::move(script)) {}
  Status show_message(const ui::MessageRequest& r) override {
    return real ? tk_.show_message(r) : script_->show_message(r);
  }
  Result<bool> ask_yes_no(const ui::MessageRequest& r) override {
    return real ? tk_.ask_yes_no(r) : script_->ask_yes_no(r);
  }
  Result<std::vector<std::string>> open_files(const ui::FileRequest& r) override { return script_->open_files(r); }
  Result<std::string> choose_directory(const ui::FileRequest& r) override { return script_->choose_directory(r); }
  Result<std::string> save_file(const ui::FileRequest& r) override { return script_->save_file(r); }
  Result<std::string> choose_color(const ui::ColorRequest& r) override { return script_->choose_color(r); }
  bool real = false;

 private:
  std::shared_ptr<ui::ScriptedDialogService> script_;
  ui::TkDialogService tk_;
};

// What a box showed, read while it was open.
struct SeenBox {
  std::string title;
  std::vector<std::string> buttons;
  std::string shown_text;  // the text the label draws, line breaks included
  std::string whole_text;  // its lines joined again
  int width = 0, screen_width = 0;
  std::string transient_for;
  std::string above;  // "1" when the box is above its owner
};

// Arms a driver that reads the next box, has its pictures taken (light and
// dark) and presses "确定". `owner` is the window the box belongs to.
using Shoot = std::function<void(const std::string& stem, const std::string& window)>;
std::unique_ptr<MessageBoxDriver> read_next_box(ui::tk::Tk& tk, SeenBox& seen, const std::string& owner,
                                                const std::string& picture, Shoot shoot) {
  return std::make_unique<MessageBoxDriver>(
      tk,
      [&tk, &seen, owner, picture, shoot](th::MessageBox& box) {
        const std::string p = box.path();
        seen.title = tk.run({"wm", "title", p});
        seen.buttons = MessageBoxDriver::captions(box);
        seen.shown_text = tk.run({box.text_label()->path(), "itemcget", "content_text", "-text"});
        seen.whole_text = box.message();
        seen.width = std::stoi(tk.run({"winfo", "width", p}));
        seen.screen_width = std::stoi(tk.run({"winfo", "screenwidth", p}));
        seen.transient_for = tk.run({"wm", "transient", p});
        seen.above = tk.run({"wm", "stackorder", p, "isabove", owner});
        shoot(picture, p);
        MessageBoxDriver::click(tk, box.button_path("确定"));
      },
      120);
}

// The text as shown is the text as given with line breaks added, each after
// a separator or a blank, or between two Chinese characters: a break never
// falls inside a Latin name of a folder or file.
void expect_breaks_only_where_a_reader_expects(const std::string& shown, const std::string& given) {
  size_t i = 0, j = 0;
  while (i < shown.size()) {
    if (j < given.size() && shown[i] == given[j]) {
      ++i, ++j;
      continue;
    }
    ASSERT_EQ(shown[i], '\n') << "the shown text differs from the message at " << i << ":\n" << shown;
    ASSERT_GT(i, 0u);
    const auto before = static_cast<unsigned char>(shown[i - 1]);
    const auto after = i + 1 < shown.size() ? static_cast<unsigned char>(shown[i + 1]) : 0;
    const bool at_separator = std::string("/\\_-. ").find(static_cast<char>(before)) != std::string::npos;
    EXPECT_TRUE(at_separator || (before >= 0x80 && after >= 0x80))
        << "a break inside a name: " << shown.substr(i >= 20 ? i - 20 : 0, 40);
    ++i;
  }
  EXPECT_EQ(j, given.size()) << "the whole message is shown";
}

class MessageBoxRoadTest : public kelvora::testing::CollageAppTest {
 protected:
  void SetUp() override {
    CollageAppTest::SetUp();
    boxes_ = std::make_shared<RealBoxes>(dialogs_);
    window_dialogs_ = boxes_;
    ui::set_dialog_service(boxes_);
  }
  Shoot shoot() {
    return [this](const std::string& stem, const std::string& p) { screenshot_light_and_dark(stem, p); };
  }
  std::shared_ptr<RealBoxes> boxes_;
};

class DesignerMessageBoxRoadTest : public kelvora::testing::DesignerAppTest {
 protected:
  Shoot shoot() {
    return [this](const std::string& stem, const std::string& p) { screenshot_light_and_dark(stem, p); };
  }
};

std::string without_line_breaks(std::string s) {
  std::erase(s, '\n');
  return s;
}

}  // namespace

TEST_F(MessageBoxRoadTest, ACollageSavedIntoADeepFolderShowsTheWholePathInTheThemedBox) {
  open_collage();
  upload(cw().background_button, {write_picture("bg.png", kelvora::testing::make_photo(1200, 800)).string()});
  ASSERT_TRUE(pump_until([&] { return tool_->pending_slots().empty(); }));

  const fs::path folder = dir_ / "拼图作品导出_for_the_road_test" / "second-level.folder_with-a-long_name" /
                          "third_level_folder_name_that_keeps_going" / "最后一层文件夹_the_end";
  fs::create_directories(folder);
  const fs::path file = folder / "自由拼图_保存测试_with_a_rather_long_file_name_20261215.png";
  dialogs_->save_answers.push_back(file.string());

  boxes_->real = true;
  SeenBox seen;
  auto driver = read_next_box(tk(), seen, ".", "message_box_collage_save", shoot());
  click(cw().save_button);
  ASSERT_TRUE(pump_until([&] { return driver->acted() && !th::MessageBox::innermost(); }, 120));
  boxes_->real = false;

  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(seen.title, "保存成功");
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"确定"});
  // The path is in the box whole (broken only into lines) and the box fits its share of the screen.
  EXPECT_NE(seen.whole_text.find("路径: " + file.string()), std::string::npos) << seen.shown_text;
  EXPECT_GT(std::count(seen.shown_text.begin(), seen.shown_text.end(), '\n'), 4) << "the path takes more than one line";
  expect_breaks_only_where_a_reader_expects(seen.shown_text, seen.whole_text);
  EXPECT_LE(seen.width, seen.screen_width * 6 / 10);
  EXPECT_EQ(seen.transient_for, ".");
  EXPECT_EQ(seen.above, "1");
  // Nothing went to the script: the user saw the real box.
  EXPECT_TRUE(dialogs_->messages().empty());
}

TEST_F(MessageBoxRoadTest, TheRecordersSavedGifShowsTheWholePathInTheThemedBoxOverItsWindow) {
  kelvora::testing::TempDir home;
  start([&](shell::MainWindowOptions& o) { o.recorder_window.home = home.path().string(); });
  click(window_->sidebar_button("btn_gif_recorder_core"));
  auto rec = window_->gif_recorder();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "viewable", rec->path()}) == "1"; }));
  const auto& c = rec->controls();

  // A small area, a few frames, stop.
  click(c.select);
  auto* selector = rec->area_selector();
  ASSERT_NE(selector, nullptr);
  const std::string canvas = selector->canvas_path();
  ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "viewable", canvas}) == "1"; }));
  tk().run({"event", "generate", canvas, "<ButtonPress-1>", "-x", 1600, "-y", 340});
  tk().run({"event", "generate", canvas, "<B1-Motion>", "-x", 1700, "-y", 400, "-state", 256});
  tk().run({"event", "generate", canvas, "<ButtonRelease-1>", "-x", 1700, "-y", 400});
  ASSERT_TRUE(pump_until([&] { return rec->preview_has_image(); }));
  click(c.start);
  ASSERT_TRUE(pump_until([&] { return rec->recorder()->get_status().frame_count >= 3; }, 60));
  click(c.stop);

  boxes_->real = true;
  SeenBox seen;
  auto driver = read_next_box(tk(), seen, rec->path(), "message_box_recorder_save", shoot());
  click(c.save);
  ASSERT_TRUE(pump_until([&] { return driver->acted() && !th::MessageBox::innermost() && !rec->saving(); }, 120));
  boxes_->real = false;

  const fs::path saved = rec->last_saved_file();
  ASSERT_FALSE(saved.empty());
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_EQ(seen.title, "成功");
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"确定"});
  EXPECT_NE(seen.whole_text.find(saved.string()), std::string::npos) << seen.shown_text;
  expect_breaks_only_where_a_reader_expects(seen.shown_text, seen.whole_text);
  EXPECT_LE(seen.width, seen.screen_width * 6 / 10);
  EXPECT_EQ(seen.transient_for, rec->path());
  EXPECT_EQ(seen.above, "1");
  EXPECT_TRUE(dialogs_->messages().empty());
}

TEST_F(DesignerMessageBoxRoadTest, TheDesignersExportShowsTheWholePathInTheThemedBox) {
  start();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 30.0));
  const fs::path folder = dir_ / "视觉水印设计导出_for_the_road_test" / "second-level.folder_with-a-long_name" /
                          "third_level_folder_name_that_keeps_going" / "最后一层文件夹_the_end";
  fs::create_directories(folder);
  const fs::path file = folder / "designer_1920_with_a_rather_long_file_name_20261215.png";
  dialogs_->save_answers.push_back(file.string());

  // This box is the main window's own: the test answers it, not the fixture.
  *boxes_alive_ = false;
  SeenBox seen;
  auto driver = read_next_box(tk(), seen, ".", "message_box_designer_export", shoot());
  ASSERT_NE(designer_->simple_preview, nullptr);
  click(designer_->simple_preview->export_button, 10, 10);
  ASSERT_TRUE(pump_until([&] { return driver->acted() && !th::MessageBox::innermost(); }, 120));

  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(seen.title, "成功");
  EXPECT_EQ(seen.buttons, std::vector<std::string>{"确定"});
  EXPECT_EQ(seen.whole_text, "图像已保存到:\n" + file.string());
  EXPECT_NE(without_line_breaks(seen.shown_text).find("designer_1920_with_a_rather_long_file_name_20261215.png"),
            std::string::npos)
      << "the file name is shown to its end";
  expect_breaks_only_where_a_reader_expects(seen.shown_text, seen.whole_text);
  EXPECT_LE(seen.width, seen.screen_width * 6 / 10);
  EXPECT_EQ(seen.transient_for, ".");
  EXPECT_EQ(seen.above, "1");
}

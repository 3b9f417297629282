// The settings files in the whole application: a damaged settings file met at
// start is set aside and said once, and the next change of a setting writes a
// good file; a data folder that cannot be written is said once per run, while
// every change still takes effect on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "services/appearance/ui_theme.hpp"
#include "services/settings/setting_notices.hpp"
#include "shell/designer_app_fixture.hpp"
#include "support/damaged_files.hpp"
#include "support/event_loop_wait.hpp"
#include "support/read_only_folder.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::testing {
namespace {

namespace fs = std::filesystem;

class SettingsFilesRoadTest : public DesignerAppTest {
 protected:
  void pick_quick_pattern(const std::string& name) {
    for (auto* b : w().pattern_buttons)
      if (text_of(b) == name) return click(b);
    FAIL() << "no quick button " << name;
  }
  size_t boxes_titled(const std::string& title) const {
    return static_cast<size_t>(std::count(boxes_.begin(), boxes_.end(), title));
  }
  std::string text_of_box(const std::string& title) const {
    for (size_t i = 0; i < boxes_.size() && i < box_texts_.size(); ++i)
      if (boxes_[i] == title) return box_texts_[i];
    return {};
  }
  static std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static nlohmann::json read_json(const fs::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in, nullptr, false);
  }
  // The application closed (its pool idle, the window and Tk gone) and
  // started again in the same data folder, as a user's next start;
  // `while_closed` runs in between.
  void restart(const std::function<void()>& while_closed = {}) {
    *boxes_alive_ = false;
    event_loop_until_pool_idle(tk(), 20.0);
    watch_.reset();
    designer_.reset();
    window_.reset();
    tk_.reset();
    boxes_alive_ = std::make_shared<bool>(true);
    boxes_.clear();
    box_texts_.clear();
    services::reset_setting_notices();  // a new run says its news anew
    if (while_closed) while_closed();
    ASSERT_NO_FATAL_FAILURE(start_themed_tk(tk_));
    start();
  }
};

TEST_F(SettingsFilesRoadTest, ADamagedSettingsFileIsSetAsideAndTheNextChangeWritesAGoodOne) {
  const std::string damaged = "{\"raster_pattern_memory\": {\"version\": 1, \"patterns\": {\"网格\"";
  {
    std::ofstream out(user_config_file(), std::ios::binary);
    out << damaged;
  }
  start();
  ASSERT_TRUE(wait_for_settled_preview(0));
  ASSERT_TRUE(pump_until([&] { return saw_box("设置文件已损坏"); })) << "the user was not told";
  const fs::path aside = fs::path(user_config_file().string() + ".damaged");
  EXPECT_NE(text_of_box("设置文件已损坏").find(aside.string()), std::string::npos) << text_of_box("设置文件已损坏");
  EXPECT_EQ(read_all(aside), damaged) << "the damaged file is kept as it was";

  pick_quick_pattern("网格");  // a type switch saves the remembered settings at once
  ASSERT_TRUE(pump_until([&] {
    std::ifstream in(user_config_file());
    const auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_object() && doc.contains("raster_pattern_memory");
  })) << "no good settings file was written: " << read_all(user_config_file());
  EXPECT_EQ(designer_->designer_config()["pattern_type"], "网格");
  EXPECT_EQ(boxes_titled("设置文件已损坏"), 1u);
}

// A folder standing where the settings file should be is damage like any
// other: set aside at start as "user_config.json.damaged" (whole, with what it
// held), said once, and the next change is kept in a new file, also over a
// restart (before, the folder stayed, and every change was said as not kept,
// at every start, for good).
TEST_F(SettingsFilesRoadTest, AFolderInPlaceOfTheSettingsFileIsSetAsideAndTheNextChangeIsKept) {
  settings_file_ = dir_ / "config" / "user_config.json";
  folder_in_place_of_file().write(user_config_file());
  start();
  ASSERT_TRUE(wait_for_settled_preview(0));
  ASSERT_TRUE(pump_until([&] { return saw_box("设置文件已损坏"); })) << "the user was not told";
  const fs::path aside = fs::path(user_config_file().string() + ".damaged");
  EXPECT_NE(text_of_box("设置文件已损坏").find(aside.string()), std::string::npos) << text_of_box("设置文件已损坏");
  EXPECT_EQ(read_all(aside / "left_inside.txt"), "inside") << "the folder is moved aside whole";

  pick_quick_pattern("网格");  // a type switch saves the remembered settings at once
  ASSERT_TRUE(pump_until([&] {
    const auto doc = read_json(user_config_file());
    return doc.is_object() && doc.contains("raster_pattern_memory");
  })) << "no good settings file was written: " << read_all(user_config_file());
  const nlohmann::json remembered = read_json(user_config_file())["raster_pattern_memory"]["patterns"];
  ASSERT_TRUE(remembered.is_object() && !remembered.empty()) << remembered.dump();
  auto shown_as_remembered = [&] {
    for (const auto& [pattern, values] : remembered.items())
      for (const auto& [key, value] : values.items())
        EXPECT_EQ(designer_->designer_config()[pattern + "_config"][key], value) << pattern << " " << key;
  };
  shown_as_remembered();
  pump_for(1.0);  // a later box would come from the event loop now
  EXPECT_EQ(boxes_titled("设置文件已损坏"), 1u);
  EXPECT_EQ(boxes_titled("设置未能保存"), 0u) << text_of_box("设置未能保存");

  // The next start reads the change back from the new file and says nothing.
  ASSERT_NO_FATAL_FAILURE(restart());
  ASSERT_TRUE(wait_for_settled_preview(0));
  shown_as_remembered();
  pump_for(1.0);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_TRUE(fs::is_regular_file(user_config_file()));

  // A folder there once more while the application is closed: the next
  // start sets it aside beside the first copy, which keeps what it held, and
  // the box names where this one went (before, the first copy was deleted,
  // its files with it).
  ASSERT_NO_FATAL_FAILURE(restart([&] {
    folder_in_place_of_file().write(user_config_file());
    write_bytes_to(user_config_file() / "second.txt", "second");
  }));
  ASSERT_TRUE(wait_for_settled_preview(0));
  ASSERT_TRUE(pump_until([&] { return saw_box("设置文件已损坏"); })) << "the user was not told";
  const fs::path second = fs::path(user_config_file().string() + ".damaged-2");
  EXPECT_NE(text_of_box("设置文件已损坏").find(second.string()), std::string::npos) << text_of_box("设置文件已损坏");
  EXPECT_EQ(read_all(second / "second.txt"), "second");
  EXPECT_EQ(read_all(aside / "left_inside.txt"), "inside") << "the first copy set aside was touched";
}

TEST_F(SettingsFilesRoadTest, AFolderThatCannotBeWrittenIsSaidOncePerRun) {
  const fs::path data = dir_.path();
  start([&](shell::MainWindowOptions& o) {
    o.save_appearance = [data](const std::string& mode) {
      return services::ui_theme::AppearancePreference(data, data).save(mode);
    };
  });
  ASSERT_TRUE(wait_for_settled_preview(0));
  ReadOnlyFolder locked(data);
  ASSERT_TRUE(locked.enforced()) << "the test thread kept its power to write anywhere";

  pick_quick_pattern("网格");
  ASSERT_TRUE(pump_until([&] { return saw_box("设置未能保存"); })) << "the failed save was not said";
  const std::string text = text_of_box("设置未能保存");
  EXPECT_NE(text.find(fs::absolute(data).lexically_normal().string()), std::string::npos) << text;
  EXPECT_NE(text.find("用户设置"), std::string::npos) << text;
  EXPECT_NE(text.find("没有访问权限"), std::string::npos) << text;
  EXPECT_EQ(designer_->designer_config()["pattern_type"], "网格") << "the change holds on screen";

  // More changes that cannot be saved (another pattern, the appearance): they
  // take effect, and the user is not told again in this run.
  pick_quick_pattern("锯齿条纹");
  ASSERT_TRUE(pump_until([&] { return designer_->designer_config()["pattern_type"] == "锯齿条纹"; }));
  window_->change_appearance_mode_event("深色");
  ASSERT_TRUE(pump_until([&] { return ui::themed::get_appearance_mode() == "Dark"; }));
  pump_for(1.0);  // a second box would come from the event loop now
  EXPECT_EQ(boxes_titled("设置未能保存"), 1u);
  EXPECT_FALSE(fs::exists(data / "ui_preferences.json"));
  EXPECT_FALSE(fs::exists(data / "user_config.json.tmp")) << "a failed save leaves nothing behind";
}

}  // namespace
}  // namespace kelvora::testing

// The settings files in the whole application: a damaged settings file met at
// start is set aside and said once, and the next change of a setting writes a
// good file; a data folder that cannot be written is said once per run, while
// every change still takes effect on screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "services/appearance/ui_theme.hpp"
#include "shell/designer_app_fixture.hpp"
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

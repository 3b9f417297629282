// The designer over a settings file that holds a value no reader can
// represent: its remembered pattern settings still come back, and its record
// is written back on the next change, with the file's other keys kept.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tools/designer/designer_module_fixture.hpp"

namespace kelvora::testing {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 1e309 is what some JSON writers produce for infinity.
const char* kSettingsText = R"({
  "theme": "dark",
  "last_update_check": 1e309,
  "raster_pattern_memory": {"version": 1, "patterns": {
    "锯齿条纹": {"zigzag_width": 12.5, "zigzag_height": -1e309, "pattern_color": "#102030"}}}
})";

class DesignerOverAnOddSettingsFile : public DesignerModule {
 protected:
  void SetUp() override {
    // The file is there before the designer is built, as at a real start.
    std::ofstream(dir_ / "user_config.json", std::ios::binary) << kSettingsText;
    DesignerModule::SetUp();
  }
};

TEST_F(DesignerOverAnOddSettingsFile, RestoresItsSettingsAndWritesThemBack) {
  const auto path = dir_ / "user_config.json";
  const auto& zigzag = designer_->designer_config()["锯齿条纹_config"];
  EXPECT_EQ(zigzag["zigzag_width"], 12.5);
  EXPECT_EQ(zigzag["pattern_color"], "#102030");
  designer_->show();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 20.0));
  EXPECT_EQ(read_text(path), kSettingsText) << "building and showing rewrite nothing";

  // A changed pattern value is remembered through the designer's own timer.
  designer_->pattern_settings().save_pattern_specific_config("zigzag_density", 0.3);
  ASSERT_TRUE(pump_until([&] { return read_text(path) != kSettingsText; }, 10.0));
  const auto doc = nlohmann::ordered_json::parse(read_text(path));
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_FALSE(doc.contains("last_update_check"));
  const auto& record = doc["raster_pattern_memory"]["patterns"]["锯齿条纹"];
  EXPECT_EQ(record["zigzag_width"], 12.5);
  EXPECT_EQ(record["pattern_color"], "#102030");
  EXPECT_EQ(record["zigzag_density"], 0.3);
}

}  // namespace
}  // namespace kelvora::testing

// Colour themes, the System appearance rule and Value conversions (no widgets).
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed/widget.hpp"

namespace kelvora::ui::themed {
namespace {

// Checks the rules behind the themed widgets without opening a window: reading the desktop's dark
// preference, loading colour themes and converting option values. The active theme is shared by
// the process, so the tests that load one set "green" again at the end. The test of refused files
// depends on that, as it expects "green" to be still active.
TEST(SystemAppearance, FollowsTheDesktopSettings) {
  struct Case {
    const char* env;
    const char* ini;
    bool dark;
  };
  // A filled variable decides alone: plain "Adwaita" stays light even though the settings ask for
  // dark. With an empty variable, either the prefer-dark key or a dark theme name is enough. Case,
  // and spaces around the equals sign, do not matter.
  const Case cases[] = {
      {"", "", false},
      {"Adwaita:dark", "", true},
      {"Adwaita-Dark", "", true},
      {"Adwaita", "[Settings]\ngtk-application-prefer-dark-theme=1\n", false},  // the variable wins
      {"", "[Settings]\ngtk-application-prefer-dark-theme = true\n", true},
      {"", "[Settings]\ngtk-application-prefer-dark-theme=0\ngtk-theme-name=Adwaita\n", false},
      {"", "[Settings]\ngtk-theme-name=Yaru-dark\n", true},
      {"", "garbage without equals\n", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_prefers_dark({c.env, c.ini}), c.dark) << "env=" << c.env << " ini=" << c.ini;
}

TEST(ColourTheme, AppThemeFileHasTheGreenAccent) {
  auto file = testing::source_dir() / "ziyuan_wenjian" / "kelvora_green_theme.json";
  auto loaded = load_color_theme_file(file);
  ASSERT_TRUE(loaded) << loaded.message;
  EXPECT_EQ(color_theme_name(), file.string());
  // The first colour of a pair is for the light appearance, the second for the dark.
  EXPECT_EQ(theme_color("Button", "fg_color"), Color("#10B981", "#059669"));
  EXPECT_EQ(theme_color("Button", "hover_color"), Color("#059669", "#047857"));
  EXPECT_EQ(theme_color("Frame", "fg_color"), Color("#FFFFFF", "#232427"));
  EXPECT_EQ(theme_color("Window", "fg_color"), Color("#E3E7EC", "#141516"));
  // Every section of the built-in theme is present in the file.
  std::ifstream in(file);
  // The file is parsed directly here, because a lookup through the theme would fall back to the
  // built-in values and hide a missing section.
  auto j = nlohmann::json::parse(in);
  for (auto& [kind, section] : builtin_green_theme().items())
    if (section.is_object()) {
      EXPECT_TRUE(j.contains(kind)) << kind;
    }
  ASSERT_TRUE(set_default_color_theme("green"));
  EXPECT_EQ(color_theme_name(), "green");
}

TEST(ColourTheme, BadFilesAreRefusedAndMissingKeysFallBack) {
  testing::TempDir dir;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return dir / name;
  };
  // Three ways to be wrong: JSON that is cut off, a top level that is not an object, and a section
  // that is not one.
  const std::pair<std::string, std::string> bad[] = {
      {"broken.json", "{\"Button\": "}, {"array.json", "[1, 2]"}, {"section.json", "{\"Button\": 3}"}};
  for (auto& [name, text] : bad) {
    EXPECT_FALSE(load_color_theme_file(write(name, text))) << name;
    // A refused file must leave the active theme as it was.
    EXPECT_EQ(color_theme_name(), "green") << name;
  }
  EXPECT_FALSE(load_color_theme_file(dir / "missing.json"));

  // Valid but incomplete: only one key of one section is given, so the lookups below must get the
  // rest from the built-in theme.
  ASSERT_TRUE(load_color_theme_file(write("partial.json", R"({"Button": {"fg_color": "#123456"}})")));
  EXPECT_EQ(theme_color("Button", "fg_color"), Color("#123456"));
  const auto& hover = builtin_green_theme()["Button"]["hover_color"];
  EXPECT_EQ(theme_color("Button", "hover_color"), Color(hover[0].get<std::string>(), hover[1].get<std::string>()));
  // The -1 is the caller's fallback. Getting 6 shows that the built-in theme was consulted before
  // it.
  EXPECT_EQ(theme_number("Frame", "corner_radius", -1), 6);
  set_default_color_theme("green");
}

TEST(OptionValues, ConvertAsCallersExpect) {
  EXPECT_EQ(Value(12).text(), "12");
  EXPECT_EQ(Value(0.25).text(), "0.25");
  EXPECT_EQ(Value("7.5").number(), 7.5);
  // Text that is not a number yields the fallback passed in.
  EXPECT_EQ(Value("abc").number(3), 3);
  EXPECT_EQ(Value("#10B981").color(), Color("#10B981"));
  EXPECT_EQ(Value("#fff", "#000").color(), Color("#fff", "#000"));
  EXPECT_TRUE(Value("transparent").color().is_transparent());
  // Numbers compare by value, whether whole or floating, but text never equals a number, even when
  // both read 12.
  EXPECT_TRUE(Value(12).same(Value(12.0)));
  EXPECT_FALSE(Value("12").same(Value(12)));
  Value cmd([] {});
  EXPECT_TRUE(cmd.is_command());
  // A command is not the same even as itself, as stored functions have no equality to test.
  EXPECT_FALSE(cmd.same(cmd));
  // The callable's parameter type decides which kind of command the value holds.
  EXPECT_TRUE(Value([](double) {}).number_command());
  EXPECT_TRUE(Value([](const std::string&) {}).text_command());
}

}  // namespace
}  // namespace kelvora::ui::themed

/*
 * Checks the colour tokens, the appearance names and labels, and the file that keeps the chosen
 * appearance. A load tries the preference file first, then the theme in the working folder's
 * user_config.json, and ends at dark. Content that cannot be parsed, or a folder in the file's
 * place, is moved to a numbered copy and the appearance in use is written back. The long
 * round-trip test builds on its own earlier steps, so its copy numbers depend on their order.
 */
#include "services/appearance/ui_theme.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/damaged_files.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services::ui_theme;
namespace fs = std::filesystem;

namespace {
// Binary mode keeps the bytes as they are, so the comparisons cover the exact JSON text. A file
// that cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_all(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a following load() reads it.
  std::ofstream(p, std::ios::binary) << s;
}
}  // namespace

TEST(ThemeTokens, PickByAppearanceName) {
  struct Case {
    const char* appearance;
    std::string_view expected;
  };
  // The match ignores case and needs only a leading "dark", so "DARKER" counts as dark. Blanks are
  // not trimmed: " dark" falls to the light colour, as do "System" and an empty name.
  for (const auto& c : {Case{"Dark", "#059669"}, Case{"dark", "#059669"}, Case{"Dark-blue", "#059669"},
                        Case{"dark-blue", "#059669"}, Case{"DARKER", "#059669"}, Case{"light", "#10B981"},
                        Case{"Light", "#10B981"}, Case{"System", "#10B981"}, Case{"", "#10B981"},
                        Case{" dark", "#10B981"}})
    EXPECT_EQ(pick(PRIMARY, c.appearance), c.expected) << '"' << c.appearance << '"';
  EXPECT_EQ(pick(PRIMARY), "#059669");  // no appearance given: dark
}

TEST(ThemeTokens, SharedPairsAndSizes) {
  EXPECT_EQ(pick(WARNING, "light"), "#A8453C");
  EXPECT_EQ(pick(ERROR, "dark"), pick(DANGER, "dark"));
  EXPECT_EQ(pick(ACCENT_HOVER, "light"), "#059669");
  EXPECT_EQ(pick(CANVAS_BG, "Dark"), "#0F1011");
  EXPECT_EQ(pick(CANVAS_BG_LIGHT, "Light"), "#ECEFF3");
  EXPECT_EQ(RADIUS_PILL, 6);
  EXPECT_EQ(SIDEBAR_WIDTH, 176);
  EXPECT_LT(FUNCTION_WIDTH_MIN, FUNCTION_WIDTH);
  EXPECT_GT(FUNCTION_WIDTH_MAX, FUNCTION_WIDTH);
}

TEST(ThemeTokens, AppearanceLabels) {
  EXPECT_EQ(APPEARANCE_LABELS().front().first, "浅色");
  EXPECT_EQ(APPEARANCE_LABEL_OF("system"), "系统");
  EXPECT_EQ(APPEARANCE_LABEL_OF("blue"), "");
  EXPECT_EQ(mode_of_label("浅色"), "light");
  EXPECT_EQ(mode_of_label("蓝色"), "dark");  // an unknown label
  struct Case {
    const char* in;
    const char* out;
  };
  // Stricter than pick(): blanks around the word are dropped, but the whole word must be a known
  // mode. So "dark-blue", which pick() treats as dark, gives an empty string here.
  for (const auto& c : {Case{" DARK ", "dark"}, Case{"Light", "light"}, Case{"system\n", "system"},
                        Case{"sepia", ""}, Case{"", ""}, Case{"dark-blue", ""}})
    EXPECT_EQ(normalize_appearance(c.in), c.out) << c.in;
}

TEST(AppearancePreferenceFile, RoundTripAndFallbacks) {
  kelvora::testing::TempDir tmp;
  const fs::path data = tmp / "data", work = tmp / "work";
  // Only the work folder is made here, so AppearancePreference itself must create the data folder
  // for the saved file to exist.
  fs::create_directories(work);
  AppearancePreference pref(data, work);
  EXPECT_EQ(pref.file(), data / "ui_preferences.json");
  EXPECT_EQ(pref.load(), "dark");                       // nothing saved anywhere
  EXPECT_EQ(pref.label(), "深色");
  EXPECT_TRUE(pref.save("Light"));
  EXPECT_EQ(read_all(pref.file()), "{\"appearance\": \"light\"}");
  EXPECT_FALSE(fs::exists(data / "ui_preferences.json.tmp"));
  EXPECT_EQ(pref.load(), "light");
  EXPECT_EQ(pref.label(), "浅色");
  EXPECT_EQ(pref.label("system"), "系统");
  EXPECT_EQ(pref.label("blue"), "浅色");  // invalid: the loaded preference's label
  EXPECT_FALSE(pref.save("sepia"));
  EXPECT_EQ(read_all(pref.file()), "{\"appearance\": \"light\"}");  // untouched

  struct Case {
    const char* name;
    std::string pref_text;
    std::string user_config;  // "" for none
    const char* expected;
  };
  // Only text that fails to parse counts as damaged. The array and the number are valid JSON
  // without a usable appearance, so they fall back without being set aside; otherwise the copy
  // numbers checked below would shift.
  const Case cases[] = {
      {"capitals with blanks", "{\"appearance\": \" DARK \"}", "", "dark"},
      {"invalid value, theme fallback", "{\"appearance\": \"blue\"}", "{\"theme\": \"light\"}", "light"},
      {"array, theme fallback", "[\"light\"]", "{\"theme\": \"System\"}", "system"},
      {"broken, invalid theme", "{", "{\"theme\": \"sepia\"}", "dark"},
      {"broken, broken settings", "{", "[", "dark"},
      {"value not text", "{\"appearance\": 1}", "", "dark"},
  };
  for (const auto& c : cases) {
    write_all(pref.file(), c.pref_text);
    // The settings file of the previous case is removed first, or its theme would leak into a case
    // that has none.
    fs::remove(work / "config" / "user_config.json");
    if (!c.user_config.empty()) write_all(work / "config" / "user_config.json", c.user_config);
    EXPECT_EQ(pref.load(), c.expected) << c.name;
  }
  // The two broken files above were set aside, each under a name of its own.
  const auto copy = [&](const char* tail) { return pref.file().string() + tail; };
  EXPECT_EQ(read_all(copy(".damaged")), "{");
  EXPECT_EQ(read_all(copy(".damaged-2")), "{");
  // A damaged file is set aside and the appearance in use takes its place at
  // once (before, the folder stayed without one until the next choice).
  write_all(pref.file(), "{\"appearance\": ");
  // The cut-off preference holds no usable value, so the "light" expected next can come only from
  // this theme.
  write_all(work / "config" / "user_config.json", "{\"theme\": \"light\"}");
  EXPECT_EQ(pref.load(), "light");
  EXPECT_EQ(read_all(pref.file()), "{\"appearance\": \"light\"}");
  EXPECT_EQ(read_all(copy(".damaged-3")), "{\"appearance\": ");
  // This load reads the rewritten file and must set nothing aside, since the folder test below
  // expects ".damaged-4" to be still free.
  EXPECT_EQ(pref.load(), "light");
  // So is a folder in the file's place (before, it stayed, and no choice of
  // appearance was ever kept); it goes beside the older copies, which stay.
  kelvora::testing::folder_in_place_of_file().write(pref.file());
  EXPECT_EQ(pref.load(), "light");
  EXPECT_EQ(read_all(pref.file()), "{\"appearance\": \"light\"}");
  // The folder was moved with its contents, so the file inside it is found under the new name.
  EXPECT_EQ(read_all(copy(".damaged-4/left_inside.txt")), "inside");
  EXPECT_EQ(read_all(copy(".damaged-3")), "{\"appearance\": ");
  EXPECT_EQ(read_all(copy(".damaged")), "{");
  EXPECT_TRUE(pref.save("dark"));
  EXPECT_EQ(pref.load(), "dark");
}

TEST(AppearancePreferenceFile, NoDataFolderUsesTheWorkingConfig) {
  kelvora::testing::TempDir tmp;
  // With an empty data folder, the preference lives in the working folder's config directory.
  AppearancePreference pref("", tmp.path());
  EXPECT_EQ(pref.file(), tmp / "config" / "ui_preferences.json");
  EXPECT_TRUE(pref.save("system"));
  EXPECT_EQ(pref.load(), "system");
  // A save that cannot replace the file leaves it and answers false.
  fs::remove(pref.file());
  // The regular file has to be gone first, because a directory cannot be created over it. Unlike
  // load(), save() does not move the folder aside, so it is still there afterwards.
  fs::create_directories(pref.file());
  EXPECT_FALSE(pref.save("dark"));
  EXPECT_TRUE(fs::is_directory(pref.file()));
}

TEST(ToolkitTheme, PathOnlyForAnExistingFile) {
  kelvora::testing::TempDir tmp;
  // A missing theme file gives an empty string instead of a path that leads nowhere.
  EXPECT_EQ(toolkit_theme_path(tmp.path()), "");
  write_all(tmp / "ziyuan_wenjian" / std::string(TOOLKIT_THEME_FILE), "{}");
  EXPECT_EQ(toolkit_theme_path(tmp.path()), (tmp / "ziyuan_wenjian" / std::string(TOOLKIT_THEME_FILE)).string());
}

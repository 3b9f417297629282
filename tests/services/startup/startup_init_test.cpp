/*
 * Runs start-up initialization on temporary folders and checks what it leaves on disk, which lines
 * it logs and whether the settings callback ran. A source run creates config, temp and cache,
 * copies a legacy user_config.json into config unless one is already there, and calls the callback
 * once. A folder that cannot be written ends the run with false, while a packaged run succeeds
 * without touching the disk.
 */
#include "services/startup/startup_init.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps the bytes as stored, so the comparisons see exactly what was written.
std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The temporary stream closes at the end of the statement, so the content is on disk before the
// next call reads or copies it.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

}  // namespace

TEST(StartupInitialization, SourceRunCreatesFoldersAndMigratesLegacySettingsOnce) {
  struct Case {
    const char* what;
    bool legacy;
    bool existing_new;
    std::string expected_new;  // "" when config/user_config.json must not exist
  };
  const Case cases[] = {
      {"legacy copied", true, false, "{\"legacy\": 1}"},
      {"existing file wins", true, true, "{\"current\": 2}"},
      {"nothing to migrate", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kelvora::testing::TempDir dir;
    if (c.legacy) write(dir / "user_config.json", "{\"legacy\": 1}");
    if (c.existing_new) {
      fs::create_directories(dir / "config");
      write(dir / "config" / "user_config.json", "{\"current\": 2}");
    }
    // Taken before the run, because the migrated copy must carry the legacy file's modification
    // time and not the time of copying.
    const auto legacy_time = c.legacy ? fs::last_write_time(dir / "user_config.json") : fs::file_time_type{};
    std::vector<std::string> lines;
    int configs_made = 0;
    StartupInitOptions o{dir.path(), false, [&](std::string_view l) { lines.emplace_back(l); },
                         [&] { ++configs_made; }};
    EXPECT_TRUE(startup_initialization(o));
    for (const char* d : {"config", "temp", "cache"}) {
      EXPECT_TRUE(fs::is_directory(dir / d)) << d;
      // The files used to probe write access must be gone again afterwards.
      EXPECT_FALSE(fs::exists(dir / d / ".write_test"));
    }
    EXPECT_FALSE(fs::exists(dir / ".permission_test"));
    EXPECT_EQ(configs_made, 1);
    if (c.legacy) {
      EXPECT_EQ(read(dir / "user_config.json"), "{\"legacy\": 1}");  // legacy file stays
    }
    if (c.expected_new.empty()) {
      EXPECT_FALSE(fs::exists(dir / "config" / "user_config.json"));
    } else {
      EXPECT_EQ(read(dir / "config" / "user_config.json"), c.expected_new);
    }
    if (c.legacy && !c.existing_new) {
      EXPECT_EQ(fs::last_write_time(dir / "config" / "user_config.json"), legacy_time);
      EXPECT_NE(std::find(lines.begin(), lines.end(), "✅ 成功迁移 1 个文件"), lines.end());
    }
    EXPECT_EQ(lines.front(), "🚀 开始启动初始化...");
    EXPECT_EQ(lines.back(), "✅ 启动初始化完成");
  }
}

TEST(StartupInitialization, UnwritableFolderFailsBeforeMigrating) {
  kelvora::testing::TempDir dir;
  // A regular file in place of the working folder: nothing can be created under it,
  // even for a process that ignores permissions.
  write(dir / "blocker", "x");
  const fs::path work = dir / "blocker";
  std::vector<std::string> lines;
  int configs_made = 0;
  StartupInitOptions o{work, false, [&](std::string_view l) { lines.emplace_back(l); }, [&] { ++configs_made; }};
  EXPECT_FALSE(startup_initialization(o));
  // The failed folder check has to come first, or the callback would work on a folder that cannot
  // be written.
  EXPECT_EQ(configs_made, 0);
  auto has_prefix = [&](const std::string& p) {
    // rfind with position 0 matches at the start of the line alone, so the text after the prefix
    // may vary.
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(p, 0) == 0; });
  };
  EXPECT_TRUE(has_prefix("❌ 创建目录失败 "));
  EXPECT_TRUE(has_prefix("⚠️ 部分目录创建失败: "));
  EXPECT_TRUE(has_prefix("❌ 权限检查失败: "));
  EXPECT_EQ(lines.back(), "❌ 权限检查失败，程序可能无法正常工作");
}

TEST(StartupInitialization, PackagedBuildWritesNothing) {
  kelvora::testing::TempDir dir;
  write(dir / "user_config.json", "{}");
  // The log sink is an empty std::function, which throws when called, so this path must cope
  // without one.
  StartupInitOptions o{dir.path(), true, {}, [] { FAIL() << "settings must not be touched"; }};
  EXPECT_TRUE(startup_initialization(o));
  EXPECT_FALSE(fs::exists(dir / "config"));
  EXPECT_FALSE(fs::exists(dir / "temp"));
}

TEST(StartupInitialization, SettingsFailureIsReportedAndStartUpGoesOn) {
  kelvora::testing::TempDir dir;
  std::vector<std::string> lines;
  StartupInitOptions o{dir.path(), false, [&](std::string_view l) { lines.emplace_back(l); },
                       [] { throw std::runtime_error("disk full"); }};
  // An exception from the callback becomes a warning with its text and the result stays true,
  // unlike a failed folder check.
  EXPECT_TRUE(startup_initialization(o));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "⚠️ 用户配置初始化失败: disk full"), lines.end());
}

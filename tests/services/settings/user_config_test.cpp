#include "services/settings/user_config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <cerrno>
#include <mutex>
#include <thread>

#include "support/capture.hpp"
#include "services/logging/logger.hpp"
#include "services/appearance/ui_theme.hpp"
#include "services/settings/setting_notices.hpp"
#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// A source run in a temporary working folder, or a packaged run with a temporary HOME.
struct Sandbox {
  kelvora::testing::TempDir tmp;
  fs::path home = tmp / "home";
  fs::path cwd = tmp / "work";
  bool packaged;
  DataPathManager paths;
  explicit Sandbox(bool packaged_run = false)
      : packaged(packaged_run), paths([this] {
          fs::create_directories(home);
          fs::create_directories(cwd);
          return DataPathEnvironment{packaged, false, std::nullopt, home, cwd};
        }) {}
  fs::path settings() const { return (packaged ? home / ".kelvora" : cwd) / "config" / "user_config.json"; }
};

// {"a": {"a": ... {}}} with `depth` objects.
std::string nested_objects(int depth) {
  std::string s;
  for (int i = 1; i < depth; ++i) s += "{\"a\": ";
  return s + "{}" + std::string(size_t(depth - 1), '}');
}

const char* kDefaultText = R"({
  "version": "1.0",
  "font_family": "微软雅黑",
  "language": "zh_CN",
  "theme": "system",
  "auto_save": true,
  "last_update_check": 0,
  "first_run": true
})";

}  // namespace

TEST(UserConfig, FreshFileIsTheSevenDefaultsByteForByte) {
  for (bool packaged : {false, true}) {
    Sandbox sb(packaged);
    EmbeddedConfigManager m(sb.paths);
    EXPECT_TRUE(m.initialize());
    ASSERT_EQ(m.get_user_config_path(), sb.settings());
    EXPECT_EQ(read_all(sb.settings()), kDefaultText) << "packaged=" << packaged;
    json doc = m.load_user_config();
    EXPECT_EQ(doc, json::parse(kDefaultText));
    EXPECT_EQ(doc.begin().key(), "version");
  }
}

TEST(UserConfig, SaveReplacesTheFileThroughATemporaryFile) {
  Sandbox sb;
  EmbeddedConfigManager m(sb.paths);
  m.initialize();
  struct stat before{}, after{};
  ASSERT_EQ(::stat(sb.settings().c_str(), &before), 0);
  EXPECT_TRUE(m.save_user_config(json{{"font_family", "宋体"}}));
  ASSERT_EQ(::stat(sb.settings().c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);  // a new file renamed into place, not a rewrite
  EXPECT_EQ(read_all(sb.settings()), "{\n  \"font_family\": \"宋体\"\n}");
  auto folder_holds = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sb.settings().parent_path()))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(folder_holds(), std::vector<std::string>{"user_config.json"});
  // Each save writes a temporary file of its own name: something at the one
  // fixed name a save used to take (".tmp") no longer stops every save. (A
  // failed save keeps the file: AFolderThatCannotBeWrittenIsSaidOncePerRun.)
  fs::create_directory(sb.settings().string() + ".tmp");
  EXPECT_TRUE(m.save_user_config(json{{"x", 1}}));
  EXPECT_EQ(read_all(sb.settings()), "{\n  \"x\": 1\n}");
  EXPECT_EQ(folder_holds(), (std::vector<std::string>{"user_config.json", "user_config.json.tmp"}));
}

// A damaged file (truncated, empty, garbage, past the reader's caps) is set
// aside as "user_config.json.damaged" when read, the user is told once where
// it went, and the first save writes a good file (before, a saver that must
// not lose keys skipped every save for good). A file that is JSON but not an
// object reads as no keys and stays until the first save.
TEST(UserConfig, DamagedFilesAreSetAsideAndTheFirstSaveWritesAGoodOne) {
  struct Case {
    const char* name;
    std::string content;
    json expected_load;
    bool set_aside;
  };
  const Case cases[] = {
      {"empty", "", json::object(), true},
      {"truncated", "{\"theme\": \"dark\",", json::object(), true},
      {"not JSON at all", "\xff\xfe garbage", json::object(), true},
      {"array", "[1, 2]", json::parse("[1, 2]"), false},
      {"string", "\"light\"", json::parse("\"light\""), false},
      {"lists nested 100,000 deep", std::string(100'000, '[') + std::string(100'000, ']'), json::object(), true},
      {"objects nested 65 deep", nested_objects(65), json::object(), true},
      {"over the size cap", "{\"a\": \"" + std::string(5u << 20, 'x') + "\"}", json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    reset_setting_notices();
    std::vector<SettingNotice> said;
    set_setting_notice_sink([&](const SettingNotice& n) { said.push_back(n); });
    write_all(sb.settings(), c.content);
    const fs::path aside = sb.settings().string() + ".damaged";
    EmbeddedConfigManager m(sb.paths);
    EXPECT_TRUE(m.initialize());
    EXPECT_EQ(m.load_user_config(), c.expected_load);
    EXPECT_EQ(m.get_value("theme"), std::nullopt);
    if (c.set_aside) {
      EXPECT_FALSE(fs::exists(sb.settings()));
      EXPECT_EQ(read_all(aside), c.content);
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(said[0].kind, SettingNotice::Kind::set_aside);
      EXPECT_NE(said[0].text.find(aside.string()), std::string::npos) << said[0].text;
    } else {
      EXPECT_EQ(read_all(sb.settings()), c.content) << "not rewritten on load";
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_TRUE(said.empty());
    }
    // The first save writes a good file; the saver's load-change-save works.
    EXPECT_EQ(m.load_user_config_for_update().has_value(), true);
    EXPECT_TRUE(m.set_value("font_family", "宋体"));
    EXPECT_EQ(m.load_user_config(), json({{"font_family", "宋体"}}));
    set_setting_notice_sink({});
  }
  // Two damaged files in one run: both copies are kept; the news is said once per run.
  Sandbox sb;
  reset_setting_notices();
  std::vector<SettingNotice> said;
  set_setting_notice_sink([&](const SettingNotice& n) { said.push_back(n); });
  EmbeddedConfigManager m(sb.paths);
  for (const char* damaged : {"{first", "{second"}) {
    write_all(sb.settings(), damaged);
    EXPECT_EQ(m.load_user_config(), json::object());
  }
  EXPECT_EQ(read_all(sb.settings().string() + ".damaged"), "{first");
  EXPECT_EQ(read_all(sb.settings().string() + ".damaged-2"), "{second");
  EXPECT_EQ(said.size(), 1u);
  set_setting_notice_sink({});
}

// A folder where the file should be (it holds a file of its own) is damage as
// well: set aside and said, and the first save writes a good file (before, it
// stayed, and every change was said as not kept, for good). A folder there a
// second time, a run later, is set aside beside the first, and each run's
// notice names where its own copy went (before, the first folder and the
// files in it were deleted to make room, and the notice named the old place).
TEST(UserConfig, AFolderInTheFilesPlaceTwiceKeepsBothCopiesWithTheirFiles) {
  Sandbox sb;
  const fs::path first = sb.settings().string() + ".damaged";
  const fs::path second = sb.settings().string() + ".damaged-2";
  struct Run {
    const char* inside;
    fs::path aside;
  };
  for (const Run& run : {Run{"first run's file", first}, Run{"second run's file", second}}) {
    SCOPED_TRACE(run.inside);
    fs::create_directories(sb.settings());
    write_all(sb.settings() / "inside.txt", run.inside);
    reset_setting_notices();
    std::vector<SettingNotice> said;
    set_setting_notice_sink([&](const SettingNotice& n) { said.push_back(n); });
    EmbeddedConfigManager m(sb.paths);
    EXPECT_TRUE(m.initialize());
    EXPECT_EQ(m.load_user_config(), json::object());
    EXPECT_EQ(m.get_value("version"), std::nullopt);
    EXPECT_EQ(read_all(run.aside / "inside.txt"), run.inside) << "the folder is kept whole";
    ASSERT_TRUE(m.load_user_config_for_update().has_value());
    EXPECT_TRUE(m.set_value("font_family", "宋体"));
    EXPECT_EQ(read_all(sb.settings()), "{\n  \"font_family\": \"宋体\"\n}");
    set_setting_notice_sink({});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].kind, SettingNotice::Kind::set_aside);
    EXPECT_NE(said[0].text.find(run.aside.string() + "\n"), std::string::npos) << said[0].text;
    fs::remove(sb.settings());
  }
  EXPECT_EQ(read_all(first / "inside.txt"), "first run's file");
  EXPECT_EQ(read_all(second / "inside.txt"), "second run's file");
}

// Settings written into a folder nobody may write: the user is told once per
// run (not once per file or writer) what was not kept, the folder and why.
TEST(UserConfig, AFolderThatCannotBeWrittenIsSaidOncePerRun) {
  Sandbox sb;
  EmbeddedConfigManager m(sb.paths);
  ASSERT_TRUE(m.initialize());
  reset_setting_notices();
  std::vector<SettingNotice> said;
  set_setting_notice_sink([&](const SettingNotice& n) { said.push_back(n); });
  const fs::path folder = sb.settings().parent_path();
  {
    kelvora::testing::ReadOnlyFolder locked(folder);
    ASSERT_TRUE(locked.enforced());
    EXPECT_FALSE(m.set_value("theme", "dark"));
    EXPECT_FALSE(m.set_value("theme", "light"));
    EXPECT_FALSE(ui_theme::AppearancePreference(folder, sb.cwd).save("dark"));
  }
  set_setting_notice_sink({});
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].kind, SettingNotice::Kind::not_kept);
  EXPECT_EQ(said[0].title, "设置未能保存");
  EXPECT_NE(said[0].text.find("用户设置"), std::string::npos) << said[0].text;
  EXPECT_NE(said[0].text.find(folder.lexically_normal().string()), std::string::npos) << said[0].text;
  EXPECT_NE(said[0].text.find("没有访问权限"), std::string::npos) << said[0].text;
  EXPECT_EQ(json::parse(read_all(sb.settings()))["theme"], "system") << "the old file is kept";
  EXPECT_FALSE(fs::exists(sb.settings().string() + ".tmp"));
}

// A folder the settings file goes into that cannot be made (its parent may
// not be written: a working folder of mode 555) is said with that reason, no
// rights, not with the missing folder the write then finds (before: "找不到文件
// 或文件夹", which sends the user looking for a folder that was never there).
TEST(UserConfig, AFolderThatCannotBeMadeIsSaidWithItsOwnReason) {
  struct Case {
    const char* name;
    // Makes the manager and the folder to lock; then, locked, writes through it.
    std::function<fs::path(Sandbox&, std::unique_ptr<EmbeddedConfigManager>&)> prepare;
    std::function<void(EmbeddedConfigManager&)> write;
  };
  const Case cases[] = {
      {"the config folder, made at start",
       [](Sandbox& sb, std::unique_ptr<EmbeddedConfigManager>& m) {
         m = std::make_unique<EmbeddedConfigManager>(sb.paths);
         return sb.cwd;
       },
       [](EmbeddedConfigManager& m) { EXPECT_TRUE(m.initialize()); }},
      {"the config folder, gone since the start, at a save",
       [](Sandbox& sb, std::unique_ptr<EmbeddedConfigManager>& m) {
         m = std::make_unique<EmbeddedConfigManager>(sb.paths);
         EXPECT_TRUE(m->initialize());
         fs::remove_all(sb.settings().parent_path());
         return sb.cwd;
       },
       [](EmbeddedConfigManager& m) { EXPECT_FALSE(m.set_value("theme", "dark")); }},
      {"a given file's folder, at its first save",
       [](Sandbox& sb, std::unique_ptr<EmbeddedConfigManager>& m) {
         fs::create_directories(sb.tmp / "locked");
         m = std::make_unique<EmbeddedConfigManager>(sb.tmp / "locked" / "config" / "user_config.json");
         return sb.tmp / "locked";
       },
       [](EmbeddedConfigManager& m) { EXPECT_FALSE(m.set_value("theme", "dark")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    std::unique_ptr<EmbeddedConfigManager> m;
    const fs::path locked_folder = c.prepare(sb, m);
    reset_setting_notices();
    std::vector<SettingNotice> said;
    set_setting_notice_sink([&](const SettingNotice& n) { said.push_back(n); });
    {
      kelvora::testing::ReadOnlyFolder locked(locked_folder);
      ASSERT_TRUE(locked.enforced());
      c.write(*m);
    }
    set_setting_notice_sink({});
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].kind, SettingNotice::Kind::not_kept);
    EXPECT_NE(said[0].text.find((locked_folder / "config").lexically_normal().string()), std::string::npos)
        << said[0].text;
    EXPECT_NE(said[0].text.find("没有访问权限"), std::string::npos) << said[0].text;
    EXPECT_EQ(said[0].text.find("找不到"), std::string::npos) << said[0].text;
    EXPECT_FALSE(fs::exists(locked_folder / "config"));
  }
}

TEST(UserConfig, ObjectsNestedToTheCapStillLoad) {
  Sandbox sb;
  write_all(sb.settings(), "{\"deep\": " + nested_objects(63) + "}");
  EmbeddedConfigManager m(sb.paths);
  EXPECT_TRUE(m.load_user_config().contains("deep"));
  EXPECT_TRUE(m.load_user_config_for_update().has_value());
}

TEST(UserConfig, UnrepresentableNumberLosesOnlyItsKeyWithOneWarning) {
  // 1e309 is what some JSON writers produce for infinity; no double holds it.
  const std::string text = R"({
  "version": "1.0",
  "font_family": "黑体",
  "last_update_check": 1e309,
  "raster_pattern_memory": {"version": 1, "patterns": {"网格": {"pattern_size": 33, "pattern_density": -1e999}}}
})";
  Sandbox sb;
  write_all(sb.settings(), text);
  kelvora::testing::CapturedStream err;
  logger().set_stream(err.get());
  EmbeddedConfigManager m(sb.paths);
  const json doc = m.load_user_config();
  EXPECT_EQ(m.get_value("font_family"), json("黑体"));
  EXPECT_EQ(m.load_user_config_for_update(), doc);
  logger().set_stream(nullptr);

  EXPECT_EQ(doc, json::parse(R"({"version": "1.0", "font_family": "黑体",
      "raster_pattern_memory": {"version": 1, "patterns": {"网格": {"pattern_size": 33}}}})"));
  const std::string warned = err.text();
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1) << "one warning for three loads: " << warned;
  EXPECT_EQ(warned.rfind("WARNING: [系统] ", 0), 0u) << warned;
  EXPECT_NE(warned.find("/last_update_check"), std::string::npos) << warned;
  EXPECT_NE(warned.find("/raster_pattern_memory/patterns/网格/pattern_density"), std::string::npos) << warned;
  EXPECT_EQ(read_all(sb.settings()), text) << "loading rewrites nothing";

  // A real change writes the file anew, without the value no reader can hold.
  EXPECT_TRUE(m.set_value("theme", "dark"));
  const json saved = json::parse(read_all(sb.settings()));
  EXPECT_EQ(saved["font_family"], "黑体");
  EXPECT_EQ(saved["theme"], "dark");
  EXPECT_FALSE(saved.contains("last_update_check"));
  EXPECT_EQ(saved["raster_pattern_memory"]["patterns"]["网格"]["pattern_size"], 33);
}

TEST(UserConfig, ADocumentTheReaderWouldRefuseIsNotSaved) {
  Sandbox sb;
  EmbeddedConfigManager m(sb.paths);
  m.initialize();
  const std::string before = read_all(sb.settings());
  json deep = json::array();
  for (int i = 0; i < 70; ++i) deep = json::array({deep});
  EXPECT_FALSE(m.save_user_config(json{{"deep", deep}}));
  EXPECT_EQ(read_all(sb.settings()), before);
  // Nor one whose text would pass the reader's size cap (the next start
  // would lose every setting).
  EXPECT_FALSE(m.save_user_config(json{{"big", std::string(2u << 20, 'x')}}));
  EXPECT_EQ(read_all(sb.settings()), before);
}

TEST(UserConfig, AFileAtAGivenPathIsReadAndWrittenAlike) {
  kelvora::testing::TempDir dir;
  const fs::path file = dir / "tool" / "settings.json";
  EmbeddedConfigManager m(file);
  EXPECT_TRUE(m.initialize());
  EXPECT_FALSE(fs::exists(file)) << "not created before the first save";
  EXPECT_EQ(m.load_user_config(), json::object());
  EXPECT_EQ(m.load_user_config_for_update(), json::object());
  EXPECT_TRUE(m.set_value("k", 1));
  EXPECT_EQ(read_all(file), "{\n  \"k\": 1\n}");
  write_all(file, "{broken");
  EXPECT_EQ(m.load_user_config_for_update(), json::object());
  EXPECT_EQ(read_all(file.string() + ".damaged"), "{broken");
  // Anything but a regular file is never replaced.
  EmbeddedConfigManager device("/dev/null");
  EXPECT_FALSE(device.save_user_config(json{{"k", 1}}));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_FALSE(fs::exists("/dev/null.tmp"));
}

TEST(UserConfig, DeletedFileLoadsEmptyAndIsNotRecreated) {
  Sandbox sb;
  EmbeddedConfigManager m(sb.paths);
  m.initialize();
  fs::remove(sb.settings());
  EXPECT_EQ(m.load_user_config(), json::object());
  EXPECT_TRUE(m.initialize());
  EXPECT_FALSE(fs::exists(sb.settings()));
  EXPECT_TRUE(m.set_value("async_max_workers", 2));
  EXPECT_EQ(read_all(sb.settings()), "{\n  \"async_max_workers\": 2\n}");
}

TEST(UserConfig, OneKeyChangesKeepTheOthers) {
  Sandbox sb;
  EmbeddedConfigManager m(sb.paths);
  EXPECT_EQ(m.get_value("font_family"), json("微软雅黑"));
  EXPECT_TRUE(m.set_value("raster_pattern_memory", json{{"version", 1}, {"patterns", json::object()}}));
  EXPECT_TRUE(m.set_value("font_family", "黑体"));
  json doc = m.load_user_config();
  EXPECT_EQ(doc.size(), 8u);
  EXPECT_EQ(doc["font_family"], "黑体");
  EXPECT_EQ(doc["raster_pattern_memory"]["version"], 1);
  EXPECT_EQ(std::next(doc.begin(), 1).key(), "font_family");  // order kept
}

TEST(UserConfig, UnwritableFolderWarnsOnceAndCarriesOn) {
  Sandbox sb;
  fs::create_directories(sb.cwd);
  write_all(sb.cwd / "config", "a file where the folder should be");
  kelvora::testing::CapturedStream err;
  logger().set_stream(err.get());
  EmbeddedConfigManager m(sb.paths);
  EXPECT_TRUE(m.initialize());
  EXPECT_EQ(m.load_user_config(), json::object());
  EXPECT_FALSE(m.save_user_config(json{{"a", 1}}));
  EXPECT_FALSE(m.set_value("b", 2));
  logger().set_stream(nullptr);
  const std::string text = err.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.rfind("WARNING: [系统] ", 0), 0u) << text;
}

TEST(UserConfig, ParallelKeyUpdatesLoseNothing) {
  Sandbox sb;
  EmbeddedConfigManager m(sb.paths);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 20; ++i) m.set_value("k" + std::to_string(t), i);
      (void)m.get_user_config_path();
    });
  for (auto& th : threads) th.join();
  json doc = m.load_user_config();
  EXPECT_EQ(doc.size(), 15u);
  for (int t = 0; t < 8; ++t) EXPECT_EQ(doc["k" + std::to_string(t)], 19);
}

// Writers report from whatever thread they run on, also while the window
// installs its sink: each kind of news reaches the sink once, never twice and
// never lost.
TEST(SettingNotices, ReportsFromSeveralThreadsAreSaidOnce) {
  reset_setting_notices();
  std::mutex mu;
  std::vector<SettingNotice> said;
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        if ((t + i) % 2) report_setting_not_kept("用户设置", "/data/config/user_config.json", ENOSPC, "full");
        else report_damaged_setting_set_aside("外观设置", "/data/ui_preferences.json", "/data/ui_preferences.json.damaged");
      }
    });
  set_setting_notice_sink([&](const SettingNotice& n) {
    std::lock_guard lk(mu);
    said.push_back(n);
  });
  for (auto& w : writers) w.join();
  set_setting_notice_sink({});
  ASSERT_EQ(said.size(), 2u);
  const auto& full = said[0].kind == SettingNotice::Kind::not_kept ? said[0] : said[1];
  EXPECT_NE(full.text.find("磁盘已满"), std::string::npos) << full.text;
  EXPECT_NE(full.text.find("/data/config"), std::string::npos) << full.text;
  EXPECT_NE(said[0].kind, said[1].kind);
}

/*
 * Runs the font manager against a temporary program folder and checks how it lists, chooses,
 * stores, loads, imports and removes fonts. FontTree builds that folder from copies of installed
 * DejaVu files and hands out matching options, with settings kept in memory so a second manager
 * can read what a first one stored. Fonts are put in place before the manager is made, because its
 * first list comes from what it finds then. The killed import needs two processes: one test starts
 * this same binary again in a child role, selected by an environment variable, and inspects what
 * the child left.
 */
#include "services/fonts/font_manager.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "platform/subprocess_utils.hpp"
#include "support/console_capture.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
using kelvora::testing::ConsoleCapture;
using kelvora::testing::TempDir;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// POSIX leaves the declaration of this variable to the program. The killed import test reads it to
// build the child's environment.
extern char** environ;

namespace {

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Keeps the settings document in memory, so tests can seed it before a manager exists and read it
// afterwards. Saving always succeeds here; failed saves are tested with a real file instead.
class FakeSettings : public FontSettingsStore {
 public:
  json load() override { return doc; }
  bool save(const json& d, std::string*) override {
    doc = d;
    // Counted so that a test can tell a refused change, which must not save at all, from one that
    // saved the same content.
    ++saves;
    return true;
  }
  fs::path path() const override { return "fake.json"; }
  json doc = json::object();
  int saves = 0;
};

// A program root in a temporary folder with the resource font folders, the
// user font folder of a source run, and optional system fonts.
struct FontTree {
  // Must stay the first member: the folder paths below are built from it, and members are
  // initialised in the order they are declared.
  TempDir root;
  ConsoleCapture console;
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  fs::path chinese = root / "ziyuan_wenjian/fonts/chinese";
  fs::path english = root / "ziyuan_wenjian/fonts/english";
  fs::path user = root / "ziyuan_wenjian/fonts/custom";
  fs::path outside = root / "outside";

  // The user folder is left out on purpose of this list: tests check that it is created on demand
  // and count its files from zero.
  FontTree() {
    fs::create_directories(chinese);
    fs::create_directories(english);
    fs::create_directories(outside);
  }
  // Copies a real font under a chosen name. The name decides how the library lists it, while
  // `source` decides the family name inside the file, so the two can be told apart.
  fs::path put(const fs::path& dir, const std::string& name, const std::string& source = "DejaVuSans.ttf") {
    fs::create_directories(dir);
    fs::copy_file(kDejaVu / source, dir / name, fs::copy_options::overwrite_existing);
    return dir / name;
  }
  // With an empty `system` list the manager has no system fonts, so the fonts of the machine
  // running the tests do not change the results.
  FontManagerOptions options(std::string platform = "Linux", std::vector<SystemFont> system = {}) {
    FontManagerOptions o;
    o.platform = std::move(platform);
    o.system_fonts = std::move(system);
    o.root_dir = root.path();
    o.working_dir = root.path();
    o.settings = settings;
    // Taken from the source tree, since the temporary root holds no fallback font of its own.
    o.fallback_font = kelvora::testing::source_dir() / kFallbackFontFile;
    return o;
  }
  // Counts every directory entry, not just fonts, so a leftover temporary file shows up as well. A
  // folder that does not exist counts as 0.
  size_t user_files() const {
    std::error_code ec;
    if (!fs::exists(user, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(user), fs::directory_iterator()));
  }
};

}  // namespace

TEST(FontLibrary, ScanOrderAndDisplayNames) {
  FontTree t;
  auto sys = t.put(t.outside, "sys.ttf");
  t.put(t.chinese, "SourceSans-Bold.ttf", "DejaVuSans-Bold.ttf");
  t.put(t.chinese, "Zed.otf", "DejaVuSerif.ttf");
  t.put(t.chinese, "UPPER.TTF");  // the pattern is case-sensitive here
  t.put(t.english, "Mono_Regular.ttf", "DejaVuSansMono.ttf");
  t.put(t.english, "notes.txt");
  t.put(t.user, "My_Light.otf", "DejaVuSerif-Bold.ttf");
  // The second system font points to a file that was never written, so it must be missing from the
  // list.
  FontManager m(t.options("Linux", {{"DejaVu Sans", sys.string()}, {"Liberation Sans", (t.outside / "no.ttf").string()}}));
  // System fonts come first, then the Chinese, English and user folders. Style endings are dropped
  // from the names: "SourceSans-Bold" becomes "SourceSans" and "Mono_Regular" becomes "Mono".
  // UPPER.TTF and notes.txt do not match the font patterns.
  EXPECT_EQ(m.get_available_fonts(),
            (std::vector<std::string>{"DejaVu Sans", "[CN] SourceSans", "[CN] Zed", "[EN] Mono", "[CUSTOM] My"}));
  auto info = m.get_font_info();
  EXPECT_EQ(info.total, 5);
  EXPECT_EQ(info.system, 1);
  EXPECT_EQ(info.custom, 4);
  EXPECT_TRUE(t.console.has_prefix("添加字体: [CN] SourceSans -> "));

  // Display names from any folder.
  struct Case { const char* file; fs::path folder; const char* name; };
  // None of these files is written: the name is worked out from the paths alone. The folder picks
  // the prefix, and several style endings are removed in turn, so "A-Regular_Bold" gives "A".
  const Case cases[] = {
      {"A-Regular_Bold.ttf", t.english, "[EN] A"},
      {"x-Light-Bold.ttc", t.root / "custom_fonts", "[CUSTOM] x"},
      {"Plain.ttf", t.root / "misc", "[FONT] Plain"},
      {"Inside.ttf", t.user, "[CUSTOM] Inside"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.display_name(c.folder / c.file, c.folder), c.name) << c.file;

  // A font copied in by hand is noticed through the folder's time stamp.
  t.put(t.english, "Later.ttf");
  // Moved forward by five seconds because the copy may fall within the same clock step as the
  // first scan, which would leave the stamp looking unchanged.
  fs::last_write_time(t.english, fs::last_write_time(t.english) + std::chrono::seconds(5));
  m.initialize();
  auto names = m.get_available_fonts();
  EXPECT_NE(std::find(names.begin(), names.end(), "[EN] Later"), names.end());
  // The five fonts of the first scan plus "Later".
  EXPECT_EQ(m.refresh_fonts().size(), 6u);
}

TEST(FontLibrary, EmptyLibraryHasSystemDefaultAndFallbackFont) {
  FontTree t;
  FontManager m(t.options("Linux", {}));
  // The list is never empty: with no fonts found it holds one placeholder name, which the info
  // below counts as a system font.
  EXPECT_EQ(m.get_available_fonts(), (std::vector<std::string>{"系统默认"}));
  EXPECT_EQ(m.get_current_font_family(), "系统默认");
  auto font = m.get_font(18);
  ASSERT_NE(font, nullptr);
  EXPECT_EQ(font->file(), kelvora::testing::source_dir() / kFallbackFontFile);
  EXPECT_EQ(font->family_name(), "DejaVu Sans");
  EXPECT_EQ(m.get_font_info().system, 1);
  EXPECT_EQ(m.get_font_info().custom, 0);
  // The placeholder names no real family, so there is nothing to hand to a toolkit, although
  // drawing still works through the fallback font.
  EXPECT_EQ(m.get_toolkit_family(), std::nullopt);
}

TEST(FontLibrary, DefaultChoicePerPlatform) {
  struct Case {
    const char* platform;
    std::vector<std::pair<const char*, bool>> system;  // name, file present
    const char* stored;
    const char* expected;
  };
  // A stored name wins if it is in the list, even over a preferred system font; an unknown one
  // such as "gone" is ignored. Otherwise the platform's preference decides, not the list order: on
  // Linux "Noto Sans CJK" beats "DejaVu Sans", which is listed first. In the second row the first
  // font has no file, so the next, "黑体", is taken. With no system fonts the library's own font is
  // used.
  const Case cases[] = {
      {"Windows", {{"微软雅黑", true}, {"黑体", true}}, nullptr, "微软雅黑"},
      {"Windows", {{"微软雅黑", false}, {"黑体", true}, {"宋体", true}}, nullptr, "黑体"},
      {"Windows", {{"微软雅黑", true}, {"黑体", true}}, "gone", "微软雅黑"},
      {"Windows", {{"微软雅黑", true}, {"黑体", true}}, "黑体", "黑体"},
      {"Windows", {{"微软雅黑", true}}, "[CN] Han", "[CN] Han"},
      {"Darwin", {{"Helvetica", true}, {"PingFang SC", true}}, nullptr, "PingFang SC"},
      {"Linux", {{"DejaVu Sans", true}, {"Noto Sans CJK", true}}, nullptr, "Noto Sans CJK"},
      {"Linux", {{"Ubuntu", true}}, nullptr, "Ubuntu"},
      {"Linux", {}, nullptr, "[CN] Han"},
  };
  for (const auto& c : cases) {
    FontTree t;
    t.put(t.chinese, "Han.ttf");
    std::vector<SystemFont> sys;
    for (const auto& [name, present] : c.system) {
      auto p = t.outside / (std::string(name) + ".ttf");
      // An absent font keeps its entry in the system list but points to no file, which is how the
      // table tests that such entries are passed over.
      if (present) t.put(t.outside, p.filename().string());
      sys.push_back({name, p.string()});
    }
    if (c.stored) t.settings->doc["font_family"] = c.stored;
    FontManager m(t.options(c.platform, sys));
    EXPECT_EQ(m.get_current_font_family(), c.expected) << c.platform << " " << (c.stored ? c.stored : "");
  }
}

TEST(FontLibrary, FontFamilySavedAndReadBack) {
  FontTree t;
  t.put(t.chinese, "Han.ttf");
  t.put(t.english, "Mono.ttf", "DejaVuSansMono.ttf");
  // A key the font manager does not own; it must survive the save below.
  t.settings->doc["other_key"] = 7;
  {
    FontManager m(t.options());
    EXPECT_EQ(m.get_current_font_family(), "[CN] Han");
    auto before = m.get_font(20);
    // A refused name must leave the family, the cached font and the stored settings as they were.
    // Comparing pointers shows that the cache was not dropped.
    EXPECT_FALSE(m.set_font_family("not there"));
    EXPECT_EQ(m.get_current_font_family(), "[CN] Han");
    EXPECT_EQ(m.get_font(20), before) << "the cache stays";
    EXPECT_EQ(t.settings->saves, 0);
    EXPECT_TRUE(m.set_font_family("[EN] Mono"));
    EXPECT_EQ(t.settings->doc["font_family"], "[EN] Mono");
    EXPECT_EQ(t.settings->doc["other_key"], 7);
    // The family change must not return the font cached for the old family at the same size. After
    // that, size 20 gives the same object again and size 21 another one, so the cache tells sizes
    // apart.
    auto mono = m.get_font(20);
    EXPECT_NE(mono, before);
    EXPECT_EQ(mono->family_name(), "DejaVu Sans Mono");
    EXPECT_EQ(m.get_font(20), mono);
    EXPECT_NE(m.get_font(21), mono);
    EXPECT_EQ(m.get_toolkit_family(), "DejaVu Sans Mono");
  }
  FontManager again(t.options());
  EXPECT_EQ(again.get_current_font_family(), "[EN] Mono");

  // Without the settings service the file in the working folder is used.
  auto o = t.options();
  // With no store and no config file named, the manager falls back to user_config.json in its
  // working folder, merging its key into what the file already holds.
  o.settings = nullptr;
  {
    std::ofstream(t.root / "user_config.json") << R"({"theme": "深色"})";
    FontManager m(o);
    EXPECT_TRUE(m.set_font_family("[EN] Mono"));
  }
  std::ifstream in(t.root / "user_config.json");
  auto doc = json::parse(in);
  EXPECT_EQ(doc["font_family"], "[EN] Mono");
  EXPECT_EQ(doc["theme"], "深色");
  FontManager m2(o);
  EXPECT_EQ(m2.get_current_font_family(), "[EN] Mono");

  // A file whose name is as long as a name may be is saved too (its
  // temporary file's name does not grow with it).
  o.config_file = t.root / std::string(250, 'c');
  {
    // Linux file systems commonly allow 255 bytes in a name, so a 250-byte name has room for five
    // more. A temporary name made by appending a longer ending would be refused.
    FontManager m3(o);
    EXPECT_TRUE(m3.set_font_family("[EN] Mono"));
  }
  std::ifstream long_named(o.config_file);
  EXPECT_EQ(json::parse(long_named)["font_family"], "[EN] Mono");

  // A save that fails once the document is made (here the disk is full for
  // any file past a few bytes; so even for root) keeps the old file and
  // leaves nothing beside it.
  std::ofstream(o.config_file, std::ios::trunc) << R"({"theme": "深色"})";
  // Counted before and after the failed save, so a temporary file left under any name is noticed.
  const auto entries = [&] { return std::distance(fs::directory_iterator(t.root.path()), fs::directory_iterator()); };
  const auto before = entries();
  {
    ConsoleCapture console;
    // Made before the size limit applies, so that reading the old document is not part of the
    // failure.
    FontManager m3(o);
    // The old document is 19 bytes and fits. The new key with its value takes at least 25 bytes by
    // itself, so writing the merged document must fail at 24.
    kelvora::testing::FileSizeLimit full(24);
    ASSERT_TRUE(full.ok());
    // Accepting the family and saving it are separate results: the call still returns true, and
    // the failed save is reported on the console.
    EXPECT_TRUE(m3.set_font_family("[EN] Mono"));
    EXPECT_TRUE(console.has_prefix("保存字体配置失败: "));
  }
  EXPECT_EQ(entries(), before);
  std::ifstream kept(o.config_file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), R"({"theme": "深色"})");
}

TEST(FontLibrary, UnloadableFamilyFallsBackOnce) {
  FontTree t;
  std::ofstream(t.chinese / "Broken.ttf") << "not a font at all";
  FontManager m(t.options());
  // The name comes from the file name, so a broken file is listed and, being the only font,
  // chosen. The damage shows when a font is asked for.
  EXPECT_EQ(m.get_current_font_family(), "[CN] Broken");
  auto f = m.get_font(16);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->family_name(), "DejaVu Sans");
  EXPECT_TRUE(t.console.has_prefix("加载字体失败 "));
  // Emptied so that the last check sees only what the second request prints.
  t.console.lines.clear();
  EXPECT_EQ(m.get_font(16), f);
  EXPECT_FALSE(t.console.has_prefix("加载字体失败 ")) << "the failure is cached";
}

// Child role: imports <root>/outside/Big.ttf and ends the process abruptly,
// as a kill would, once 64 KB of it are copied.
TEST(FontImportChild, EndsMidCopy) {
  // The parent test sets this variable. Without it, an ordinary run of the whole suite skips the
  // role instead of ending the process.
  const char* root = std::getenv("KELVORA_TEST_FONT_IMPORT_ROOT");
  if (!root) GTEST_SKIP() << "child role of the font import tests";
  FontManagerOptions o;
  o.platform = "Linux";
  o.system_fonts = std::vector<SystemFont>{};
  o.root_dir = root;
  o.working_dir = root;
  o.settings = std::make_shared<FakeSettings>();
  o.fallback_font = kelvora::testing::source_dir() / kFallbackFontFile;
  // Called from inside the copy, so the process ends with the temporary file still there.
  // std::_Exit runs no destructors, so no clean-up in the manager can remove it first.
  o.import_copy_progress = [](std::uintmax_t copied) {
    if (copied >= 65536) std::_Exit(9);
  };
  FontManager m(o);
  m.import_font((fs::path(root) / "outside" / "Big.ttf").string());
  // Reached only if the copy never reported 65536 bytes. The parent expects 9, so a 0 tells it
  // that the import was not interrupted.
  std::_Exit(0);
}

// An import killed during its copy leaves no font file, whole or partial, under
// any name; the next scan lists nothing of it and removes the temporary file;
// importing again takes the font's own name (not "Big (2).ttf").
TEST(FontImport, AnImportKilledMidwayLeavesNoFontAndTheNextScanClearsIt) {
  FontTree t;
  const fs::path src = t.put(t.outside, "Big.ttf");
  std::map<std::string, std::string> env;
  // The child gets a copy of this environment plus one variable. Splitting at the first '=' keeps
  // values that contain '=' whole.
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["KELVORA_TEST_FONT_IMPORT_ROOT"] = t.root.path().string();
  kelvora::platform::ProcessOptions o;
  o.env = env;
  o.timeout = 60.0;
  // /proc/self/exe names this test binary, so the role runs in its own process and its abrupt end
  // leaves this one running.
  auto child = kelvora::platform::run_hidden({"/proc/self/exe", "--gtest_filter=FontImportChild.EndsMidCopy"}, o);
  ASSERT_TRUE(child) << child.error();
  ASSERT_EQ(child->returncode, 9) << "the import was not stopped midway";

  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.user)) left.push_back(e.path().filename().string());
  ASSERT_EQ(left.size(), 1u);
  // The temporary name has neither the font's name nor a font extension, so a scan does not list
  // it, and the prefix and ending let the next scan recognise it.
  EXPECT_EQ(left[0].rfind(".font-import-", 0), 0u) << left[0];
  EXPECT_EQ(fs::path(left[0]).extension(), ".part") << left[0];

  // Making the manager and asking for its fonts is enough to clear the leftover; no import is
  // needed first.
  FontManager m(t.options());
  for (const auto& name : m.get_available_fonts()) EXPECT_EQ(name.find("Big"), std::string::npos) << name;
  EXPECT_EQ(t.user_files(), 0u) << "the temporary file of the ended import is removed";

  const auto again = m.import_font(src.string());
  EXPECT_TRUE(again.success) << again.message;
  EXPECT_EQ(again.name, "[CUSTOM] Big");
  EXPECT_EQ(fs::path(again.path), t.user / "Big.ttf");
  EXPECT_EQ(fs::file_size(t.user / "Big.ttf"), fs::file_size(src));
  EXPECT_EQ(t.user_files(), 1u);
}

TEST(FontImport, MessagesAndNothingLeftBehind) {
  FontTree t;
  auto make = [&](const std::string& name, const std::function<void(const fs::path&)>& fill) {
    auto p = t.outside / name;
    fill(p);
    return p.string();
  };
  // Gives a file its length without writing the content, so the cases around 100MB stay quick.
  auto sparse = [](std::uintmax_t size) {
    return [size](const fs::path& p) {
      std::ofstream(p).close();
      fs::resize_file(p, size);
    };
  };
  auto truncated = [](const fs::path& p) {
    fs::copy_file(kDejaVu / "DejaVuSans.ttf", p);
    fs::resize_file(p, fs::file_size(p) / 2);
  };
  struct Case { std::string path; std::string message; };
  // The two size cases sit on either side of the limit: one byte over is refused for its size,
  // while exactly the limit passes that check and fails on loading. Blanks and quotes around a
  // path are stripped first, so the second case counts as no path, and a folder is reported like a
  // missing file.
  std::vector<Case> cases = {
      {"", "未选择字体文件"},
      {"   \"\"  ", "未选择字体文件"},
      {(t.outside / "missing.ttf").string(), "字体文件不存在"},
      {t.outside.string(), "字体文件不存在"},
      {make("font.woff", [](auto& p) { std::ofstream(p) << "x"; }), "不支持的字体格式：.woff（仅支持 .ttf / .otf / .ttc）"},
      {make("noext", [](auto& p) { std::ofstream(p) << "x"; }), "不支持的字体格式：未知（仅支持 .ttf / .otf / .ttc）"},
      {make("huge.ttf", sparse(MAX_FONT_FILE_SIZE + 1)), "字体文件过大（超过 100MB）"},
      {make("limit.ttf", sparse(MAX_FONT_FILE_SIZE)), "字体文件无效或已损坏，无法加载"},
      {make("empty.ttf", [](auto& p) { std::ofstream(p).close(); }), "字体文件无效或已损坏，无法加载"},
      {make("text.otf", [](auto& p) { std::ofstream(p) << "hello, this is not a font\n"; }),
       "字体文件无效或已损坏，无法加载"},
      {make("half.ttf", truncated), "字体文件无效或已损坏，无法加载"},
  };
  FontManager m(t.options());
  for (const auto& c : cases) {
    auto r = m.import_font(c.path);
    EXPECT_FALSE(r.success) << c.path;
    EXPECT_EQ(r.message, c.message) << c.path;
    // Checked after each case, so a partial or temporary file is blamed on the import that left
    // it.
    EXPECT_EQ(t.user_files(), 0u) << c.path;
  }
  EXPECT_TRUE(m.import_fonts({}).empty());
}

TEST(FontImport, CopiesDuplicatesAndNameClashes) {
  FontTree t;
  auto a1 = t.put(t.outside / "one", "A.ttf");
  auto a2 = t.put(t.outside / "two", "A.TTF", "DejaVuSansMono.ttf");
  auto colon = t.put(t.outside, "x:y.ttf", "DejaVuSerif.ttf");
  auto dots = t.put(t.outside, " . ..ttf", "DejaVuSerif-Bold.ttf");
  // Two days back, so a kept time stamp cannot be mistaken for the time of the copy.
  fs::last_write_time(a1, fs::file_time_type::clock::now() - std::chrono::hours(48));
  FontManager m(t.options());

  auto r = m.import_font("  \"" + a1.string() + "\" ");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "导入成功");
  EXPECT_EQ(r.name, "[CUSTOM] A");
  EXPECT_EQ(fs::path(r.path), t.user / "A.ttf");
  EXPECT_EQ(fs::last_write_time(t.user / "A.ttf"), fs::last_write_time(a1)) << "time stamps kept";

  // The same content again is a success that names the existing entry and adds no file.
  auto again = m.import_font(a1.string());
  EXPECT_TRUE(again.success);
  EXPECT_EQ(again.message, "该字体已在字库中");
  EXPECT_EQ(again.name, "[CUSTOM] A");
  EXPECT_EQ(t.user_files(), 1u);

  // "A.TTF" has other content but becomes "A.ttf", which is taken, so it gets " (2)". The colon is
  // replaced by "_", and a stem of only blanks and dots leaves nothing, so a stock name is used.
  auto results = m.import_fonts({a2.string(), colon.string(), dots.string()});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "[CUSTOM] A (2)");
  EXPECT_EQ(fs::path(results[0].path), t.user / "A (2).ttf");
  EXPECT_EQ(fs::path(results[1].path), t.user / "x_y.ttf");
  EXPECT_EQ(fs::path(results[2].path), t.user / "imported_font.ttf");
  for (const auto& res : results) EXPECT_EQ(res.message, "导入成功") << res.path;

  auto imported = m.get_imported_fonts();
  std::vector<std::string> names;
  for (const auto& e : imported) names.push_back(e.name);
  // Sorted by name, not by import: x_y was imported before imported_font.
  EXPECT_EQ(names, (std::vector<std::string>{"[CUSTOM] A", "[CUSTOM] A (2)", "[CUSTOM] imported_font",
                                             "[CUSTOM] x_y"}));
  EXPECT_EQ(imported[0].filename, "A.ttf");
}

TEST(FontRemove, MessagesSymlinksAndCurrentFamily) {
  FontTree t;
  t.put(t.chinese, "Han.ttf");
  auto sys = t.put(t.outside, "sys.ttf");
  auto target = t.put(t.outside, "linked.ttf", "DejaVuSansMono.ttf");
  fs::create_directories(t.user);
  // Placed before the manager is made, so its first scan lists the link like any font file.
  fs::create_symlink(target, t.user / "Link.ttf");
  FontManager m(t.options("Linux", {{"DejaVu Sans", sys.string()}}));
  auto imported = m.import_font(t.put(t.outside, "Mine.ttf", "DejaVuSerif.ttf").string());
  ASSERT_TRUE(imported.success);

  struct Case { std::string name; bool success; std::string message; };
  const Case refusals[] = {
      {"系统默认", false, "未找到该字体"},
      {"nope", false, "未找到该字体"},
      {"[CN] Han", false, "内置字体与系统字体不可删除，仅能删除自己导入的字体"},
      {"DejaVu Sans", false, "内置字体与系统字体不可删除，仅能删除自己导入的字体"},
  };
  for (const auto& c : refusals) {
    auto r = m.remove_font(c.name);
    EXPECT_EQ(r.success, c.success) << c.name;
    EXPECT_EQ(r.message, c.message) << c.name;
  }

  auto link = m.remove_font("[CUSTOM] Link");
  EXPECT_TRUE(link.success);
  EXPECT_EQ(link.message, "已删除字体：[CUSTOM] Link");
  // symlink_status looks at the link itself, so a link left behind would be found even if its
  // target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.user / "Link.ttf")));
  EXPECT_TRUE(fs::exists(target)) << "the link's target stays";

  // The current family removed: the default choice runs and is stored.
  ASSERT_TRUE(m.set_font_family("[CUSTOM] Mine"));
  EXPECT_EQ(t.settings->doc["font_family"], "[CUSTOM] Mine");
  auto r = m.remove_font("[CUSTOM] Mine");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(m.get_current_font_family(), "DejaVu Sans");
  // The replacement is stored too, so the next start does not look for a font that no longer
  // exists.
  EXPECT_EQ(t.settings->doc["font_family"], "DejaVu Sans");
  EXPECT_EQ(t.user_files(), 0u);

  // A file that vanished behind the library's back.
  auto again = m.import_font(t.put(t.outside, "Gone.ttf", "DejaVuSans-Bold.ttf").string());
  ASSERT_TRUE(again.success);
  fs::remove(again.path);
  auto gone = m.remove_font("[CUSTOM] Gone");
  // The removal fails because there was no file to delete, yet the entry is dropped from the list.
  EXPECT_FALSE(gone.success);
  EXPECT_EQ(gone.message, "字体文件已不存在，已刷新列表");
  auto names = m.get_available_fonts();
  EXPECT_EQ(std::count(names.begin(), names.end(), "[CUSTOM] Gone"), 0);
}

TEST(FontLibrary, UserFolderMembership) {
  FontTree t;
  FontManager m(t.options());
  // Asking with false only works out the path; the folder is created when true is passed.
  EXPECT_EQ(m.get_user_font_dir(false), t.user);
  EXPECT_FALSE(fs::exists(t.user));
  EXPECT_EQ(m.get_user_font_dir(true), t.user);
  EXPECT_TRUE(fs::is_directory(t.user));
  struct Case { fs::path p; bool inside; };
  const Case cases[] = {
      {t.user, true}, {t.user / "a.ttf", true}, {t.user / "sub/../b.ttf", true},
      {t.user / "../custom2/a.ttf", false}, {t.root / "ziyuan_wenjian/fonts/customx.ttf", false},
      {"", false}, {t.chinese / "a.ttf", false},
  };
  // The folder itself counts as inside. Paths must be resolved and compared by whole parts:
  // "custom/../custom2/a.ttf" begins with the folder's text but leads out of it, and "customx.ttf"
  // merely shares its first letters.
  for (const auto& c : cases) EXPECT_EQ(m.is_user_font(c.p), c.inside) << c.p;
}

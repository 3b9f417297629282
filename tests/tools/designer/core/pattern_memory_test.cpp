/*
 * Checks that pattern settings are remembered in a user settings file under raster_pattern_memory
 * and restored from it. A save starts a 450 ms delay that later saves restart, and a flush writes
 * at once. PatternSettings works on the same configuration object the test holds, so direct edits
 * to a "<type>_config" map reach the file with the next write. Time comes from a manual timer host
 * with a fake clock, and a counting wrapper around the file tells how many writes took place. One
 * test uses the application's own settings manager instead.
 */
#include "tools/designer/core/patterns/pattern_settings.hpp"
#include "tools/designer/core/pattern_test_support.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;

namespace {
// Forwards to the JSON file and counts saves, which the file content alone would not reveal when
// the same data is written twice.
class CountingFile final : public UserSettingsFile {
 public:
  explicit CountingFile(std::filesystem::path p) : inner_(std::move(p)) {}
  Config load_user_config() override { return inner_.load_user_config(); }
  std::optional<Config> load_user_config_for_update() override { return inner_.load_user_config_for_update(); }
  void save_user_config(const Config& d) override {
    // Counted before the save runs, so an attempt that throws is counted as well.
    ++writes;
    inner_.save_user_config(d);
  }
  std::filesystem::path get_user_config_path() override { return inner_.get_user_config_path(); }
  int writes = 0;

 private:
  JsonUserSettingsFile inner_;
};

// Read in binary so that comparisons are byte for byte, without newline translation.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream closes at the end of the statement, so the text is on disk on return. The
// folder must exist: a failed open is not reported.
void write_text(const std::filesystem::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The member order matters: settings is built from config, timers and file, so it stands last and
// is destroyed first. The temporary folder stands first and outlives the rest.
struct MemoryFixture {
  kelvora::testing::TempDir dir;
  std::shared_ptr<CountingFile> file = std::make_shared<CountingFile>(dir / "config" / "user_config.json");
  kelvora::ManualTimerHost timers{std::make_shared<kelvora::FakeClock>()};
  Config config = designer_config();
  PatternSettings settings{config, timers, file};
  MemoryFixture() {
    // Saves go under the current type, so it is set before a test stores a value. Memory is then
    // switched on, as a disabled memory writes nothing.
    config["pattern_type"] = "网格";
    settings.set_pattern_memory_enabled(true);
  }
};
}  // namespace

TEST(PatternMemory, TenMovesGiveOneWriteAfter450ms) {
  MemoryFixture f;
  for (int i = 0; i < 10; ++i) {
    f.settings.save_pattern_specific_config("pattern_density", 50.0 + i);
    f.timers.advance(30);
  }
  EXPECT_EQ(f.file->writes, 0);
  // The last save was at 270 ms and the loop ended at 300 ms, so 30 ms of the delay are already
  // gone. This step reaches 719 ms, one short of 270 + 450.
  f.timers.advance(449 - 30);
  EXPECT_EQ(f.file->writes, 0);
  f.timers.advance(1);
  EXPECT_EQ(f.file->writes, 1);
  EXPECT_FALSE(f.settings.save_pending());
  // A long wait shows that the timer fires once and does not repeat.
  f.timers.advance(5000);
  EXPECT_EQ(f.file->writes, 1);
  const Config doc = f.file->load_user_config();
  EXPECT_EQ(doc["raster_pattern_memory"]["version"], 1);
  // The value of the last move, 50 + 9, is the one written.
  EXPECT_EQ(doc["raster_pattern_memory"]["patterns"]["网格"]["pattern_density"], 59.0);
}

TEST(PatternMemory, TypeSwitchFlushesAndDisabledSavesNothing) {
  MemoryFixture f;
  f.settings.set_pattern_memory_enabled(false);
  f.settings.save_pattern_specific_config("pattern_density", 70.0);
  // Even an explicit flush writes nothing while memory is disabled.
  f.settings.flush_pattern_memory_save();
  f.timers.advance(1000);
  EXPECT_EQ(f.file->writes, 0);
  f.settings.set_pattern_memory_enabled(true);
  f.settings.save_pattern_specific_config("pattern_density", 71.0);
  f.settings.flush_pattern_memory_save();  // what the type switch does first
  EXPECT_EQ(f.file->writes, 1);
  f.timers.advance(1000);
  EXPECT_EQ(f.file->writes, 1);  // the pending save was cancelled
  f.settings.flush_pattern_memory_save();  // nothing changed: written anyway
  EXPECT_EQ(f.file->writes, 2);
}

// A damaged settings file is set aside ("<name>.damaged") and the first save
// writes a good file: the designer goes on remembering (it once skipped every
// save for good). A readable file keeps its other keys.
TEST(PatternMemory, ADamagedFileIsSetAsideAndTheFirstSaveWritesAGoodOne) {
  MemoryFixture f;
  // write_text needs the folder to exist, whereas a save creates it by itself, as the first test
  // shows.
  std::filesystem::create_directories(f.dir / "config");
  const auto path = f.dir / "config" / "user_config.json";
  write_text(path, "{\"theme\": \"dark\", broken");
  f.settings.save_pattern_specific_config("pattern_size", 40.0);
  f.timers.advance(450);
  EXPECT_EQ(f.file->writes, 1);
  // The damaged text is kept unchanged under the new name, so a user's data can still be recovered
  // by hand.
  EXPECT_EQ(read_text(path.string() + ".damaged"), "{\"theme\": \"dark\", broken");
  EXPECT_EQ(f.file->load_user_config()["raster_pattern_memory"]["patterns"]["网格"]["pattern_size"], 40.0);

  write_text(path, "{\"theme\": \"dark\", \"raster_pattern_memory\": {\"patterns\": {\"旧\": {\"pattern_size\": 1}}}}");
  // The write merges at the top level: theme is taken from the file as it is now, while the
  // pattern record comes from the live configuration, which still holds the size of 40.
  f.settings.flush_pattern_memory_save();
  EXPECT_EQ(f.file->writes, 2);
  const Config doc = f.file->load_user_config();
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_FALSE(doc["raster_pattern_memory"]["patterns"].contains("旧"));  // record replaced whole
  EXPECT_EQ(doc["raster_pattern_memory"]["patterns"]["网格"]["pattern_size"], 40.0);
}

TEST(PatternMemory, KindsRoundTripAndInvalidValuesAreDropped) {
  MemoryFixture f;
  // The maps are edited directly, without save_pattern_specific_config. The flush collects from
  // them, so no save call is needed first.
  f.config["网格_config"] = Config{{"pattern_density", 64}, {"pattern_color", "#12AB34"}, {"zigzag_gap", 3.0}};
  f.config["问心圆_config"] = Config{{"pattern_density", 64.0}};
  f.config["条纹_config"] = Config{{"zigzag_gap", 5.0}, {"pattern_randomness", 9}};
  f.settings.flush_pattern_memory_save();
  const std::string text = read_text(f.file->get_user_config_path());
  // The trailing comma rules out 64.0, so the two searches together prove that integer and float
  // keep their kind in the text.
  EXPECT_NE(text.find("\"pattern_density\": 64,"), std::string::npos) << text;
  EXPECT_NE(text.find("\"pattern_density\": 64.0"), std::string::npos) << text;
  EXPECT_NE(text.find("问心圆"), std::string::npos);  // aliases stay as picked, UTF-8 as is
  EXPECT_EQ(text.find("条纹\""), std::string::npos);  // only non-remembered keys: not written
  EXPECT_EQ(text.find("zigzag_gap"), std::string::npos);

  Config fresh = designer_config();
  // A second timer host, so that the pending count below belongs to the loader and not to the
  // fixture.
  kelvora::ManualTimerHost timers{std::make_shared<kelvora::FakeClock>()};
  designer::PatternSettings loader(fresh, timers, f.file);
  loader.load_persisted_pattern_memory();
  EXPECT_TRUE(fresh["网格_config"]["pattern_density"].is_number_integer());
  EXPECT_TRUE(fresh["问心圆_config"]["pattern_density"].is_number_float());
  EXPECT_EQ(fresh["网格_config"]["pattern_color"], "#12AB34");
  EXPECT_EQ(timers.pending(), 0u);  // loading schedules nothing

  // Only the density of 80.0 is usable. The rest has a wrong kind, a key that is not remembered,
  // or a colour that is not in hex form. Numeric text such as "55" is not converted, and the entry
  // "7" is no map.
  write_text(f.file->get_user_config_path(), R"({"raster_pattern_memory": {"version": 1, "patterns": {
      "网格": {"pattern_density": 80.0, "pattern_size": "abc", "pattern_randomness": 5, "pattern_intensity": null,
               "zigzag_width": [1], "zigzag_height": true, "pattern_color": "red"},
      "条纹": {"pattern_size": "55"}, "7": 3}}})");
  Config loaded = designer_config();
  // Restoring merges into an existing map: the stored "abc" is dropped and the 12.0 already here
  // survives.
  loaded["网格_config"] = Config{{"pattern_size", 12.0}};
  designer::PatternSettings again(loaded, timers, f.file);
  again.load_persisted_pattern_memory();
  EXPECT_EQ(loaded["网格_config"], (Config{{"pattern_size", 12.0}, {"pattern_density", 80.0}}));
  // A type left without a valid value gets no sub-configuration at all.
  EXPECT_FALSE(loaded.contains("条纹_config"));
}

TEST(PatternMemory, MissingOrForeignRecordsRestoreNothing) {
  // Four ways to have no usable record: the key is absent, it is not a map, its patterns are a
  // list, or the text does not parse.
  const char* docs[] = {"{}", R"({"raster_pattern_memory": 3})", R"({"raster_pattern_memory": {"patterns": []}})",
                        "not json"};
  for (const char* d : docs) {
    MemoryFixture f;
    std::filesystem::create_directories(f.dir / "config");
    write_text(f.file->get_user_config_path(), d);
    // A copy is needed, because loading would write into the fixture's own configuration.
    Config before = f.config;
    f.settings.load_persisted_pattern_memory();
    EXPECT_EQ(f.config, before) << d;
  }
  EXPECT_TRUE(designer::is_valid_pattern_memory_value("pattern_size", 1));
  // JSON has no form for infinity or NaN, so both are refused. The colour below has five digits
  // where six are needed.
  EXPECT_FALSE(designer::is_valid_pattern_memory_value("pattern_size", std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(designer::is_valid_pattern_memory_value("pattern_size", std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(designer::is_valid_pattern_memory_value("pattern_color", "#12345"));
}

#include "services/settings/user_config.hpp"

TEST(PatternMemory, WritesIntoTheApplicationSettingsFile) {
  namespace fs = std::filesystem;
  kelvora::testing::TempDir tmp;
  const fs::path home = tmp / "home", cwd = tmp / "work";
  kelvora::services::DataPathManager paths([&] {
    // The folders are made before the environment that names them is returned.
    fs::create_directories(home);
    fs::create_directories(cwd);
    return kelvora::services::DataPathEnvironment{false, false, std::nullopt, home, cwd};
  });
  kelvora::services::EmbeddedConfigManager manager(paths);
  // The manager has to be initialised before the pattern memory uses its file. The font_family
  // checked below comes from this step, not from the test.
  ASSERT_TRUE(manager.initialize());
  // The wrapper gets a plain pointer, so the manager is declared first and outlives it.
  auto file = std::make_shared<designer::EmbeddedUserSettingsFile>(&manager);
  kelvora::ManualTimerHost timers{std::make_shared<kelvora::FakeClock>()};
  Config config = designer_config();
  config["pattern_type"] = "网格";
  designer::PatternSettings settings(config, timers, file);
  settings.set_pattern_memory_enabled(true);
  settings.save_pattern_specific_config("pattern_density", 64);
  settings.flush_pattern_memory_save();
  const Config doc = manager.load_user_config();
  EXPECT_EQ(doc["font_family"], "微软雅黑");  // the file's other keys stay
  // Compared as text, because 64 and 64.0 are equal as numbers and a change of kind would go
  // unnoticed.
  EXPECT_EQ(doc["raster_pattern_memory"]["patterns"]["网格"]["pattern_density"].dump(), "64");
}

TEST(PatternMemory, AnUnrepresentableNumberCostsOnlyItsOwnValue) {
  // One value no double holds (1e309, as other writers give infinity), beside
  // remembered settings and a key of another owner.
  const std::string text = R"({
  "theme": "dark",
  "last_update_check": 1e309,
  "raster_pattern_memory": {"version": 1, "patterns": {
    "网格": {"pattern_size": 33, "pattern_density": 1e999, "pattern_color": "#102030"}}}
})";
  MemoryFixture f;
  const auto path = f.file->get_user_config_path();
  std::filesystem::create_directories(path.parent_path());
  write_text(path, text);

  // The overflowing density is left out while its neighbours are restored. Loading must precede
  // the save below: the record is written from the live configuration, so size and colour would
  // otherwise be lost.
  f.settings.load_persisted_pattern_memory();
  EXPECT_EQ(f.config["网格_config"]["pattern_size"], 33);
  EXPECT_EQ(f.config["网格_config"]["pattern_color"], "#102030");
  EXPECT_EQ(read_text(path), text) << "restoring rewrites nothing";

  f.settings.save_pattern_specific_config("pattern_intensity", 77.0);
  f.timers.advance(450);
  EXPECT_EQ(f.file->writes, 1) << "the record is written back";
  // Parsed straight from the text, not through the settings file class, so the file must be valid
  // without that class's tolerance for bad numbers.
  const Config doc = Config::parse(read_text(path));
  EXPECT_EQ(doc["theme"], "dark");
  // The other owner's unrepresentable value is dropped with its key, while theme stays.
  EXPECT_FALSE(doc.contains("last_update_check"));
  const Config& grid = doc["raster_pattern_memory"]["patterns"]["网格"];
  EXPECT_EQ(grid["pattern_size"], 33);
  EXPECT_EQ(grid["pattern_color"], "#102030");
  EXPECT_EQ(grid["pattern_intensity"], 77.0);
}

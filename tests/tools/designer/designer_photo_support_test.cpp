#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/json_file.hpp"
#include "services/settings/setting_notices.hpp"
#include "support/damaged_files.hpp"
#include "support/temp_dir.hpp"
#include "tools/designer/core/photo_support.hpp"

namespace kelvora::designer {
namespace {

using testing::TempDir;

TEST(PhotoRegion, SixtyPercentCentred) {
  EXPECT_EQ(default_pattern_region(1001, 1001), (PatternRegion{200, 200, 601, 601}));
  EXPECT_EQ(default_pattern_region(687, 515), (PatternRegion{137, 103, 412, 309}));
  // 0.6 × 25 = 15 exactly; 0.6 × 15 = 9.000000000000002 rounds to 9.
  EXPECT_EQ(default_pattern_region(25, 15), (PatternRegion{5, 3, 15, 9}));
  const auto r = region_slider_ranges(1001, 200, default_pattern_region(1001, 200));
  EXPECT_EQ(r.width_min, 80);
  EXPECT_EQ(r.height_min, 24);
  EXPECT_EQ(r.width_max, 1001);
  EXPECT_EQ(r.x_max, 400);
  EXPECT_EQ(r.y_max, 80);
}

TEST(RecentImagesStore, DeduplicatesCapsAndWritesAtomically) {
  TempDir dir;
  const auto file = dir / "raster_recent_images.json";
  RecentImages store(file);
  EXPECT_TRUE(store.paths().empty());
  for (int i = 0; i < 11; ++i) store.remember((dir / ("p" + std::to_string(i) + ".png")).string());
  store.remember((dir / "p5.png").string());
  ASSERT_EQ(store.paths().size(), 10u);
  EXPECT_EQ(store.paths().front(), (dir / "p5.png").string());
  EXPECT_EQ(std::count(store.paths().begin(), store.paths().end(), (dir / "p5.png").string()), 1);
  // The oldest (p0) was pushed out by the eleventh.
  EXPECT_EQ(std::find(store.paths().begin(), store.paths().end(), (dir / "p0.png").string()), store.paths().end());
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  std::ifstream in(file);
  const auto doc = nlohmann::json::parse(in);
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["paths"].size(), 10u);
  EXPECT_EQ(RecentImages(file).paths(), store.paths());
}

TEST(RecentImagesStore, ReadsArraysAndFallsBackToEmpty) {
  TempDir dir;
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  } cases[] = {
      {R"(["/a.png", "", "/b.png", "/a.png", 3])", {"/a.png", "/b.png"}},
      {R"({"version": 7, "paths": ["/x.png", "/x.png"]})", {"/x.png"}},
      {R"({"paths": "nope"})", {}},
      {"{broken", {}},
      {"42", {}},
  };
  for (const auto& c : cases) {
    const auto file = dir / "r.json";
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(RecentImages::read(file), c.expected) << c.text;
  }
  EXPECT_TRUE(RecentImages::read(dir / "missing.json").empty());
}

TEST(RecentImagesStore, ReplacesTheFileInOneStepWithUtf8Text) {
  TempDir dir;
  const auto file = dir / "raster_recent_images.json";
  const std::string old_doc = R"({"version": 1, "paths": ["/old.png"]})";
  std::ofstream(file) << old_doc;
  // A file at the one fixed name a save used to take does not get in the way.
  std::ofstream(file.string() + ".tmp") << "{half";
  // A reader that opened the file before the save still sees the whole old
  // document: the new one arrived under the same name by a rename.
  std::ifstream reader(file);
  RecentImages store(file);
  store.remember("/照片/猫.png");
  store.remember("relative.png");
  const std::string old_seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(old_seen, old_doc);
  // Nothing of the saves is left beside the file.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"raster_recent_images.json", "raster_recent_images.json.tmp"}));

  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string relative = (std::filesystem::current_path() / "relative.png").string();
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"paths\": [\n    \"" + relative +
                      "\",\n    \"/照片/猫.png\",\n    \"/old.png\"\n  ]\n}");

  // A file with more than ten entries is read as its first ten.
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 12; ++i) many.push_back("/p" + std::to_string(i) + ".png");
  std::ofstream(file, std::ios::trunc) << many.dump();
  const auto read = RecentImages::read(file);
  ASSERT_EQ(read.size(), 10u);
  EXPECT_EQ(read.back(), "/p9.png");
}

// The notices the settings' news goes to, for one test.
struct NoticeCapture {
  std::vector<services::SettingNotice> said;
  NoticeCapture() {
    services::reset_setting_notices();
    services::set_setting_notice_sink([this](const services::SettingNotice& n) { said.push_back(n); });
  }
  ~NoticeCapture() {
    services::set_setting_notice_sink({});
    services::reset_setting_notices();
  }
};

// The list is kept as the settings files are: a damaged file is set aside as
// "<name>.damaged" when the list is made, the user is told where it went, an
// empty list is written in its place, and the first photo remembered is kept
// in it (before, the
// damaged file stayed and was read as empty at every start). A file that is
// JSON of another shape is no damage: it stays until the next save.
TEST(RecentImagesStore, ADamagedFileIsSetAsideAndTheNextSaveWritesAGoodOne) {
  const std::string good = R"({"version": 1, "paths": ["/照片/旧的.png", "/b.png"]})";
  auto damages = testing::json_file_damages(good);
  damages.push_back({"a number, not a list", [](const std::filesystem::path& f) { testing::write_bytes_to(f, "42"); }});
  damages.push_back(testing::folder_in_place_of_file());
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    const bool is_damage = std::string(damage.name) != "a number, not a list";
    TempDir dir;
    const auto file = dir / kRecentImagesFile;
    const std::filesystem::path aside = file.string() + ".damaged";
    damage.write(file);
    const bool folder = std::filesystem::is_directory(file);
    const auto size = folder ? 0 : std::filesystem::file_size(file);
    const std::string bytes = size < (1u << 20) ? testing::read_file_text(file) : "";
    NoticeCapture notices;

    RecentImages store(file);
    EXPECT_TRUE(store.paths().empty());
    if (is_damage) {
      // An empty list takes its place at once: no run ends without a good file.
      const JsonRead fresh = read_json_file(file);
      ASSERT_TRUE(fresh) << fresh.error;
      EXPECT_EQ(fresh.value["paths"], nlohmann::ordered_json::array());
      ASSERT_TRUE(std::filesystem::exists(aside));
      if (folder) {
        EXPECT_EQ(testing::read_file_text(aside / "left_inside.txt"), "inside") << "the folder is moved whole";
      } else {
        EXPECT_EQ(std::filesystem::file_size(aside), size);
      }
      if (!bytes.empty()) {
        EXPECT_EQ(testing::read_file_text(aside), bytes);
      }
      ASSERT_EQ(notices.said.size(), 1u);
      EXPECT_EQ(notices.said[0].kind, services::SettingNotice::Kind::set_aside);
      EXPECT_NE(notices.said[0].text.find(kRecentImagesWhat), std::string::npos) << notices.said[0].text;
      EXPECT_NE(notices.said[0].text.find(aside.string()), std::string::npos) << notices.said[0].text;
    } else {
      EXPECT_EQ(testing::read_file_text(file), bytes) << "not touched on load";
      EXPECT_FALSE(std::filesystem::exists(aside));
      EXPECT_TRUE(notices.said.empty());
    }

    store.remember("/新的.png");
    const JsonRead back = read_json_file(file);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(back.value["paths"], nlohmann::ordered_json::array({"/新的.png"}));
    EXPECT_EQ(RecentImages(file).paths(), std::vector<std::string>{"/新的.png"});
    EXPECT_EQ(std::filesystem::exists(aside), is_damage);
    EXPECT_EQ(notices.said.size(), is_damage ? 1u : 0u);
  }
}

TEST(RecentImagesStore, UnwritableFolderKeepsTheListInMemory) {
  TempDir dir;
  std::ofstream(dir / "blocker") << "x";
  NoticeCapture notices;
  RecentImages store(dir / "blocker" / "raster_recent_images.json");
  store.remember("/photo.png");
  EXPECT_EQ(store.paths(), std::vector<std::string>{"/photo.png"});
  // Said as a setting that was not kept, in the one wording of file failures.
  ASSERT_EQ(notices.said.size(), 1u);
  EXPECT_EQ(notices.said[0].kind, services::SettingNotice::Kind::not_kept);
  EXPECT_NE(notices.said[0].text.find(kRecentImagesWhat), std::string::npos) << notices.said[0].text;
  store.remember("/second.png");
  EXPECT_EQ(notices.said.size(), 1u) << "said once per run";
  RecentImages memory_only(std::nullopt);
  memory_only.remember("");
  EXPECT_TRUE(memory_only.paths().empty());
}

}  // namespace
}  // namespace kelvora::designer

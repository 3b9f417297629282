#include "services/files/damaged_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/json_file.hpp"
#include "support/damaged_files.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::read_file_text;
using kelvora::testing::write_bytes_to;

namespace {

namespace fs = std::filesystem;

// What stands at a path, written there and recognised again after a move.
struct Thing {
  const char* name;
  std::function<void(const fs::path&)> put;
  std::function<bool(const fs::path&)> is_there;
};

Thing nothing() {
  return {"nothing", [](const fs::path&) {}, [](const fs::path& p) { return !fs::exists(fs::symlink_status(p)); }};
}
Thing file_holding(const std::string& text) {
  return {"a file", [text](const fs::path& p) { write_bytes_to(p, text); },
          [text](const fs::path& p) { return fs::is_regular_file(p) && read_file_text(p) == text; }};
}
Thing empty_folder() {
  return {"an empty folder", [](const fs::path& p) { fs::create_directories(p); },
          [](const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }};
}
Thing folder_holding(const std::string& text) {
  return {"a folder with a file", [text](const fs::path& p) {
            fs::create_directories(p);
            write_bytes_to(p / "inside.txt", text);
          },
          [text](const fs::path& p) { return fs::is_directory(p) && read_file_text(p / "inside.txt") == text; }};
}

// Whatever stands in a file's place (damaged content, an empty folder, a
// folder with contents) is moved aside whole, and nothing set aside earlier
// is lost: with "<name>.damaged" taken by an older copy of any kind, this one
// goes to "<name>.damaged-2" (before, the older copy was deleted, a folder's
// files with it, and nobody was told).
TEST(DamagedFile, WhateverStandsInTheFilesPlaceIsSetAsideBesideEveryOlderCopy) {
  const Thing damaged[] = {file_holding("{newest"), empty_folder(), folder_holding("newest")};
  const Thing older[] = {nothing(), file_holding("{older"), empty_folder(), folder_holding("older")};
  for (const auto& now : damaged)
    for (const auto& before : older) {
      SCOPED_TRACE(std::string(now.name) + " beside " + before.name);
      kelvora::testing::TempDir dir;
      const fs::path file = dir / "settings.json";
      const fs::path first = dir / "settings.json.damaged";
      const bool first_taken = std::string(before.name) != "nothing";
      now.put(file);
      before.put(first);
      EXPECT_TRUE(has_damaged_content(read_json_file(file)));
      const auto moved = set_damaged_file_aside("用户设置", file, "test");
      ASSERT_TRUE(moved.has_value());
      EXPECT_EQ(*moved, first_taken ? dir / "settings.json.damaged-2" : first);
      EXPECT_TRUE(now.is_there(*moved));
      if (first_taken) {
        EXPECT_TRUE(before.is_there(first)) << "the older copy was touched";
      }
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      write_bytes_to(file, "{}");
      EXPECT_TRUE(read_json_file(file)) << "a good file fits in its place";
    }
}

// Copy after copy, each keeps its content under a name of its own; a name
// freed meanwhile is taken again, and the others stay as they are.
TEST(DamagedFile, EachCopyTakesTheFirstFreeName) {
  kelvora::testing::TempDir dir;
  const fs::path file = dir / "user_config.json";
  const auto aside = [&](const char* tail) { return fs::path(file.string() + tail); };
  for (const char* content : {"{one", "{two", "{three"}) {
    write_bytes_to(file, content);
    ASSERT_TRUE(set_damaged_file_aside("用户设置", file, "test").has_value());
  }
  EXPECT_EQ(read_file_text(aside(".damaged")), "{one");
  EXPECT_EQ(read_file_text(aside(".damaged-2")), "{two");
  EXPECT_EQ(read_file_text(aside(".damaged-3")), "{three");
  fs::remove(aside(".damaged-2"));
  kelvora::testing::folder_in_place_of_file().write(file);
  EXPECT_EQ(set_damaged_file_aside("用户设置", file, "test"), aside(".damaged-2"));
  EXPECT_TRUE(fs::is_directory(aside(".damaged-2")));
  EXPECT_EQ(read_file_text(aside(".damaged")), "{one");
  EXPECT_EQ(read_file_text(aside(".damaged-3")), "{three");
  // Nothing to move: nothing is said to have moved, and no copy is touched.
  EXPECT_EQ(set_damaged_file_aside("用户设置", file, "test"), std::nullopt);
  EXPECT_EQ(read_file_text(aside(".damaged-3")), "{three");
}

// Which reads are damage: what a write cannot mend by itself (refused
// content, a folder in the file's place), not a missing file or a good one.
TEST(DamagedFile, AFolderInAFilesPlaceIsDamageAndAMissingOrGoodFileIsNot) {
  kelvora::testing::TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    bool damaged;
    bool stands_in_place;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, false, false},
      {"good", [](const fs::path& p) { write_bytes_to(p, "{\"a\": 1}"); }, false, false},
      {"not JSON", [](const fs::path& p) { write_bytes_to(p, "{a"); }, true, false},
      {"a folder", [](const fs::path& p) { kelvora::testing::folder_in_place_of_file().write(p); }, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir / ("case" + std::to_string(n++) + ".json");
    c.put(file);
    EXPECT_EQ(has_damaged_content(read_json_file(file)), c.damaged);
    EXPECT_EQ(stands_in_place_of_file(file), c.stands_in_place);
  }
}

}  // namespace

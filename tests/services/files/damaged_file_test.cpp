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
// folder with contents) is moved aside whole as "<name>.damaged", whatever an
// earlier one left there: the newest damaged copy is the one kept, and the
// file's own place is free for a good file.
TEST(DamagedFile, WhateverStandsInTheFilesPlaceIsSetAsideOverAnyOlderCopy) {
  const Thing damaged[] = {file_holding("{newest"), empty_folder(), folder_holding("newest")};
  const Thing older[] = {nothing(), file_holding("{older"), empty_folder(), folder_holding("older")};
  for (const auto& now : damaged)
    for (const auto& before : older) {
      SCOPED_TRACE(std::string(now.name) + " over " + before.name);
      kelvora::testing::TempDir dir;
      const fs::path file = dir / "settings.json";
      const fs::path aside = dir / "settings.json.damaged";
      now.put(file);
      before.put(aside);
      EXPECT_TRUE(has_damaged_content(read_json_file(file)));
      const auto moved = set_damaged_file_aside("用户设置", file, "test");
      ASSERT_TRUE(moved.has_value());
      EXPECT_EQ(*moved, aside);
      EXPECT_TRUE(now.is_there(aside));
      EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
      write_bytes_to(file, "{}");
      EXPECT_TRUE(read_json_file(file)) << "a good file fits in its place";
    }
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

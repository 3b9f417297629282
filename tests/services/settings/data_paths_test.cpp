/*
 * Runs DataPathManager over temporary folders to check which data and log folders it picks, and
 * what happens when the data folder cannot be made. Each manager gets a lambda returning a made-up
 * DataPathEnvironment, so packaged and Windows runs can be tested on any machine. The first test
 * calls the getters before initialize(), which shows that they settle the choice by themselves.
 */
#include "services/settings/data_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/capture.hpp"
#include "services/logging/logger.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
namespace fs = std::filesystem;

TEST(DataPathManager, FolderByKindOfRun) {
  kelvora::testing::TempDir tmp;
  const fs::path home = tmp / "home", cwd = tmp / "work", appdata = tmp / "roaming";
  fs::create_directories(home);
  fs::create_directories(cwd);
  struct Case {
    const char* name;
    bool packaged, windows;
    std::optional<std::string> appdata;
    fs::path expected;
    std::string log_dir;
  };
  const Case cases[] = {
      {"source run: the working folder", false, false, std::nullopt, cwd, "logs"},
      {"source run on Windows: the working folder", false, true, appdata.string(), cwd, "logs"},
      {"packaged on Linux", true, false, std::nullopt, home / ".kelvora", (home / ".kelvora" / "logs").string()},
      {"packaged on Windows", true, true, appdata.string(), appdata / "Kelvora",
       (appdata / "Kelvora" / "logs").string()},
      {"packaged on Windows without APPDATA", true, true, std::nullopt, home / "Kelvora",
       (home / "Kelvora" / "logs").string()},
  };
  for (const auto& c : cases) {
    // With the candidate folders cleared, a packaged case passes the is_directory check below only
    // if its own manager created the folder.
    fs::remove_all(home / ".kelvora");
    fs::remove_all(home / "Kelvora");
    fs::remove_all(appdata);
    int env_reads = 0;
    DataPathManager m([&] {
      ++env_reads;
      return DataPathEnvironment{c.packaged, c.windows, c.appdata, home, cwd};
    });
    EXPECT_EQ(m.is_packaged(), c.packaged) << c.name;
    EXPECT_EQ(m.get_app_data_dir(), c.expected) << c.name;
    EXPECT_EQ(fs::is_directory(c.expected), true) << c.name;
    EXPECT_EQ(m.get_log_dir(), c.log_dir) << c.name;
    EXPECT_FALSE(fs::exists(c.expected / "logs")) << c.name;  // get_log_dir creates nothing
    // The count is taken after the getters have run, so one more environment read by initialize()
    // fails the test.
    const int reads = env_reads;
    EXPECT_TRUE(m.initialize()) << c.name;
    EXPECT_EQ(env_reads, reads) << c.name << ": decided once";
  }
}

TEST(DataPathManager, UncreatableFolderFallsBackWithOneWarning) {
  kelvora::testing::TempDir tmp;
  const fs::path home = tmp / "home-is-a-file", cwd = tmp / "work";
  fs::create_directories(cwd);
  // A regular file in the place of home makes creating home/.kelvora fail whatever rights the user
  // has.
  std::ofstream(home) << "x";
  kelvora::testing::CapturedStream err;
  logger().set_stream(err.get());
  DataPathManager m([&] { return DataPathEnvironment{true, false, std::nullopt, home, cwd}; });
  // Only this first call reports the failure; the single warning counted below covers all four
  // calls on the manager.
  EXPECT_FALSE(m.initialize());
  EXPECT_EQ(m.get_app_data_dir(), cwd);
  EXPECT_TRUE(m.initialize());  // the fallback is final
  EXPECT_EQ(m.get_log_dir(), "logs");
  logger().set_stream(nullptr);
  const std::string text = err.text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.rfind("WARNING: [系统] ", 0), 0u) << text;
}

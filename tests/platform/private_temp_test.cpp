/*
 * Checks how the private temporary folder is chosen, how new files are created in a folder and how
 * old ones are swept from it. Each test plants files, links or folders in fresh temporary
 * directories, calls the platform function, then looks at what exists and with which mode. A
 * second directory holds what a link points to, so that an effect through the link would show
 * there.
 */
#include "platform/private_temp.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::platform;
namespace fs = std::filesystem;

namespace {
mode_t mode_of(const fs::path& p) {
  // Zeroed so that a failed lstat yields mode 0, which passes for neither a folder nor a closed
  // mode. lstat describes a link itself, not what it leads to.
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode;
}
// Moves both the access and the modification time back; for a link, its own times change and not
// those of its target.
void age(const fs::path& p, int seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}
}  // namespace

// What another user may have left under the usual name, and what we use then.
TEST(PrivateTempDir, TakesTheUsualFolderOnlyWhenItIsOursAndClosed) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& usual, const fs::path& elsewhere)> plant;
    // False means that another folder under the same base must be returned.
    bool usual_used;
  };
  const Case cases[] = {
      {"nothing there", [](const fs::path&, const fs::path&) {}, true},
      {"our closed folder", [](const fs::path& u, const fs::path&) { fs::create_directory(u); ::chmod(u.c_str(), 0700); }, true},
      {"a link to a folder", [](const fs::path& u, const fs::path& e) { fs::create_symlink(e, u); }, false},
      {"a plain file", [](const fs::path& u, const fs::path&) { std::ofstream(u) << "x"; }, false},
      {"a folder others may write", [](const fs::path& u, const fs::path&) { fs::create_directory(u); ::chmod(u.c_str(), 0777); }, false},
      {"another user's folder",
       [](const fs::path& u, const fs::path&) { fs::create_directory(u); ::chmod(u.c_str(), 0700); (void)::chown(u.c_str(), 65534, 65534); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New directories for each row, so no planted entry or earlier choice of folder affects the
    // next one.
    kelvora::testing::TempDir base, elsewhere;
    // The name carries the effective user id: user 1000 gets kelvora-1000.
    const fs::path usual = base.path() / ("kelvora-" + std::to_string(::geteuid()));
    c.plant(usual, elsewhere.path());
    auto dir = private_temp_dir_in(base.path());
    ASSERT_TRUE(dir) << dir.error();
    // Whichever folder is chosen, the checks after this one require it to be a real directory
    // right under the base with mode 0700.
    EXPECT_EQ(*dir == usual, c.usual_used);
    EXPECT_EQ(dir->parent_path(), base.path());
    EXPECT_TRUE(S_ISDIR(mode_of(*dir)));
    EXPECT_EQ(mode_of(*dir) & 0777, 0700u);
    // The same folder for the rest of the process.
    EXPECT_EQ(*private_temp_dir_in(base.path()), *dir);
    // In the link row this shows that nothing was created through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  }
}

TEST(PrivateTempDir, NewFilesAreNeverWrittenThroughALinkOrOverAFile) {
  kelvora::testing::TempDir dir;
  const auto target = dir / "target";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, dir / "planted.json");
  EXPECT_FALSE(write_new_file(dir / "planted.json", "evil"));
  // An existing plain file is refused as well, so a caller must pick an unused name.
  EXPECT_FALSE(write_new_file(target, "evil"));
  EXPECT_EQ(kelvora::testing::read_file_text(target), "keep");
  ASSERT_TRUE(write_new_file(dir / "fresh.json", "{}"));
  EXPECT_EQ(kelvora::testing::read_file_text(dir / "fresh.json"), "{}");
  EXPECT_EQ(mode_of(dir / "fresh.json") & 0777, 0600u);
}

TEST(PrivateTempDir, SweepTakesOnlyOurOldMatchingFiles) {
  kelvora::testing::TempDir dir, outside;
  struct Row {
    const char* name;
    int age_seconds;
    bool others;
    bool deleted;
  };
  // The limit below is 3600 seconds, so 4000 is old enough and 60 is not. The .png.log row goes by
  // the second pattern, and text3d_a.stage1.png shows that * also spans dots. notes.txt is old but
  // matches neither pattern.
  const Row rows[] = {
      {"text3d_preview_1.png", 7200, false, true},  {"text3d_preview_1.png.log", 7200, false, true},
      {"text3d_preview_2.png", 60, false, false},   {"text3d_a.stage1.png", 4000, false, true},
      {"text3d_other.png", 7200, true, false},      {"notes.txt", 7200, false, false},
  };
  for (const auto& r : rows) {
    std::ofstream(dir / r.name) << "x";
    if (r.others) (void)::chown((dir / r.name).c_str(), 65534, 65534);
    // Comes after the write, which would set the modification time back to now.
    age(dir / r.name, r.age_seconds);
  }
  std::ofstream(outside / "victim.png") << "x";
  age(outside / "victim.png", 7200);
  // The link matches text3d_*.png and is old, as is its target, so what spares it is being a link.
  fs::create_symlink(outside / "victim.png", dir / "text3d_link.png");
  age(dir / "text3d_link.png", 7200);

  // Three rows are marked deleted; the returned count must agree with what is gone from the
  // folder.
  EXPECT_EQ(sweep_old_files(dir.path(), {"text3d_*.png", "text3d_*.log"}, std::chrono::seconds(3600)), 3);
  for (const auto& r : rows) EXPECT_EQ(fs::exists(dir / r.name), !r.deleted) << r.name;
  EXPECT_TRUE(fs::is_symlink(dir / "text3d_link.png"));
  EXPECT_TRUE(fs::exists(outside / "victim.png"));
}

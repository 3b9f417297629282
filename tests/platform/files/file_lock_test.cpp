#include "platform/files/file_lock.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "support/temp_dir.hpp"

using kelvora::platform::FileLock;
using Outcome = kelvora::platform::FileLock::Outcome;
namespace fs = std::filesystem;

// Two holders in one process exclude each other as two processes do (each
// opens the file on its own); a wait goes on until the holder lets go, or
// until the caller gives up.
TEST(FileLock, OneHolderAtATimeAndAWaitThatEndsEitherWay) {
  kelvora::testing::TempDir dir;
  const fs::path path = dir / "model.lock";
  FileLock first, second;
  ASSERT_EQ(first.try_lock(path), Outcome::locked);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(second.try_lock(path), Outcome::busy);
  EXPECT_FALSE(second.held());

  int pauses = 0;
  EXPECT_EQ(second.lock(path, [&](std::chrono::milliseconds) { return ++pauses == 3; }), Outcome::given_up);
  EXPECT_EQ(pauses, 3);
  EXPECT_FALSE(second.held());

  // The holder lets go while the other waits: the wait ends holding the lock.
  EXPECT_EQ(second.lock(path,
                        [&](std::chrono::milliseconds) {
                          first.unlock();
                          return false;
                        }),
            Outcome::locked);
  EXPECT_TRUE(second.held());
  EXPECT_EQ(first.try_lock(path), Outcome::busy);
  second.unlock();
  second.unlock();  // harmless a second time
  EXPECT_EQ(first.try_lock(path), Outcome::locked);
  // The lock file stays: a waiter and a newcomer always lock the same file.
  first.unlock();
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(FileLock, ALockFileThatCannotBeOpenedIsUnavailableWithItsErrno) {
  kelvora::testing::TempDir dir;
  fs::create_symlink(dir / "elsewhere", dir / "planted.lock");
  struct Case {
    const char* what;
    fs::path path;
    int error_number;
  };
  const Case cases[] = {
      {"no such folder", dir / "missing" / "model.lock", ENOENT},
      {"a link in its place", dir / "planted.lock", ELOOP},
  };
  for (const auto& c : cases) {
    FileLock lock;
    EXPECT_EQ(lock.try_lock(c.path), Outcome::unavailable) << c.what;
    EXPECT_EQ(lock.error_number(), c.error_number) << c.what;
    EXPECT_FALSE(lock.held()) << c.what;
    // Waiting changes nothing for a file that cannot be opened.
    EXPECT_EQ(lock.lock(c.path, [](std::chrono::milliseconds) { return false; }), Outcome::unavailable) << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

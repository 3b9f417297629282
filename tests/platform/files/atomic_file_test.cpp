#include "platform/files/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <fstream>
#include <thread>

#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

using kelvora::platform::write_file_atomically;
namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
  return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

}  // namespace

TEST(AtomicFile, ReplacesWholeAndLeavesNothingBehind) {
  kelvora::testing::TempDir dir;
  const fs::path target = dir / "record.json";
  std::ofstream(target) << "old content that is longer";
  // A reader holding the old file keeps reading the old bytes.
  std::ifstream earlier(target, std::ios::binary);

  ASSERT_TRUE(write_file_atomically(target, "new"));
  EXPECT_EQ(kelvora::testing::read_file_text(target), "new");
  EXPECT_EQ(entries(dir.path()), 1u);
  std::string old;
  std::getline(earlier, old);
  EXPECT_EQ(old, "old content that is longer");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A failure leaves the target alone and removes its temporary file.
  fs::create_directory(dir / "blocked");
  const auto failed = write_file_atomically(dir / "blocked", "x");  // a folder cannot be replaced by a file
  EXPECT_FALSE(failed);
  EXPECT_FALSE(failed.message.empty());
  EXPECT_TRUE(fs::is_directory(dir / "blocked"));
  EXPECT_EQ(entries(dir.path()), 2u);
  EXPECT_FALSE(write_file_atomically(dir / "missing" / "f", "x"));
}

TEST(AtomicFile, StreamedWriteUsesTheNamedTemporaryFileAndRemovesItOnFailure) {
  kelvora::testing::TempDir dir;
  const fs::path target = dir / "clip.gif";
  std::ofstream(target) << "previous";
  fs::path seen;
  auto names_in_dir = [&] {
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path() != target) seen = e.path();
  };
  // A writer that fails: the target keeps its bytes, the temporary file is gone.
  const auto failed = kelvora::platform::write_file_atomically_with(
      target,
      [&](std::FILE* f) {
        std::fputs("half", f);
        names_in_dir();
        return kelvora::Status::failure("encoder failed");
      },
      ".gif-save-", ".tmp");
  EXPECT_FALSE(failed);
  EXPECT_EQ(failed.message, "encoder failed");
  const std::string name = seen.filename().string();
  EXPECT_EQ(name.rfind(".gif-save-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
  EXPECT_EQ(kelvora::testing::read_file_text(target), "previous");
  EXPECT_EQ(entries(dir.path()), 1u);

  ASSERT_TRUE(kelvora::platform::write_file_atomically_with(
      target, [](std::FILE* f) { return kelvora::Status{std::fputs("whole", f) >= 0, ""}; }, ".gif-save-", ".tmp"));
  EXPECT_EQ(kelvora::testing::read_file_text(target), "whole");
  EXPECT_EQ(entries(dir.path()), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kelvora::platform::new_file_mode());
  EXPECT_NE(st.st_mode & 0777, 0600u);
}

// Two threads replacing one target many times: each rename is of a whole file
// of one writer, and no writer's temporary file is left behind or taken over
// by the other (a temporary name shared by both would mix their bytes or
// make one rename fail).
TEST(AtomicFile, TwoThreadsReplacingOneTargetLeaveOneWholeFile) {
  kelvora::testing::TempDir dir;
  const fs::path target = dir / "shared.bin";
  const std::string contents[2] = {std::string(64 * 1024, 'a'), std::string(96 * 1024, 'b')};
  std::atomic<int> failures{0};
  auto writer = [&](int which) {
    for (int i = 0; i < 100; ++i)
      if (!write_file_atomically(target, contents[which])) ++failures;
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string kept = kelvora::testing::read_file_text(target);
  EXPECT_TRUE(kept == contents[0] || kept == contents[1]) << kept.size() << " bytes";
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A failure keeps the errno of the call that failed, so that the words the
// user reads can be made from it above this layer; the message is for the log.
TEST(AtomicFile, AFailureKeepsTheErrnoOfTheCallThatFailed) {
  kelvora::testing::TempDir dir;
  fs::create_directory(dir / "blocked");
  fs::create_directory(dir / "locked");
  struct Case {
    const char* what;
    std::function<kelvora::Status()> write;
    int error_number;
  };
  const Case cases[] = {
      {"no such folder", [&] { return write_file_atomically(dir / "missing" / "f.png", "x"); }, ENOENT},
      {"a folder in the way", [&] { return write_file_atomically(dir / "blocked", "x"); }, EISDIR},
      {"a writer that ran out of space",
       [&] {
         return kelvora::platform::write_file_atomically_with(
             dir / "full.png", [](std::FILE*) { return kelvora::Status::failure("fwrite: disk full", ENOSPC); });
       },
       ENOSPC},
  };
  for (const auto& c : cases) {
    const kelvora::Status s = c.write();
    EXPECT_FALSE(s) << c.what;
    EXPECT_EQ(s.error_number, c.error_number) << c.what << ": " << s.message;
    EXPECT_FALSE(s.message.empty()) << c.what;
  }
  {
    kelvora::testing::ReadOnlyFolder locked(dir / "locked");
    if (locked.enforced()) {
      const kelvora::Status s = write_file_atomically(dir / "locked" / "f.png", "x");
      EXPECT_FALSE(s);
      EXPECT_TRUE(s.error_number == EACCES || s.error_number == EROFS) << s.message;
    }
  }
  EXPECT_EQ(entries(dir.path()), 2u);  // no temporary file left behind
}

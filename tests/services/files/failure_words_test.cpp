#include "services/files/failure_words.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "imaging/image_limits.hpp"
#include "support/temp_dir.hpp"
#include "support/worded_picture_failures.hpp"

using namespace kelvora;
using namespace kelvora::services;

namespace {

// Every kind has its own sentence, in Chinese, with no system text in it.
TEST(FailureWords, EachKindHasItsOwnChineseSentence) {
  const FileFailure kinds[] = {FileFailure::NoSpace,     FileFailure::ReadOnly,     FileFailure::NotFound,
                               FileFailure::NoPermission, FileFailure::Empty,       FileFailure::NotAPicture,
                               FileFailure::TooLarge,    FileFailure::Damaged,      FileFailure::OutOfMemory,
                               FileFailure::Other};
  std::set<std::string> seen;
  for (FileFailure kind : kinds) {
    const std::string words = failure_words(kind);
    EXPECT_TRUE(seen.insert(words).second) << words;
    // A sentence that says what to do: "请…".
    EXPECT_NE(words.find("请"), std::string::npos) << words;
    for (const char* english : {"error", "Error", "file system", "No such", "denied", "space"})
      EXPECT_EQ(words.find(english), std::string::npos) << words;
  }
}

TEST(FailureWords, ErrnoValuesMapToTheirKinds) {
  struct Case {
    int error_number;
    FileFailure kind;
    const char* starts_with;
  };
  const Case cases[] = {
      {ENOSPC, FileFailure::NoSpace, "磁盘已满"},
      {EDQUOT, FileFailure::NoSpace, "磁盘已满"},
      {EROFS, FileFailure::ReadOnly, "文件夹只读"},
      {ENOENT, FileFailure::NotFound, "找不到"},
      {ENOTDIR, FileFailure::NotFound, "找不到"},
      {EACCES, FileFailure::NoPermission, "没有访问权限"},
      {EPERM, FileFailure::NoPermission, "没有访问权限"},
      {ENOMEM, FileFailure::OutOfMemory, "内存不足"},
      {EIO, FileFailure::Other, "文件读写失败"},
      {0, FileFailure::Other, "文件读写失败"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_failure_from_errno(c.error_number), c.kind) << c.error_number;
    EXPECT_EQ(failure_words_for_errno(c.error_number).rfind(c.starts_with, 0), 0u) << c.error_number;
    EXPECT_EQ(failure_words(Status::failure("detail for the log", c.error_number)),
              failure_words_for_errno(c.error_number));
  }
}

// What the safe opener says to the user, each failure with the file that
// causes it: sizes in the reader's own words with the limit in force (the
// built-in one or the one the environment lowers), a bomb and bytes that are
// no picture in the opener's lead around the shared sentence.
TEST(FailureWords, TheSafeOpenersMessagesAreTheReadersOwnWords) {
  kelvora::testing::TempDir dir;
  for (const auto& row : kelvora::testing::worded_picture_failures()) {
    SCOPED_TRACE(row.name);
    kelvora::testing::ScopedEnvironment limits(row.environment);
    const auto opened = imaging::safe_open_image(row.write(dir.path()), true);
    ASSERT_FALSE(opened.image);
    EXPECT_EQ(picture_open_message(opened), row.opener_message);
    // The log keeps the technical detail beside the words.
    EXPECT_FALSE(opened.detail.empty());
    EXPECT_EQ(opened.detail.find("图像"), std::string::npos) << opened.detail;
  }
  // Where no reason of the reader's own applies, the shared sentence of the kind.
  struct Case {
    const char* name;
    std::string bytes;  // nothing written when empty and `missing`
    bool missing;
    FileFailure kind;
  };
  const Case cases[] = {
      {"missing.png", "", true, FileFailure::NotFound},
      {"empty.png", "", false, FileFailure::Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.missing) kelvora::testing::write_bytes_to(dir / c.name, c.bytes);
    const auto opened = imaging::safe_open_image(dir / c.name, true);
    EXPECT_EQ(picture_open_message(opened), "无法打开图像文件: " + failure_words(c.kind));
  }
}

}  // namespace

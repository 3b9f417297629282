/*
 * Checks a log for exceptions that are caught and not reported elsewhere: how an exception type is
 * shortened to a readable name, and how records are limited, rotated and written. Each log gets
 * its folder from a callback, which lets a test aim it at a temporary folder, make it throw or
 * block the target. LogSandbox combines such a folder with a fixed clock, so whole lines including
 * their time stamps can be compared.
 */
#include "services/logging/silent_failures.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
namespace fs = std::filesystem;

namespace kelvora::services::testing_types {
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The template argument brings its own qualified name, to check that shortening copes with angle
// brackets.
template <typename T>
struct Wrapped : std::exception {};
}  // namespace kelvora::services::testing_types

namespace {

std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> out;
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Formats in local time, so the expected stamp follows the time zone of the machine running the
// test.
std::string stamp_of(double wall) {
  std::time_t t = static_cast<std::time_t>(wall);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Member order matters: log is built from clock and its callback reads tmp, so both must be
// declared before it. The callback captures this, so a sandbox must stay where it was created.
struct LogSandbox {
  kelvora::testing::TempDir tmp;
  std::shared_ptr<kelvora::FakeClock> clock = std::make_shared<kelvora::FakeClock>(0.0, 1.7e9);
  SilentFailureLog log{[this] { return tmp.path(); }, clock};
  fs::path file() const { return tmp.path() / "logs" / "silent_failures.log"; }
};

}  // namespace

TEST(FailureKind, ShortReadableNames) {
  using namespace kelvora::services::testing_types;
  EXPECT_EQ(Failure::of(std::out_of_range("x")).kind, "out_of_range");
  EXPECT_EQ(Failure::of(DecodeError("x")).kind, "DecodeError");
  // Only the start is compared, because the spelling of std::string inside the brackets varies
  // between standard libraries.
  EXPECT_EQ(Failure::of(Wrapped<std::string>()).kind.rfind("Wrapped<", 0), 0u);
  // Qualifiers are removed only ahead of the first bracket; cutting after the last :: would leave
  // "E>".
  EXPECT_EQ(short_type_name(std::string_view("a::b::C<d::E>")), "C<d::E>");
  try {
    throw 42;
  } catch (...) {
    EXPECT_EQ(Failure::current().kind, "int");
  }
  try {
    throw DecodeError("坏文件");
  } catch (...) {
    Failure f = Failure::current();
    EXPECT_EQ(f.kind, "DecodeError");
    EXPECT_EQ(f.text, "坏文件");
  }
}

TEST(SilentFailureLog, ThreeLinesPerContextAndKind) {
  LogSandbox sb;
  // The third record carries the closing note and the fourth is dropped. The limit applies to
  // context and kind together, so logic_error at the same place is still written.
  for (int i = 0; i < 4; ++i) sb.log.record(std::runtime_error("第" + std::to_string(i) + "次"), "a.cpp:load");
  sb.log.record(std::logic_error("other kind"), "a.cpp:load");
  sb.log.record(std::runtime_error("other site"), "b.cpp:save");
  sb.log.record(std::runtime_error(""), "c.cpp:empty");
  const std::string t = stamp_of(1.7e9);
  const std::vector<std::string> expected = {
      t + " | a.cpp:load | runtime_error: 第0次",
      t + " | a.cpp:load | runtime_error: 第1次",
      t + " | a.cpp:load | runtime_error: 第2次  （同类异常后续不再记录）",
      t + " | a.cpp:load | logic_error: other kind",
      t + " | b.cpp:save | runtime_error: other site",
      t + " | c.cpp:empty | runtime_error: ",
  };
  EXPECT_EQ(lines_of(sb.file()), expected);
}

TEST(SilentFailureLog, MovesAsideAboveTwoMiB) {
  LogSandbox sb;
  fs::create_directories(sb.file().parent_path());
  std::ofstream(sb.file(), std::ios::binary) << std::string(2'097'152, 'x');
  std::ofstream(sb.file().string() + ".1", std::ios::binary) << "old generation";
  // The size is checked before appending: 2,097,152 bytes is the limit itself, so this record
  // stays in the file and pushes it over. The .1 file keeps its 14 bytes until the next record
  // triggers the move.
  sb.log.record(std::runtime_error("one"), "ctx:a");  // exactly at the limit: not moved
  EXPECT_EQ(fs::file_size(sb.file().string() + ".1"), 14u);
  EXPECT_GT(fs::file_size(sb.file()), 2'097'152u);
  sb.log.record(std::runtime_error("two"), "ctx:b");  // above: moved, replacing the old ".1"
  EXPECT_GT(fs::file_size(sb.file().string() + ".1"), 2'097'152u);
  auto lines = lines_of(sb.file());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ctx:b | runtime_error: two"), std::string::npos);
}

TEST(SilentFailureLog, FallsBackToTheWorkingFolder) {
  kelvora::testing::TempDir tmp;
  const fs::path old = fs::current_path();
  fs::current_path(tmp.path());
  SilentFailureLog log([]() -> fs::path { throw std::runtime_error("no data folder"); });
  log.record(std::runtime_error("x"), "ctx:f");
  // The working folder belongs to the whole process, so it is restored before the assertion and
  // before the temporary folder is removed.
  fs::current_path(old);
  EXPECT_EQ(lines_of(tmp / "logs" / "silent_failures.log").size(), 1u);
}

TEST(SilentFailureLog, UnwritableFolderLosesTheRecordQuietly) {
  kelvora::testing::TempDir tmp;
  std::ofstream(tmp / "logs") << "a file where the folder should be";
  SilentFailureLog log([&] { return tmp.path(); });
  EXPECT_NO_THROW(log.record(std::runtime_error("x"), "ctx:g"));
  EXPECT_EQ(log.get_log_path(), std::nullopt);
}

TEST(SilentFailureLog, ParallelRecordsStayWhole) {
  LogSandbox sb;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&sb, t] {
      // Each record has its own context, so the limit of three never applies and 8 × 50 = 400
      // lines must arrive.
      for (int i = 0; i < 50; ++i)
        sb.log.record(std::runtime_error("失败 " + std::to_string(i)), "ctx:t" + std::to_string(t) + "_" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  auto lines = lines_of(sb.file());
  EXPECT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_NE(l.find(" | runtime_error: 失败 "), std::string::npos) << l;
}

namespace kelvora::services {
// Placed inside a namespace to show that the context drops it and joins class and function with a
// dot. The macro is used inside where() because the result names the enclosing function.
struct ContextProbe {
  static std::string where() { return KELVORA_SILENT_CONTEXT(); }
};
}  // namespace kelvora::services

TEST(SilentFailureLog, ContextNamesFileAndFunction) {
  EXPECT_EQ(ContextProbe::where(), "tests/services/logging/silent_failures_test.cpp:ContextProbe.where");
}

#include "platform/files/atomic_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

using kelvora::platform::write_file_atomically;
namespace fs = std::filesystem;

namespace {

size_t entries(const fs::path& dir) {
  return size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

extern "C" char** environ;

// This test program again, in one of the writer roles below, with its
// standard input on a pipe the test holds: the child's writer blocks on it.
struct WriterChild {
  pid_t pid = -1;
  int input = -1;  // the write end; closing it lets a holding writer finish

  WriterChild(const char* role, const fs::path& target, const fs::path& ready) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.push_back(std::string("KELVORA_TEST_ATOMIC_ROLE=") + role);
    env_store.push_back("KELVORA_TEST_ATOMIC_TARGET=" + target.string());
    env_store.push_back("KELVORA_TEST_ATOMIC_READY=" + ready.string());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=AtomicFileChild.WritesInItsRole";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    input = fds[1];
  }
  void let_finish() {
    if (input >= 0) ::close(input);
    input = -1;
  }
  // The exit code, or minus the signal that ended it.
  int wait() {
    let_finish();
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1000;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  ~WriterChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    let_finish();
  }
};

bool wait_for_file(const fs::path& file, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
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

// Content that arrives in pieces (a download): the target keeps its old bytes
// until the commit, the flushed temporary file can be read (hashed) before it,
// and a writer given up before its commit removes its temporary file.
TEST(AtomicFile, APieceByPieceWriterIsReadBeforeItTakesTheTargetsPlace) {
  kelvora::testing::TempDir dir;
  const fs::path target = dir / "model.bin";
  std::ofstream(target) << "old";
  {
    kelvora::platform::AtomicFileWriter out(target);
    ASSERT_TRUE(out.open());
    const std::string name = out.temporary_path().filename().string();
    EXPECT_EQ(name.rfind(kelvora::platform::process_temporary_prefix(kelvora::platform::kAtomicWriteTempTag), 0), 0u)
        << name;
    EXPECT_EQ(out.temporary_path().parent_path(), dir.path());
    for (std::string_view piece : {"first ", "second ", "third"}) ASSERT_TRUE(out.write(piece));
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(kelvora::testing::read_file_text(out.temporary_path()), "first second third");
    EXPECT_EQ(kelvora::testing::read_file_text(target), "old");
    ASSERT_TRUE(out.write(std::string_view(" and more")));
    ASSERT_TRUE(out.commit());
    EXPECT_EQ(out.file(), nullptr);
  }
  EXPECT_EQ(kelvora::testing::read_file_text(target), "first second third and more");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model.bin"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, kelvora::platform::new_file_mode());

  {
    kelvora::platform::AtomicFileWriter out(target);
    ASSERT_TRUE(out.open());
    ASSERT_TRUE(out.write(std::string_view("half")));
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  EXPECT_EQ(kelvora::testing::read_file_text(target), "first second third and more");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"model.bin"});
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
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<kelvora::Status()> write;
    int error_number;
  };
  const Case cases[] = {
      {"no such folder", [&] { return write_file_atomically(dir / "missing" / "f.png", "x"); }, ENOENT},
      {"a folder in the way", [&] { return write_file_atomically(dir / "blocked", "x"); }, EISDIR},
      // A pipe stands for a device (/dev/null): renaming over it would
      // replace it for the whole machine when run as root.
      {"a pipe in the way", [&] { return write_file_atomically(dir / "pipe", "x"); }, EINVAL},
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
  EXPECT_TRUE(fs::is_fifo(dir / "pipe"));
  EXPECT_EQ(entries(dir.path()), 3u);  // no temporary file left behind
}

// Child role of the test below: replaces the target named in the environment,
// writing half of it and then
//   "dies":  ending the process as a kill would, its temporary file left;
//   "holds": saying it is ready and waiting for its input to close, then
//            finishing the replacement.
TEST(AtomicFileChild, WritesInItsRole) {
  const char* role = std::getenv("KELVORA_TEST_ATOMIC_ROLE");
  if (!role) GTEST_SKIP() << "child role of the atomic file tests";
  const fs::path target = std::getenv("KELVORA_TEST_ATOMIC_TARGET");
  const fs::path ready = std::getenv("KELVORA_TEST_ATOMIC_READY");
  const std::string what = role;
  const std::string text = "written by " + what;
  const kelvora::Status s = kelvora::platform::write_file_atomically_with(target, [&](std::FILE* f) {
    std::fputs(text.c_str(), f);
    std::fflush(f);
    if (what == "dies") std::_Exit(9);
    std::ofstream(ready) << "ready";
    while (std::fgetc(stdin) != EOF) {
    }
    return kelvora::Status::success();
  });
  EXPECT_TRUE(s) << s.message;
}

// A writer killed midway leaves its temporary file beside the old target; the
// next save into that folder removes it, whoever saves and whatever file. The
// temporary file of a writer still running stays (it renames it a moment
// later), and so does one of this process's own writers.
TEST(AtomicFile, TheNextSaveIntoTheFolderRemovesWhatADeadWriterLeft) {
  kelvora::testing::TempDir dir, signals;
  const fs::path target = dir / "target.png";
  std::ofstream(target) << "old picture";

  WriterChild dead("dies", target, signals / "dead-ready");
  ASSERT_GT(dead.pid, 0);
  ASSERT_EQ(dead.wait(), 9) << "the writer did not end midway";
  const std::vector<std::string> after_kill = names_in(dir.path());
  ASSERT_EQ(after_kill.size(), 2u);
  const std::string left = after_kill[0] == "target.png" ? after_kill[1] : after_kill[0];
  EXPECT_EQ(kelvora::testing::read_file_text(dir / left), "written by dies");
  EXPECT_EQ(kelvora::testing::read_file_text(target), "old picture");

  WriterChild live("holds", dir / "other.png", signals / "live-ready");
  ASSERT_GT(live.pid, 0);
  ASSERT_TRUE(wait_for_file(signals / "live-ready", std::chrono::seconds(60)));
  std::string live_temporary;
  for (const auto& name : names_in(dir.path()))
    if (name != "target.png" && name != left) live_temporary = name;
  ASSERT_FALSE(live_temporary.empty());

  // One of this process's writers, busy on another thread.
  const std::string own =
      kelvora::platform::process_temporary_prefix(kelvora::platform::kAtomicWriteTempTag) + "a1b2c3";
  std::ofstream(dir / own) << "busy";

  ASSERT_TRUE(write_file_atomically(dir / "third.png", "third"));
  EXPECT_FALSE(fs::exists(dir / left)) << "the dead writer's temporary file stays";
  EXPECT_TRUE(fs::exists(dir / live_temporary)) << "a running writer's temporary file was removed";
  EXPECT_TRUE(fs::exists(dir / own));
  EXPECT_EQ(kelvora::testing::read_file_text(target), "old picture");

  // The running writer finishes its replacement undisturbed.
  EXPECT_EQ(live.wait(), 0);
  EXPECT_EQ(kelvora::testing::read_file_text(dir / "other.png"), "written by holds");
  fs::remove(dir / own);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"other.png", "target.png", "third.png"}));
}

// Several saves of one target in a row, with a file in the way under the
// name a fixed temporary name would take: each save replaces the whole file
// and leaves nothing beside it.
TEST(AtomicFile, SavesInARowReplaceTheWholeFileWhateverLiesBesideIt) {
  kelvora::testing::TempDir dir;
  const fs::path target = dir / "a.json";
  fs::create_directory(dir / "a.json.tmp");
  for (const char* text : {"one", "two, longer", "3"}) {
    ASSERT_TRUE(write_file_atomically(target, text));
    EXPECT_EQ(kelvora::testing::read_file_text(target), text);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"a.json", "a.json.tmp"}));
  }
}

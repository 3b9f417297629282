// The readiness gate hashes a model file once while it stays the same file,
// and again whenever it was rewritten, replaced or resized.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "core/digest.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
using namespace kelvora::background_removal;
using kelvora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string model_bytes() {
  std::string s(300000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 2654435761u) >> 13);
  return s;
}

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(s.data(), std::streamsize(s.size()));
}

// Moves the file's modification time by `seconds`, so that a change is seen
// whatever the file system's clock granularity.
void shift_mtime(const fs::path& p, long seconds) {
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

void set_mtime(const fs::path& p, timespec mtime) {
  timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

struct Fixture {
  TempDir dir;
  std::string model = model_bytes();
  fs::path path = dir / "u2net.onnx";
  std::unique_ptr<background_removal::ModelStore> store;

  Fixture() {
    background_removal::ModelStoreSetup setup;
    setup.model_dir = dir.path();
    setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx", .size = model.size(), .md5 = digest::md5_hex(model)}}};
    setup.environment = [](const char*) { return std::nullopt; };
    setup.packaged = false;
    store = std::make_unique<background_removal::ModelStore>(std::move(setup));
    write(path, model);
  }
};

}  // namespace

TEST(ModelReadiness, AnUnchangedFileIsHashedOnce) {
  Fixture f;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(f.store->is_model_ready("u2net"));
  EXPECT_EQ(f.store->readiness_hashes(), 1u);
  // Each store keeps its own record: a second one over the same folder hashes for itself.
  background_removal::ModelStoreSetup again;
  again.model_dir = f.dir.path();
  again.models = f.store->models();
  again.environment = [](const char*) { return std::nullopt; };
  const ModelStore other(std::move(again));
  EXPECT_TRUE(other.is_model_ready("u2net"));
  EXPECT_EQ(other.readiness_hashes(), 1u);
}

// A file that changed after it was verified is hashed again and refused.
TEST(ModelReadiness, AChangedFileIsHashedAgainAndRefused) {
  struct Case {
    const char* what;
    std::function<void(Fixture&)> change;
  };
  const Case cases[] = {
      {"one byte changed in place, same size and inode",
       [](Fixture& f) {
         const int fd = ::open(f.path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const char byte = char(f.model[1000] ^ 0x5a);
         ASSERT_EQ(::pwrite(fd, &byte, 1, 1000), 1);
         ::close(fd);
         shift_mtime(f.path, 3);
       }},
      {"replaced by another file of the same size and the same modification time",
       [](Fixture& f) {
         const timespec mtime = mtime_of(f.path);
         std::string other = f.model;
         other[5] = char(other[5] ^ 1);
         write(f.dir / "other.onnx", other);
         set_mtime(f.dir / "other.onnx", mtime);
         fs::rename(f.dir / "other.onnx", f.path);
       }},
      {"one byte longer", [](Fixture& f) { std::ofstream(f.path, std::ios::binary | std::ios::app) << 'x'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    ASSERT_TRUE(f.store->is_model_ready("u2net"));
    c.change(f);
    EXPECT_FALSE(f.store->is_model_ready("u2net"));
    EXPECT_FALSE(f.store->is_model_ready("u2net"));  // a refusal is not remembered as ready
    EXPECT_EQ(f.store->readiness_hashes(), 3u);
  }
}

TEST(ModelReadiness, AFileMendedAfterARefusalIsReadyAgain) {
  Fixture f;
  write(f.path, std::string(f.model.size(), 'x'));
  EXPECT_FALSE(f.store->is_model_ready("u2net"));
  write(f.path, f.model);
  shift_mtime(f.path, 5);
  EXPECT_TRUE(f.store->is_model_ready("u2net"));
  EXPECT_TRUE(f.store->is_model_ready("u2net"));
  EXPECT_EQ(f.store->readiness_hashes(), 2u);
}

// Several threads ask at once (the cut-out run, the panel's check): each gets
// the answer, and the record stays whole.
TEST(ModelReadiness, ThreadsAskingAtOnceAllGetTheAnswer) {
  Fixture f;
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) ready += f.store->is_model_ready("u2net") ? 1 : 0;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ready.load(), 80);
  EXPECT_LE(f.store->readiness_hashes(), 4u);
  EXPECT_TRUE(f.store->is_model_ready("u2net"));
}

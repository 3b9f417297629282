// Same seed, same mask: across threads running at once and across processes.
#include "tools/designer/core/patterns/stripe_generator.hpp"
#include "tools/designer/core/patterns/pattern_engine.hpp"
#include "tools/designer/core/pattern_test_support.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// POSIX leaves the declaration of environ to the program. The two-process test copies this list so
// that its child gets the parent's environment plus one variable.
extern char** environ;

using namespace kelvora::raster;
using namespace kelvora::designer;
namespace designer = kelvora::designer;
using kelvora::designer::testing::designer_config;
using kelvora::designer::testing::NoiseGenerator;

namespace {
// A function-local static is initialised once even when two threads arrive together, so both
// render threads can ask for the registry without a lock. After that it is only read.
const PatternGeneratorRegistry& noise_registry() {
  static const PatternGeneratorRegistry r = [] {
    PatternGeneratorRegistry reg;
    reg.register_generator("噪声", factory_of<NoiseGenerator>());
    reg.register_generator("锯齿条纹", factory_of<ZigzagStripePatternGenerator>());
    return reg;
  }();
  return r;
}

// Each call builds its own Config and engine, so renders running at once share just the const
// registry.
cv::Mat render(const std::string& type, int w, int h) {
  Config c = designer_config();
  c["pattern_type"] = type;
  c[type + "_config"] = Config{{"pattern_density", 44.0}, {"pattern_intensity", 20.0}};
  designer::PatternEngine engine(c, PatternEngineOptions{std::string("#FFFFFF"), {}, &noise_registry()});
  const auto img = engine.generate_pattern(w, h);
  // What later steps of the render draw from the standard source is part of the result.
  cv::Mat out = img.mat.clone();
  // The source is per thread, so this draw must follow generate_pattern on the same thread. Its
  // low byte overwrites one channel of the first pixel, which makes same_mat and mat_crc cover the
  // source's state too.
  out.at<cv::Vec3b>(0, 0)[0] = static_cast<uint8_t>(kelvora::thread_standard_random().next_u32());
  return out;
}

// crc32 reads one unbroken run of bytes, so a matrix with gaps between its rows is cloned into a
// packed one first. A 257 x 131 image of three bytes per pixel gives 101001 bytes.
uint32_t mat_crc(const cv::Mat& m) {
  const cv::Mat c = m.isContinuous() ? m : m.clone();
  return static_cast<uint32_t>(::crc32(0, c.data, static_cast<uInt>(c.total() * c.elemSize())));
}
}  // namespace

// The reference images are drawn one after the other on the main thread. Each round then uses new
// threads, and each thread writes one matrix that is read only after its join.
TEST(Determinism, TwoThreadsAtOnceMatchOneAfterTheOther) {
  const cv::Mat a1 = render("噪声", 300, 200);
  const cv::Mat b1 = render("锯齿条纹", 300, 200);
  cv::Mat a2, b2;
  for (int round = 0; round < 3; ++round) {
    std::thread t1([&] { a2 = render("噪声", 300, 200); });
    std::thread t2([&] { b2 = render("锯齿条纹", 300, 200); });
    t1.join();
    t2.join();
    EXPECT_TRUE(kelvora::designer::testing::same_mat(a1, a2));
    EXPECT_TRUE(kelvora::designer::testing::same_mat(b1, b2));
  }
}

TEST(Determinism, PrintMaskChecksum) {
  if (!std::getenv("KELVORA_PRINT_MASK_CRC")) GTEST_SKIP() << "helper of the two-process test";
  std::printf("MASKCRC=%u\n", mat_crc(render("噪声", 257, 131)));
}

// The test starts its own executable again with a filter for PrintMaskChecksum and reads the
// checksum from the child's standard output through a pipe.
TEST(Determinism, SameSeedSameMaskInAnotherProcess) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=Determinism.PrintMaskChecksum";
  char* argv[] = {self.data(), filter.data(), nullptr};
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  env_store.emplace_back("KELVORA_PRINT_MASK_CRC=1");
  std::vector<char*> envp;
  // These pointers are taken only after the last emplace_back, because growth of env_store would
  // move the strings they point into.
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its copy of the write end, or read would never report the end of the
  // stream.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained: a child blocked on a full pipe would never exit.
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  const auto pos = out.find("MASKCRC=");
  ASSERT_NE(pos, std::string::npos) << out;
  // The 8 skips "MASKCRC=", and stoul stops at the first character that is not a digit, so the
  // rest of the child's output does no harm.
  const uint32_t other = static_cast<uint32_t>(std::stoul(out.substr(pos + 8)));
  EXPECT_EQ(other, mat_crc(render("噪声", 257, 131)));
}

// The pixel loops of resampling, of the PNG writer's row filters and of
// pasting and compositing one picture onto another run
// without ThreadSanitizer's per-byte checks (they would make that build tens
// of times slower) and declare the rows they read and write instead. These
// tests keep that honest: a write to a picture's pixels that nothing orders
// before the loop's read is still reported as a race, and the same write made
// before the loop, in order, is not. ThreadSanitizer build only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "imaging/convert.hpp"
#include "imaging/image.hpp"
#include "imaging/png_writer.hpp"
#include "imaging/resample.hpp"
#include "support/child_run.hpp"

namespace kelvora::imaging {
namespace {

constexpr const char* kRoleVariable = "KELVORA_TEST_PIXEL_RACE_ROLE";
constexpr int kRaceExitCode = 66;

// Half transparent where it has alpha, so that compositing reads every pixel.
// Resampling gets RGB: its RGBA road starts with a copy of its own (whose
// reads are checked where they are made) and the loop would read only that.
Image grey_picture(Mode mode) {
  Image img = Image::create(mode, 96, 64);
  img.mat.setTo(cv::Scalar(90, 120, 150, 128));
  return img;
}

// Runs the loop of `role` (resample, png, paste, composite) on the picture,
// which it reads, while another
// thread writes one pixel in the middle of it. "ordered": the write is joined
// before the loop starts. "unordered": the loop starts once a relaxed flag
// says the write happened, which orders nothing.
void run_role(const std::string& role) {
  const bool ordered = role.find("ordered-") == 0;
  const std::string loop = role.substr(role.find('-') + 1);
  const bool rgba = loop == "paste" || loop == "composite";
  Image img = grey_picture(rgba ? Mode::RGBA : Mode::RGB);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    img.mat.ptr<uint8_t>(32)[48 * img.mat.channels()] = 7;
    written.store(true, std::memory_order_relaxed);
  });
  if (ordered) writer.join();
  while (!written.load(std::memory_order_relaxed)) std::this_thread::yield();
  if (loop == "resample") {
    const Image small = resize(img, 40, 30, Filter::Lanczos);
    ASSERT_EQ(small.width(), 40);
  } else if (loop == "png") {
    PngWriteOptions options;
    options.threads = 1;
    ASSERT_TRUE(encode_png(img, options).has_value());
  } else {
    Image canvas = Image::create(Mode::RGBA, 96, 64);
    if (loop == "paste")
      masked_paste(canvas, img, cv::Mat(64, 96, CV_8UC1, cv::Scalar(200)), 0, 0);
    else
      alpha_composite_at(canvas, img, 0, 0);
  }
  if (!ordered) writer.join();
}

TEST(PixelRaceChild, RunsItsRole) {
  const char* role = std::getenv(kRoleVariable);
  if (!role) GTEST_SKIP() << "child role of the pixel race tests";
  run_role(role);
}

TEST(PixelLoopRaces, AnUnorderedWriteToTheRowsALoopReadsIsReported) {
#if !defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "what ThreadSanitizer reports: its build only";
#else
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  struct Case {
    const char* role;
    const char* loop_frame;  // a frame of the report's stack when it comes
    bool reported;
  };
  for (const Case& c : {Case{"unordered-resample", "resample", true}, Case{"ordered-resample", "", false},
                        Case{"unordered-png", "filter_rows", true}, Case{"ordered-png", "", false},
                        Case{"unordered-paste", "masked_paste", true}, Case{"ordered-paste", "", false},
                        Case{"unordered-composite", "alpha_composite_at", true},
                        Case{"ordered-composite", "", false}}) {
    SCOPED_TRACE(c.role);
    const auto run = testing::run_child(
        {self, "--gtest_filter=PixelRaceChild.RunsItsRole"},
        {std::string(kRoleVariable) + "=" + c.role,
         "TSAN_OPTIONS=halt_on_error=1 exitcode=" + std::to_string(kRaceExitCode)});
    if (c.reported) {
      EXPECT_EQ(run.exit_code, kRaceExitCode) << run.err;
      EXPECT_NE(run.err.find("ThreadSanitizer: data race"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find(c.loop_frame), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.err.find("ThreadSanitizer"), std::string::npos) << run.err;
    }
  }
#endif
}

}  // namespace
}  // namespace kelvora::imaging

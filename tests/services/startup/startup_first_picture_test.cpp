// The opt-in report of the designer's first picture (what the start-up bench
// times from outside), and what keeps start-up short: the program does not
// load OpenCV's codec module, whose libraries alone took about a third of a
// second at every start.
#include "services/startup/startup_first_picture.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>

#include "platform/subprocess_utils.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::services {
namespace {

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

class FirstPictureReport : public ::testing::Test {
 protected:
  ~FirstPictureReport() override { arm_first_picture_report(std::filesystem::path()); }
  kelvora::testing::TempDir dir_;
};

TEST_F(FirstPictureReport, WritesOneLineWithTheMonotonicClockOnce) {
  const auto file = dir_ / "report";
  arm_first_picture_report(file);
  const double before = monotonic_seconds();
  report_first_picture();
  const double after = monotonic_seconds();
  report_first_picture();  // a later picture: nothing more
  const std::string text = kelvora::testing::read_file_text(file);
  ASSERT_EQ(text.rfind("first_picture ", 0), 0u) << text;
  ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line only: " << text;
  const double at = std::stod(text.substr(14));
  EXPECT_GE(at, before - 1e-6);
  EXPECT_LE(at, after + 1e-6);
}

TEST_F(FirstPictureReport, UnarmedWritesNothing) {
  arm_first_picture_report(std::filesystem::path());
  report_first_picture();
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(FirstPictureReport, ANamedPipeWithoutReaderNeverHoldsTheCaller) {
  const auto pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  arm_first_picture_report(pipe);
  report_first_picture();  // returns at once: nobody reads
  // Armed again, with a reader: the line arrives.
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  arm_first_picture_report(pipe);
  report_first_picture();
  char buf[64] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf).rfind("first_picture ", 0), 0u);
}

TEST(FirstPictureLine, SecondsWithMicroseconds) {
  EXPECT_EQ(first_picture_line(1234.5), "first_picture 1234.500000\n");
}

#ifdef KELVORA_APPLICATION
// OpenCV's codec module brings GDAL, GDCM, OpenEXR, HEIF and more: about a
// hundred libraries mapped and relocated before main, every start.
TEST(StartupLibraries, TheProgramDoesNotLoadOpenCvsCodecModule) {
  auto done = platform::run_hidden({"readelf", "-d", KELVORA_APPLICATION});
  if (!done || done->returncode != 0) GTEST_SKIP() << "readelf is not available";
  EXPECT_NE(done->stdout_data.find("libopencv_core"), std::string::npos) << "not the library list";
  EXPECT_EQ(done->stdout_data.find("libopencv_imgcodecs"), std::string::npos);
}
#endif

}  // namespace
}  // namespace kelvora::services

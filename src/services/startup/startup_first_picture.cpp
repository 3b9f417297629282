/*
 * Appends one timestamp line to a chosen file at the first report after arming. Arming stores the
 * target and clears the reported flag under the same mutex that the report holds while it checks
 * and writes.
 */
#include "services/startup/startup_first_picture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace kelvora::services {
namespace {

std::mutex g_mutex;
std::filesystem::path g_target;
bool g_reported = false;

double monotonic_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

void arm_first_picture_report() {
  const char* v = std::getenv(kFirstPictureReportVariable);
  // Unset and empty both become an empty path, which turns reporting off.
  arm_first_picture_report(v && *v ? std::filesystem::path(v) : std::filesystem::path());
}

void arm_first_picture_report(const std::filesystem::path& target) {
  const std::lock_guard lock(g_mutex);
  g_target = target;
  g_reported = false;
}

std::string first_picture_line(double seconds) {
  char buf[64];
  // Microsecond digits: 12.5 gives "first_picture 12.500000".
  std::snprintf(buf, sizeof buf, "first_picture %.6f\n", seconds);
  return buf;
}

void report_first_picture() {
  // Read before taking the lock, so waiting for it does not shift the measured time.
  const double now = monotonic_seconds();
  const std::lock_guard lock(g_mutex);
  if (g_reported || g_target.empty()) return;
  // Set before opening, so a failed open is not retried until the next arming.
  g_reported = true;
  // Non-blocking: a named pipe nobody reads fails at once instead of holding
  // the UI thread.
  const int fd = ::open(g_target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string line = first_picture_line(now);
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace kelvora::services

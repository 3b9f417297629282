#include "platform/files/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kelvora::platform {

FileLock::Outcome FileLock::try_lock(const std::filesystem::path& path, unsigned mode) {
  unlock();
  error_number_ = 0;
  // O_CLOEXEC: a child program must not inherit the lock and keep it after we end.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode_t(mode));
  // flock needs no right to write: another user's lock file is locked read-only.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error_number_ = errno;
    return Outcome::unavailable;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Outcome::busy;
    error_number_ = err;
    return Outcome::unavailable;
  }
  fd_ = fd;
  return Outcome::locked;
}

FileLock::Outcome FileLock::lock(const std::filesystem::path& path,
                                 const std::function<bool(std::chrono::milliseconds)>& pause, unsigned mode) {
  // Short pauses first (a holder about to finish), then a steady pace.
  std::chrono::milliseconds wait(10);
  for (;;) {
    const Outcome outcome = try_lock(path, mode);
    if (outcome != Outcome::busy) return outcome;
    if (pause(wait)) return Outcome::given_up;
    wait = std::min(wait * 2, std::chrono::milliseconds(200));
  }
}

void FileLock::unlock() {
  const int fd = fd_;
  fd_ = -1;
  if (fd < 0) return;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace kelvora::platform

/*
 * Writes the bytes to a mkstemp file, syncs and closes it, and only then renames it over the
 * target, so a failure before the rename leaves the target untouched.
 */
#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kelvora::platform {

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  // The temporary name extends the target's own path, since rename cannot cross file systems.
  const std::string pattern = target.string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return Status::failure("无法创建临时文件: " + pattern + ": " + std::strerror(errno));
  auto fail = [&](const std::string& what) {
    // close and unlink may change errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    ::unlink(name.data());
    return Status::failure(what + ": " + std::strerror(err));
  };
  size_t written = 0;
  while (written < bytes.size()) {
    // write may take only part of the bytes; the loop carries on from there.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("写入失败 " + target.string());
    }
    written += size_t(n);
  }
  // mkstemp makes the file private (0600); a replaced file gets the usual rights.
  // (Reading the umask would mean changing it, which is not thread-safe.)
  ::fchmod(fd, 0644);
  if (::fsync(fd) != 0) return fail("写入失败 " + target.string());
  // fail() is not used here because it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(name.data());
    return Status::failure("写入失败 " + target.string() + ": " + std::strerror(err));
  }
  if (::rename(name.data(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(name.data());
    return Status::failure("无法替换 " + target.string() + ": " + std::strerror(err));
  }
  return Status::success();
}

}  // namespace kelvora::platform

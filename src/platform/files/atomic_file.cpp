#include "platform/files/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kelvora::platform {

unsigned new_file_mode() {
#ifdef __linux__
  // umask() would have to set a value to read one, which races with other
  // threads creating files; the kernel reports it in /proc instead.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      try {
        const unsigned mask = unsigned(std::stoul(line.substr(6), nullptr, 8));
        return 0666u & ~mask;
      } catch (...) {
        break;
      }
    }
  }
#endif
  return 0644u;
}

namespace {
Status replace_file(const std::filesystem::path& target, const std::function<Status(std::FILE*)>& write,
                    std::string_view temp_prefix, std::string_view temp_suffix, bool owner_only) {
  const std::string prefix =
      temp_prefix.empty() ? target.filename().string() + "." : std::string(temp_prefix);
  const std::filesystem::path dir = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const std::string pattern = (dir / (prefix + "XXXXXX" + std::string(temp_suffix))).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps opens with O_CREAT | O_EXCL: a name another writer holds is never reused.
  const int fd = ::mkstemps(name.data(), int(temp_suffix.size()));
  if (fd < 0) {
    const int err = errno;
    return Status::failure("cannot create temporary file " + pattern + ": " + std::strerror(err), err);
  }
  std::FILE* file = ::fdopen(fd, "wb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    ::unlink(name.data());
    return Status::failure("cannot create temporary file " + pattern + ": " + std::strerror(err), err);
  }
  auto fail = [&](const std::string& what, int err) {
    if (file) std::fclose(file);
    ::unlink(name.data());
    return Status::failure(what, err);
  };
  // A failed system call keeps its errno, for the words the user reads.
  auto failed_call = [&](const char* call) {
    const int err = errno;
    return fail(std::string(call) + " failed for " + target.string() + ": " + std::strerror(err), err);
  };
  Status written = write(file);
  if (!written)
    return fail(written.message.empty() ? "write failed for " + target.string() : written.message,
                written.error_number);
  if (std::fflush(file) != 0) return failed_call("flush");
  // The temporary file is 0600 from its creation; an owner-only file keeps that.
  if (!owner_only) ::fchmod(fd, mode_t(new_file_mode()));
  if (::fsync(fd) != 0) return failed_call("fsync");
  const int closed = std::fclose(file);
  file = nullptr;
  if (closed != 0) return failed_call("close");
  if (::rename(name.data(), target.c_str()) != 0) return failed_call("rename");
  return Status::success();
}

std::function<Status(std::FILE*)> bytes_writer(const std::filesystem::path& target, std::string_view bytes) {
  return [&target, bytes](std::FILE* f) {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
      const int err = errno;
      return Status::failure("write failed for " + target.string() + ": " + std::strerror(err), err);
    }
    return Status::success();
  };
}
}  // namespace

Status write_file_atomically_with(const std::filesystem::path& target,
                                  const std::function<Status(std::FILE*)>& write, std::string_view temp_prefix,
                                  std::string_view temp_suffix) {
  return replace_file(target, write, temp_prefix, temp_suffix, false);
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return replace_file(target, bytes_writer(target, bytes), {}, {}, false);
}

Status write_owner_only_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  return replace_file(target, bytes_writer(target, bytes), {}, {}, true);
}

}  // namespace kelvora::platform

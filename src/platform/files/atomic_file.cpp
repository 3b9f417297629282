#include "platform/files/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
  namespace fs = std::filesystem;
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code kind_ec;
  const fs::file_type kind = fs::symlink_status(target, kind_ec).type();
  if (!kind_ec && kind != fs::file_type::not_found && kind != fs::file_type::regular &&
      kind != fs::file_type::symlink) {
    const int err = kind == fs::file_type::directory ? EISDIR : EINVAL;
    return Status::failure("not a regular file, left as it is: " + target.string() + ": " + std::strerror(err), err);
  }
  std::string prefix(temp_prefix);
  if (prefix.empty()) {
    // What writers killed midway left here goes before this one adds its own.
    remove_abandoned_temporary_files(dir, kAtomicWriteTempTag, temp_suffix);
    prefix = process_temporary_prefix(kAtomicWriteTempTag);
  }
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

namespace {
// Regular files of `folder` named `prefix`, six characters and `suffix`, that
// `abandoned` says may go; a file that vanishes meanwhile is skipped.
int remove_temporary_files(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix,
                           const std::function<bool(const std::filesystem::directory_entry&, std::string_view)>& abandoned) {
  namespace fs = std::filesystem;
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (!abandoned(*it, name)) continue;
    std::error_code rm;
    if (fs::remove(it->path(), rm)) ++removed;
  }
  return removed;
}
}  // namespace

int remove_stale_temporary_files(const std::filesystem::path& folder, std::string_view temp_prefix,
                                 std::string_view temp_suffix, std::chrono::seconds older_than) {
  namespace fs = std::filesystem;
  const auto now = fs::file_time_type::clock::now();
  return remove_temporary_files(folder, temp_prefix, temp_suffix, [&](const fs::directory_entry& e, std::string_view) {
    std::error_code ec;
    const auto written = e.last_write_time(ec);
    return !ec && now - written > older_than;
  });
}

std::string process_temporary_prefix(std::string_view tag) {
  return "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-";
}

int remove_abandoned_temporary_files(const std::filesystem::path& folder, std::string_view tag,
                                     std::string_view temp_suffix) {
  namespace fs = std::filesystem;
  const std::string head = "." + std::string(tag) + "-";
  // The prefix holds a PID of any length: each name is matched to its own.
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  std::vector<std::string> prefixes;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, head.size(), head) != 0) continue;
    const size_t dash = name.find('-', head.size());
    if (dash == std::string::npos || dash == head.size()) continue;
    const std::string digits = name.substr(head.size(), dash - head.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const long pid = std::stol(digits);
    // Still running (or not ours to ask about): its file may be in use.
    if (pid <= 0 || pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string prefix = name.substr(0, dash + 1);
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
  }
  for (const auto& prefix : prefixes)
    removed += remove_temporary_files(folder, prefix, temp_suffix, [](const fs::directory_entry&, std::string_view) {
      return true;
    });
  return removed;
}

}  // namespace kelvora::platform

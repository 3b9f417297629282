/*
 * Picks a per-user folder that passes one lstat check, and creates or clears out files.
 * private_temp_dir looks up the system's temporary folder, or takes /tmp when that fails, and
 * hands it to private_temp_dir_in, which keeps its choice for each base in a map under a mutex.
 * write_new_file and sweep_old_files share none of that state and work on whatever path they are
 * given.
 */
#include "platform/private_temp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace kelvora::platform {

namespace {

// Ours, a directory reached without a link, and closed to everybody else.
bool usable_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // Any group or other permission bit disqualifies the folder: 0700 & 077 is 0, but 0750 & 077 is
  // 050.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::mutex g_mu;
std::map<std::string, std::filesystem::path> g_chosen;  // base -> folder in use

}  // namespace

Result<std::filesystem::path> private_temp_dir_in(const std::filesystem::path& base) {
  using R = Result<std::filesystem::path>;
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = g_chosen.find(base.string());
  // A remembered folder is checked again on each call, since it may have been removed or changed
  // meanwhile; if it fails, the choice starts over.
  if (it != g_chosen.end() && usable_private_dir(it->second)) return R::ok(it->second);
  const std::filesystem::path usual = base / ("kelvora-" + std::to_string(::geteuid()));
  // An existing name is accepted here because the check below decides whether it is usable.
  if (::mkdir(usual.c_str(), 0700) != 0 && errno != EEXIST)
    return R::fail("cannot create " + usual.string() + ": " + std::strerror(errno));
  if (usable_private_dir(usual)) {
    g_chosen[base.string()] = usual;
    return R::ok(usual);
  }
  std::string pattern = (base / ("kelvora-" + std::to_string(::geteuid()) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return R::fail("cannot create a private folder: " + std::string(std::strerror(errno)));
  g_chosen[base.string()] = pattern;
  return R::ok(std::filesystem::path(pattern));
}

Result<std::filesystem::path> private_temp_dir() {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return private_temp_dir_in(base);
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Status::failure("cannot create " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first because close and unlink may overwrite errno.
      const std::string why = std::strerror(errno);
      ::close(fd);
      ::unlink(path.c_str());
      return Status::failure("cannot write " + path.string() + ": " + why);
    }
    // A write may take only part of the bytes; the loop resumes after them.
    done += static_cast<size_t>(w);
  }
  if (::close(fd) != 0) return Status::failure("cannot write " + path.string());
  return Status::success();
}

int sweep_old_files(const std::filesystem::path& dir, const std::vector<std::string>& patterns,
                    std::chrono::seconds max_age) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 0;
  // On success the stream owns dfd, so closedir closes it and the loop may use it until then.
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  const std::time_t now = std::time(nullptr);
  int deleted = 0;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    bool match = false;
    for (const auto& p : patterns) match = match || ::fnmatch(p.c_str(), name, 0) == 0;
    if (!match) continue;
    struct stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // With max_age 3600, a file 3600 seconds old stays and one of 3601 goes.
    if (now - st.st_mtime <= max_age.count()) continue;
    if (::unlinkat(dfd, name, 0) == 0) ++deleted;
  }
  ::closedir(d);
  return deleted;
}

}  // namespace kelvora::platform

/*
 * Replaces files by writing a temporary one in the target's folder and renaming it.
 * AtomicFileWriter carries the state: open creates the temporary file, write and flush fill it,
 * commit renames it, and temporary_ stays set for as long as there is a file to remove. Failures
 * after creation go through fail, which abandons the file, so the writer needs a new open before
 * it can be used again. The one-call functions drive the same writer through replace_file. The
 * cleaning functions match names strictly before they delete.
 */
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

// A line "Umask:  0022" is read as octal 022, and 0666 & ~022 gives 0644. A value that cannot be
// parsed ends the search and the fallback at the end applies.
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

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, std::string_view temp_prefix,
                                   std::string_view temp_suffix, bool owner_only)
    : target_(std::move(target)), temp_prefix_(temp_prefix), temp_suffix_(temp_suffix), owner_only_(owner_only) {}

AtomicFileWriter::~AtomicFileWriter() { abandon(); }

// Can be called in any state: both members are reset, so a second call finds nothing to do, and
// after a successful commit the destructor's call leaves the new target alone.
void AtomicFileWriter::abandon() {
  if (file_) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

Status AtomicFileWriter::fail(const std::string& what, int error_number) {
  abandon();
  return Status::failure(what, error_number);
}

// A failed system call keeps its errno, for the words the user reads.
Status AtomicFileWriter::failed_call(const char* call) {
  // Saved first, since building the message and the close and unlink in abandon may change errno.
  const int err = errno;
  return fail(std::string(call) + " failed for " + target_.string() + ": " + std::strerror(err), err);
}

Status AtomicFileWriter::open() {
  namespace fs = std::filesystem;
  abandon();
  // The temporary file must sit in the target's own folder because rename does not work across
  // file systems. A bare name such as "a.txt" has no parent, so the current folder is used.
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  std::error_code kind_ec;
  // symlink_status looks at the link and not at what it points to. A link passes, and the rename
  // in commit then replaces the link itself; the file behind it stays untouched.
  const fs::file_type kind = fs::symlink_status(target_, kind_ec).type();
  if (!kind_ec && kind != fs::file_type::not_found && kind != fs::file_type::regular &&
      kind != fs::file_type::symlink) {
    const int err = kind == fs::file_type::directory ? EISDIR : EINVAL;
    return Status::failure("not a regular file, left as it is: " + target_.string() + ": " + std::strerror(err), err);
  }
  std::string prefix = temp_prefix_;
  if (prefix.empty()) {
    // What writers killed midway left here goes before this one adds its own.
    remove_abandoned_temporary_files(dir, kAtomicWriteTempTag, temp_suffix_);
    // For process 4242 the prefix is ".kelvora-save-4242-", which remove_abandoned_temporary_files
    // can take apart again.
    prefix = process_temporary_prefix(kAtomicWriteTempTag);
  }
  const std::string pattern = (dir / (prefix + "XXXXXX" + temp_suffix_)).string();
  // mkstemps writes the chosen characters over the six X's, so it needs a writable,
  // null-terminated copy; its second argument says how many characters follow them.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // mkstemps opens with O_CREAT | O_EXCL: a name another writer holds is never reused.
  const int fd = ::mkstemps(name.data(), int(temp_suffix_.size()));
  if (fd < 0) {
    const int err = errno;
    return Status::failure("cannot create temporary file " + pattern + ": " + std::strerror(err), err);
  }
  // Recorded before fdopen, so that fail can unlink the file when no stream can be made. The
  // descriptor has no owner yet at that point and is closed by hand.
  temporary_ = fs::path(name.data());
  file_ = ::fdopen(fd, "wb");
  if (!file_) {
    const int err = errno;
    ::close(fd);
    return fail("cannot create temporary file " + pattern + ": " + std::strerror(err), err);
  }
  flushed_ = false;
  return Status::success();
}

Status AtomicFileWriter::write(std::span<const char> bytes) {
  if (!file_) return Status::failure("write failed for " + target_.string() + ": not open", EBADF);
  if (bytes.empty()) return Status::success();
  // Cleared before the write, so that the next flush does its work again; an empty piece leaves
  // the mark as it is.
  flushed_ = false;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return failed_call("write");
  return Status::success();
}

Status AtomicFileWriter::flush() {
  if (!file_) return Status::failure("flush failed for " + target_.string() + ": not open", EBADF);
  if (flushed_) return Status::success();
  // The order matters: fflush hands the stream's buffer to the kernel, and fsync puts on disk only
  // what the kernel already has.
  if (std::fflush(file_) != 0) return failed_call("flush");
  if (::fsync(::fileno(file_)) != 0) return failed_call("fsync");
  flushed_ = true;
  return Status::success();
}

Status AtomicFileWriter::commit() {
  namespace fs = std::filesystem;
  if (!file_) return Status::failure("commit failed for " + target_.string() + ": not open", EBADF);
  // Flushes whatever flushed_ says, so bytes that a callback wrote straight through file() are
  // covered too.
  if (std::fflush(file_) != 0) return failed_call("flush");
  // The temporary file is 0600 from its creation; an owner-only file keeps that.
  if (!owner_only_) ::fchmod(::fileno(file_), mode_t(new_file_mode()));
  // Must come before the rename, or a power cut could leave the new name on a file whose content
  // never reached the disk.
  if (::fsync(::fileno(file_)) != 0) return failed_call("fsync");
  const int closed = std::fclose(file_);
  // fclose ends the stream even when it fails; without this reset, abandon would close it a second
  // time.
  file_ = nullptr;
  if (closed != 0) return failed_call("close");
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return failed_call("rename");
  // The temporary name no longer exists; cleared, it is not unlinked by a later abandon.
  temporary_.clear();
  // The rename lives in the folder: flushed, it survives a power cut. A
  // folder that cannot be flushed (some file systems refuse) changes nothing
  // for the file already in place.
  const fs::path dir = target_.has_parent_path() ? target_.parent_path() : fs::path(".");
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return Status::success();
}

namespace {
Status replace_file(const std::filesystem::path& target, const std::function<Status(std::FILE*)>& write,
                    std::string_view temp_prefix, std::string_view temp_suffix, bool owner_only) {
  AtomicFileWriter out(target, temp_prefix, temp_suffix, owner_only);
  if (Status opened = out.open(); !opened) return opened;
  // The callback borrows the stream and must not close it, since commit or abandon does. If it
  // throws, the writer's destructor removes the temporary file.
  Status written = write(out.file());
  if (!written) {
    out.abandon();
    return Status::failure(written.message.empty() ? "write failed for " + target.string() : written.message,
                           written.error_number);
  }
  return out.commit();
}

// The returned function keeps a reference to `target` and a view of `bytes`, so both must outlive
// it; the callers here use it up within one call.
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
  // A folder that cannot be opened skips the loop and gives 0; an error on the way ends it with
  // the count so far.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The exact length also guarantees that the subtraction for the suffix below cannot wrap
    // around.
    if (name.size() != prefix.size() + 6 + suffix.size()) continue;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so a link to a regular file has to be ruled out separately.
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
    // A file whose time cannot be read is kept, as is one exactly `older_than` old.
    return !ec && now - written > older_than;
  });
}

std::string process_temporary_prefix(std::string_view tag) {
  return "." + std::string(tag) + "-" + std::to_string(::getpid()) + "-";
}

// Works in two passes: the first collects the prefixes of processes that are gone, the second
// deletes by prefix. Signal 0 sends nothing and only asks whether the process exists; only ESRCH
// counts as gone. When another process has taken over the number, the leftover stays until that
// one ends too.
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
    // In ".kelvora-save-4242-a1B2c3" the head is 14 characters long and the next dash is at 18, so
    // the digits are "4242".
    const size_t dash = name.find('-', head.size());
    if (dash == std::string::npos || dash == head.size()) continue;
    const std::string digits = name.substr(head.size(), dash - head.size());
    // Nine digits at most keep the number within a 32-bit pid_t and keep stol from throwing.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const long pid = std::stol(digits);
    // Still running (or not ours to ask about): its file may be in use.
    if (pid <= 0 || pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string prefix = name.substr(0, dash + 1);
    // One process may have left several files; its prefix is kept once, so the folder is not
    // scanned again for each of them.
    if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(prefix);
  }
  for (const auto& prefix : prefixes)
    removed += remove_temporary_files(folder, prefix, temp_suffix, [](const fs::directory_entry&, std::string_view) {
      // The process is known to be gone, so the age of the file does not matter.
      return true;
    });
  return removed;
}

}  // namespace kelvora::platform

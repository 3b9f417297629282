#pragma once
// Replacing a file in one step: the bytes go to a temporary file of a unique
// name beside the target (created with O_EXCL, so two writers at once never
// share one), are flushed to disk, the file gets the mode a newly created file
// would get (not the private 0600 of a temporary file), it is renamed over
// the target and the folder is flushed, so that a power cut after the rename
// finds the new file whole (not an empty one under the new name). A reader
// sees the old or the new content, never a mix. On any failure the temporary
// file is removed and the target is left as it was.
// Anything but a regular file or a link at the target (a folder, a device
// such as /dev/null) is refused before any file is made: renaming over it
// would replace it for the whole machine when run with the rights to.
// A writer killed midway leaves its temporary file; the temporary name holds
// the writer's process id (".kelvora-save-<pid>-XXXXXX" unless the caller
// names it), and every write removes those of processes that no longer run
// from the folder it writes into, never one of a running process.
// A failure keeps the errno of the call that failed (Status::error_number) and
// says in English what failed where, for the log; the user's words are made
// from the errno above this layer.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace kelvora::platform {

// The tag of the writer's own temporary names (see process_temporary_prefix).
inline constexpr const char* kAtomicWriteTempTag = "kelvora-save";

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The same for a file only its owner may read or write (0600): the temporary
// file has that mode before any byte is written, and keeps it.
Status write_owner_only_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// The same for content written by `write` into the open temporary file (for
// encoders that stream). The temporary file is named `temp_prefix`, six
// random characters and `temp_suffix` (the prefix defaults to
// process_temporary_prefix(kAtomicWriteTempTag)); a caller that names its own
// clears its own leftovers. A failed Status from `write` aborts the
// replacement and is handed back (its errno too, when `write` kept one).
Status write_file_atomically_with(const std::filesystem::path& target,
                                  const std::function<Status(std::FILE*)>& write,
                                  std::string_view temp_prefix = {}, std::string_view temp_suffix = {});

// The same, piece by piece, for content that arrives in parts (a download of
// a large file: never held whole in memory), and with a look at the whole
// content before it takes the target's place:
//
//   AtomicFileWriter out(target);
//   if (!out.open()) ...                 // the temporary file exists now
//   out.write(piece) ...                 // as pieces arrive
//   out.flush();                         // on disk; temporary_path() may be read (hashed)
//   out.commit();                        // renamed over the target, the folder flushed
//
// A writer destroyed before commit (or after a failed one) removes its
// temporary file; the target keeps what it had. One thread uses a writer.
class AtomicFileWriter {
 public:
  // `temp_prefix` and `temp_suffix` as in write_file_atomically_with;
  // `owner_only` keeps the file 0600, as write_owner_only_file_atomically.
  explicit AtomicFileWriter(std::filesystem::path target, std::string_view temp_prefix = {},
                            std::string_view temp_suffix = {}, bool owner_only = false);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  // Refuses a target that is no regular file or link, clears what killed
  // writers left in the folder (default prefix) and creates the temporary file.
  Status open();
  // The open temporary file (null before open and after commit or abandon).
  std::FILE* file() const { return file_; }
  const std::filesystem::path& temporary_path() const { return temporary_; }
  const std::filesystem::path& target() const { return target_; }
  Status write(std::span<const char> bytes);
  // What was written so far is on disk (fflush and fsync).
  Status flush();
  // Flushes, gives the file its mode, renames it over the target and flushes
  // the folder. A failure removes the temporary file.
  Status commit();
  // Closes and removes the temporary file now (nothing when there is none).
  void abandon();

 private:
  Status fail(const std::string& what, int error_number);
  Status failed_call(const char* call);

  std::filesystem::path target_;
  std::string temp_prefix_, temp_suffix_;
  bool owner_only_ = false;
  std::filesystem::path temporary_;
  std::FILE* file_ = nullptr;
  bool flushed_ = false;  // nothing written since the last flush
};

// A writer killed midway leaves its temporary file behind; these clear them.
// Only regular files named exactly `temp_prefix`, six characters and
// `temp_suffix` are touched. Both return how many files were removed.
//
// Those last written more than `older_than` ago (a writer still busy keeps
// its file).
int remove_stale_temporary_files(const std::filesystem::path& folder, std::string_view temp_prefix,
                                 std::string_view temp_suffix, std::chrono::seconds older_than);

// A temporary-name prefix that records this process: "." + tag + "-<pid>-".
// remove_abandoned_temporary_files removes those of processes that no longer
// run, at once, and never this process's own.
std::string process_temporary_prefix(std::string_view tag);
int remove_abandoned_temporary_files(const std::filesystem::path& folder, std::string_view tag,
                                     std::string_view temp_suffix);

// The rights a new file gets from the process's umask (0666 & ~umask), read
// without changing the umask; 0644 when it cannot be read.
unsigned new_file_mode();

}  // namespace kelvora::platform

#pragma once
// Replacing a file in one step: the bytes go to a temporary file of a unique
// name beside the target (created with O_EXCL, so two writers at once never
// share one), are flushed to disk, the file gets the mode a newly created file
// would get (not the private 0600 of a temporary file), and it is renamed over
// the target. A reader sees the old or the new content, never a mix. On any
// failure the temporary file is removed and the target is left as it was.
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

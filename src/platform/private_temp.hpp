#pragma once
// The application's own folder inside the system temporary folder, for files
// that another user must not read, replace or plant in advance (render
// configurations, pictures, logs): one folder per user, mode 0700, checked
// to be a real directory owned by us. When the usual name is taken by
// anything else (a file, a link, another user's folder, a folder others may
// write) a fresh folder with a random name is made instead and kept for the
// rest of the process. Files inside are created exclusively, never through a
// link.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace kelvora::platform {

// The folder below `base` ("kelvora-{uid}"), created and checked as above.
// Thread-safe; the fallback folder made for one base is remembered.
Result<std::filesystem::path> private_temp_dir_in(const std::filesystem::path& base);
// The same below the system temporary folder.
Result<std::filesystem::path> private_temp_dir();

// Creates `path` as a new regular file (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600)
// and writes `bytes`. Fails when anything exists under the name.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Deletes the regular files directly in `dir` that we own, whose name matches
// one of `patterns` (shell wildcards) and whose modification time is older
// than `max_age`. Links, folders and other users' files are left alone.
// Returns the number deleted; failures are skipped.
int sweep_old_files(const std::filesystem::path& dir, const std::vector<std::string>& patterns,
                    std::chrono::seconds max_age);

}  // namespace kelvora::platform

#pragma once
// Replacing a file in one step: the bytes go to a temporary file of a unique
// name beside the target, are flushed to disk, and the temporary file is
// renamed over the target. A reader sees the old or the new content, never a
// mix, and two writers at once never share a temporary file. On any failure the
// temporary file is removed and the target is left as it was.
#include <filesystem>
#include <string_view>

#include "core/result.hpp"

namespace kelvora::platform {

Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace kelvora::platform

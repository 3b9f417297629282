#pragma once
// Files the application keeps for itself (settings, remembered lists, caches)
// that cannot be read back: such a file is moved aside as "<name>.damaged",
// the reader goes on with its defaults, and a good file is written where it
// was. Something else standing in a file's place (a folder, a device) is
// damage too: no write could ever put the file there, so every later save
// would fail for good. A file that cannot be opened for want of rights is
// not damaged: it stays, and its writer decides what to do.
//
//   const JsonRead read = read_json_file(path);
//   if (has_damaged_content(read)) set_damaged_file_aside("公告缓存", path, read.error);
//
// Nothing set aside is ever replaced or deleted: when "<name>.damaged" is
// taken (a copy set aside before, a file or a folder with contents), this one
// goes to the first free "<name>.damaged-2", "<name>.damaged-3", ... The name
// is taken in one step (a rename that refuses to replace), so two processes
// setting aside at once never share one. Callers say the path they were given.
// Whom to tell is the caller's: settings say it to the user once per run
// (services/settings/setting_notices.hpp), a cache only logs. Stateless; any
// thread, but a caller whose own writer may replace the file meanwhile reads
// and moves it under that writer's lock, or it could move the good new file.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/json_file.hpp"

namespace kelvora::services {

// True when the file is there and was opened but its content is refused (not
// JSON, over the reader's size or nesting caps), or when something other than
// a file stands in its place; false when it was read, is missing, or could
// not be opened.
bool has_damaged_content(const JsonRead& read);

// True when something other than a file (a folder, a device) stands at
// `file`, for the files that are not read as JSON; false when nothing is
// there, a file is, or it cannot be told.
bool stands_in_place_of_file(const std::filesystem::path& file);

// Renames `file` to the first free "<name>.damaged" or "<name>.damaged-<n>"
// and logs it with `what` (the file's name for people, "用户设置", "公告缓存")
// and `why`; the new path, or nullopt when it could not be moved (then it
// stays untouched and a warning is logged).
std::optional<std::filesystem::path> set_damaged_file_aside(std::string_view what, const std::filesystem::path& file,
                                                            std::string_view why);

}  // namespace kelvora::services

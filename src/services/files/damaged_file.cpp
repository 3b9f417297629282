#include "services/files/damaged_file.hpp"

#include <string>
#include <system_error>

#include "services/logging/logger.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

bool has_damaged_content(const JsonRead& read) {
  switch (read.status) {
    case JsonRead::Status::invalid:
    case JsonRead::Status::not_a_file:
    case JsonRead::Status::too_large:
    case JsonRead::Status::too_deep:
      return true;
    case JsonRead::Status::ok:
    case JsonRead::Status::missing:
    case JsonRead::Status::unreadable:
      return false;
  }
  return false;
}

bool stands_in_place_of_file(const fs::path& file) {
  std::error_code ec;
  const auto kind = fs::status(file, ec).type();
  if (ec) return false;
  return kind != fs::file_type::regular && kind != fs::file_type::not_found && kind != fs::file_type::none;
}

std::optional<fs::path> set_damaged_file_aside(std::string_view what, const fs::path& file, std::string_view why) {
  fs::path aside = file;
  aside += ".damaged";
  std::error_code ec;
  // rename replaces an older damaged file (or an empty folder) in one step.
  fs::rename(file, aside, ec);
  bool replaced_older = false;
  const bool older_in_the_way = ec == std::errc::is_a_directory || ec == std::errc::not_a_directory ||
                                ec == std::errc::directory_not_empty || ec == std::errc::file_exists;
  if (older_in_the_way) {
    // An older copy rename cannot replace (a folder with contents, a file
    // where a folder comes) goes first: the newest damaged copy is kept.
    // Other failures (no rights, the file gone) leave the older copy alone.
    std::error_code removed;
    fs::remove_all(aside, removed);
    if (!removed) {
      ec.clear();
      fs::rename(file, aside, ec);
      replaced_older = true;
    }
  }
  if (ec) {
    warning(std::string(what) + "文件已损坏，且无法另存", "系统",
            {{"file", file.string()}, {"why", std::string(why)}, {"detail", ec.message()}});
    return std::nullopt;
  }
  info(std::string(what) + "文件无法读取，已另存: " + std::string(why), "系统",
       {{"file", file.string()},
        {"aside", aside.string()},
        {"older_copy", replaced_older ? "removed first, the newest damaged copy is kept" : "-"}});
  return aside;
}

}  // namespace kelvora::services

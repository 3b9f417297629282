#include "services/files/damaged_file.hpp"

#include <string>
#include <system_error>

#include "services/logging/logger.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

bool has_damaged_content(const JsonRead& read) {
  switch (read.status) {
    case JsonRead::Status::invalid:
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

std::optional<fs::path> set_damaged_file_aside(std::string_view what, const fs::path& file, std::string_view why) {
  fs::path aside = file;
  aside += ".damaged";
  std::error_code ec;
  // rename replaces an older damaged copy: the newest one is kept.
  fs::rename(file, aside, ec);
  if (ec) {
    warning(std::string(what) + "文件已损坏，且无法另存", "系统",
            {{"file", file.string()}, {"why", std::string(why)}, {"detail", ec.message()}});
    return std::nullopt;
  }
  info(std::string(what) + "文件无法读取，已另存: " + std::string(why), "系统",
       {{"file", file.string()}, {"aside", aside.string()}});
  return aside;
}

}  // namespace kelvora::services

#include "services/files/damaged_file.hpp"

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "services/logging/logger.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

namespace {

// Past this many copies the file stays where it is (and is said to): a
// folder of a thousand damaged copies is no place to look for a free name.
constexpr int kMaxAsideCopies = 1000;

// "<name>.damaged" for the first copy, "<name>.damaged-<n>" for the later ones.
fs::path aside_name(const fs::path& file, int n) {
  fs::path aside = file;
  aside += n == 1 ? std::string(".damaged") : ".damaged-" + std::to_string(n);
  return aside;
}

// Renames `from` to `to` only when nothing stands at `to`; 0, or the errno
// (EEXIST when the name is taken). A plain rename would replace a file or an
// empty folder there, and with it a copy set aside earlier.
int rename_without_replacing(const fs::path& from, const fs::path& to) {
#ifdef __linux__
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // File systems without the flag answer EINVAL: asked the slower way below.
  if (err != EINVAL && err != ENOSYS) return err;
#endif
  std::error_code ec;
  if (fs::exists(fs::symlink_status(to, ec))) return EEXIST;
  if (ec && ec != std::errc::no_such_file_or_directory) return ec.value();
  fs::rename(from, to, ec);
  return ec.value();
}

// What a rename answers when the name it goes to is taken (something came
// there after it was looked at, on the slower way): the next name is tried.
bool name_taken(int err) { return err == EEXIST || err == ENOTEMPTY || err == EISDIR || err == ENOTDIR; }

}  // namespace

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
  int err = EEXIST;
  for (int n = 1; n <= kMaxAsideCopies; ++n) {
    const fs::path aside = aside_name(file, n);
    err = rename_without_replacing(file, aside);
    if (err == 0) {
      info(std::string(what) + "文件无法读取，已另存: " + std::string(why), "系统",
           {{"file", file.string()}, {"aside", aside.string()}});
      return aside;
    }
    if (!name_taken(err)) break;
  }
  warning(std::string(what) + "文件已损坏，且无法另存", "系统",
          {{"file", file.string()},
           {"why", std::string(why)},
           {"detail", name_taken(err) ? "every name up to " + aside_name(file, kMaxAsideCopies).filename().string() +
                                            " is taken"
                                      : std::generic_category().message(err)}});
  return std::nullopt;
}

}  // namespace kelvora::services

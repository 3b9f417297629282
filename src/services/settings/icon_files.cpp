/*
 * Searches a fixed list of places for the icon file and decodes it on request. IconSearch supplies
 * the starting folders, find_icon_file() returns the first match with a line for the console, and
 * IconManager keeps that path for its lifetime. The picture is not cached: each icon_image() call
 * reads and decodes the file again.
 */
#include "services/settings/icon_files.hpp"

#include <fstream>
#include <system_error>
#include <vector>

#include "imaging/resample.hpp"
#include "services/logging/console_print.hpp"
#include "services/settings/data_paths.hpp"
#include "imaging/ico_reader.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

IconSearch IconSearch::current() {
  IconSearch s;
  std::error_code ec;
  s.working_dir = fs::current_path(ec);
  s.packaged = is_packaged_build();
  s.unpack_dir = resource_base_dir();
  s.program_root = fs::path(program_root_dir());
  return s;
}

namespace {
// The error_code form makes an unreadable or missing path count as "not there" instead of
// throwing, so the search moves on.
bool exists_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<fs::path> in_resource_layout(const fs::path& base) {
  for (const char* name : ICON_FILE_NAMES)
    if (exists_file(base / "ziyuan_wenjian" / name)) return base / "ziyuan_wenjian" / name;
  // The order here is by name, then folder: favicon.ico, assets/favicon.ico, tubiao.ico,
  // assets/tubiao.ico. Swapping the loops would change which file wins when several exist.
  for (const char* name : ICON_FILE_NAMES) {
    if (exists_file(base / name)) return base / name;
    if (exists_file(base / "assets" / name)) return base / "assets" / name;
  }
  return std::nullopt;
}

fs::path absolute_path(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  // If the path cannot be made absolute it is returned as given, so a found file is not lost.
  return ec ? p : a.lexically_normal();
}
}  // namespace

IconFound find_icon_file(const IconSearch& where) {
  // The folder is the outer loop here, so ziyuan_wenjian/tubiao.ico wins over a favicon.ico
  // directly in the working folder.
  for (const char* sub : {"ziyuan_wenjian", "", "assets"}) {
    for (const char* name : ICON_FILE_NAMES) {
      fs::path p = *sub ? where.working_dir / sub / name : where.working_dir / name;
      if (exists_file(p)) return {absolute_path(p), "[icon] found icon file: " + absolute_path(p).string()};
    }
  }
  // Consulted after the working folder, so an icon placed there overrides the one that comes with
  // the packaged program.
  if (where.packaged && !where.unpack_dir.empty())
    if (auto p = in_resource_layout(where.unpack_dir)) return {*p, "[icon] found icon file (packaged): " + p->string()};
  if (!where.program_root.empty())
    if (auto p = in_resource_layout(where.program_root))
      return {absolute_path(*p), "[icon] found icon file (relative): " + absolute_path(*p).string()};
  return {std::nullopt, "[icon] icon file not found"};
}

Result<imaging::Image> load_icon_image(const fs::path& path) {
  using R = Result<imaging::Image>;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return R::fail("无法读取图标文件: " + path.string());
  // Checked before the buffer is allocated. The limit is 8,388,608 bytes, and a file of exactly
  // that size still passes.
  if (size > 8u * 1024 * 1024) return R::fail("图标文件过大: " + path.string());
  std::ifstream in(path, std::ios::binary);
  // The buffer has the size measured above; if the file has shrunk since then, the read comes up
  // short and is reported as a failure.
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (!in || !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    return R::fail("无法读取图标文件: " + path.string());
  return imaging::decode_ico(bytes);
}

IconManager::IconManager(const IconSearch& where) {
  // The search runs once, here. A file that appears later is not noticed by this object.
  IconFound found = find_icon_file(where);
  icon_path_ = found.path;
  console_print(found.note);
}

// Looks at the disk again on each call, since the file may have been removed after the search.
bool IconManager::is_icon_available() const { return icon_path_ && exists_file(*icon_path_); }

std::optional<imaging::Image> IconManager::icon_image() const {
  if (!is_icon_available()) return std::nullopt;
  auto img = load_icon_image(*icon_path_);
  if (!img) {
    console_print("加载图标失败: " + img.error());
    return std::nullopt;
  }
  return std::move(img).value();
}

std::optional<imaging::Image> IconManager::icon_image(int width, int height) const {
  auto img = icon_image();
  // Sizes of zero or below give nullopt, so resize() is called with positive dimensions only.
  if (!img || width <= 0 || height <= 0) return std::nullopt;
  return imaging::resize(*img, width, height, imaging::Filter::Lanczos);
}

IconManager& get_icon_manager() {
  // Deliberately kept alive to the end of the process, which avoids any order problem with other
  // static objects at exit.
  static IconManager* instance = new IconManager();
  return *instance;
}

}  // namespace kelvora::services

#pragma once
// Where the application icon comes from, and its picture. The file is looked
// up once (see find_icon_file) and decoded only through the bounds-checked ICO
// reader under the image decode limits. The Tk side (window icons, the logo
// label, the window registry) is ui/app_icons.hpp.
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::services {

inline constexpr const char* ICON_FILE_NAMES[] = {"favicon.ico", "tubiao.ico"};
// The taskbar identity of every window (Windows AppUserModelID; X11 WM_CLASS class).
inline constexpr const char* APP_USER_MODEL_ID = "Kelvora.Por";

struct IconSearch {
  std::filesystem::path working_dir;
  bool packaged = false;
  std::filesystem::path unpack_dir;    // packaged build: where resources are unpacked
  std::filesystem::path program_root;  // the folder that holds the program's own folders
  static IconSearch current();
};

struct IconFound {
  std::optional<std::filesystem::path> path;  // absolute
  std::string note;                           // the console line that reports the outcome
};

// The first existing file of: working folder (ziyuan_wenjian/<name>, <name>,
// assets/<name>; each step favicon.ico before tubiao.ico), then in the
// packaged build the unpack folder, then the program root (ziyuan_wenjian/
// for both names, then name by name <name> and assets/<name>).
IconFound find_icon_file(const IconSearch& where);

// An icon file's largest picture as RGBA; files over 8 MiB are refused.
Result<imaging::Image> load_icon_image(const std::filesystem::path& path);

// The icon found once per process, and its pictures.
class IconManager {
 public:
  explicit IconManager(const IconSearch& where = IconSearch::current());
  const std::optional<std::filesystem::path>& get_icon_path() const { return icon_path_; }
  // True when a path was found and the file exists now.
  bool is_icon_available() const;
  // The icon resized to width x height with Lanczos resampling; nullopt when
  // there is no icon or it cannot be decoded.
  std::optional<imaging::Image> icon_image(int width, int height) const;
  // The full-size picture (for window icons).
  std::optional<imaging::Image> icon_image() const;

 private:
  std::optional<std::filesystem::path> icon_path_;
};

IconManager& get_icon_manager();

}  // namespace kelvora::services

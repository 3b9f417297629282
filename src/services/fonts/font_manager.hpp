#pragma once
// The font library: well-known system fonts of the platform, the fonts shipped
// in the resource folders and the fonts the user imported, listed under
// display names; the current family (stored as `font_family` in the user
// settings file); text fonts per pixel size from a cache; import and removal.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "services/fonts/text_font.hpp"

namespace kelvora::services {

// Constants without destructors: a scan on a worker may read them while a
// test program's static state is destroyed at its exit.
inline constexpr std::array<std::string_view, 3> SUPPORTED_FONT_EXTENSIONS = {".ttf", ".otf", ".ttc"};
inline constexpr std::uintmax_t MAX_FONT_FILE_SIZE = 104857600;  // 100 MiB
inline constexpr std::array<std::string_view, 3> CUSTOM_FONT_DIRS = {
    "ziyuan_wenjian/fonts/chinese", "ziyuan_wenjian/fonts/english", "ziyuan_wenjian/fonts/custom"};
inline constexpr const char* kSystemDefaultFont = "系统默认";
// The last fallback when no family can be loaded: FreeType has no font of its own.
inline constexpr const char* kFallbackFontFile = "ziyuan_wenjian/fonts/DejaVuSans.ttf";

struct SystemFont {
  std::string name;
  std::string path;
};

// "Windows", "Darwin", "Linux", ... for the running system.
std::string current_platform_name();
// The well-known system fonts of a platform, in table order (empty when unknown).
std::vector<SystemFont> font_families(const std::string& platform);
// Preferred default families of a platform, in order.
std::vector<std::string> preferred_default_families(const std::string& platform);

struct FontImportResult {
  bool success = false;
  std::string name;
  std::string path;
  std::string message;
};

struct FontRemoveResult {
  bool success = false;
  std::string message;
};

struct ImportedFontEntry {
  std::string name;
  std::string path;
  std::string filename;
};

struct FontInfo {
  int total = 0;
  int system = 0;
  int custom = 0;
};

// Where `font_family` is stored: the user settings file in the application.
class FontSettingsStore {
 public:
  virtual ~FontSettingsStore() = default;
  // The whole settings document (an empty object when missing or broken).
  virtual nlohmann::ordered_json load() = 0;
  // Saves the whole document; false with a reason on failure.
  virtual bool save(const nlohmann::ordered_json& doc, std::string* error) = 0;
  virtual std::filesystem::path path() const = 0;
};

struct FontManagerOptions {
  std::string platform = current_platform_name();
  // System font table; the platform's table when not given.
  std::optional<std::vector<SystemFont>> system_fonts;
  std::vector<std::string> preferred_families;  // the platform's list when empty
  std::filesystem::path root_dir;               // program root (default: program_root_dir())
  std::filesystem::path working_dir;            // default: the current folder
  std::optional<std::filesystem::path> unpack_dir;  // packaged build only
  // The user font folder (imports go there); default by build kind.
  std::optional<std::filesystem::path> user_font_dir;
  std::shared_ptr<FontSettingsStore> settings;      // nullptr: `config_file` is used
  std::filesystem::path config_file = "user_config.json";
  // Silent-failure log: (context, failure kind, text).
  std::function<void(const std::string&, const std::string&, const std::string&)> silent_failure;
  std::filesystem::path fallback_font;  // default: kFallbackFontFile below the root
  // Told the bytes copied so far while an import writes its file (tests stop
  // an import midway through it).
  std::function<void(std::uintmax_t)> import_copy_progress;
};

// An import writes ".font-import-<pid>-XXXXXX.part" in the user font folder
// and renames it into place; a scan removes those of processes that ended.
inline constexpr const char* kImportTempTag = "font-import";
inline constexpr const char* kImportTempSuffix = ".part";

class FontManager {
 public:
  explicit FontManager(FontManagerOptions options = {});
  ~FontManager();
  FontManager(const FontManager&) = delete;
  FontManager& operator=(const FontManager&) = delete;

  // The process-wide library.
  static FontManager& instance();

  void initialize();
  std::vector<std::string> get_available_fonts();
  // Display name -> file ("" for "系统默认"), in library order.
  std::vector<std::pair<std::string, std::string>> get_font_map();
  std::string get_current_font_family();
  // nullopt: the default choice runs.
  bool set_font_family(const std::optional<std::string>& name);
  // The current family at `size` pixels, cached; the fallback font when the
  // family cannot be loaded; nullptr only when even that fails.
  TextFontPtr get_font(int size);
  // The family name that a toolkit font should use for the current family:
  // the face's own family name (registered with fontconfig for files that the
  // system does not know), or nullopt when the current family has no file.
  std::optional<std::string> get_toolkit_family();
  void clear_cache();
  std::vector<std::string> refresh_fonts();
  FontInfo get_font_info();
  void save_font_config();
  std::optional<std::filesystem::path> get_user_font_dir(bool create = false);
  bool is_user_font(const std::filesystem::path& path);
  std::vector<ImportedFontEntry> get_imported_fonts();
  FontImportResult import_font(const std::string& path);
  std::vector<FontImportResult> import_fonts(const std::vector<std::string>& paths);
  FontRemoveResult remove_font(const std::string& name);

  // The folders scanned, in scan order (those that exist).
  std::vector<std::filesystem::path> font_dirs();
  // Display name of a font file found in `folder`.
  std::string display_name(const std::filesystem::path& file, const std::filesystem::path& folder);

 private:
  using Library = std::vector<std::pair<std::string, std::string>>;
  void initialize_locked();
  void scan_locked();
  void load_font_config_locked();
  void set_default_font_locked();
  void save_font_config_locked();
  std::optional<std::filesystem::path> resource_dir(const std::string& relative);
  std::optional<std::filesystem::path> user_font_dir_locked(bool create);
  bool is_user_font_locked(const std::filesystem::path& path);
  const std::string* file_of_locked(const std::string& name) const;
  bool has_family_locked(const std::string& name) const;
  void invalidate_locked();
  TextFontPtr fallback_font_locked(int size);
  Status copy_font_bytes(const std::filesystem::path& src, std::FILE* out) const;

  FontManagerOptions opt_;
  std::mutex mu_;
  std::optional<std::string> current_;
  std::map<std::pair<std::string, int>, TextFontPtr> cache_;
  Library library_;
  std::optional<std::pair<std::vector<std::string>, std::vector<long long>>> last_signature_;
  std::optional<Library> last_scan_;
  bool initialized_ = false;
};

}  // namespace kelvora::services

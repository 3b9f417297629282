#pragma once
// The user settings file (UserConfig): <app data>/config/user_config.json, one
// JSON object that several parts of the application share. Each owner loads
// the whole document, changes its own key and saves the whole document back.
//
//   auto& cfg = services::get_embedded_config_manager();
//   nlohmann::ordered_json doc = cfg.load_user_config();   // {} when missing/broken
//   doc["font_family"] = "宋体";
//   cfg.save_user_config(doc);                              // temporary file + one rename
//
// or, for one key:
//   std::optional<nlohmann::ordered_json> v = services::get_user_config_value("async_max_workers");
//   services::set_user_config_value("font_family", "宋体");
//
// A missing, unreadable or non-object file reads as holding no keys and is
// left untouched until the next save. A damaged one (not JSON, over the
// size or nesting cap of the JSON reader, core/json_file.hpp, or a folder
// standing in its place) is renamed "user_config.json.damaged" when read
// ("user_config.json.damaged-2", ... when earlier copies are there: none is
// ever replaced), the user is told once where it went, and the next save
// writes a good file. A folder that cannot be made or written is said with
// the reason of the first step that failed (no rights to make the folder,
// not the missing folder the write then finds). A number no double holds
// (1e309) loses only its own key, with one warning; the file keeps it until
// the next save. Loads and saves run on the caller's thread; the file
// is not cached.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/settings/data_paths.hpp"

namespace kelvora::services {

// How the user settings file is named in what the user is told.
inline constexpr const char* kUserSettingsWhat = "用户设置";

// The seven keys a new settings file holds, in file order.
nlohmann::ordered_json default_user_config();
// JSON text as the settings file is written: indent 2, non-ASCII kept.
std::string user_config_text(const nlohmann::ordered_json& config);

class EmbeddedConfigManager {
 public:
  // The settings file in the data folder; `paths` must outlive the manager.
  explicit EmbeddedConfigManager(DataPathManager& paths);
  // A settings file at a given path (tests, tools): read and written the same
  // way, but not created before the first save, which also creates its folder.
  explicit EmbeddedConfigManager(std::filesystem::path file);
  ~EmbeddedConfigManager();

  // Resolves the path and writes the defaults when no file exists there.
  bool initialize();
  std::optional<std::filesystem::path> get_user_config_path();
  // The parsed top-level value (possibly not an object), or {} when the file is
  // missing or cannot be read or parsed.
  nlohmann::ordered_json load_user_config();
  // The document a saver changes and writes back: as load_user_config, but
  // nullopt when a file is there that cannot be opened (or a damaged one
  // could not be set aside), so that a saver that must not replace it (and
  // lose its keys) can tell; the user is then told, as for a failed save,
  // that the setting will not be kept.
  std::optional<nlohmann::ordered_json> load_user_config_for_update();
  // Replaces the whole file through a temporary file and one rename. False when the
  // write failed (the old file stays as it was).
  bool save_user_config(const nlohmann::ordered_json& config);
  void cleanup();

  // One key of the document; nullopt when absent or the document is not an object.
  std::optional<nlohmann::ordered_json> get_value(std::string_view key);
  // Load, set one key, save. A non-object document is replaced by {key: value}.
  bool set_value(std::string_view key, nlohmann::ordered_json value);

 private:
  std::optional<std::filesystem::path> path_locked();
  bool initialize_locked();
  void report_unwritable(const std::filesystem::path& file, int error_number, const std::string& detail);
  // nullopt: a file is there but refused (already reported).
  std::optional<nlohmann::ordered_json> read_locked();

  DataPathManager* paths_ = nullptr;
  std::optional<std::filesystem::path> fixed_path_;
  std::recursive_mutex mu_;
  bool initialized_ = false;
  bool warned_ = false;
  // Dropped numbers are reported once until the next save writes the file anew.
  bool dropped_reported_ = false;
  std::optional<std::filesystem::path> user_config_path_;
};

// The one process-wide manager, created and initialised on the first call.
EmbeddedConfigManager& get_embedded_config_manager();

// The manager's path, or "user_config.json" when it has none.
std::filesystem::path get_user_config_path();
std::optional<nlohmann::ordered_json> get_user_config_value(std::string_view key);
bool set_user_config_value(std::string_view key, nlohmann::ordered_json value);

}  // namespace kelvora::services

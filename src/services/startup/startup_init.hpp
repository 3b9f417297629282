#pragma once
// Data folders of a run from the source tree: config, temp and cache under the
// working folder, and the one-time move of a legacy user_config.json into
// config. The packaged build writes nothing here (its data folder is created
// on first use).
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::services {

struct DirectoryStructureResult {
  bool ok = true;
  std::vector<std::filesystem::path> created;
  std::vector<std::filesystem::path> failed;
};

struct StartupInitOptions {
  std::filesystem::path working_dir;
  bool packaged = false;
  // Progress lines (the console print path).
  std::function<void(std::string_view)> print;
  // Initialises the user settings file; throws on failure.
  std::function<void()> create_default_configs;
};

DirectoryStructureResult ensure_directory_structure(const StartupInitOptions& o);
// Writes and deletes a probe file in the working folder; false with the reason on failure.
bool check_permissions(const StartupInitOptions& o, std::string* reason = nullptr);
// Copies <work>/user_config.json to <work>/config/user_config.json when the latter
// is missing, keeping the times; the legacy file stays. Returns (old, new) pairs.
std::vector<std::pair<std::filesystem::path, std::filesystem::path>> migrate_legacy_data(const StartupInitOptions& o);
// The whole preparation; true on success (also, at once, in the packaged build).
bool startup_initialization(const StartupInitOptions& o);

}  // namespace kelvora::services

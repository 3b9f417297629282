#pragma once
// The UI-thread side of the per-pattern parameters: the preset applied when
// the user switches to a type, the values the controls store, the current
// pattern colour, and the remembered settings in the user settings file
// (written once 450 ms after the last change, at once on a type switch).
#include "core/clock.hpp"
#include "raster/pattern_config.hpp"
#include "services/settings/user_config.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvora::designer {

// The user settings file as the settings service offers it.
class UserSettingsFile {
 public:
  virtual ~UserSettingsFile() = default;
  // The whole document; an empty object when missing or unreadable.
  virtual raster::Config load_user_config() = 0;
  // The document to change and save back; nullopt when a file is there that
  // cannot be opened (saving over it would lose its other keys). A damaged
  // file is set aside by the settings service and reads as empty.
  virtual std::optional<raster::Config> load_user_config_for_update() = 0;
  // Rewrites the whole document; failures are swallowed.
  virtual void save_user_config(const raster::Config& document) = 0;
  virtual std::filesystem::path get_user_config_path() = 0;
};

// The settings service's file: the application's own (config/user_config.json
// in the data folder) by default, or the one at a given path (tests, tools).
// Reading and writing are the service's, so both read the file alike.
class EmbeddedUserSettingsFile : public UserSettingsFile {
 public:
  // The process-wide manager when none is given; `manager` must outlive this.
  explicit EmbeddedUserSettingsFile(services::EmbeddedConfigManager* manager = nullptr);
  raster::Config load_user_config() override;
  std::optional<raster::Config> load_user_config_for_update() override;
  void save_user_config(const raster::Config& document) override;
  std::filesystem::path get_user_config_path() override;

 protected:
  explicit EmbeddedUserSettingsFile(std::unique_ptr<services::EmbeddedConfigManager> owned);

 private:
  std::unique_ptr<services::EmbeddedConfigManager> owned_;
  services::EmbeddedConfigManager& manager_;
};

// A settings file at a given path, through a manager of its own.
class JsonUserSettingsFile final : public EmbeddedUserSettingsFile {
 public:
  explicit JsonUserSettingsFile(std::filesystem::path path);
};

inline const char* const PATTERN_MEMORY_CONFIG_KEY = "raster_pattern_memory";
const std::vector<std::string>& pattern_memory_allowed_keys();

// A remembered value kept: a finite number for the slider and zigzag keys,
// a "#RRGGBB" text for the colour. Anything else is dropped.
bool is_valid_pattern_memory_value(const std::string& key, const raster::Config& value);
// Only the allowed keys with valid values; nothing for a non-map.
raster::Config sanitize_pattern_memory_config(const raster::Config& pattern_config);

class PatternSettings {
 public:
  // `config` is the live configuration (UI thread only); it must outlive this object.
  PatternSettings(raster::Config& config, TimerHost& timers, std::shared_ptr<UserSettingsFile> settings_file);
  ~PatternSettings();

  // The editor's current background colour (mode colours), when it can tell.
  void set_mode_bg_color_provider(std::function<std::optional<std::string>()> provider) {
    mode_bg_provider_ = std::move(provider);
  }

  // ---- presets and colour ----
  void apply_switch_pattern_preset(const std::string& pattern_type);
  void apply_optimal_pattern_preset(const std::string& pattern_type, bool force = false);
  std::string get_optimal_pattern_color() const;
  raster::Config get_pattern_specific_config(const std::string& key, const raster::Config& default_value) const;
  std::string get_current_pattern_color() const;
  void set_current_pattern_color(const std::string& color_hex);
  void save_pattern_specific_config(const std::string& param_name, const raster::Config& value);

  // ---- remembered settings ----
  void load_persisted_pattern_memory();
  void set_pattern_memory_enabled(bool enabled) { memory_enabled_ = enabled; }
  bool pattern_memory_enabled() const { return memory_enabled_; }
  void schedule_pattern_memory_save();
  void flush_pattern_memory_save();
  raster::Config collect_pattern_memory_configs() const;
  void persist_pattern_memory();
  bool save_pending() const { return !save_after_id_.empty(); }

 private:
  raster::Config& config_;
  TimerHost& timers_;
  std::shared_ptr<UserSettingsFile> settings_file_;
  std::function<std::optional<std::string>()> mode_bg_provider_;
  bool memory_enabled_ = false;
  std::string save_after_id_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvora::designer

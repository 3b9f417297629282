/*
 * Keeps each pattern type's parameters in the live configuration, in a map named after the type
 * plus "_config", and mirrors the allowed ones to the user settings file. Presets fill in what a
 * type lacks; edits from the controls store a value and start a delayed save. A save collects
 * those maps, drops invalid values and replaces the pattern record inside a freshly loaded
 * document. Call load_persisted_pattern_memory before the first save, because types absent from
 * the live configuration disappear from the record.
 */
#include "tools/designer/core/patterns/pattern_settings.hpp"

#include "raster/draw_utils.hpp"
#include "tools/designer/core/patterns/base_generator.hpp"
#include "tools/designer/core/patterns/param_effects.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"
#include "services/settings/user_config.hpp"

#include <cmath>

namespace kelvora::designer {

EmbeddedUserSettingsFile::EmbeddedUserSettingsFile(services::EmbeddedConfigManager* manager)
    : manager_(manager ? *manager : services::get_embedded_config_manager()) {}

EmbeddedUserSettingsFile::EmbeddedUserSettingsFile(std::unique_ptr<services::EmbeddedConfigManager> owned)
    : owned_(std::move(owned)), manager_(*owned_) {}

raster::Config EmbeddedUserSettingsFile::load_user_config() { return manager_.load_user_config(); }

std::optional<raster::Config> EmbeddedUserSettingsFile::load_user_config_for_update() {
  return manager_.load_user_config_for_update();
}

void EmbeddedUserSettingsFile::save_user_config(const raster::Config& document) { manager_.save_user_config(document); }

std::filesystem::path EmbeddedUserSettingsFile::get_user_config_path() {
  // Without a path from the manager, the bare file name is returned, relative to the working
  // directory.
  return manager_.get_user_config_path().value_or(std::filesystem::path("user_config.json"));
}

JsonUserSettingsFile::JsonUserSettingsFile(std::filesystem::path path)
    : EmbeddedUserSettingsFile(std::make_unique<services::EmbeddedConfigManager>(std::move(path))) {}

const std::vector<std::string>& pattern_memory_allowed_keys() {
  static const std::vector<std::string> keys = {"pattern_size",   "zigzag_width",   "pattern_color",
                                                "zigzag_height",  "zigzag_density", "pattern_density",
                                                "pattern_intensity"};
  return keys;
}

bool is_valid_pattern_memory_value(const std::string& key, const raster::Config& value) {
  if (key == "pattern_color") {
    if (!value.is_string()) return false;
    const std::string s = value.get<std::string>();
    // Limits the colour to the six-digit form before it is parsed: "#1a2b3c" passes, "#abc" and
    // "1a2b3c" do not.
    if (s.size() != 7 || s[0] != '#') return false;
    return raster::hex_to_rgb(s).has_value();
  }
  // Booleans are neither integer nor float and are dropped. The range is not checked, and neither
  // is the key, which is sanitize_pattern_memory_config's task.
  if (value.is_number_integer()) return true;
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  return false;
}

raster::Config sanitize_pattern_memory_config(const raster::Config& pattern_config) {
  raster::Config out = raster::Config::object();
  if (!pattern_config.is_object()) return out;
  for (auto it = pattern_config.begin(); it != pattern_config.end(); ++it) {
    const auto& keys = pattern_memory_allowed_keys();
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) continue;
    if (is_valid_pattern_memory_value(it.key(), it.value())) out[it.key()] = it.value();
  }
  return out;
}

PatternSettings::PatternSettings(raster::Config& config, TimerHost& timers, std::shared_ptr<UserSettingsFile> settings_file)
    : config_(config), timers_(timers), settings_file_(std::move(settings_file)) {
  if (!config_.is_object()) config_ = raster::Config::object();
}

PatternSettings::~PatternSettings() {
  // A waiting save is cancelled, not written; call flush_pattern_memory_save before destruction to
  // keep the latest changes.
  if (!save_after_id_.empty()) timers_.after_cancel(save_after_id_);
}

std::string PatternSettings::get_optimal_pattern_color() const {
  std::string bg = "#FFFFFF";
  const raster::Config& b = raster::get_or(config_, "bg_color", raster::Config("#FFFFFF"));
  if (b.is_string()) bg = b.get<std::string>();
  if (mode_bg_provider_) {
    try {
      // The mode colour overrides bg_color; a provider that has no answer or throws leaves
      // bg_color in use.
      if (auto m = mode_bg_provider_()) bg = *m;
    } catch (...) {
    }
  }
  const raster::Rgb c = raster::hex_to_rgb(bg).value_or(raster::Rgb{255, 255, 255});
  // A plain average of the channels, not weighted for the eye: #808080 gives 128 and so black,
  // #7F7F7F gives 127 and so white, and pure green gives 85 and so white. A background that cannot
  // be parsed counts as white.
  const double mean = (c[0] + c[1] + c[2]) / 3.0;
  return mean >= 128.0 ? "#000000" : "#FFFFFF";
}

void PatternSettings::apply_optimal_pattern_preset(const std::string& pattern_type, bool force) {
  const raster::Config defaults = resolve_pattern_defaults(config_, pattern_type);
  const std::string key = pattern_type + "_config";
  if (!config_.contains(key) || !config_[key].is_object()) config_[key] = raster::Config::object();
  raster::Config& sub = config_[key];
  for (const char* k : {"pattern_density", "pattern_intensity", "pattern_size"}) {
    // Without force only missing keys are filled, so returning to a type brings back the user's
    // own values.
    if (force || !sub.contains(k)) sub[k] = raster::as_number(defaults[k]).value_or(50.0);
  }
  if (force || !sub.contains("pattern_color")) {
    const std::string c = get_optimal_pattern_color();
    sub["pattern_color"] = c;
    // The top-level colour follows only when the preset sets one; a type that already has a colour
    // leaves it alone. No save is scheduled here.
    config_["pattern_color"] = c;
  }
}

void PatternSettings::apply_switch_pattern_preset(const std::string& pattern_type) {
  // 锯齿条纹 receives a colour but no slider values, so none of the three slider keys appears in its
  // map through a switch.
  if (pattern_type == "锯齿条纹") {
    const std::string key = pattern_type + "_config";
    if (!config_.contains(key) || !config_[key].is_object()) config_[key] = raster::Config::object();
    if (!config_[key].contains("pattern_color")) {
      const std::string c = get_optimal_pattern_color();
      config_[key]["pattern_color"] = c;
      config_["pattern_color"] = c;
    }
    return;
  }
  apply_optimal_pattern_preset(pattern_type, false);
}

raster::Config PatternSettings::get_pattern_specific_config(const std::string& key, const raster::Config& default_value) const {
  try {
    return read_pattern_specific_config(config_, key, default_value);
  } catch (const std::exception&) {
    return default_value;
  }
}

std::string PatternSettings::get_current_pattern_color() const {
  const raster::Config top = raster::get_or(config_, "pattern_color", "#000000");
  const raster::Config v = get_pattern_specific_config("pattern_color", top);
  if (v.is_string()) return v.get<std::string>();
  return top.is_string() ? top.get<std::string>() : "#000000";
}

void PatternSettings::set_current_pattern_color(const std::string& color_hex) {
  save_pattern_specific_config("pattern_color", color_hex);
  // Kept in step for readers of the top-level colour. Only the copy in the type's map is
  // remembered in the settings file.
  config_["pattern_color"] = color_hex;
}

void PatternSettings::save_pattern_specific_config(const std::string& param_name, const raster::Config& value) {
  const raster::Config& t = raster::get_or(config_, "pattern_type", raster::Config("条纹"));
  const std::string type = t.is_string() ? t.get<std::string>() : raster::seed_value_text(t);
  // The type's name is used as configured, without alias mapping, so an alias and its current name
  // have separate maps.
  const std::string key = type + "_config";
  if (!config_.contains(key) || !config_[key].is_object()) config_[key] = raster::Config::object();
  // Stored unchecked; values that are not allowed are filtered out when the save collects them.
  config_[key][param_name] = value;
  schedule_pattern_memory_save();
}

void PatternSettings::load_persisted_pattern_memory() {
  if (!settings_file_) return;
  try {
    const raster::Config doc = settings_file_->load_user_config();
    const raster::Config& mem = raster::get_or(doc, PATTERN_MEMORY_CONFIG_KEY, raster::Config());
    if (!mem.is_object()) return;
    const raster::Config& patterns = raster::get_or(mem, "patterns", raster::Config());
    if (!patterns.is_object()) return;
    for (auto it = patterns.begin(); it != patterns.end(); ++it) {
      const raster::Config clean = sanitize_pattern_memory_config(it.value());
      if (clean.empty()) continue;
      const std::string key = it.key() + "_config";
      if (!config_.contains(key) || !config_[key].is_object()) config_[key] = raster::Config::object();
      // Remembered values overwrite those already in the live configuration, while keys the record
      // lacks stay as they are.
      for (auto jt = clean.begin(); jt != clean.end(); ++jt) config_[key][jt.key()] = jt.value();
    }
  } catch (...) {
    // The designer starts with the values it has.
  }
}

void PatternSettings::schedule_pattern_memory_save() {
  if (!memory_enabled_) return;
  // Every change restarts the wait, so a burst of edits gives one write: changes at 0 and 300 ms
  // are saved at 750 ms.
  if (!save_after_id_.empty()) {
    timers_.after_cancel(save_after_id_);
    save_after_id_.clear();
  }
  std::weak_ptr<int> alive = alive_;
  try {
    save_after_id_ = timers_.after(450, [this, alive] {
      // The callback holds a bare this, so it first checks that the object still exists, in case a
      // timer fires despite being cancelled.
      if (alive.expired()) return;
      save_after_id_.clear();
      persist_pattern_memory();
    });
  } catch (...) {
    save_after_id_.clear();
  }
  // When no timer could be started, the change is written at once rather than lost.
  if (save_after_id_.empty()) persist_pattern_memory();
}

void PatternSettings::flush_pattern_memory_save() {
  if (!memory_enabled_) return;
  if (!save_after_id_.empty()) {
    timers_.after_cancel(save_after_id_);
    save_after_id_.clear();
  }
  // Writes even when no save was waiting, as long as memory is enabled.
  persist_pattern_memory();
}

raster::Config PatternSettings::collect_pattern_memory_configs() const {
  raster::Config out = raster::Config::object();
  static const std::string suffix = "_config";
  for (auto it = config_.begin(); it != config_.end(); ++it) {
    const std::string& k = it.key();
    // The length test comes first, since the subtraction would wrap for a key shorter than the
    // suffix.
    if (k.size() < suffix.size() || k.compare(k.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    const raster::Config clean = sanitize_pattern_memory_config(it.value());
    // "条纹_config" is recorded as "条纹". Other settings that happen to end in "_config" fall out
    // here if they hold no allowed key.
    if (!clean.empty()) out[k.substr(0, k.size() - suffix.size())] = clean;
  }
  return out;
}

// Does not look at the enabled flag, which the schedule and flush calls check; a direct call
// writes regardless.
void PatternSettings::persist_pattern_memory() {
  if (!settings_file_) return;
  try {
    const raster::Config patterns = collect_pattern_memory_configs();
    // With nothing to remember, the existing record stays in the file instead of being replaced by
    // an empty one.
    if (patterns.empty()) return;
    // A file that is there but cannot be opened must not be replaced by our
    // record alone: its other keys would be lost. A damaged one has been set
    // aside by the settings service and loads as empty: the save writes a good file.
    std::optional<raster::Config> loaded = settings_file_->load_user_config_for_update();
    if (!loaded) return;
    raster::Config doc = std::move(*loaded);
    if (!doc.is_object()) doc = raster::Config::object();
    raster::Config record = raster::Config::object();
    record["version"] = 1;
    record["patterns"] = patterns;
    doc[PATTERN_MEMORY_CONFIG_KEY] = record;
    settings_file_->save_user_config(doc);
  } catch (...) {
    // Logged by the host; the next save tries again.
  }
}

}  // namespace kelvora::designer

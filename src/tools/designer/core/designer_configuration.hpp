#pragma once
// The designer's configuration as its constructor sets it up: the factory
// defaults, a snapshot of them taken before the remembered pattern settings
// are merged in (so the snapshot never holds per-pattern records), and the
// per-pattern settings service working on the live mapping.
#include "core/clock.hpp"
#include "tools/designer/core/patterns/pattern_settings.hpp"
#include "tools/designer/core/raster_config.hpp"

#include <memory>

namespace kelvora::designer {

class DesignerConfiguration {
 public:
  // Remembered pattern settings are read from `settings_file` (none: nothing
  // is read or written). Saving stays off until enable_memory_saving().
  DesignerConfiguration(TimerHost& timers, std::shared_ptr<designer::UserSettingsFile> settings_file);
  DesignerConfiguration(const DesignerConfiguration&) = delete;
  DesignerConfiguration& operator=(const DesignerConfiguration&) = delete;

  // The live configuration: one mapping for the designer's life, changed in
  // place only (strategies and settings hold references to it). UI thread.
  Config& config() { return config_; }
  const Config& config() const { return config_; }
  // The factory defaults: the 59 keys, no per-pattern records.
  const Config& default_config() const { return default_config_; }
  designer::PatternSettings& patterns() { return *patterns_; }

  void enable_memory_saving() { patterns_->set_pattern_memory_enabled(true); }

 private:
  Config config_;
  Config default_config_;
  std::unique_ptr<designer::PatternSettings> patterns_;
};

}  // namespace kelvora::designer

/*
 * Fills the live configuration with the factory defaults, snapshots it, then lets the pattern
 * service load remembered settings into the live mapping.
 */
#include "tools/designer/core/designer_configuration.hpp"

namespace kelvora::designer {

DesignerConfiguration::DesignerConfiguration(TimerHost& timers, std::shared_ptr<designer::UserSettingsFile> settings_file)
    : config_(default_raster_interference_config()) {
  try {
    default_config_ = config_;
  } catch (...) {
    default_config_ = Config::object();  // the reset then does nothing
  }
  patterns_ = std::make_unique<designer::PatternSettings>(config_, timers, std::move(settings_file));
  // Saving goes off before the load, so loading runs with it disabled.
  patterns_->set_pattern_memory_enabled(false);
  patterns_->load_persisted_pattern_memory();
}

}  // namespace kelvora::designer

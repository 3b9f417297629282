/*
 * Chooses the standalone or embedded strategy from one configuration flag and supplies the colours
 * and canvas size that go with it. A strategy holds references to its host and configuration, so
 * both must outlive it.
 */
#include "tools/designer/core/mode_strategy.hpp"

namespace kelvora::designer {

ModeColors RasterModeStrategy::colors_with_text(const char* text_color) const {
  // The background comes from `custom_bg_color`, not from the `bg_color` key that
  // apply_mode_colors writes, so applying colours does not feed back into it.
  return ModeColors{config_text(config_, "custom_bg_color", "#F7F7F7"), config_text(config_, "pattern_color", "#000000"),
                    text_color};
}

std::pair<int, int> EmbeddedModeStrategy::get_canvas_size() const {
  if (auto size = module_.uploaded_photo_size()) return *size;
  return {600, 400};
}

std::unique_ptr<RasterModeStrategy> make_mode_strategy(ModeStrategyHost& module, const Config& config) {
  if (config_flag(config, "use_uploaded_image", false)) return std::make_unique<EmbeddedModeStrategy>(module, config);
  return std::make_unique<StandaloneModeStrategy>(module, config);
}

ModeColors standalone_fallback_colors(const Config& config) {
  return ModeColors{"#F7F7F7", config_text(config, "pattern_color", "#000000"), "#000000"};
}

ModeColors embedded_fallback_colors(const Config& config) { return standalone_fallback_colors(config); }

std::vector<std::string> apply_mode_colors(Config& config, const ModeColors& colors) {
  std::vector<std::string> written;
  const std::pair<const char*, const std::string*> entries[] = {
      {"bg_color", &colors.bg_color}, {"pattern_color", &colors.pattern_color}, {"text_color", &colors.text_color}};
  for (const auto& [key, value] : entries) {
    auto it = config.find(key);
    // A missing key or a value that is not a string counts as different and is replaced. Equal
    // entries are skipped, so the returned list names real changes only.
    if (it != config.end() && it->is_string() && it->get<std::string>() == *value) continue;
    config[key] = *value;
    written.emplace_back(key);
  }
  return written;
}

std::string canvas_size_title(bool use_uploaded_image) {
  return use_uploaded_image ? "📐 图案尺寸" : "📐 画布尺寸";
}

}  // namespace kelvora::designer

#pragma once
// The visual watermark designer's configuration: every key the designer
// fills at construction, with its default, in the order it is filled, plus
// the class constants that the designer's panels and layouts share.
//
// The configuration is one insertion-ordered JSON object (raster::Config) so
// that integers stay integers ("25") and floats floats ("200.0"): the pattern
// seeds and the preview cache key both tell them apart. It is changed only in
// place on the UI thread; renders read a copy taken when they are submitted.
#include "raster/pattern_config.hpp"

#include <string>
#include <utility>
#include <vector>

namespace kelvora::designer {

using raster::Config;

// The 59 keys of a new designer, with their defaults, in construction order.
// No per-pattern records: those come from the controls and the remembered
// pattern settings.
Config default_raster_interference_config();

// The 59 key names in order.
const std::vector<std::string>& raster_interference_config_keys();

// The key of a pattern type's own record: the name as picked (legacy names
// included) followed by "_config".
std::string pattern_config_key(const std::string& pattern_type);

// True for a key that holds a per-pattern record ("..._config" with an object value).
bool is_pattern_record_key(const std::string& key, const Config& value);

// Keys read with a fallback but never stored by the designer, and their fallbacks.
inline constexpr int DEFAULT_RANDOM_SEED = 42;
inline constexpr int DEFAULT_PATTERN_OFFSET = 0;
inline constexpr bool DEFAULT_PATTERN_UNIFIED_PARAM_EFFECT = true;
inline constexpr bool DEFAULT_PATTERN_AUTO_OPTIMAL_ON_SWITCH = true;

// ---- class constants of the designer ----
// SIZE_SLIDER_MIN_RATIO and SIZE_SLIDER_DEFAULT_RATIO: photo_support.hpp.
inline constexpr int SIZE_SLIDER_MIN_PX = 24;
inline constexpr double EMBEDDED_CONTENT_PADDING_RATIO = 0.055;
inline constexpr double AUTO_TEXT_BASE_CANVAS_W = 1200.0;
inline constexpr double AUTO_TEXT_BASE_CANVAS_H = 800.0;
inline constexpr double AUTO_TEXT_BASE_SIZE = 200.0;
inline constexpr double AUTO_TEXT_MIN_SIZE = 64.0;
inline constexpr double AUTO_TEXT_MAX_SIZE = 200.0;

// Standalone output size bounds of the size card.
inline constexpr int STANDALONE_MIN_SIDE = 50;
inline constexpr int STANDALONE_MAX_WIDTH = 2400;
inline constexpr int STANDALONE_MAX_HEIGHT = 1600;

struct TextDisplayMode {
  std::string mode;   // "normal", "embed", "outline"
  std::string title;  // "常规文字", ...
  std::string hint;   // "实体显示", ...
};
// The three-way text display selector, in display order.
const std::vector<TextDisplayMode>& text_display_modes();

// The tool's module key, title and header texts.
inline const char* const MODULE_KEY = "raster_interference";
inline const char* const VISUAL_WATERMARK_DESIGN = "视觉水印设计";
// "🖼️ 视觉水印设计" (U+1F5BC U+FE0F, one blank, the display name).
std::string designer_title();
std::string designer_description();
// The designer's tag in warnings.
inline const char* const LOG_TAG = "光栅化干扰";

// ---- typed reads with the designer's fallbacks ----
std::string config_text(const Config& cfg, const std::string& key, const std::string& fallback);
double config_number(const Config& cfg, const std::string& key, double fallback);
int config_int(const Config& cfg, const std::string& key, int fallback);
bool config_flag(const Config& cfg, const std::string& key, bool fallback);

// The output size in standalone mode: (`canvas_width`, `canvas_height`),
// 1200 × 800 for missing or unreadable values.
std::pair<int, int> configured_canvas_size(const Config& cfg);

}  // namespace kelvora::designer

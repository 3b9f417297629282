/*
 * Derives the configurations for the preview, the reduced render, the cheaper retry and the GIF
 * from the tool's settings, along with time limits, a cache key and trimmed error text. Each
 * builder edits a copy, so the caller's configuration stays as it was. Values are read in one of
 * two ways: the throwing readers let a caller abandon its formula, and the others put a default in
 * place of anything unreadable. For a GIF, build_gif_config comes first and its result is passed
 * to gif_render_timeout.
 */
#include "tools/text_3d/core/job_settings.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "services/logging/silent_failures.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::text_3d {
namespace {

using ojson = nlohmann::ordered_json;

// cfg[key] when present (null included), else `fallback`: a key that holds
// null is unreadable, a missing key takes the formula's default.
ojson value_or(const ojson& cfg, const char* key, const ojson& fallback) {
  if (cfg.is_object()) {
    if (auto it = cfg.find(key); it != cfg.end()) return *it;
  }
  return fallback;
}

// A missing key gives the fallback, but a key that is present and unreadable throws, with the key
// and its value in the message. Callers need a handler around it, as build_preview_config and
// calculate_dynamic_timeout have.
long long integer_or_throw(const ojson& cfg, const char* key, long long fallback) {
  const auto v = config_integer(value_or(cfg, key, fallback));
  if (!v) throw std::invalid_argument(std::string(key) + " 不是整数: " + config_text(value_or(cfg, key, fallback)));
  return *v;
}

double number_or_throw(const ojson& cfg, const char* key, double fallback) {
  const auto v = config_number(value_or(cfg, key, fallback));
  if (!v) throw std::invalid_argument(std::string(key) + " 不是数字: " + config_text(value_or(cfg, key, fallback)));
  return *v;
}

// The integer of a value, or of the formula's default when it is missing or
// cannot be read.
long long integer_or(const ojson& cfg, const char* key, long long fallback) {
  // The fallback is applied twice: value_or covers the missing key, and the outer one covers a
  // value that is present but cannot be read.
  return config_integer(value_or(cfg, key, fallback)).value_or(fallback);
}
double number_or(const ojson& cfg, const char* key, double fallback) {
  return config_number(value_or(cfg, key, fallback)).value_or(fallback);
}

// A product of a configured number cut to an integer; a number past what a
// long long holds saturates instead of making the cast undefined.
long long whole(double v) {
  // NaN is the one value unequal to itself. It would pass through the clamp unchanged and make the
  // cast undefined.
  if (!(v == v)) return 0;
  // The bound of 9.2e18 lies just inside the long long range, which ends near 9.223e18. Fractions
  // are cut towards zero, so 115.2 gives 115.
  return static_cast<long long>(std::clamp(std::trunc(v), -9.2e18, 9.2e18));
}

std::string quality_of(const ojson& cfg) { return config_text(value_or(cfg, "render_quality", kQualityStandard)); }

// Anything but an object becomes an empty one, because assigning by key to an array or a plain
// value would throw.
ojson copy_of(const ojson& cfg) { return cfg.is_object() ? cfg : ojson::object(); }

}  // namespace

// The formulas below do not consult this table: a configuration without extrude_depth counts as
// 120 there, not as 400. Changing a default here therefore leaves their fallbacks alone.
Text3DRenderConfig default_tool_config() {
  return ojson{
      {"text", "Kelvora"},
      {"style_preset", "海报金属"},
      {"font_path", ""},
      {"font_size", 160},
      {"line_spacing", "正常"},
      {"text_color", "#FF4444"},
      {"extrude_depth", 400},
      {"view_elevation", 18.0},
      {"view_azimuth", 129.0},
      {"figure_width", 16.0},
      {"figure_height", 12.0},
      {"dpi", 160},
      {"render_quality", kQualityHigh},
      {"render_style", "圆润光滑"},
      {"show_edges", false},
      {"edge_width", 0.0},
      {"light_direction", "右下"},
      {"light_follow_view", false},
      {"lighting_preset", "写实"},
      {"material", "塑料"},
      {"ao_enabled", true},
      {"ao_strength", 0.25},
      {"height_boost", 2.0},
      {"text_scale", 1.0},
      {"render_engine", kDefaultRenderEngine},
      {"gif_frames", 8},
      {"ssaa", 2.0},
      {"hole_protect", true},
  };
}

// Keeps a high-quality preview close to the final picture and makes the others cheaper. The
// quality itself is not changed; it selects the dpi range, preview_fast and ssaa.
Text3DRenderConfig build_preview_config(const Text3DRenderConfig& source) {
  ojson cfg = copy_of(source);
  const bool high = quality_of(cfg) == kQualityHigh;
  try {
    if (high) {
      // A dpi of 300 comes down to 185 and one of 100 goes up to 160; for the other qualities the
      // same inputs give 160 and 120.
      cfg["dpi"] = std::clamp<long long>(integer_or_throw(cfg, "dpi", 180), 160, 185);
    } else {
      cfg["dpi"] = std::clamp<long long>(integer_or_throw(cfg, "dpi", 150), 120, 160);
    }
    cfg["figure_width"] = std::min(16.5, number_or_throw(cfg, "figure_width", 16.0));
    cfg["figure_height"] = std::min(12.5, number_or_throw(cfg, "figure_height", 12.0));
  } catch (const std::exception& e) {
    services::log_silent_failure(e, KELVORA_SILENT_CONTEXT());
    // Values assigned before the unreadable one stay in the copy, and the steps after this block
    // are skipped. An unreadable figure_width thus leaves the dpi clamped but preview_fast
    // untouched.
    return cfg;
  }
  if (const auto size = config_integer(value_or(cfg, "font_size", 160))) cfg["font_size"] = std::min<long long>(*size, 160);
  cfg["preview_fast"] = !high;
  if (const auto scale = config_number(value_or(cfg, "text_scale", 1.0))) {
    // Enlarges by 15 percent within 1.0 to 1.5: a scale of 1.0 gives 1.15, 1.5 would give 1.725
    // and is held at 1.5, and 0.5 is raised to 1.0.
    cfg["text_scale"] = std::min(1.5, std::max(1.0, *scale * 1.15));
  } else {
    cfg["text_scale"] = 1.12;
  }
  if (!high) cfg["ssaa"] = 1.0;
  return cfg;
}

Text3DRenderConfig build_reduced_config(const Text3DRenderConfig& config) {
  ojson cfg = copy_of(config);
  const auto dpi = config_integer(value_or(cfg, "dpi", 150));
  const auto size = config_integer(value_or(cfg, "font_size", 160));
  const auto depth = config_integer(value_or(cfg, "extrude_depth", 120));
  // All three numbers are needed. If one cannot be read, the copy is returned with nothing
  // reduced, not even the quality.
  if (!dpi || !size || !depth) return cfg;
  // A dpi of 200 would give 120 and is held at 110; one of 100 would give 60 and is raised to 72.
  cfg["dpi"] = std::max<long long>(72, std::min<long long>(110, static_cast<long long>(*dpi * 0.6)));
  cfg["font_size"] = std::max<long long>(80, static_cast<long long>(*size * 0.7));
  cfg["extrude_depth"] = std::max<long long>(24, static_cast<long long>(*depth * 0.7));
  cfg["render_quality"] = kQualityFast;
  cfg["preview_fast"] = true;
  cfg["ssaa"] = 1.0;
  cfg["ao_enabled"] = false;
  return cfg;
}

// Unlike build_reduced_config, this one replaces unreadable numbers by defaults, so the cheaper
// settings are applied in any case. There is no upper limit either: the result follows the size of
// the input, with a dpi of 160 giving 115.
Text3DRenderConfig build_cheaper_retry_config(const Text3DRenderConfig& config) {
  ojson cfg = copy_of(config);
  cfg["dpi"] = std::max<long long>(96, whole(number_or(cfg, "dpi", 150) * 0.72));
  cfg["font_size"] = std::max<long long>(90, whole(number_or(cfg, "font_size", 160) * 0.85));
  cfg["extrude_depth"] = std::max<long long>(24, whole(number_or(cfg, "extrude_depth", 120) * 0.78));
  cfg["render_quality"] = kQualityFast;
  cfg["preview_fast"] = true;
  cfg["ssaa"] = 1.0;
  cfg["ao_enabled"] = false;
  return cfg;
}

double calculate_dynamic_timeout(const Text3DRenderConfig& config, bool warmed_up) {
  const double unwarmed_base = warmed_up ? 90.0 : 180.0;
  try {
    const ojson& cfg = config;
    const bool fast = config_truthy(value_or(cfg, "preview_fast", false));
    const double dpi = number_or_throw(cfg, "dpi", 160);
    // A fast render below 100 dpi starts from 120 seconds whether or not the renderer is warmed
    // up.
    const double base = (fast && dpi < 100) ? 120.0 : unwarmed_base;
    const std::string quality = quality_of(cfg);
    double quality_factor = 1.0;
    if (quality == kQualityFast) quality_factor = 0.6;
    if (quality == kQualityHigh) quality_factor = 1.5;
    const double depth = static_cast<double>(integer_or_throw(cfg, "extrude_depth", 120));
    // Depth 120 is neutral. 320 reaches the upper limit of 2.0 and 20 the lower limit of 0.5.
    const double depth_factor = std::clamp(1.0 + (depth - 120.0) / 200.0, 0.5, 2.0);
    const double size = static_cast<double>(integer_or_throw(cfg, "font_size", 160));
    // A negative size has no real power: it counts as the smallest factor.
    const double font_factor = std::clamp(std::pow(std::max(0.0, size) / 160.0, 1.5), 0.5, 2.0);
    // The default tool configuration, not warmed up, gives 180 * 1.5 * 2.0 * 1.0 = 540 seconds,
    // which is held at 300.
    return std::clamp(base * quality_factor * depth_factor * font_factor, 60.0, 300.0);
  } catch (const std::exception&) {
    // An unreadable number drops all the factors and leaves 90 seconds when warmed up, 180
    // otherwise.
    return unwarmed_base;
  }
}

// Two configurations with the same values share a key whatever order their entries were added in.
// Number types still count: 160 and 160.0 are written differently and give different keys.
std::optional<std::string> render_cache_key(const Text3DRenderConfig& config) {
  try {
    // nlohmann::json keeps its objects sorted by key (byte order of UTF-8,
    // which is code point order), at every depth.
    const nlohmann::json sorted(config);
    // dump throws on a string that is not valid UTF-8; the caller then gets no key.
    return sorted.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string render_error_detail(std::string_view type_name, std::string_view message) {
  std::string detail = std::string(type_name) + ": " + std::string(message);
  const char* ws = " \t\r\n\v\f";
  const auto a = detail.find_first_not_of(ws);
  // Trimmed after joining, so an empty message leaves the type name and its colon without the
  // trailing space.
  detail = a == std::string::npos ? std::string() : detail.substr(a, detail.find_last_not_of(ws) - a + 1);
  const std::u32string cps = services::decode_utf8(detail);
  if (cps.size() <= kErrorDetailLimit) return detail;
  // The limit counts code points, so a multi-byte character is never split. The ellipsis comes on
  // top of the limit.
  return services::encode_utf8(std::u32string_view(cps).substr(0, kErrorDetailLimit)) + "…";
}

Text3DRenderConfig build_gif_config(const Text3DRenderConfig& tool_config) {
  ojson cfg = copy_of(tool_config);
  cfg["render_quality"] = kQualityFast;
  cfg["preview_fast"] = true;
  cfg["ssaa"] = 1.0;
  cfg["dpi"] = 80;
  // The default size of 160 becomes 96, while 200 would give 120 and is held at 100. A depth of
  // 400 is halved to 200 and then held at 60.
  cfg["font_size"] = std::min<long long>(100, whole(number_or(cfg, "font_size", 160) * 0.6));
  cfg["extrude_depth"] = std::min<long long>(60, whole(number_or(cfg, "extrude_depth", 120) * 0.5));
  cfg["render_style"] = "标准";
  cfg["ao_enabled"] = false;
  return cfg;
}

// For a result of build_gif_config the estimate comes down to its minimum of 60 seconds, so the
// floor of 120 decides.
double gif_render_timeout(const Text3DRenderConfig& gif_config, bool warmed_up) {
  return std::max(120.0, calculate_dynamic_timeout(gif_config, warmed_up));
}

long long gif_frame_count(const Text3DRenderConfig& tool_config) {
  // A GIF always holds its base frame, whatever the count says.
  return std::clamp<long long>(integer_or(tool_config, "gif_frames", 36), 1, kMaxGifFrames);
}

// More frames get shorter delays, so a full turn does not slow down in step with the count: 8
// frames take 1 second, 24 take 3 and 36 take 3.6.
int gif_frame_duration_ms(long long frames) {
  if (frames <= 24) return 125;
  if (frames <= 36) return 100;
  return 83;
}

}  // namespace kelvora::text_3d

/*
 * Holds the default configuration of the tool and turns loosely typed JSON values into the C++
 * types the render needs. default_entries owns the ordered table, and default_config copies it
 * into a fresh object that the caller may change freely. The readers look a key up once and never
 * throw for a missing key or a wrong kind; they return the caller's fallback instead. The mode
 * strings serve both as stored values and as menu texts, so comparisons elsewhere depend on their
 * exact spelling.
 */
#include "tools/text_fragment/core/text_fragment_config.hpp"

#include "core/colour.hpp"

namespace kelvora::text_fragment {

// The table is built on the first call, which C++ makes safe across threads, and lives until the
// program ends. Callers may therefore keep the reference.
const std::vector<std::pair<std::string, Config>>& default_entries() {
  // The literal's kind matters: 14.0 is stored as a real and 14 as an integer, and text_layer_key
  // keeps the two apart.
  static const std::vector<std::pair<std::string, Config>> entries = {
      // Text, layout and compositing.
      {"text", kDefaultText},
      {"text_size", 200.0},
      {"text_font", "微软雅黑"},
      {"text_color", kDefaultTextColor},
      {"render_mode", kModeFragments},
      {"micro_text", "Kelvora 文字排布 隐藏效果"},
      {"micro_text_size", 14.0},
      {"micro_text_spacing", 2.0},
      {"mapping_strength", 0.72},
      {"canvas_width", 1200},
      {"canvas_height", 800},
      {"fragment_enabled", true},
      {"fragment_type", "随机碎片"},
      {"fragment_size", 15.0},
      {"fragment_spacing", 3.0},
      {"fragment_randomness", 0.7},
      {"rotation_x", 0.0},
      {"rotation_y", 0.0},
      {"rotation_z", 0.0},
      {"use_uploaded_image", false},
      {"blend_mode", "正常"},
      {"fusion_brightness", 1.0},
      {"fusion_strength", 0.0},
      // Enhancement.
      {"enhance_enabled", false},
      {"enhance_flow_strength", 8.0},
      {"enhance_flow_scale", 160.0},
      {"enhance_rot_jitter", 6.0},
      {"enhance_shadow_intensity", 40},
      {"enhance_shadow_blur", 2.0},
      {"enhance_light_dir_deg", 135.0},
      {"enhance_occlusion_rate", 0.04},
      {"enhance_occlusion_size", 18},
      {"enhance_occlusion_alpha", 80},
      {"multiscale_enabled", false},
      {"multiscale_micro_size", 6.0},
      {"multiscale_micro_density", 0.45},
      {"multiscale_alpha", 110},
      {"interference_enabled", false},
      {"interference_line_density", 0.015},
      {"interference_line_width", 1.0},
      {"interference_alpha", 45},
      {"shuffle_enabled", false},
      {"shuffle_ratio", 0.2},
      {"shuffle_radius", 64},
      {"motion_enabled", false},
      {"motion_rate", 0.18},
      {"motion_length", 9},
      {"motion_angle", 15.0},
      {"chroma_enabled", false},
      {"chroma_shift", 1},
      {"erosion_enabled", false},
      {"erosion_pixels", 1},
      {"fast_preview", true},
      {"dropout_rate", 0.18},
      {"keep_edge_ratio", 0.65},
      {"unified_texture_mode", "关闭"},
      {"unified_texture_strength", 0.0},
      {"unified_direction_strength", 0.0},
      {"unified_direction_angle", 15.0},
      {"unified_break_strength", 0.0},
      {"unified_keep_edge", 0.65},
      {"unified_roughness", 0.0},
      {"unified_chroma", 0.0},
  };
  return entries;
}

// The JSON object sorts its keys, so the order of the table is lost here; code that needs the
// order must walk default_entries.
Config default_config() {
  Config c = Config::object();
  for (const auto& [key, value] : default_entries()) c[key] = value;
  return c;
}

const std::vector<std::string>& render_modes() {
  static const std::vector<std::string> modes = {kModeFragments, kModeTextureMapping, kModeTonalWord,
                                                 kModeStrokeFill};
  return modes;
}

// Compares the characters, not the pointers. An unknown mode gives false and is thus handled as
// the fragment mode by callers that test only this.
bool is_microtext_render_mode(std::string_view mode) {
  return mode == kModeTextureMapping || mode == kModeTonalWord || mode == kModeStrokeFill;
}

// Works byte by byte, which is sound for UTF-8 because CR and LF never occur inside a multi-byte
// character. "a\r\nb\rc" becomes "a\nb\nc".
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // Skips the LF of a CR LF pair, which would otherwise give two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

double num(const Config& config, const std::string& key, double fallback) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  // Accepts integers and reals alike; a number held as a string, such as "14", gets the fallback.
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  return fallback;
}

bool flag(const Config& config, const std::string& key, bool fallback) {
  auto it = config.find(key);
  if (it == config.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  // Any non-zero number counts as true, so 0.5 is true.
  if (it->is_number()) return it->get<double>() != 0.0;
  return fallback;
}

std::string text(const Config& config, const std::string& key, const std::string& fallback) {
  auto it = config.find(key);
  // An empty string is still a string and is returned as it is, without the fallback.
  if (it == config.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

std::array<uint8_t, 3> parse_color(std::string_view t, std::array<uint8_t, 3> fallback) {
  return parse_hex_colour_or(t, kHexTrimmed, fallback);
}

}  // namespace kelvora::text_fragment

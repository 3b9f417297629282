/*
 * Builds the designer's starting configuration as one JSON object and reads single values back out
 * of it. The key list is taken from the defaults themselves, so a key added there shows up in the
 * list without a second edit. The typed readers share one contract: a configuration that is not an
 * object, or a missing key, yields the caller's fallback. The canvas size is read through the
 * integer reader, which in turn relies on the number reader.
 */
#include "tools/designer/core/raster_config.hpp"

#include <cmath>

namespace kelvora::designer {

Config default_raster_interference_config() {
  // The object keeps insertion order, so moving an assignment below also moves that key in
  // raster_interference_config_keys().
  Config c = Config::object();
  c["text"] = "Kelvora";
  c["pattern_type"] = "锯齿条纹";
  c["hide_strength"] = 1.0;
  c["pattern_density"] = 25;
  c["pattern_intensity"] = 100;
  c["pattern_size"] = 50;
  c["pattern_complexity"] = 40;
  c["pattern_randomness"] = 60;
  c["text_size"] = 200.0;
  c["text_font"] = "微软雅黑";
  c["text_bg_enabled"] = true;
  c["bg_enabled"] = false;
  c["pattern_enabled"] = true;
  c["multi_line_sizes"] = false;
  c["line1_size"] = 200.0;
  c["line2_size"] = 200.0;
  c["line3_size"] = 200.0;
  c["text_color"] = "#000000";
  c["pattern_color"] = "#000000";
  c["bg_color"] = "#F7F7F7";
  c["text_bg_color"] = "#FFFFFF";
  c["custom_bg_color"] = "#F7F7F7";
  c["canvas_width"] = 1200;
  c["canvas_height"] = 800;
  c["use_uploaded_image"] = false;
  c["stripe_thickness"] = 15.0;
  c["zigzag_density"] = 0.5;
  c["zigzag_height"] = 60.0;
  c["zigzag_width"] = 8.9;
  c["zigzag_gap"] = 6.4;
  c["stripe_width"] = 10.0;
  c["contrast"] = 0.5;
  c["blend_mode"] = "对比度调制";
  c["blend_strength"] = 1.0;
  c["corner_radius"] = 1;
  c["pattern_line_embed_enabled"] = true;
  c["pattern_line_embed_strength"] = 1.0;
  c["pattern_line_embed_darken"] = 0.25;
  c["pattern_line_embed_color_mode"] = "跟随图案";
  c["pattern_line_embed_color"] = "#D8D8D8";
  c["bg_texture_embed_enabled"] = false;
  c["bg_cut_brightness"] = 100.0;
  c["overlay_blend_mode"] = "正常";
  c["edge_fade_radius"] = 0;
  c["outline_enabled"] = false;
  c["outline_color"] = "#FFFFFF";
  c["outline_width"] = 3;
  c["text_fragmentation_enabled"] = false;
  c["fragmentation_type"] = "随机碎片";
  c["fragment_size"] = 12.0;
  c["fragment_spacing"] = 2.0;
  c["text_deformation_enabled"] = false;
  c["deformation_type"] = "拱形";
  c["deformation_strength"] = 0.3;
  c["deformation_direction"] = "向上";
  c["wave_frequency"] = 2.0;
  c["rotation_angle"] = 15.0;
  c["fragment_rotation"] = 25.0;
  c["fragment_scatter"] = 0.45;
  return c;
}

const std::vector<std::string>& raster_interference_config_keys() {
  // Filled on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    const Config c = default_raster_interference_config();
    for (auto it = c.begin(); it != c.end(); ++it) out.push_back(it.key());
    return out;
  }();
  return keys;
}

std::string pattern_config_key(const std::string& pattern_type) { return pattern_type + "_config"; }

bool is_pattern_record_key(const std::string& key, const Config& value) {
  static const std::string suffix = "_config";
  // The strict size test rejects the bare suffix and keeps the unsigned subtraction below from
  // wrapping on shorter keys. "abc_config" with an object value passes; "_config" alone, or
  // "abc_config" holding a string, does not.
  return value.is_object() && key.size() > suffix.size() &&
         key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const std::vector<TextDisplayMode>& text_display_modes() {
  static const std::vector<TextDisplayMode> modes = {
      {"normal", "常规文字", "实体显示"},
      {"embed", "同纹理文字", "融入图案"},
      {"outline", "描边", "勾勒轮廓"},
  };
  return modes;
}

std::string designer_title() { return std::string("\xF0\x9F\x96\xBC\xEF\xB8\x8F ") + VISUAL_WATERMARK_DESIGN; }

std::string designer_description() { return "生成各种纹理化视觉图案来承载水印文字"; }

std::string config_text(const Config& cfg, const std::string& key, const std::string& fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  // Nothing is converted: a number under the key gives the fallback, not its digits.
  if (it == cfg.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

double config_number(const Config& cfg, const std::string& key, double fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end()) return fallback;
  auto v = raster::as_number(*it);
  // NaN and infinity count as unreadable. config_int depends on this, because both of its range
  // comparisons are false for NaN.
  if (!v || !std::isfinite(*v)) return fallback;
  return *v;
}

int config_int(const Config& cfg, const std::string& key, int fallback) {
  const double v = config_number(cfg, key, static_cast<double>(fallback));
  // Casting a double that does not fit an int is undefined, so the range is checked first. 15.9
  // becomes 15 and -15.9 becomes -15, while 2e9 gives the fallback.
  if (v > 1e9 || v < -1e9) return fallback;
  return static_cast<int>(v);  // towards zero, as int() does
}

bool config_flag(const Config& cfg, const std::string& key, bool fallback) {
  if (!cfg.is_object()) return fallback;
  auto it = cfg.find(key);
  if (it == cfg.end()) return fallback;
  // The value's type is not checked here, so the fallback covers only a missing key or a
  // non-object configuration.
  return raster::is_truthy(*it);
}

std::pair<int, int> configured_canvas_size(const Config& cfg) {
  // Each side falls back separately: a stored width of 900 without a height gives 900 × 800.
  return {config_int(cfg, "canvas_width", 1200), config_int(cfg, "canvas_height", 800)};
}

}  // namespace kelvora::designer

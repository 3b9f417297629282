/*
 * Keeps rendered images and per-type parameters in memory, colours a mask into an image, and
 * checks slider values before use. The image cache and its record of last parameters are separate
 * maps: recording parameters stores no image, and clearing the images leaves the record. The
 * parameter store refers to a configuration it does not own, which must outlive it. The colour
 * function falls back to fixed colours where callbacks or settings are missing. Of the two
 * validators, one throws on a bad value and the other reports it and returns a usable number.
 */
#include "tools/designer/core/patterns/pattern_utils.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/zigzag_style_config.hpp"

#include <algorithm>

namespace kelvora::designer {

// ---- PatternCacheManager -----------------------------------------------------

std::string PatternCacheManager::cache_key(const std::string& pattern_type, int width, int height,
                                           const std::string& params_hash) {
  // Type "网格" at 200 by 100 with hash "ab" gives "网格_200_100_ab", so a change of size alone leads
  // to a different entry.
  return pattern_type + "_" + std::to_string(width) + "_" + std::to_string(height) + "_" + params_hash;
}

std::optional<imaging::Image> PatternCacheManager::get_cached_pattern(const std::string& pattern_type, int width,
                                                                      int height,
                                                                      const std::string& params_hash) const {
  auto it = cache_.find(cache_key(pattern_type, width, height, params_hash));
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

void PatternCacheManager::set_cached_pattern(const std::string& pattern_type, int width, int height,
                                             const std::string& params_hash, const imaging::Image& pattern) {
  cache_[cache_key(pattern_type, width, height, params_hash)] = pattern;
}

bool PatternCacheManager::should_regenerate_pattern(const std::string& pattern_type, const Config& params) {
  auto it = last_params_.find(pattern_type);
  // A type not seen before compares as an empty object, so a first call with empty parameters
  // returns false and records nothing.
  const Config previous = it == last_params_.end() ? Config::object() : it->second;
  if (previous == params) return false;
  // The record changes before the caller has rendered, so a second call with the same parameters
  // returns false even if that render failed.
  last_params_[pattern_type] = params;
  return true;
}

// ---- PatternConfigManager ----------------------------------------------------

std::string PatternConfigManager::current_type() const {
  const Config t = raster::get_or(config_, "pattern_type", "条纹");
  return t.is_string() ? t.get<std::string>() : raster::display_text(t);
}

Config PatternConfigManager::get_pattern_specific_config(const std::string& key, const Config& default_value) {
  Config& own = per_type_[current_type()];
  // operator[] has just added an entry if the type is new, and it must be an object before a key
  // can be looked up. A plain read can therefore add an empty store.
  if (!own.is_object()) own = Config::object();
  auto it = own.find(key);
  return it == own.end() ? default_value : *it;
}

void PatternConfigManager::save_pattern_specific_config(const std::string& key, const Config& value) {
  Config& own = per_type_[current_type()];
  if (!own.is_object()) own = Config::object();
  own[key] = value;
}

Config PatternConfigManager::get_pattern_defaults() {
  Config t = Config::object();
  t["条纹"] = Config{{"pattern_density", 55}, {"pattern_intensity", 100}, {"pattern_size", 50}};
  // The leading :: picks the namespace's free function; without it the static member of the same
  // name would be called, which uses the short keys.
  Config zz = ::kelvora::designer::get_zigzag_defaults("锯齿条纹");
  zz["pattern_density"] = 50;
  zz["pattern_intensity"] = 100;
  zz["pattern_size"] = 50;
  t["锯齿条纹"] = zz;
  t["斜线条纹"] =
      Config{{"pattern_density", 69}, {"pattern_intensity", 100}, {"pattern_size", 40}, {"stripe_width", 10.0}};
  t["网格"] = Config{{"pattern_density", 64}, {"pattern_intensity", 100}, {"pattern_size", 50}};
  t["六边形"] = Config{{"pattern_density", 64}, {"pattern_intensity", 100}, {"pattern_size", 50}};
  return t;
}

// The type is ignored. validate_pattern_params looks for names such as zigzag_density, so it would
// find nothing to check in this table.
Config PatternConfigManager::get_zigzag_defaults(const std::string&) {
  return Config{{"density", 0.5}, {"height", 60.0}, {"width", 8.9}};
}

// ---- Colour pipeline -----------------------------------------------------------

imaging::Image create_pattern_image(const cv::Mat& pattern_mask, int /*width*/, int /*height*/, const Config& config,
                                    const PatternImageCallbacks& cb) {
  bool transparent = raster::is_truthy(raster::get_or(config, "bg_enabled", false));
  const std::string pattern_color = cb.get_current_pattern_color ? cb.get_current_pattern_color() : "#000000";
  std::string bg;
  // The background comes from the mode colours first, then the configuration, then white. An empty
  // string from the callback counts as no colour.
  if (cb.get_mode_colors) {
    const Config mc = cb.get_mode_colors();
    if (mc.is_object() && mc.contains("bg_color") && mc["bg_color"].is_string()) bg = mc["bg_color"].get<std::string>();
  }
  if (bg.empty()) {
    const Config b = raster::get_or(config, "bg_color", "#FFFFFF");
    bg = b.is_string() ? b.get<std::string>() : "#FFFFFF";
  }
  const bool outline = raster::is_truthy(raster::get_or(config, "outline_enabled", false));
  const int outline_width = static_cast<int>(raster::as_integer(raster::get_or(config, "outline_width", 3)).value_or(3));
  const Config oc = raster::get_or(config, "outline_color", "#FFFFFF");
  const double fade = raster::as_number(raster::get_or(config, "edge_fade_radius", 0)).value_or(0.0);
  const double corner = raster::as_number(raster::get_or(config, "corner_radius", 1)).value_or(1.0);
  // An edge fade or a corner radius above 1 forces transparency whatever bg_enabled says; the
  // default radius of 1 does not.
  if (fade > 0.0 || corner > 1.0) transparent = true;
  imaging::Image img = raster::render_mask_with_colors(pattern_mask, pattern_color, bg, transparent, outline, outline_width,
                                               oc.is_string() ? oc.get<std::string>() : std::string("#FFFFFF"));
  // Corners go first, so the rotation callback receives the image with its corners already
  // treated. Either callback may be unset and is then skipped.
  if (cb.apply_corner_radius) img = cb.apply_corner_radius(img);
  if (cb.apply_pattern_rotation) img = cb.apply_pattern_rotation(img, 0.0);
  return img;
}

// ---- Validators --------------------------------------------------------------

namespace {
// A present value outside [lo, hi] (or not a number at all).
bool out_of_range(const Config& v, double lo, double hi) {
  const auto n = raster::as_number(v);
  return !n || *n < lo || *n > hi;
}
}  // namespace

bool validate_pattern_params(const std::string& pattern_type, const Config& params) {
  if (!params.is_object()) return true;
  const struct {
    const char* key;
    const char* label;
  } sliders[] = {{"pattern_density", "图案密度"}, {"pattern_intensity", "图案强度"}, {"pattern_size", "图案大小"}};
  for (const auto& s : sliders) {
    auto it = params.find(s.key);
    // Missing and null values pass. 100 is accepted and 100.5 throws; with two bad sliders, the
    // one listed first is reported.
    if (it != params.end() && !it->is_null() && out_of_range(*it, 0.0, 100.0))
      throw PatternParamError(std::string(s.label) + "超出范围 [0, 100]: " + raster::display_text(*it));
  }
  if (pattern_type == "锯齿条纹") {
    const struct {
      const char* key;
      const char* label;
    } zigzag[] = {{"zigzag_density", "锯齿密度"}, {"zigzag_height", "锯齿高度"}, {"zigzag_width", "锯齿宽度"}};
    for (const auto& z : zigzag) {
      auto it = params.find(z.key);
      if (it == params.end() || it->is_null()) continue;
      const ZigzagParamSpec range = get_zigzag_param_spec(z.key);
      if (out_of_range(*it, range.min, range.max))
        throw PatternParamError(std::string(z.label) + "超出范围 [" + numeric::float_text(range.min) + ", " +
                                numeric::float_text(range.max) + "]: " + raster::display_text(*it));
    }
  }
  return true;
}

double validate_slider_value(const Config& value, const Config& min_val, const Config& max_val,
                             const std::string& param_name, std::ostream& console) {
  const double lo = raster::as_number(min_val).value_or(0.0);
  // An unreadable maximum collapses the range onto the minimum: with a minimum of 5, a value of 9
  // comes back as 5.
  const double hi = raster::as_number(max_val).value_or(lo);
  const auto n = value.is_string() || value.is_number() || value.is_boolean() ? raster::as_number(value) : std::nullopt;
  if (!n) {
    console << "错误: " << param_name << " 值无效: " << raster::display_text(value) << "\n";
    return lo;
  }
  if (*n < lo || *n > hi) {
    console << "警告: " << param_name << " 值 " << numeric::float_text(*n) << " 超出范围 [" << raster::display_text(min_val)
            << ", " << raster::display_text(max_val) << "]\n";
    // std::clamp requires lo not above hi, so the caller must pass the bounds in order.
    return std::clamp(*n, lo, hi);
  }
  return *n;
}

}  // namespace kelvora::designer

#pragma once
// Pattern utilities of the pattern engine: a pattern cache, a per-pattern
// parameter store, a stand-alone colour pipeline for pattern masks, a
// rotation, and two parameter validators, for a host of the generators that
// has none of its own. No tool calls them yet: the designer keeps its own
// configuration, cache and colouring (pattern_settings, pattern_engine), and
// every generator host colours its masks itself.
#include "imaging/image.hpp"
#include "raster/draw_utils.hpp"
#include "raster/pattern_config.hpp"

#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvora::designer {

using raster::Config;

// Pattern images by "{pattern_type}_{width}_{height}_{params_hash}", and the
// last parameters seen per pattern type. No size limit, no eviction.
class PatternCacheManager {
 public:
  void clear_pattern_cache() { cache_.clear(); }
  void smart_cache_clear() { cache_.clear(); }
  std::optional<imaging::Image> get_cached_pattern(const std::string& pattern_type, int width, int height,
                                                   const std::string& params_hash) const;
  void set_cached_pattern(const std::string& pattern_type, int width, int height, const std::string& params_hash,
                          const imaging::Image& pattern);
  // True (and the parameters recorded) when they differ from the ones last
  // recorded for the type (an empty map when none).
  bool should_regenerate_pattern(const std::string& pattern_type, const Config& params);
  static std::string cache_key(const std::string& pattern_type, int width, int height, const std::string& params_hash);
  size_t cached_count() const { return cache_.size(); }

 private:
  std::map<std::string, imaging::Image> cache_;
  std::map<std::string, Config> last_params_;
};

// Parameters per pattern type, kept apart from the configuration's own
// "{type}_config" entries; the current type is the configuration's
// `pattern_type` ("条纹" when absent).
class PatternConfigManager {
 public:
  explicit PatternConfigManager(const Config& config) : config_(config) {}
  Config get_pattern_specific_config(const std::string& key, const Config& default_value = nullptr);
  void save_pattern_specific_config(const std::string& key, const Config& value);
  // Five rows of slider defaults ("条纹", "锯齿条纹", "斜线条纹", "网格", "六边形").
  static Config get_pattern_defaults();
  // The zigzag defaults under the short keys density, height, width.
  static Config get_zigzag_defaults(const std::string& pattern_type = {});

 private:
  std::string current_type() const;
  const Config& config_;
  std::map<std::string, Config> per_type_;
};

struct PatternImageCallbacks {
  std::function<std::string()> get_current_pattern_color;
  std::function<Config()> get_mode_colors;  // a map with `bg_color`, or anything else
  std::function<imaging::Image(const imaging::Image&)> apply_corner_radius;
  std::function<imaging::Image(const imaging::Image&, double)> apply_pattern_rotation;
};

// Colours a pattern mask with the configuration's colours and outline, then
// passes it through the corner and rotation callbacks (angle 0). No slider
// effects and no stabilisation.
imaging::Image create_pattern_image(const cv::Mat& pattern_mask, int width, int height, const Config& config,
                                    const PatternImageCallbacks& callbacks);

// The rotation of these utilities is draw_utils' apply_pattern_rotation:
// counter-clockwise, same size, corners transparent black.

// Raised by validate_pattern_params with the message of the first value out of range.
class PatternParamError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// True when every present value lies in its range (bounds included); else
// throws PatternParamError naming the first offending value. The zigzag
// parameters are checked for "锯齿条纹" only.
bool validate_pattern_params(const std::string& pattern_type, const Config& params);

// The value when it lies in [min_val, max_val]; outside it, a warning on
// `console` and the value clamped; for a value that is no number, an error on
// `console` and min_val.
double validate_slider_value(const Config& value, const Config& min_val, const Config& max_val,
                             const std::string& param_name, std::ostream& console = std::cout);

}  // namespace kelvora::designer

/*
 * Turns one configuration snapshot into a finished pattern image. generate_pattern seeds the
 * thread's random source, asks the registry for a generator and otherwise falls back to a table of
 * drawing functions. Either kind draws with this engine as its host: it can read its sliders here
 * and pass its mask to create_pattern_image, which adjusts, stabilises and colours it. Slider
 * reads follow the calling thread's read mode, so the same call can give other values outside
 * generate_pattern, which holds that mode at Effective while it draws.
 */
#include "tools/designer/core/patterns/pattern_engine.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/designer_table.hpp"
#include "raster/draw_utils.hpp"
#include "tools/designer/core/patterns/param_effects.hpp"
#include "tools/designer/core/patterns/pattern_names.hpp"

namespace kelvora::designer {

PatternEngine::PatternEngine(raster::Config snapshot, PatternEngineOptions options)
    : config_(std::move(snapshot)), options_(std::move(options)) {
  // A snapshot that is not a map becomes an empty one, so later lookups find their defaults
  // instead of failing.
  if (!config_.is_object()) config_ = raster::Config::object();
}

std::string PatternEngine::current_type() const {
  const raster::Config& t = raster::get_or(config_, "pattern_type", raster::Config("条纹"));
  return t.is_string() ? t.get<std::string>() : raster::seed_value_text(t);
}

raster::Config PatternEngine::get_pattern_specific_config(const std::string& key, const raster::Config& default_value) {
  try {
    return read_pattern_specific_config(config_, key, default_value);
  } catch (const std::exception&) {
    // A sub-configuration that is not a map: the caller's default.
    return default_value;
  }
}

std::string PatternEngine::get_current_pattern_color() {
  // Serves twice: as the default for a type without a colour of its own, and as the answer when
  // the type's sub-configuration cannot be read.
  const raster::Config top = raster::get_or(config_, "pattern_color", "#000000");
  try {
    const raster::Config v = read_pattern_specific_config(config_, "pattern_color", top);
    return v.is_string() ? v.get<std::string>() : raster::seed_value_text(v);
  } catch (const std::exception&) {
    return top.is_string() ? top.get<std::string>() : "#000000";
  }
}

std::string PatternEngine::background_color() const {
  if (options_.mode_bg_color) return *options_.mode_bg_color;
  const raster::Config& bg = raster::get_or(config_, "bg_color", raster::Config("#FFFFFF"));
  return bg.is_string() ? bg.get<std::string>() : "#FFFFFF";
}

std::string PatternEngine::mode_bg_color() const {
  if (options_.mode_bg_color) return *options_.mode_bg_color;
  const raster::Config& bg = raster::get_or(config_, "custom_bg_color", raster::Config("#F7F7F7"));
  return bg.is_string() ? bg.get<std::string>() : "#F7F7F7";
}

cv::Mat PatternEngine::apply_global_param_effects_to_mask(const cv::Mat& mask) {
  // Outside Effective mode the mask goes back as it came, because the comparison below is between
  // effective values.
  if (thread_read_mode() != ReadMode::Effective) return mask;
  const std::string type = current_type();
  const raster::Config defaults = resolve_pattern_defaults(config_, type);
  raster::Config eff_defaults = raster::Config::object();
  const bool unified = is_unified_param_effect_enabled(config_);
  double v[3];
  const char* keys[3] = {"pattern_density", "pattern_intensity", "pattern_size"};
  for (int k = 0; k < 3; ++k) {
    const raster::Config& d = defaults[keys[k]];
    // With the unified effect on, the default runs through the curve too, as raw value and
    // baseline alike, so effective sliders are measured against an effective default. For 条纹 these
    // are the curve's results for 55, 100 and 50.
    eff_defaults[keys[k]] = unified ? apply_unified_param_effect(config_, keys[k], d, d) : d;
    // A slider without a number takes the raw default, and 50 if that is no number either.
    v[k] = raster::as_number(get_pattern_specific_config(keys[k], d)).value_or(raster::as_number(d).value_or(50.0));
  }
  return apply_param_effects_to_mask_values(config_, mask, type, v[0], v[1], v[2], eff_defaults);
}

cv::Mat PatternEngine::stabilize_extreme_pattern_mask(const cv::Mat& mask, int width, int height) {
  // Cleared first, so last_stabilization cannot report on an earlier mask.
  last_trace_ = {};
  return designer::stabilize_extreme_pattern_mask(config_, *this, mask, width, height, &last_trace_, options_.registry);
}

imaging::Image PatternEngine::create_pattern_image(const PatternMask& input, int width, int height) {
  // The order matters: the stabiliser has to judge the mask as the sliders left it, and colours
  // come last because both steps work on the bare mask.
  cv::Mat mask = apply_global_param_effects_to_mask(input);
  mask = stabilize_extreme_pattern_mask(mask, width, height);
  const std::string pattern_color = get_current_pattern_color();
  const std::string bg = background_color();
  const raster::Config& oc = raster::get_or(config_, "outline_color", raster::Config("#FFFFFF"));
  // The embed switch counts as on when absent, so outline_enabled alone draws no outline;
  // pattern_line_embed_enabled must also be present and off.
  const bool outline = raster::is_truthy(raster::get_or(config_, "outline_enabled", false)) &&
                       !raster::is_truthy(raster::get_or(config_, "pattern_line_embed_enabled", true));
  const int outline_width = static_cast<int>(raster::as_integer(raster::get_or(config_, "outline_width", 3)).value_or(3));
  const bool transparent = raster::is_truthy(raster::get_or(config_, "bg_enabled", false));
  imaging::Image img = raster::render_mask_with_colors(mask, pattern_color, bg, transparent, outline, outline_width,
                                               oc.is_string() ? oc.get<std::string>() : std::string());
  return raster::apply_pattern_rotation(img, 0.0);
}

std::string PatternEngine::stable_pattern_seed_text(const std::string& pattern_type, int width, int height) {
  long long s = 42;
  if (auto n = raster::as_integer(raster::get_or(config_, "random_seed", 42))) s = *n;
  const std::string n = normalize_pattern_type(pattern_type);
  double d = 50.0, i = 50.0, sz = 50.0;
  const auto rd = raster::as_number(get_pattern_specific_config("pattern_density", 50.0));
  const auto ri = raster::as_number(get_pattern_specific_config("pattern_intensity", 50.0));
  const auto rs = raster::as_number(get_pattern_specific_config("pattern_size", 50.0));
  // All or nothing: if one of the three is not a number, all three enter the text as 50.
  if (rd && ri && rs) {
    d = *rd;
    i = *ri;
    sz = *rs;
  }
  // Two decimals keep tiny float differences out of the seed. 条纹 at 800 by 600 starts the text
  // with "条纹|800x600|d=". Changing the format or the order of the parts changes the random drawing
  // of existing configurations.
  return n + "|" + std::to_string(width) + "x" + std::to_string(height) + "|d=" + numeric::fixed_text(d, 2) +
         "|i=" + numeric::fixed_text(i, 2) + "|s=" + numeric::fixed_text(sz, 2) +
         "|ox=" + raster::seed_value_text(raster::get_or(config_, "pattern_offset_x", 0)) +
         "|oy=" + raster::seed_value_text(raster::get_or(config_, "pattern_offset_y", 0)) + "|seed=" + std::to_string(s);
}

uint32_t PatternEngine::apply_stable_pattern_seed(const std::string& pattern_type, int width, int height) {
  long long s = 42;
  if (auto n = raster::as_integer(raster::get_or(config_, "random_seed", 42))) s = *n;
  const uint64_t c = raster::crc32_of(stable_pattern_seed_text(pattern_type, width, height));
  // Unsigned arithmetic keeps a negative or huge random_seed well defined; only the low 32 bits
  // remain. With seed 42 and a checksum of 10 the result is 42 * 1000003 + 10 = 42000136.
  const uint32_t seed = static_cast<uint32_t>((static_cast<uint64_t>(s) * 1000003ULL + c) & 0xffffffffULL);
  seed_thread_random(seed);
  return seed;
}

std::optional<imaging::Image> PatternEngine::generate_pattern_from_registry(const std::string& pattern_type,
                                                                             int width, int height) {
  const PatternGeneratorRegistry& reg = options_.registry ? *options_.registry : pattern_registry();
  auto gen = reg.get_generator(normalize_pattern_type(pattern_type), config_, *this);
  if (!gen) return std::nullopt;
  return gen->generate(width, height);
}

imaging::Image PatternEngine::generate_pattern(int width, int height) {
  // A disabled pattern still yields an image of the requested size: an empty mask takes the usual
  // colouring path, with no seeding and no generator.
  if (!raster::is_truthy(raster::get_or(config_, "pattern_enabled", true))) {
    return create_pattern_image(cv::Mat::zeros(height, width, CV_8UC1), width, height);
  }
  const std::string t = current_type();
  const std::string n = normalize_pattern_type(t);
  // Must precede the seeding, whose text contains the slider values in the current mode, and lasts
  // until return so that the table's functions draw under it as well.
  ReadModeGuard guard(ReadMode::Effective);
  apply_stable_pattern_seed(n, width, height);
  if (auto img = generate_pattern_from_registry(n, width, height)) return std::move(*img);
  // A non-empty own table replaces the runtime table entirely; the two are not merged.
  const auto& table = options_.own_generators.empty() ? runtime_pattern_generators() : options_.own_generators;
  // The name as configured is tried before the normalised one, so a table may hold an entry for an
  // alias itself.
  auto it = table.find(t);
  if (it == table.end()) it = table.find(n);
  if (it == table.end()) throw UnknownPatternType(t);
  return it->second(*this, width, height);
}

}  // namespace kelvora::designer

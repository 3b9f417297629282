/*
 * Eases the work of a drag by changing a few configuration values in place and putting them back
 * afterwards, and recognises when an already blended layer can be used again. The two classes that
 * change values keep the originals in their own backup, so each change has to be undone by the
 * same object that made it. The monitor only reports what is due and changes no configuration. The
 * cache key digests configuration values and the layer size, and the cache hands its layer out
 * only for an equal key.
 */
#include "tools/designer/core/drag_time.hpp"

#include "tools/designer/core/patterns/param_effects.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>

namespace kelvora::designer {

// Pair each call with restore(): a second call in between would save the lowered values as the
// originals. Note that the radius goes to 1, not 0.
void DragEffects::lower(Config& config) {
  try {
    Config saved = Config::object();
    if (config.contains("edge_fade_radius")) saved["edge_fade_radius"] = config["edge_fade_radius"];
    if (config.contains("corner_radius")) saved["corner_radius"] = config["corner_radius"];
    // Kept before the first value is overwritten, so restore() still has the originals if an
    // assignment below throws.
    saved_ = saved;
    if (config.contains("edge_fade_radius")) config["edge_fade_radius"] = 0;
    if (config.contains("corner_radius")) config["corner_radius"] = 1;
  } catch (...) {
  }
}

void DragEffects::restore(Config& config) {
  // Without a saved set this does nothing, so a repeated restore cannot overwrite later edits.
  if (!saved_) return;
  for (auto it = saved_->begin(); it != saved_->end(); ++it) config[it.key()] = it.value();
  saved_.reset();
}

void EmergencyMode::on(Config& config) {
  if (active_) return;
  active_ = true;
  backup_ = Config::object();
  const double density = raster::as_number(raster::get_or(config, "pattern_density", 10)).value_or(10);
  const double hide = raster::as_number(raster::get_or(config, "hide_strength", 0.3)).value_or(0.3);
  // Density 15 gives floor(7.5) = 7; density 1 gives 0, which is raised to 1.
  const double halved = std::max(1.0, std::floor(density / 2.0));
  if (config.contains("pattern_density")) {
    backup_["pattern_density"] = config["pattern_density"];
    // The value keeps its JSON number kind: a float stays a float, anything else becomes an
    // integer.
    if (config["pattern_density"].is_number_float())
      config["pattern_density"] = halved;
    else
      config["pattern_density"] = static_cast<long long>(halved);
  }
  if (config.contains("hide_strength")) {
    backup_["hide_strength"] = config["hide_strength"];
    // A strength of 0.3 becomes 0.15; 0.15 would become 0.075 and is held at 0.1.
    config["hide_strength"] = std::max(0.1, hide * 0.5);
  }
}

void EmergencyMode::off(Config& config) {
  if (!active_) return;
  active_ = false;
  for (auto it = backup_.begin(); it != backup_.end(); ++it) config[it.key()] = it.value();
  backup_ = Config::object();
}

DragMonitor::DragMonitor(std::shared_ptr<const Clock> clock, std::shared_ptr<services::RssReader> rss)
    : clock_(std::move(clock)), rss_(std::move(rss)) {}

DragMonitor::Verdict DragMonitor::check() const {
  Verdict v;
  if (rss_) {
    // Without a reader or a reading the flag stays false. Exactly 512 MB does not trip it either.
    if (auto bytes = rss_->rss_bytes()) v.ultra_cleanup = static_cast<double>(*bytes) / 1024.0 / 1024.0 > 512.0;
  }
  if (press_time_ && clock_) v.emergency = clock_->now() - *press_time_ > 5.0;
  return v;
}

// The values go into a JSON array in a fixed order, whose text is then hashed, so reordering or
// adding one changes every key. A missing value enters as its default.
std::string drag_cache_key(const Config& c, const std::string& color, int width, int height) {
  std::string type;
  if (c.is_object() && c.contains("pattern_type") && c.at("pattern_type").is_string())
    type = c.at("pattern_type").get<std::string>();
  // The record is found by the current type, so type "zigzag" reads "zigzag_config"; without one,
  // the three values below enter as 0.
  const Config zig = raster::get_or(c, type + "_config", Config::object());
  Config values = Config::array();
  values.push_back(raster::get_or(c, "pattern_type", ""));
  values.push_back(raster::get_or(c, "pattern_density", 0));
  values.push_back(color);
  values.push_back(raster::get_or(c, "text", ""));
  values.push_back(raster::get_or(c, "text_size", 0));
  values.push_back(raster::get_or(c, "text_color", ""));
  values.push_back(raster::get_or(c, "text_bg_enabled", false));
  values.push_back(raster::get_or(c, "text_bg_color", ""));
  for (const char* k : {"zigzag_density", "zigzag_height", "zigzag_width"})
    values.push_back(raster::get_or(zig, k, 0));
  values.push_back(raster::get_or(c, "hide_strength", 0));
  values.push_back(raster::get_or(c, "pattern_line_embed_enabled", false));
  values.push_back(raster::get_or(c, "pattern_line_embed_strength", 1.0));
  values.push_back(raster::get_or(c, "pattern_line_embed_darken", 0.25));
  values.push_back(raster::get_or(c, "pattern_line_embed_color_mode", "跟随图案"));
  values.push_back(raster::get_or(c, "pattern_line_embed_color", "#D8D8D8"));
  values.push_back(width);
  values.push_back(height);
  const std::string text = values.dump();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so byte 0x3f is written as "3f".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string current_pattern_color_of(const Config& c) {
  const Config top = raster::get_or(c, "pattern_color", "#000000");
  try {
    const Config v = designer::read_pattern_specific_config(c, "pattern_color", top);
    // A value that is not a string is turned into text; if the lookup throws, the global colour is
    // used, and black if that is no string.
    return v.is_string() ? v.get<std::string>() : raster::seed_value_text(v);
  } catch (const std::exception&) {
    return top.is_string() ? top.get<std::string>() : "#000000";
  }
}

std::string drag_cache_key(const Config& c, int width, int height) {
  return drag_cache_key(c, current_pattern_color_of(c), width, height);
}

void DragPatternCache::store(const std::string& key, imaging::ImagePtr layer) {
  // Key and layer change under one lock, so a reader cannot pair a new key with the old layer.
  std::lock_guard lk(mu_);
  key_ = key;
  layer_ = std::move(layer);
}

void DragPatternCache::clear() {
  std::lock_guard lk(mu_);
  key_.clear();
  layer_.reset();
}

imaging::ImagePtr DragPatternCache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  // An empty key never matches, which is also the state clear() leaves behind.
  if (!layer_ || key.empty() || key != key_) return nullptr;
  return layer_;
}

bool DragPatternCache::empty() const {
  std::lock_guard lk(mu_);
  return layer_ == nullptr;
}

}  // namespace kelvora::designer

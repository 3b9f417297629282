/*
 * Turns a pattern configuration into repeatable random seeds and looks up generators by pattern
 * type. Constructing a generator hashes the settings into a generation seed and seeds the calling
 * thread's random sources with it. Each generate call then mixes in the image size, re-seeds the
 * thread and hands over to the subclass's draw, which reads parameters and colours its mask
 * through the host. The registry maps type names to the factories that build these generators.
 */
#include "tools/designer/core/patterns/base_generator.hpp"

#include "tools/designer/core/patterns/registry_entries.hpp"
#include "tools/designer/core/patterns/pattern_package.hpp"

namespace kelvora::designer {

namespace {
// Each thread starts in Raw, so a mode set on one thread does not carry over to workers it starts.
thread_local ReadMode t_read_mode = ReadMode::Raw;
}  // namespace

ReadMode thread_read_mode() { return t_read_mode; }
void set_thread_read_mode(ReadMode mode) { t_read_mode = mode; }

PatternGenerator::PatternGenerator(const Config& config, PatternHost& module) : config_(config), module_(module) {
  generation_seed_ = build_generation_seed(config);
  active_render_seed_ = generation_seed_;
  seed_thread_random(generation_seed_);
}

std::string PatternGenerator::generation_seed_text(const Config& config) {
  static const Config kEmpty = Config::object();
  const Config& cfg = config.is_object() ? config : kEmpty;
  long long s = 42;
  if (auto it = cfg.find("random_seed"); it != cfg.end()) {
    if (auto n = raster::as_integer(*it)) s = *n;
  }
  std::string t;
  if (auto it = cfg.find("pattern_type"); it != cfg.end() && !it->is_null()) t = raster::seed_value_text(*it);
  // Settings in the type's own section win over top-level ones of the same name, since the loop
  // below looks there first.
  const Config& sub = raster::get_or(cfg, t + "_config", kEmpty);
  const Config& p = sub.is_object() ? sub : kEmpty;
  std::string text = t + "|" + std::to_string(s);
  // Names and order are part of the hashed text, so changing either changes the seeds. An empty
  // configuration gives "|42|pattern_density=|pattern_intensity=|" and so on, with missing values
  // left blank.
  for (const char* key : {"pattern_density", "pattern_intensity", "pattern_size", "pattern_randomness",
                          "pattern_complexity"}) {
    std::string value;
    if (auto it = p.find(key); it != p.end()) {
      value = raster::seed_value_text(*it);
    } else if (auto jt = cfg.find(key); jt != cfg.end()) {
      value = raster::seed_value_text(*jt);
    }
    text += "|";
    text += key;
    text += "=";
    text += value;
  }
  return text;
}

uint32_t PatternGenerator::build_generation_seed(const Config& config) {
  long long s = 42;
  if (config.is_object()) {
    if (auto it = config.find("random_seed"); it != config.end()) {
      if (auto n = raster::as_integer(*it)) s = *n;
    }
  }
  const uint64_t c1 = raster::crc32_of(generation_seed_text(config));
  // The unsigned arithmetic wraps, so negative or huge seeds are well defined, and the low 32 bits
  // are kept. With seed 42 the product is 42000126, to which the checksum is added.
  return static_cast<uint32_t>((static_cast<uint64_t>(s) * 1000003ULL + c1) & 0xffffffffULL);
}

uint32_t PatternGenerator::render_seed(uint32_t generation_seed, int width, int height) {
  // The "x" keeps sizes apart: 12 by 3 and 1 by 23 would otherwise both hash "123".
  const uint32_t c2 = raster::crc32_of(std::to_string(width) + "x" + std::to_string(height));
  return generation_seed ^ c2;
}

void PatternGenerator::reset_random_state(int width, int height) {
  active_render_seed_ = render_seed(generation_seed_, width, height);
  seed_thread_random(active_render_seed_);
}

imaging::Image PatternGenerator::generate(int width, int height) {
  reset_random_state(width, height);
  return draw(width, height);
}

Config PatternGenerator::get_pattern_specific_config(const std::string& key, const Config& default_value) {
  return module_.get_pattern_specific_config(key, default_value);
}

imaging::Image PatternGenerator::create_pattern_image(const PatternMask& mask, int width, int height) {
  return module_.create_pattern_image(mask, width, height);
}

Random PatternGenerator::get_rng(const std::string& salt) const {
  // Depends only on the active seed and the salt, not on how many numbers the thread's sources
  // have already given out.
  return Random(active_render_seed_ ^ raster::crc32_of(salt));
}

double PatternGenerator::param(const std::string& key, double default_value) {
  const Config v = get_pattern_specific_config(key, default_value);
  // A configured 0 counts as a number and is kept.
  if (auto n = raster::as_number(v)) return *n;
  return default_value;
}

void PatternGeneratorRegistry::register_generator(const std::string& pattern_type, GeneratorFactory factory) {
  for (auto& e : entries_) {
    if (e.first == pattern_type) {
      e.second = std::move(factory);
      return;
    }
  }
  entries_.emplace_back(pattern_type, std::move(factory));
}

std::unique_ptr<PatternGenerator> PatternGeneratorRegistry::get_generator(const std::string& pattern_type,
                                                                          const Config& config,
                                                                          PatternHost& module) const {
  for (const auto& e : entries_) {
    if (e.first == pattern_type) return e.second(config, module);
  }
  return nullptr;
}

bool PatternGeneratorRegistry::has(const std::string& pattern_type) const {
  for (const auto& e : entries_)
    if (e.first == pattern_type) return true;
  return false;
}

std::vector<std::string> PatternGeneratorRegistry::list_patterns() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.first);
  return out;
}

const PatternGeneratorRegistry& pattern_registry() {
  static const PatternGeneratorRegistry registry = [] {
    PatternGeneratorRegistry r;
    // Entries with an empty factory are left out, because get_generator calls what it finds
    // without checking.
    for (auto& [name, factory] : builtin_generator_entries())
      if (factory) r.register_generator(name, factory);
    return r;
  }();
  // A package that could not be initialised has no classes to offer.
  static const PatternGeneratorRegistry unavailable;
  // Asked on every call, so the result follows the package's current state; callers get an empty
  // registry, whose get_generator returns null.
  if (!pattern_package_available()) return unavailable;
  return registry;
}

}  // namespace kelvora::designer

#pragma once
// The generator contract: a pattern generator turns the current pattern
// type's parameters into a grey mask (0 = background) and hands it to its host
// for colouring. Generators are seeded from the configuration, so the same
// parameters always give the same texture.
#include "core/random.hpp"
#include "imaging/image.hpp"
#include "raster/pattern_config.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelvora::designer {

using raster::Config;

// A pattern mask: CV_8UC1, height rows by width columns.
using PatternMask = cv::Mat;

// What a generator works for (the designer, or the mask-only host of the
// stabiliser). Renders give it a snapshot of the configuration, never the
// live one.
class PatternHost {
 public:
  virtual ~PatternHost() = default;
  virtual const Config& config() const = 0;
  virtual Config get_pattern_specific_config(const std::string& key, const Config& default_value) = 0;
  virtual imaging::Image create_pattern_image(const PatternMask& mask, int width, int height) = 0;
};

// ---- Per-thread state of a generation --------------------------------------

enum class ReadMode { Raw, Effective };

ReadMode thread_read_mode();
void set_thread_read_mode(ReadMode mode);

// Sets the calling thread's read mode and restores the previous one on exit.
class ReadModeGuard {
 public:
  explicit ReadModeGuard(ReadMode mode) : saved_(thread_read_mode()) { set_thread_read_mode(mode); }
  ~ReadModeGuard() { set_thread_read_mode(saved_); }
  ReadModeGuard(const ReadModeGuard&) = delete;
  ReadModeGuard& operator=(const ReadModeGuard&) = delete;

 private:
  ReadMode saved_;
};

// The thread's two random sources (what the generators draw from) are
// core/random.hpp's thread_array_random and thread_standard_random.

// ---- Generators -------------------------------------------------------------

class PatternGenerator {
 public:
  PatternGenerator(const Config& config, PatternHost& module);
  virtual ~PatternGenerator() = default;
  PatternGenerator(const PatternGenerator&) = delete;
  PatternGenerator& operator=(const PatternGenerator&) = delete;

  // Re-seeds the thread's sources for this size, then draws.
  imaging::Image generate(int width, int height);
  // Draws without that re-seed, from the thread's sources as they stand: the
  // designer's fallback versions of the registry types draw this way.
  imaging::Image generate_unseeded(int width, int height) { return draw(width, height); }
  virtual Config get_default_config() const = 0;

  Config get_pattern_specific_config(const std::string& key, const Config& default_value);
  imaging::Image create_pattern_image(const PatternMask& mask, int width, int height);
  Random get_rng(const std::string& salt) const;

  uint32_t generation_seed() const { return generation_seed_; }
  uint32_t active_render_seed() const { return active_render_seed_; }

  static std::string generation_seed_text(const Config& config);
  static uint32_t build_generation_seed(const Config& config);
  static uint32_t render_seed(uint32_t generation_seed, int width, int height);

 protected:
  virtual imaging::Image draw(int width, int height) = 0;
  void reset_random_state(int width, int height);

  // A slider parameter as a number: the value read through the host, or the
  // default when it holds no number.
  double param(const std::string& key, double default_value);

  const Config& config_;
  PatternHost& module_;

 private:
  uint32_t generation_seed_ = 0;
  uint32_t active_render_seed_ = 0;
};

using GeneratorFactory = std::function<std::unique_ptr<PatternGenerator>(const Config&, PatternHost&)>;

template <typename T>
GeneratorFactory factory_of() {
  return [](const Config& c, PatternHost& h) { return std::unique_ptr<PatternGenerator>(new T(c, h)); };
}

class PatternGeneratorRegistry {
 public:
  // A key registered again keeps its place and gets the new class.
  void register_generator(const std::string& pattern_type, GeneratorFactory factory);
  // A new instance (which seeds the thread's random sources), or null.
  std::unique_ptr<PatternGenerator> get_generator(const std::string& pattern_type, const Config& config,
                                                  PatternHost& module) const;
  bool has(const std::string& pattern_type) const;
  std::vector<std::string> list_patterns() const;

 private:
  std::vector<std::pair<std::string, GeneratorFactory>> entries_;
};

// The one registry, filled with every generator on first use and never
// changed afterwards (so any thread may read it).
const PatternGeneratorRegistry& pattern_registry();

}  // namespace kelvora::designer

#pragma once
// The designer's pattern host for one render. It works on a snapshot of the
// configuration taken on the UI thread, so a render never reads live state;
// each render builds its own engine, so two renders on two threads share
// nothing but the read-only registry.
#include "tools/designer/core/patterns/base_generator.hpp"
#include "tools/designer/core/patterns/stabilization.hpp"

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvora::designer {

class PatternEngine;

// The designer's own generators (the types without a registry class), keyed
// by type; each draws through the engine it is given.
using OwnGenerator = std::function<imaging::Image(PatternEngine&, int width, int height)>;

struct PatternEngineOptions {
  // The background colour of the editor's current mode colours, when known.
  std::optional<std::string> mode_bg_color;
  // The designer's table; empty means its runtime table (designer_table.hpp).
  std::map<std::string, OwnGenerator> own_generators;
  // The registry asked first (the process-wide one when null).
  const PatternGeneratorRegistry* registry = nullptr;
};

// "未知图案类型，未生成替代图案: " followed by the type.
class UnknownPatternType : public std::runtime_error {
 public:
  explicit UnknownPatternType(const std::string& type)
      : std::runtime_error("未知图案类型，未生成替代图案: " + type) {}
};

class PatternEngine final : public PatternHost {
 public:
  explicit PatternEngine(raster::Config snapshot, PatternEngineOptions options = {});

  const raster::Config& config() const override { return config_; }
  raster::Config get_pattern_specific_config(const std::string& key, const raster::Config& default_value) override;
  imaging::Image create_pattern_image(const PatternMask& mask, int width, int height) override;

  // The pattern layer: registry first, then the designer's own table.
  imaging::Image generate_pattern(int width, int height);
  std::optional<imaging::Image> generate_pattern_from_registry(const std::string& pattern_type, int width, int height);
  uint32_t apply_stable_pattern_seed(const std::string& pattern_type, int width, int height);
  std::string stable_pattern_seed_text(const std::string& pattern_type, int width, int height);

  std::string get_current_pattern_color();
  std::string background_color() const;
  // The background of the editor's mode colours: the known mode colour, else
  // the configuration's `custom_bg_color`, else "#F7F7F7".
  std::string mode_bg_color() const;
  cv::Mat apply_global_param_effects_to_mask(const cv::Mat& mask);
  cv::Mat stabilize_extreme_pattern_mask(const cv::Mat& mask, int width, int height);

  // What the last stabilisation did (for tests and diagnostics).
  const StabilizationTrace& last_stabilization() const { return last_trace_; }

 private:
  std::string current_type() const;
  raster::Config config_;
  PatternEngineOptions options_;
  StabilizationTrace last_trace_;
};

}  // namespace kelvora::designer

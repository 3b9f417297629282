#pragma once
// Pattern names and the default slider values of every pattern type.
#include "raster/pattern_config.hpp"

#include <map>
#include <string>
#include <vector>

namespace kelvora::designer {

struct SliderDefaults {
  int density;
  int intensity;
  int size;
};

// The defaults table: 41 types with their own row (a new map on every call).
std::map<std::string, SliderDefaults> get_pattern_defaults();

// Legacy names still accepted: "问心圆" → "同心圆" and three more.
const std::map<std::string, std::string>& pattern_alias_map();

// Blanks trimmed, then mapped through the alias table.
std::string normalize_pattern_type(const std::string& pattern_type);

// True only for the trimmed name "锯齿条纹".
bool is_zigzag_pattern_family(const std::string& pattern_type);

// The three slider defaults of a type as an object {pattern_density,
// pattern_intensity, pattern_size} keeping each value's int/float kind. For a
// type without a row, the registry class's own defaults; building that
// throwaway generator seeds the calling thread's random sources from `config`.
raster::Config resolve_pattern_defaults(const raster::Config& config, const std::string& pattern_type);

// The 64 pattern types (52 registry keys first, then the designer's own 12).
const std::vector<std::string>& designer_own_pattern_types();

}  // namespace kelvora::designer

/*
 * Keeps the zigzag parameter ranges in one table and turns loosely typed config values into legal
 * ones. Clamping and formatting look the name up in that table first, so an unknown name throws
 * before the value is used.
 */
#include "tools/designer/core/patterns/zigzag_style_config.hpp"

#include "core/numeric.hpp"

#include <algorithm>
#include <cmath>

namespace kelvora::designer {

const std::map<std::string, ZigzagParamSpec>& zigzag_param_specs() {
  static const std::map<std::string, ZigzagParamSpec> specs = {
      {"zigzag_density", {0.2, 3.0, 0.01, 2}},
      {"zigzag_height", {5.0, 60.0, 0.1, 1}},
      {"zigzag_width", {2.0, 20.0, 0.1, 1}},
      {"zigzag_gap", {1.0, 30.0, 0.1, 1}},
  };
  return specs;
}

std::string resolve_zigzag_pattern_type(const std::string&) { return "锯齿条纹"; }

Config get_zigzag_defaults(const std::string&) {
  Config d = Config::object();
  d["zigzag_density"] = 0.5;
  d["zigzag_height"] = 60.0;
  d["zigzag_width"] = 8.9;
  d["zigzag_gap"] = 6.4;
  return d;
}

ZigzagParamSpec get_zigzag_param_spec(const std::string& name) {
  const auto& specs = zigzag_param_specs();
  auto it = specs.find(name);
  if (it == specs.end()) throw UnknownZigzagParam(name);
  return it->second;
}

double clamp_zigzag_param(const std::string& name, const Config& value, const std::optional<Config>& fallback) {
  const ZigzagParamSpec range = get_zigzag_param_spec(name);
  // Booleans are refused up front, so true never counts as 1.
  std::optional<double> v = value.is_boolean() ? std::nullopt : raster::as_number(value);
  if (!v || std::isnan(*v)) {
    // A fallback that holds no number either ends at the minimum.
    v = fallback ? raster::as_number(*fallback) : std::optional<double>(range.min);
    if (!v || std::isnan(*v)) v = range.min;
  }
  double x = std::clamp(*v, range.min, range.max);
  // Steps are counted from the minimum: height 12.34 is 73.4 steps above 5, snaps to 73 and gives
  // 12.3. The second clamp and the final rounding remove floating-point residue.
  const double k = numeric::round_half_even((x - range.min) / range.step);
  x = range.min + k * range.step;
  x = std::clamp(x, range.min, range.max);
  return numeric::round_to(x, range.decimals);
}

std::string format_zigzag_value(const std::string& name, double value) {
  return numeric::fixed_text(value, get_zigzag_param_spec(name).decimals);
}

}  // namespace kelvora::designer

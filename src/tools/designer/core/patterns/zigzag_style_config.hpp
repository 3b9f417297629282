#pragma once
// The four zigzag parameters: ranges, slider steps, shown decimals, defaults,
// and the clamp-and-snap rule every reader and writer of a zigzag value uses.
#include "raster/pattern_config.hpp"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelvora::designer {

using raster::Config;

struct ZigzagParamSpec {
  double min;
  double max;
  double step;
  int decimals;
};

// A name outside the four parameters: "Unknown zigzag param: {name}".
class UnknownZigzagParam : public std::out_of_range {
 public:
  explicit UnknownZigzagParam(const std::string& name) : std::out_of_range("Unknown zigzag param: " + name) {}
};

const std::map<std::string, ZigzagParamSpec>& zigzag_param_specs();

// Every type resolves to "锯齿条纹".
std::string resolve_zigzag_pattern_type(const std::string& pattern_type);
// zigzag_density, zigzag_height, zigzag_width, zigzag_gap of "锯齿条纹" (a fresh copy).
Config get_zigzag_defaults(const std::string& pattern_type = {});
ZigzagParamSpec get_zigzag_param_spec(const std::string& name);
// The value as a number, clamped and snapped to the parameter's step; the
// fallback (else the minimum) when it holds no number.
double clamp_zigzag_param(const std::string& name, const Config& value,
                          const std::optional<Config>& fallback = std::nullopt);
std::string format_zigzag_value(const std::string& name, double value);

}  // namespace kelvora::designer

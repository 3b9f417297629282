#pragma once
// Configuration values as the pattern engine sees them. A configuration is an
// insertion-ordered JSON object, so that an integer stays an integer and a
// float a float: the seed texts tell "55" from "55.0".
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kelvora::raster {

using Config = nlohmann::ordered_json;

// The text a stored value contributes to a seed: integers "55", floats
// "55.0" (shortest round-trip form), texts unchanged, booleans "True"/"False",
// a missing value "None".
std::string seed_value_text(const Config& v);

// A value read as a fractional number: numbers, booleans (1/0) and texts that
// hold a decimal number (blanks around allowed). Nothing otherwise.
std::optional<double> as_number(const Config& v);

// A value read as an integer (a float is cut towards zero, a text must hold an integer).
std::optional<long long> as_integer(const Config& v);

// Truth of a stored flag: false for false, 0, 0.0, "", null, empty containers.
bool is_truthy(const Config& v);

// `cfg[key]` when cfg is an object holding key, else `def`.
Config get_or(const Config& cfg, const std::string& key, const Config& def);

// The text form of a value as a log or a label would show it.
std::string display_text(const Config& v);

// Sum of the Unicode code points of a UTF-8 text; a byte that is not valid
// UTF-8 counts as its own value.
long long code_point_sum(const std::string& utf8);

// CRC-32 (zlib) of the bytes of a text.
uint32_t crc32_of(const std::string& text);

}  // namespace kelvora::raster

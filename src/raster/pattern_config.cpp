/*
 * Reads loosely typed configuration values as texts, numbers, integers or flags, and reduces texts
 * to checksums. The readers look at the stored JSON type first and parse only strings, reporting
 * an unusable value as an empty optional. The functions keep no state and can be called in any
 * order.
 */
#include "raster/pattern_config.hpp"

#include "core/numeric.hpp"
#include "core/utf8.hpp"

#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kelvora::raster {

std::string seed_value_text(const Config& v) {
  if (v.is_number_integer()) {
    // nlohmann counts unsigned values as integers too, so they are taken out first: one above the
    // int64_t range would change its value in the signed branch.
    if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
    return numeric::int_text(v.get<int64_t>());
  }
  if (v.is_number_float()) return numeric::float_text(v.get<double>());
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // Arrays and objects contribute their compact JSON text.
  return v.dump();
}

namespace {
std::string trim(const std::string& s) {
  // The casts below matter because isspace is undefined for negative char values, which UTF-8
  // bytes can be. A text of blanks only comes out empty.
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}
}  // namespace

std::optional<double> as_number(const Config& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    // The whole text must be consumed: "12.5" is accepted, but "12px" stops at the p and is
    // refused.
    if (end != t.c_str() + t.size()) return std::nullopt;
    // strtod also reads hexadecimal floats, which a typed number never is.
    if (t.find_first_of("xX") != std::string::npos) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

std::optional<long long> as_integer(const Config& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Beyond about 9.2e18 no long long holds the value (the cast would be undefined).
    if (!std::isfinite(d) || std::abs(d) >= 9.2e18) return std::nullopt;
    // 2.7 becomes 2 and -2.7 becomes -2.
    return static_cast<long long>(std::trunc(d));
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    const std::string t = trim(v.get<std::string>());
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(t.c_str(), &end, 10);
    // errno is set when the number does not fit a long long. The text "12.5" is refused because
    // parsing stops at the point, although the float 12.5 is read as 12.
    if (end != t.c_str() + t.size() || errno != 0) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

// A string counts by its length alone, so "0" and "false" are true.
bool is_truthy(const Config& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.empty();
}

Config get_or(const Config& cfg, const std::string& key, const Config& def) {
  if (!cfg.is_object()) return def;
  auto it = cfg.find(key);
  if (it == cfg.end()) return def;
  // A key that holds null yields that null, not the default.
  return *it;
}

std::string display_text(const Config& v) { return seed_value_text(v); }

// The order of characters does not matter: "AB" and "BA" both give 65 + 66 = 131.
long long code_point_sum(const std::string& s) {
  long long sum = 0;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8_at(s, i);
    sum += c.valid ? c.cp : static_cast<unsigned char>(s[i]);  // a stray byte counts as itself
    i += c.size;
  }
  return sum;
}

uint32_t crc32_of(const std::string& text) {
  // A call with a null buffer returns zlib's starting value for the checksum.
  uLong c = ::crc32(0L, Z_NULL, 0);
  c = ::crc32(c, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size()));
  return static_cast<uint32_t>(c);
}

}  // namespace kelvora::raster

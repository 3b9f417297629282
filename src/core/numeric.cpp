/*
 * Rounds, divides and prints numbers by fixed rules; no function keeps state, so calls need no
 * order. Rounding to decimals goes through printed text and back, while rounding to whole numbers
 * follows the current floating-point mode. The remainders start from the truncating result and add
 * the divisor once when the signs disagree.
 */
#include "core/numeric.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelvora::numeric {

double round_half_even(double x) {
  if (!std::isfinite(x)) return x;
  return std::nearbyint(x);  // default rounding mode is to-nearest-even
}

int64_t round_half_even_int(double x) {
  // x must be finite and within int64_t's range: NaN and infinity pass through the rounding
  // unchanged, and casting them is undefined.
  return static_cast<int64_t>(round_half_even(x));
}

double round_to(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // printf rounds the exact binary value correctly (glibc), ties to even;
  // parsing the decimal text back gives the nearest double to that decimal.
  if (ndigits >= 0) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits > 300 ? 300 : ndigits, x);
    return std::strtod(buf, nullptr);
  }
  // Negative ndigits rounds left of the point: 1250 with -2 gives p = 100, and 12.5 goes to 12,
  // hence 1200.
  const double p = std::pow(10.0, -ndigits);
  return round_half_even(x / p) * p;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  // -7 / 2 truncates to -3 with remainder -1; the signs of a and b differ, so q becomes -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double floor_fmod_reference(double a, double b) {
  double r = std::fmod(a, b);
  if (r != 0.0 && ((r < 0) != (b < 0))) r += b;
  if (r == 0.0) r = std::copysign(0.0, b);
  return r;
}

float floor_fmodf_reference(float a, float b) {
  float r = std::fmod(a, b);
  if (r != 0.0f && ((r < 0) != (b < 0))) r += b;
  return r;
}

int clamp_to_int(double v, int lo, int hi) {
  // NaN fails every ordered comparison and would reach the cast, so it is tested by name.
  if (std::isnan(v) || v <= double(lo)) return lo;
  if (v >= double(hi)) return hi;
  return static_cast<int>(v);
}

std::string int_text(int64_t v) { return std::to_string(v); }

std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form, then laid out like repr().
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    s.erase(0, 1);
  }
  const auto epos = s.find('e');
  std::string mant = s.substr(0, epos);
  const int exp = std::atoi(s.c_str() + epos + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  std::string out;
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    // 1234.5 arrives as digits 12345 with exp 3, so int_len is 4 and the point follows the fourth
    // digit; 1200 has digits 12 and gains two zeros.
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  }
  return neg ? "-" + out : out;
}

std::string fixed_text(double v, int decimals) {
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace kelvora::numeric

#pragma once
// Numeric rules that pictures and seeds depend on. Keeping them in one place
// means every module rounds, divides and prints numbers the same way on every
// platform.
#include <cmath>
#include <cstdint>
#include <string>

namespace kelvora::numeric {

// Round to the nearest integer, ties to the even neighbour (2.5 -> 2, 3.5 -> 4).
double round_half_even(double x);
// round_half_even as an integer.
int64_t round_half_even_int(double x);

// Round to `ndigits` decimals, deciding on the exact binary value of x
// (so 2.675 -> 2.67, because 2.675 is stored as 2.67499999...). Ties to even.
double round_to(double x, int ndigits);

// Floored division and remainder: the remainder takes the sign of the divisor.
int64_t floor_div(int64_t a, int64_t b);
int64_t floor_mod(int64_t a, int64_t b);

// The floored remainder of doubles: std::fmod, then, when its sign differs
// from the divisor's, the divisor added (one rounding); a zero takes the
// divisor's sign. floor_fmod_reference is that rule as written; floor_fmod
// gives bit for bit the same result faster (pattern generators call it per
// pixel, and inlined in a loop the reciprocal of a fixed divisor is worked
// out once). For a finite positive divisor and a quotient below 2^52,
// q = floor(a * (1 / b)) is the floored quotient n, n + 1 or n - 1, and
// r = a - q * b in one fused multiply-add is exact, or rounded exactly as the
// reference rounds its r + b; q = n + 1 leaves r below 0 (exact), put right by
// adding b, and q = n - 1 leaves r at b or above, where the reference decides.
double floor_fmod_reference(double a, double b);
inline double floor_fmod(double a, double b) {
  if (b > 0.0 && b < HUGE_VAL) {
    const double t = a * (1.0 / b);
    if (std::fabs(t) < 4503599627370496.0) {
      double q = static_cast<double>(static_cast<int64_t>(t));
      if (q > t) q -= 1.0;
      double r = std::fma(-q, b, a);
      if (r < 0.0) r += b;
      if (r < b) return r == 0.0 ? 0.0 : r;
    }
  }
  return floor_fmod_reference(a, b);
}

// The same rule for floats (the float-coordinate generators): std::fmod of the
// floats, then the divisor added in float when the signs differ (a zero keeps
// fmod's sign). The quick path works in doubles: with q = floor(a * (1 / b)),
// |q| < 2^29, q * b is exact, and a - q * b is exact or (|a| < b, q = -1) the
// sum of two floats, rounded once more to float without a double-rounding
// error (53 >= 2 * 24 + 2). Only a remainder in [0, b) is taken; anything
// else (q off by one, a zero) goes to the reference.
float floor_fmodf_reference(float a, float b);
inline float floor_fmodf(float a, float b) {
  if (b > 0.0f && b < HUGE_VALF) {
    const double t = static_cast<double>(a) * (1.0 / static_cast<double>(b));
    if (std::fabs(t) < 536870912.0) {
      double q = static_cast<double>(static_cast<int64_t>(t));
      if (q > t) q -= 1.0;
      const double r = static_cast<double>(a) - q * static_cast<double>(b);
      if (r > 0.0 && r < static_cast<double>(b)) return static_cast<float>(r);
    }
  }
  return floor_fmodf_reference(a, b);
}

// A float becoming an 8-bit value: clipped to [0, 255], then truncated (not rounded).
inline uint8_t to_u8(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 255.0) return 255;
  return static_cast<uint8_t>(v);
}

// A number from outside (a file, a setting) becoming an int: clamped to
// [lo, hi] first, then truncated toward zero, so that no value is converted
// out of range. NaN gives lo.
int clamp_to_int(double v, int lo, int hi);

// Shortest text that reads back as the same double, in the form used by JSON
// files and seed texts: an integral float keeps ".0" ("55.0"), exponents appear
// below 1e-4 and from 1e16 ("1e-05", "1e+16"), "inf"/"nan" for the specials.
std::string float_text(double v);
// An integer is written without a decimal point ("55").
std::string int_text(int64_t v);

// Fixed number of decimals, rounded on the exact binary value, ties to even ("%.2f").
std::string fixed_text(double v, int decimals);

}  // namespace kelvora::numeric

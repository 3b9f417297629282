#pragma once
// Numeric rules that pictures and seeds depend on. Keeping them in one place
// means every module rounds, divides and prints numbers the same way on every
// platform.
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
double floor_fmod(double a, double b);

// A float becoming an 8-bit value: clipped to [0, 255], then truncated (not rounded).
uint8_t to_u8(double v);

// Shortest text that reads back as the same double, in the form used by JSON
// files and seed texts: an integral float keeps ".0" ("55.0"), exponents appear
// below 1e-4 and from 1e16 ("1e-05", "1e+16"), "inf"/"nan" for the specials.
std::string float_text(double v);
// An integer is written without a decimal point ("55").
std::string int_text(int64_t v);

// Fixed number of decimals, rounded on the exact binary value, ties to even ("%.2f").
std::string fixed_text(double v, int decimals);

}  // namespace kelvora::numeric

/*
 * Pins rounding, floored division, narrowing and number texts to values worked out by hand, so a
 * change in how ties, signs or range ends are treated shows at once. The floating remainder is
 * checked differently: a quick form runs against a slower-path reference on fixed edge cases and
 * then on generated ones, in double and in float. The tests share no state and can run in any
 * order.
 */
#include "core/numeric.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace kelvora::numeric;

TEST(Numeric, RoundHalfEven) {
  struct Case { double in, out; };
  for (auto c : {Case{0.5, 0}, Case{1.5, 2}, Case{2.5, 2}, Case{-0.5, -0.0}, Case{-1.5, -2},
                 Case{2.4999, 2}, Case{2.5001, 3}, Case{-2.5, -2}}) {
    EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
  }
  // The two ties go opposite ways, up to 606 and down to 604, because the even neighbour wins;
  // rounding halves upwards would give 605 for the second.
  EXPECT_EQ(round_half_even_int(605.5), 606);
  EXPECT_EQ(round_half_even_int(604.5), 604);
}

TEST(Numeric, RoundToDecimalsUsesExactBinaryValue) {
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // stored as 2.67499999...
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // exact tie, to even
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(55.04, 1), 55.0);
  // Negative decimals round left of the point: 1234.5 is 123.45 tens, which gives 123 tens.
  EXPECT_EQ(round_to(1234.5, -1), 1230.0);
}

TEST(Numeric, FlooredDivisionAndRemainder) {
  EXPECT_EQ(floor_div(7, 2), 3);
  // -3.5 floors to -4, where C++'s own division would give -3. The remainder then takes the
  // divisor's sign: -7 - (-4 * 2) = 1.
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(7, -2), -4);
  EXPECT_EQ(floor_mod(-7, 2), 1);
  EXPECT_EQ(floor_mod(7, -2), -1);
  EXPECT_EQ(floor_fmod(-1.5, 1.0), 0.5);
  EXPECT_EQ(floor_fmod(-6.0, 3.0), 0.0);
}

// The quick floored remainder must be the reference bit for bit, signed
// zeros included: the generators' lines fall on these values.
TEST(Numeric, QuickFlooredRemainderIsTheReferenceBitForBit) {
  std::mt19937_64 rng(20261215);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<std::pair<double, double>> cases = {
      {-1e-30, 10.0}, {1e-30, 10.0}, {-0.0, 3.0},  {0.0, 3.0},    {-6.0, 3.0},  {6.0, 3.0},
      {-1e300, 7.0},  {1e300, 7.0},  {5.0, 1e-320}, {-5.0, 1e-320}, {1.0, 0.0},  {1.0, -2.0},
      {3.0, HUGE_VAL}, {-3.0, HUGE_VAL}, {HUGE_VAL, 2.0}, {std::nan(""), 2.0}, {2.0, std::nan("")}};
  const double divisors[] = {0.1, 1.0 / 3.0, 0.7071067811865476, 2.0 * M_PI, 6.4, 14.0, 57.3, 1e-7, 1e7};
  for (int k = 0; k < 400000; ++k) {
    // The added 1e-3 keeps the divisor off zero. Odd k also means case 1 or 3 below, so listed
    // divisors meet near multiples and tiny values.
    const double b = k % 2 ? divisors[k % 9] : std::ldexp(std::fabs(unit(rng)) + 1e-3, int(rng() % 40) - 20);
    const double n = std::trunc(unit(rng) * std::ldexp(1.0, int(rng() % 50)));
    double a = n * b;
    switch (k % 4) {  // near a multiple, just off it, anywhere, tiny
      case 0: break;
      // One representable step either side of the product is where the floored quotient can change
      // by one.
      case 1: a = std::nextafter(a, (rng() & 1) ? HUGE_VAL : -HUGE_VAL); break;
      case 2: a = unit(rng) * std::ldexp(1.0, int(rng() % 60) - 10); break;
      // For a tiny negative value, adding the divisor rounds to the divisor itself.
      default: a = unit(rng) * 1e-20; break;
    }
    cases.emplace_back(a, b);
  }
  int differing = 0;
  for (const auto& [a, b] : cases) {
    const double quick = floor_fmod(a, b), ref = floor_fmod_reference(a, b);
    // Bits are compared because == would accept -0.0 for 0.0; NaNs match whatever their payload.
    const bool same = std::isnan(ref) ? std::isnan(quick) : std::bit_cast<uint64_t>(quick) == std::bit_cast<uint64_t>(ref);
    // Every mismatch is counted, but just the first four are printed.
    if (!same && ++differing < 5) ADD_FAILURE() << std::hexfloat << a << " mod " << b << ": " << quick << " vs " << ref;
    const float af = static_cast<float>(a), bf = static_cast<float>(b);
    const float qf = floor_fmodf(af, bf), rf = floor_fmodf_reference(af, bf);
    const bool same_f = std::isnan(rf) ? std::isnan(qf) : std::bit_cast<uint32_t>(qf) == std::bit_cast<uint32_t>(rf);
    if (!same_f && ++differing < 5) ADD_FAILURE() << std::hexfloat << af << " modf " << bf << ": " << qf << " vs " << rf;
  }
  // Float multiples of float divisors and their neighbours.
  for (int k = 0; k < 200000; ++k) {
    const float bf = static_cast<float>(std::ldexp(std::fabs(unit(rng)) + 1e-3, int(rng() % 24) - 12));
    // At most 2^23 in size, so the whole number is exact in a float.
    const float nf = std::trunc(static_cast<float>(unit(rng)) * std::ldexp(1.0f, int(rng() % 24)));
    float af = nf * bf;
    if (k % 3 == 1) af = std::nextafter(af, (rng() & 1) ? HUGE_VALF : -HUGE_VALF);
    if (k % 3 == 2) af = static_cast<float>(unit(rng)) * 1e-30f;
    const float qf = floor_fmodf(af, bf), rf = floor_fmodf_reference(af, bf);
    // No NaN branch is needed: the dividend is finite and the divisor finite and above zero.
    if (std::bit_cast<uint32_t>(qf) != std::bit_cast<uint32_t>(rf) && ++differing < 5)
      ADD_FAILURE() << std::hexfloat << af << " modf " << bf << ": " << qf << " vs " << rf;
  }
  EXPECT_EQ(differing, 0);
}

TEST(Numeric, TruncatesToEightBits) {
  EXPECT_EQ(to_u8(241.99), 241);
  EXPECT_EQ(to_u8(-3), 0);
  EXPECT_EQ(to_u8(300), 255);
  EXPECT_EQ(to_u8(std::nan("")), 0);
}

TEST(Numeric, NumberTexts) {
  struct Case { double v; const char* text; };
  for (auto c : {Case{55, "55.0"}, Case{64, "64.0"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"},
                 Case{1e-5, "1e-05"}, Case{1e16, "1e+16"}, Case{123456789012345.0, "123456789012345.0"},
                 Case{0.0001, "0.0001"}, Case{1.0 / 3, "0.3333333333333333"}, Case{0.0, "0.0"}}) {
    EXPECT_EQ(float_text(c.v), c.text);
  }
  EXPECT_EQ(int_text(55), "55");
  EXPECT_EQ(fixed_text(25, 2), "25.00");
  EXPECT_EQ(fixed_text(0.125, 2), "0.12");
}

TEST(Numeric, ClampsBeforeNarrowingToInt) {
  struct Case {
    double in;
    int out;
  };
  constexpr int kMax = std::numeric_limits<int>::max();
  constexpr int kMin = std::numeric_limits<int>::min();
  // The bound has to be applied while the value is still a double, since converting 3e9 or
  // infinity to int is undefined. NaN gives the lower bound.
  for (auto c : {Case{2.9, 2}, Case{-2.9, -2}, Case{1e300, kMax}, Case{-1e300, kMin}, Case{3e9, kMax},
                 Case{std::numeric_limits<double>::infinity(), kMax}, Case{std::nan(""), kMin},
                 Case{double(kMax), kMax}, Case{double(kMin), kMin}}) {
    EXPECT_EQ(clamp_to_int(c.in, kMin, kMax), c.out) << c.in;
  }
  EXPECT_EQ(clamp_to_int(99.0, 1, 10), 10);
  EXPECT_EQ(clamp_to_int(-5.0, 1, 10), 1);
}

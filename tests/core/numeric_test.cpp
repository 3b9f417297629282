#include "core/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace kelvora::numeric;

TEST(Numeric, RoundHalfEven) {
  struct Case { double in, out; };
  for (auto c : {Case{0.5, 0}, Case{1.5, 2}, Case{2.5, 2}, Case{-0.5, -0.0}, Case{-1.5, -2},
                 Case{2.4999, 2}, Case{2.5001, 3}, Case{-2.5, -2}}) {
    EXPECT_EQ(round_half_even(c.in), c.out) << c.in;
  }
  EXPECT_EQ(round_half_even_int(605.5), 606);
  EXPECT_EQ(round_half_even_int(604.5), 604);
}

TEST(Numeric, RoundToDecimalsUsesExactBinaryValue) {
  EXPECT_EQ(round_to(2.675, 2), 2.67);  // stored as 2.67499999...
  EXPECT_EQ(round_to(0.125, 2), 0.12);  // exact tie, to even
  EXPECT_EQ(round_to(0.375, 2), 0.38);
  EXPECT_EQ(round_to(55.04, 1), 55.0);
  EXPECT_EQ(round_to(1234.5, -1), 1230.0);
}

TEST(Numeric, FlooredDivisionAndRemainder) {
  EXPECT_EQ(floor_div(7, 2), 3);
  EXPECT_EQ(floor_div(-7, 2), -4);
  EXPECT_EQ(floor_div(7, -2), -4);
  EXPECT_EQ(floor_mod(-7, 2), 1);
  EXPECT_EQ(floor_mod(7, -2), -1);
  EXPECT_EQ(floor_fmod(-1.5, 1.0), 0.5);
  EXPECT_EQ(floor_fmod(-6.0, 3.0), 0.0);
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

#include "tools/designer/core/patterns/guarded_math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

using namespace kelvora::designer::gm;

// The margins the generators give their comparisons rest on these bounds.
TEST(GuardedMath, QuickFunctionsStayWithinTheirBounds) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> wide(-1e4, 1e4), unit(-1.0, 1.0), gain(-6.0, 6.0);
  double worst_sin = 0, worst_cos = 0, worst_atan = 0, worst_tanh = 0, worst_table_sin = 0, worst_table_atan = 0;
  for (int k = 0; k < 2000000; ++k) {
    const double x = k % 2 ? wide(rng) : unit(rng) * 8.0;
    double s, c;
    quick_sincos(x, s, c);
    worst_sin = std::max(worst_sin, std::fabs(s - std::sin(x)) / (2e-11 + 3e-16 * std::fabs(x)));
    worst_cos = std::max(worst_cos, std::fabs(c - std::cos(x)) / (2e-11 + 3e-16 * std::fabs(x)));
    const double ya = unit(rng) * std::pow(10.0, double(k % 7) - 3), xa = unit(rng) * std::pow(10.0, double(k % 5) - 2);
    worst_atan = std::max(worst_atan, std::fabs(quick_atan2(ya, xa) - std::atan2(ya, xa)) / 1e-11);
    worst_table_atan = std::max(worst_table_atan, std::fabs(table_atan2(ya, xa) - std::atan2(ya, xa)) / 5e-9);
    worst_table_sin = std::max(worst_table_sin, std::fabs(table_sin(x) - std::sin(x)) / 3e-7);
    const double z = gain(rng);
    worst_tanh = std::max(worst_tanh, std::fabs(quick_tanh(z) - std::tanh(z)) / 1e-15);
  }
  EXPECT_LE(worst_sin, 1.0);
  EXPECT_LE(worst_cos, 1.0);
  EXPECT_LE(worst_atan, 1.0);
  EXPECT_LE(worst_tanh, 1.0);
  EXPECT_LE(worst_table_sin, 1.0);
  EXPECT_LE(worst_table_atan, 1.0);
  // The quadrants of atan2, signed zeros included, are the library's.
  const double pts[][2] = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}, {-0.0, -1}, {1, -1}, {-1, -1}, {0.0, 0.0}, {-0.0, -0.0}};
  for (const auto& p : pts) {
    EXPECT_NEAR(quick_atan2(p[0], p[1]), std::atan2(p[0], p[1]), 1e-11) << p[0] << "," << p[1];
    EXPECT_NEAR(table_atan2(p[0], p[1]), std::atan2(p[0], p[1]), 5e-9) << p[0] << "," << p[1];
  }
  EXPECT_EQ(std::signbit(quick_atan2(-0.0, -1.0)), std::signbit(std::atan2(-0.0, -1.0)));
  EXPECT_EQ(std::signbit(table_atan2(-0.0, -1.0)), std::signbit(std::atan2(-0.0, -1.0)));
}

TEST(GuardedMath, CloseCallsAreDecidedExactly) {
  // A rule whose quick side lands 1e-13 from its bound is decided by the exact policy.
  int exact_runs = 0;
  auto rule = [&](auto& m) {
    if constexpr (std::is_same_v<std::decay_t<decltype(m)>, ExactMath>) ++exact_runs;
    return m.less(m.sin(1.0), std::sin(1.0) + 1e-13, 1e-9);
  };
  EXPECT_TRUE(guarded(rule));
  EXPECT_EQ(exact_runs, 1);
  auto clear = [&](auto& m) { return m.less(m.sin(1.0), 0.5, 1e-9); };
  EXPECT_FALSE(guarded(clear));
  EXPECT_EQ(exact_runs, 1);
}

// The rosette mesh's margins rest on these bounds of the float functions.
TEST(GuardedMath, VectorFloatFunctionsStayWithinTheirBounds) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<float> wide(-1e3f, 1e3f), unit(-1.0f, 1.0f);
  double worst_sin = 0, worst_atan = 0;
  for (int k = 0; k < 2000000; ++k) {
    const float x = k % 2 ? wide(rng) : unit(rng) * 8.0f;
    worst_sin = std::max(worst_sin, std::fabs(vector_sinf(x) - std::sin(static_cast<double>(x))) / 1e-6);
    const float ya = unit(rng) * std::pow(10.0f, float(k % 5) - 2), xa = unit(rng) * std::pow(10.0f, float(k % 3) - 1);
    if (xa == 0.0f) continue;
    const double exact = std::atan2(static_cast<double>(ya), static_cast<double>(xa));
    worst_atan = std::max(worst_atan, std::fabs(vector_atan2f(ya, xa) - exact) / 1e-6);
  }
  // The quadrants' edges and the octants' meeting line.
  for (const float x : {0.0f, -0.0f, 1.5707964f, -1.5707964f, 3.1415927f, 4.712389f, -4.712389f, 6.2831855f})
    worst_sin = std::max(worst_sin, std::fabs(vector_sinf(x) - std::sin(static_cast<double>(x))) / 1e-6);
  for (const auto& [ya, xa] : {std::pair{1.0f, 1.0f}, {-1.0f, 1.0f}, {1.0f, -1.0f}, {-1.0f, -1.0f}, {0.0f, -1.0f},
                               {1e-7f, 1.0f}, {1.0f, 1e-7f}, {-1.0f, -1e-7f}, {0.41421357f, 1.0f}})
    worst_atan = std::max(worst_atan, std::fabs(vector_atan2f(ya, xa) - std::atan2(double(ya), double(xa))) / 1e-6);
  EXPECT_LE(worst_sin, 1.0);
  EXPECT_LE(worst_atan, 1.0);
}

// The row form of the level cells answers what the single look-up answers,
// bit for bit: inside cells, on and near their edges, outside the range and
// for a value that is not a number.
TEST(GuardedMath, LevelRowAnswersAsLevel) {
  const LevelCells cells(-1.0001, 1.0001, 4096, [](double m) { return 255.0 * ((0.85 * std::tanh(2.2 * m) + 1.0) / 2.0); });
  std::vector<double> values = {-2.0, -1.0001, -1.0, 0.0, -0.0, 1.0, 1.0001, 1.0002, 5.0, std::nan("")};
  const double width = 2.0002 / 4096;
  for (int c = 0; c <= 4096; c += 7)
    for (const double off : {0.0, 1e-10, -1e-10, 2e-9, 0.5 * width}) values.push_back(-1.0001 + c * width + off);
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> any(-1.1, 1.1);
  for (int k = 0; k < 20000; ++k) values.push_back(any(rng));
  std::vector<double> row(values.size());
  cells.level_row(values.data(), row.data(), static_cast<int>(values.size()), 1e-9);
  int vouched = 0;
  for (size_t k = 0; k < values.size(); ++k) {
    const double single = cells.level(values[k], 1e-9);
    EXPECT_EQ(std::memcmp(&row[k], &single, sizeof single), 0) << "m = " << values[k];
    vouched += single >= 0.0;
  }
  EXPECT_GT(vouched, 10000);  // the table is not answered by -1 alone
}

#include "core/random.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

using kelvora::Random;

namespace {
std::string sequence_text(uint32_t seed) {
  Random r(seed);
  std::string s;
  for (int i = 0; i < 4; ++i) s += std::to_string(r.next_u32()) + ",";
  for (int i = 0; i < 4; ++i) s += std::to_string(r.random()) + ",";
  for (int i = 0; i < 4; ++i) s += std::to_string(r.randint(-5, 17)) + ",";
  for (int i = 0; i < 3; ++i) s += std::to_string(r.normal()) + ",";
  return s;
}
}  // namespace

TEST(Random, EngineMatchesTheMersenneTwisterReference) {
  Random r(5489u);
  uint32_t v = 0;
  for (int i = 0; i < 10000; ++i) v = r.next_u32();
  EXPECT_EQ(v, 4123659995u);
}

// Single draws and runs of every length, across many renewals of the state,
// give the standard engine's sequence for the same seed.
TEST(Random, SingleAndBulkDrawsFollowTheStandardEngine) {
  for (uint32_t seed : {0u, 1u, 42u, 5489u, 0xffffffffu, 2654435769u}) {
    std::mt19937 reference(seed);
    kelvora::Mt19937 engine(seed);
    std::vector<uint32_t> run;
    size_t length = 0;
    for (int step = 0; step < 400; ++step) {
      length = (length * 7 + 13) % 1500;  // 0 to 1499 words: within, across and beyond one state
      run.assign(length, 0);
      engine.fill(run.data(), run.size());
      for (size_t i = 0; i < run.size(); ++i) ASSERT_EQ(run[i], reference()) << "seed " << seed << " step " << step;
      ASSERT_EQ(engine(), reference()) << "seed " << seed << " step " << step;
    }
  }
  // Doubles in bulk are the doubles drawn one by one.
  Random one(42), bulk(42);
  std::vector<double> values(3001);
  one.next_u32();
  bulk.next_u32();  // an odd start: the pairs straddle the runs
  bulk.random(values.data(), values.size());
  for (double v : values) ASSERT_EQ(v, one.random());
  EXPECT_EQ(bulk.next_u32(), one.next_u32());
}

TEST(Random, KnownValuesForSeed42) {
  Random r(42);
  EXPECT_EQ(r.next_u32(), 1608637542u);
  Random a(42);
  // 53-bit double from two draws; the same formula the array libraries use.
  EXPECT_DOUBLE_EQ(a.random(), 0.3745401188473625);
}

TEST(Random, ConversionsStayInRange) {
  Random r(7);
  for (int i = 0; i < 10000; ++i) {
    const double d = r.random();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
    const auto k = r.randint(3, 9);
    ASSERT_GE(k, 3);
    ASSERT_LT(k, 9);
  }
  EXPECT_EQ(r.randint(5, 5), 5);
  EXPECT_EQ(r.randint(5, 6), 5);
}

TEST(Random, NormalHasUnitSpread) {
  Random r(1);
  double sum = 0, sq = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double x = r.normal();
    sum += x;
    sq += x * x;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.03);
  EXPECT_NEAR(sq / n, 1.0, 0.05);
}

TEST(Random, ReseedingRestartsTheSequence) {
  Random r(99);
  const double first = r.normal();
  r.normal();
  r.normal();  // leaves a cached value behind
  r.seed(99);
  EXPECT_EQ(r.normal(), first);
}

// The same seed gives the same sequence in another process.
TEST(Random, SameSequenceInAChildProcess) {
  if (const char* child = std::getenv("KELVORA_RANDOM_CHILD")) {
    std::printf("SEQ:%s\n", sequence_text(static_cast<uint32_t>(std::atoi(child))).c_str());
    return;
  }
  std::string cmd = "KELVORA_RANDOM_CHILD=1234 /proc/" + std::to_string(getpid()) +
                    "/exe --gtest_filter=Random.SameSequenceInAChildProcess";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 512> buf{};
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  const auto pos = out.find("SEQ:");
  ASSERT_NE(pos, std::string::npos) << out;
  const std::string child_seq = out.substr(pos + 4, out.find('\n', pos) - pos - 4);
  EXPECT_EQ(child_seq, sequence_text(1234));
}

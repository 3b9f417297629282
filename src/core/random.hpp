#pragma once
// Portable random numbers: a Mersenne Twister engine with our own conversions,
// so that the same seed gives the same textures with every standard library.
// (std::*_distribution outputs differ between implementations; the engine's
// raw output sequence does not.)
#include <cstdint>
#include <cmath>
#include <random>
#include <vector>

namespace kelvora {

class Random {
 public:
  explicit Random(uint32_t seed = 5489u) { this->seed(seed); }

  void seed(uint32_t s) {
    engine_.seed(s);
    has_gauss_ = false;
  }

  uint32_t next_u32() { return static_cast<uint32_t>(engine_()); }

  // Uniform double in [0, 1) with 53 random bits.
  double random() {
    const uint32_t a = next_u32() >> 5;
    const uint32_t b = next_u32() >> 6;
    return (a * 67108864.0 + b) * (1.0 / 9007199254740992.0);
  }

  double uniform(double lo, double hi) { return lo + (hi - lo) * random(); }

  // Integer in [lo, hi) by masked rejection (no modulo bias). hi <= lo gives lo.
  int64_t randint(int64_t lo, int64_t hi) {
    if (hi <= lo) return lo;
    const uint64_t range = static_cast<uint64_t>(hi - lo) - 1;
    if (range == 0) return lo;
    uint64_t mask = range;
    mask |= mask >> 1;
    mask |= mask >> 2;
    mask |= mask >> 4;
    mask |= mask >> 8;
    mask |= mask >> 16;
    mask |= mask >> 32;
    uint64_t v;
    if (range <= 0xffffffffULL) {
      do {
        v = next_u32() & mask;
      } while (v > range);
    } else {
      do {
        v = ((static_cast<uint64_t>(next_u32()) << 32) | next_u32()) & mask;
      } while (v > range);
    }
    return lo + static_cast<int64_t>(v);
  }

  // Standard normal value (polar method; the second value of a pair is kept).
  double normal() {
    if (has_gauss_) {
      has_gauss_ = false;
      return gauss_;
    }
    double x1, x2, r2;
    do {
      x1 = 2.0 * random() - 1.0;
      x2 = 2.0 * random() - 1.0;
      r2 = x1 * x1 + x2 * x2;
    } while (r2 >= 1.0 || r2 == 0.0);
    const double f = std::sqrt(-2.0 * std::log(r2) / r2);
    gauss_ = f * x1;
    has_gauss_ = true;
    return f * x2;
  }

  double normal(double mean, double sd) { return mean + sd * normal(); }

  // Fisher-Yates shuffle, drawing from the end as the usual array shuffle does.
  template <typename T>
  void shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; --i) {
      const size_t j = static_cast<size_t>(randint(0, static_cast<int64_t>(i)));
      std::swap(v[i - 1], v[j]);
    }
  }

 private:
  std::mt19937 engine_;
  bool has_gauss_ = false;
  double gauss_ = 0.0;
};

}  // namespace kelvora

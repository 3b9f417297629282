#pragma once
// Portable random numbers: a Mersenne Twister engine with our own conversions,
// so that the same seed gives the same textures with every standard library.
// (std::*_distribution outputs differ between implementations; the engine's
// raw output sequence does not.) Each thread also has two random sources of
// its own (below), so renders on two threads never disturb each other's
// sequences.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <vector>

namespace kelvora {

// The 32-bit Mersenne Twister (MT19937): the same seeding and the same output
// sequence as std::mt19937. The state is renewed in three plain loops over
// the whole array, which the compiler turns into vector operations, and
// `fill` tempers a run of outputs in one loop; the standard engine renews and
// tempers one word at a time, which is most of the cost of a random texture.
class Mt19937 {
 public:
  static constexpr int kN = 624;
  static constexpr int kM = 397;

  explicit Mt19937(uint32_t s = 5489u) { seed(s); }

  void seed(uint32_t s) {
    mt_[0] = s;
    for (int i = 1; i < kN; ++i) mt_[i] = 1812433253u * (mt_[i - 1] ^ (mt_[i - 1] >> 30)) + static_cast<uint32_t>(i);
    index_ = kN;
  }

  uint32_t operator()() {
    if (index_ >= kN) renew();
    return temper(mt_[index_++]);
  }

  // The next n outputs, in order.
  void fill(uint32_t* out, size_t n) {
    while (n > 0) {
      if (index_ >= kN) renew();
      const size_t k = std::min(n, static_cast<size_t>(kN - index_));
      const uint32_t* src = mt_ + index_;
      for (size_t j = 0; j < k; ++j) out[j] = temper(src[j]);
      index_ += static_cast<int>(k);
      out += k;
      n -= k;
    }
  }

 private:
  static uint32_t temper(uint32_t y) {
    y ^= y >> 11;
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    return y ^ (y >> 18);
  }
  static uint32_t twist(uint32_t upper_of, uint32_t lower_of, uint32_t far) {
    const uint32_t y = (upper_of & 0x80000000u) | (lower_of & 0x7fffffffu);
    return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
  }
  // Every word from the old words after it and the new ones before it, in
  // the order the algorithm defines: first the words whose far partner is
  // still old, then those whose far partner is already new (227 words back,
  // more than a vector), then the last word, which wraps to the first.
  void renew() {
    for (int i = 0; i < kN - kM; ++i) mt_[i] = twist(mt_[i], mt_[i + 1], mt_[i + kM]);
    for (int i = kN - kM; i < kN - 1; ++i) mt_[i] = twist(mt_[i], mt_[i + 1], mt_[i + kM - kN]);
    mt_[kN - 1] = twist(mt_[kN - 1], mt_[0], mt_[kM - 1]);
    index_ = 0;
  }

  uint32_t mt_[kN];
  int index_ = kN;
};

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

  // The next n values of random(), in order (one per pixel of a row, say).
  void random(double* out, size_t n) {
    uint32_t words[512];
    while (n > 0) {
      const size_t k = std::min(n, sizeof words / sizeof words[0] / 2);
      engine_.fill(words, 2 * k);
      for (size_t j = 0; j < k; ++j)
        out[j] = ((words[2 * j] >> 5) * 67108864.0 + (words[2 * j + 1] >> 6)) * (1.0 / 9007199254740992.0);
      out += k;
      n -= k;
    }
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
  Mt19937 engine_;
  bool has_gauss_ = false;
  double gauss_ = 0.0;
};

// The two random sources of the calling thread: the array source (what the
// designer's pattern generators and the edge fade draw from) and the standard
// source (drawn on by later steps of the same render, such as text
// fragmentation). A render seeds them on its own thread before it draws; no
// other thread ever sees them.
Random& thread_array_random();
Random& thread_standard_random();
// Seeds both of the calling thread's sources with one seed.
void seed_thread_random(uint32_t seed);

}  // namespace kelvora

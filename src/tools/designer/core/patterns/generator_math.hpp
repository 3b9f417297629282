#pragma once
// Small helpers shared by the generator families.
#include "raster/pattern_config.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>

namespace kelvora::designer::gm {

using raster::Config;

// v mapped from 0 -> a to 100 -> b, held at the ends.
inline double lerp(double v, double a, double b) { return a + (b - a) * std::clamp(v / 100.0, 0.0, 1.0); }
// Nearest integer, halves to even.
inline double rint(double v) { return std::nearbyint(v); }

inline Config defaults(int d, int i, int s) {
  return Config{{"pattern_density", d}, {"pattern_intensity", i}, {"pattern_size", s}};
}

// Rows computed independently (only for generators that draw no random
// numbers), through the one parallel_for (core/parallel.hpp): on up to
// thread_limit() threads, inline inside another parallel call.
void parallel_rows(int height, const std::function<void(int)>& row_fn);

void apply_lut(cv::Mat& mask, const uint8_t lut[256]);

}  // namespace kelvora::designer::gm

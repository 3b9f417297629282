#include "tools/designer/core/patterns/wave_generator.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/generator_math.hpp"
#include "tools/designer/core/patterns/guarded_math.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace kelvora::designer {

namespace {
using numeric::floor_fmod;

// The five-way interference at full size, where the grey level only meets
// the threshold: a pixel is lit where grey_of(sum) > threshold, and grey_of
// rises with the float sum of the five sines, so it is lit exactly where that
// sum reaches the smallest float `boundary` that passes. The sum is taken in
// doubles from per-column and per-row sines (sin(a + b) = sin a cos b +
// cos a sin b), which differ from the float rule's sum by the float roundings
// of its arguments at most; only pixels within that bound of the boundary
// (about two in a thousand) work the float rule out.
template <typename GreyOf>
cv::Mat pentad_threshold_mask(int width, int height, float k, const float ca[5], const float sa[5], const float ph[5],
                              int threshold, GreyOf grey_of) {
  auto lit = [&](float acc) { return grey_of(acc) > static_cast<float>(threshold); };
  // Floats in order as integers, for a bisection over every float between.
  auto key_of = [](float f) {
    int32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b >= 0 ? static_cast<int64_t>(b) : static_cast<int64_t>(INT32_MIN) - b;
  };
  auto float_of = [](int64_t key) {
    const int32_t b = key >= 0 ? static_cast<int32_t>(key) : static_cast<int32_t>(static_cast<int64_t>(INT32_MIN) - key);
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
  };
  // The sum of five sines lies within [-5, 5] (with float roundings).
  double boundary;
  if (lit(-6.0f)) {
    boundary = -std::numeric_limits<double>::infinity();
  } else if (!lit(6.0f)) {
    boundary = std::numeric_limits<double>::infinity();
  } else {
    int64_t off = key_of(-6.0f), on = key_of(6.0f);
    while (on - off > 1) {
      const int64_t mid = off + (on - off) / 2;
      (lit(float_of(mid)) ? on : off) = mid;
    }
    boundary = float_of(on);
  }

  // The float rule's argument k * (x * ca + y * sa) + ph takes up to four
  // roundings of relative size 2^-24 on values up to `reach`, its sine and
  // the four float additions a few more: the margin is twice their sum.
  const double u = std::ldexp(1.0, -24);
  const double reach = std::fabs(static_cast<double>(k)) * (width + height) + 3.0;
  const double margin = 2.0 * (5.0 * (4.0 * u * reach + u) + 20.0 * u) + 1e-9;

  std::vector<double> col_sin(static_cast<size_t>(5) * width), col_cos(static_cast<size_t>(5) * width);
  for (int j = 0; j < 5; ++j)
    for (int x = 0; x < width; ++x) {
      const double a = static_cast<double>(k) * (static_cast<double>(x) * ca[j]);
      col_sin[static_cast<size_t>(j) * width + x] = std::sin(a);
      col_cos[static_cast<size_t>(j) * width + x] = std::cos(a);
    }
  cv::Mat mask(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    const float fy = static_cast<float>(y);
    double row_sin[5], row_cos[5];
    for (int j = 0; j < 5; ++j) {
      const double b = static_cast<double>(k) * (static_cast<double>(y) * sa[j]) + ph[j];
      row_sin[j] = std::sin(b);
      row_cos[j] = std::cos(b);
    }
    thread_local std::vector<double> sum;
    sum.assign(static_cast<size_t>(width), 0.0);
    double* s = sum.data();
    for (int j = 0; j < 5; ++j) {
      const double* cs = col_sin.data() + static_cast<size_t>(j) * width;
      const double* cc = col_cos.data() + static_cast<size_t>(j) * width;
      const double rc = row_cos[j], rs = row_sin[j];
      for (int x = 0; x < width; ++x) s[x] += cs[x] * rc + cc[x] * rs;
    }
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      if (s[x] >= boundary + margin) {
        row[x] = 255;
      } else if (s[x] < boundary - margin) {
        row[x] = 0;
      } else {
        const float fx = static_cast<float>(x);
        float acc = 0.0f;
        for (int j = 0; j < 5; ++j) acc += std::sin(k * (fx * ca[j] + fy * sa[j]) + ph[j]);
        row[x] = lit(acc) ? 255 : 0;
      }
    }
  });
  return mask;
}

cv::Mat bent_stripes(int width, int height, double d, double i, double s, bool triangle) {
  const double phi = d * 0.002;
  const double A = s * 0.3;
  const double W = std::max(3.0, i * 0.2);
  const long long P = phi > 0 ? static_cast<long long>(std::trunc(1.0 / phi)) : 50;
  const uint8_t level = i != 100.0 ? static_cast<uint8_t>(std::clamp(std::trunc(255.0 * i / 100.0), 0.0, 255.0)) : 255;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    const double t = static_cast<double>(y % P) / static_cast<double>(P);
    double tri = triangle ? (t < 0.5 ? 2 * t : 2 - 2 * t) : t;
    if (triangle) tri = std::pow(tri, 0.7);
    const double offset = std::trunc(tri * A);
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x)
      if (floor_fmod(x + offset, 2 * W) < W) row[x] = level;
  }
  return mask;
}

uint8_t dim_below_80(double i) { return i < 80 ? static_cast<uint8_t>(std::trunc(255.0 * (0.6 + i / 200.0))) : 255; }
}  // namespace

Config TriangleWavePatternGenerator::get_default_config() const { return gm::defaults(30, 50, 50); }
Config SawtoothWavePatternGenerator::get_default_config() const { return gm::defaults(30, 50, 50); }

imaging::Image TriangleWavePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 30), i = param("pattern_intensity", 50), s = param("pattern_size", 50);
  return create_pattern_image(bent_stripes(width, height, d, i, s, true), width, height);
}

imaging::Image SawtoothWavePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 30), i = param("pattern_intensity", 50), s = param("pattern_size", 50);
  return create_pattern_image(bent_stripes(width, height, d, i, s, false), width, height);
}

Config ShearWavePatternGenerator::get_default_config() const { return gm::defaults(42, 65, 40); }

imaging::Image ShearWavePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 42), i = param("pattern_intensity", 65), s = param("pattern_size", 40);
  const double P = std::max(8.0, 100.0 - d);
  const double k = 2 * M_PI / P, m = s / 100.0 * 0.9;
  const double threshold = 0.15 + (50.0 - i) / 300.0;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double shift = m * (y - height / 2.0);
    for (int x = 0; x < width; ++x) {
      const double arg = k * (x + shift);
      if (gm::guarded([&](auto& q) { return q.less(threshold, q.sin(arg), 1e-9); })) row[x] = 255;
    }
  });
  return create_pattern_image(mask, width, height);
}

Config DoubleSpiralPatternGenerator::get_default_config() const { return gm::defaults(68, 76, 40); }

imaging::Image DoubleSpiralPatternGenerator::draw(int width, int height) {
  const double d = std::clamp(param("pattern_density", 68), 0.0, 100.0);
  const double i = std::clamp(param("pattern_intensity", 76), 0.0, 100.0);
  const double s = std::clamp(param("pattern_size", 40), 0.0, 100.0);
  const double cx = width / 2.0, cy = height / 2.0;
  const double P = std::max(5.0, gm::lerp(d, 36, 6.5) * gm::lerp(s, 0.82, 1.18));
  const double n = std::clamp(gm::rint(gm::lerp(s, 2, 7)), 2.0, 7.0);
  const double k = P * n / (2 * M_PI);
  const double b = std::clamp(gm::lerp(i, 0.58, 2.2) * gm::lerp(s, 0.88, 1.18), 0.5, 0.34 * P);
  const uint8_t V = static_cast<uint8_t>(std::trunc(gm::lerp(i, 150, 255)));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = y - cy;
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx;
      const double r = std::sqrt(dx * dx + dy * dy) + 0.001;
      // A quick angle (within 5e-9; k is at most 47) and quick remainders; a
      // band within 2e-6 of its edge is worked out exactly.
      const bool on = gm::guarded([&](auto& q) {
        const double kt = k * q.atan2(dy, dx);
        const double p1 = q.remainder(r - kt, P), p2 = q.remainder(r + kt, P);
        return q.less_equal(std::min(p1, P - p1), b / 2, 2e-6) || q.less_equal(std::min(p2, P - p2), b / 2, 2e-6);
      });
      if (on) row[x] = V;
    }
  });
  return create_pattern_image(mask, width, height);
}

Config PentadInterferencePatternGenerator::get_default_config() const {
  return Config{{"pattern_density", 55.0}, {"pattern_intensity", 65}, {"pattern_size", 40}};
}

imaging::Image PentadInterferencePatternGenerator::draw(int width, int height) {
  const double d = std::clamp(param("pattern_density", 55.0), 0.0, 100.0);
  const double i = std::clamp(param("pattern_intensity", 65), 0.0, 100.0);
  const double s = std::clamp(param("pattern_size", 40), 0.0, 100.0);
  const double N = static_cast<double>(width) * height;
  const int divisor = N > 3000000 ? 3 : (N > 1200000 ? 2 : 1);
  const int gh = std::max(2, height / divisor), gw = std::max(2, width / divisor);
  const double P = std::max(6.0, gm::lerp(d, 96, 18) * gm::lerp(s, 0.42, 1.55));
  const float k = static_cast<float>(2 * M_PI / P);
  float ca[5], sa[5], ph[5];
  for (int j = 0; j < 5; ++j) {
    const double a = j * 2 * M_PI / 5;
    ca[j] = static_cast<float>(std::cos(a));
    sa[j] = static_cast<float>(std::sin(a));
    ph[j] = static_cast<float>(0.72 * j);
  }
  // The grey level rises with the float sum of the five sines. The sum is
  // taken with table sines of the same float arguments (within 3e-6 of the
  // float sum); its level comes from level cells of the exact float rule, else
  // from a quick tanh unless within 1e-3 of a step, else from the exact rule.
  auto grey_of = [](float acc) {
    const float a = acc / 5.0f;
    return std::trunc((std::tanh(1.6f * a) + 1.0f) * 127.5f);
  };
  const int threshold = 127 + static_cast<int>(std::trunc((50.0 - i) * 1.6));
  if (gh == height && gw == width) {
    return create_pattern_image(pentad_threshold_mask(width, height, k, ca, sa, ph, threshold, grey_of), width, height);
  }
  const gm::LevelCells cells(-5.001, 5.001, 4096, [&](double acc) { return grey_of(static_cast<float>(acc)); });
  cv::Mat grey(gh, gw, CV_8UC1);
  gm::parallel_rows(gh, [&](int y) {
    uint8_t* row = grey.ptr<uint8_t>(y);
    const float fy = static_cast<float>(y);
    for (int x = 0; x < gw; ++x) {
      const float fx = static_cast<float>(x);
      float args[5];
      double quick = 0.0;
      for (int j = 0; j < 5; ++j) {
        args[j] = k * (fx * ca[j] + fy * sa[j]) + ph[j];
        quick += gm::table_sin(args[j]);
      }
      double level = cells.level(quick, 2e-5);
      if (level < 0.0) {
        const double v = (gm::quick_tanh(1.6 * (quick / 5.0)) + 1.0) * 127.5;
        const double f = v - std::floor(v);
        if (f > 1e-3 && f < 1.0 - 1e-3) {
          level = std::floor(v);
        } else {
          float acc = 0.0f;
          for (int j = 0; j < 5; ++j) acc += std::sin(args[j]);
          level = grey_of(acc);
        }
      }
      row[x] = static_cast<uint8_t>(level);
    }
  });
  if (gh != height || gw != width) {
    cv::Mat full;
    cv::resize(grey, full, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
    grey = full;
  }
  cv::Mat mask;
  cv::threshold(grey, mask, threshold, 255, cv::THRESH_BINARY);
  return create_pattern_image(mask, width, height);
}

Config HalftoneAnglePatternGenerator::get_default_config() const { return gm::defaults(55, 70, 40); }

imaging::Image HalftoneAnglePatternGenerator::draw(int width, int height) {
  const double d = param("pattern_density", 55), i = param("pattern_intensity", 70), s = param("pattern_size", 40);
  const double S = std::max(6.0, 70.0 - d);
  const double div = 6.0 + std::max(0.0, std::min(8.0, std::floor((100.0 - s) / 12.0)));
  const double r = std::max(2.0, std::floor(S / div));
  const double ca = std::cos(0.26), sa = std::sin(0.26);
  const uint8_t level = dim_below_80(i);
  // Quick remainders (within 1e-12; the dot's distance is the same on both
  // sides of a cell edge, so only the distance compared with the radius can
  // be a close call, within 1e-8).
  auto in_dot = [&](auto& q, double x, double y, double c, double sn) {
    const double gx = q.remainder(x * c + y * sn, S) - S / 2;
    const double gy = q.remainder(-x * sn + y * c, S) - S / 2;
    return q.less(gx * gx + gy * gy, r * r, 1e-8);
  };
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const bool on = gm::guarded([&](auto& q) { return in_dot(q, x, y, ca, sa) || in_dot(q, x, y, ca, -sa); });
      if (on) row[x] = level;
    }
  });
  return create_pattern_image(mask, width, height);
}

}  // namespace kelvora::designer

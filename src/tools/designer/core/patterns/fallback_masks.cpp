/*
 * Computes CV_8UC1 masks from the density, intensity and size sliders, each function standing
 * alone and returning a newly made matrix. Most evaluate a formula per pixel and compare it with a
 * threshold that depends on intensity, giving 0 or 255; the crosshatch uses one ink level and the
 * diagonal moiré gives continuous greys. Only the random dots and the dither use the random source
 * passed in, and the dither also reseeds it, which affects later draws from that source.
 */
#include "tools/designer/core/patterns/fallback_masks.hpp"

#include "core/numeric.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace kelvora::designer {

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

cv::Mat fallback_swirl_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity, s = v.size;
  const double cx = width / 2.0, cy = height / 2.0;
  // Both lengths shrink as density rises and have floors: density 75 gives a falloff of 45 pixels
  // and a wavelength of 15, and from density 80 the wavelength stays at 10.
  const double falloff = std::max(20.0, 120.0 - d);
  const double k = 2.0 * kPi / std::max(10.0, 90.0 - d);
  // Higher intensity lowers the cut and widens the bands: 50 gives 0.2, 80 gives 0.1.
  const double threshold = 0.2 + (50.0 - i) / 300.0;
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = y - cy;
    for (int x = 0; x < width; ++x) {
      const double dx = x - cx;
      const double rho = std::sqrt(dx * dx + dy * dy) + 0.001;
      // The twist added to the pixel's own angle fades with distance. The projection below then
      // equals the distance times the cosine of the twist, so the value depends on distance alone
      // and the bands are rings around the centre, slightly wider apart near it. At size 100 the
      // twist stays under 0.5 radians.
      const double tau = std::atan2(dy, dx) + (s / 200.0) * std::exp(-rho / falloff);
      row[x] = std::sin(k * (dx * std::cos(tau) + dy * std::sin(tau))) > threshold ? 255 : 0;
    }
  }
  return mask;
}

// Reach of a dot on each side of its seed pixel. Size 20 and intensity 40 give 2 + 1 = 3, so a
// square of 7 by 7 pixels.
int fallback_random_dots_half_size(const SliderValues& v) {
  return std::max(1, static_cast<int>(std::floor(v.size / 10.0))) +
         std::max(0, static_cast<int>(std::floor(v.intensity / 25.0)));
}

cv::Mat fallback_random_dots_mask(int width, int height, const SliderValues& v, double randomness, Random& rng) {
  // Chance that a pixel becomes a seed: density 60 gives 0.017.
  const double seed_prob = 0.005 + v.density / 5000.0;
  cv::Mat seeds = cv::Mat::zeros(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = seeds.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x)
      if (rng.random() < seed_prob) row[x] = 255;
  }
  // Shares the seed buffer rather than copying it. If no growing follows, the specks below are
  // written straight into it.
  cv::Mat mask = seeds;
  if (v.intensity > 30.0 || v.size > 10.0) {
    const int k = fallback_random_dots_half_size(v);
    mask = cv::Mat(height, width, CV_8UC1, cv::Scalar(0));  // a new buffer: the seeds are still read
    for (int y = 0; y < height; ++y) {
      const uint8_t* row = seeds.ptr<uint8_t>(y);
      for (int x = 0; x < width; ++x) {
        if (!row[x]) continue;
        // Squares are clipped at the image edges, and the upper bounds are exclusive, hence the +
        // 1.
        const int x0 = std::max(0, x - k), x1 = std::min(width, x + k + 1);
        const int y0 = std::max(0, y - k), y1 = std::min(height, y + k + 1);
        mask(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(255);
      }
    }
  }
  // Specks come after the growing step, so they stay single pixels. Randomness 60 gives each pixel
  // a chance of 0.005; at 50 or below no second round of draws is made.
  if (randomness > 50.0) {
    const double extra = (randomness - 50.0) / 2000.0;
    for (int y = 0; y < height; ++y) {
      uint8_t* row = mask.ptr<uint8_t>(y);
      for (int x = 0; x < width; ++x)
        if (rng.random() < extra) row[x] = 255;
    }
  }
  return mask;
}

cv::Mat fallback_dither_mask(int width, int height, const SliderValues& v, uint32_t random_seed, Random& rng) {
  // Tile side, from 2 to 16: density 25 gives 13.75, truncated to 13.
  const int b = std::max(2, std::min(16, static_cast<int>(std::trunc(20.0 - 0.25 * v.density))));
  const int c = std::max(1, static_cast<int>(std::trunc(0.1 * v.size)));
  // Seeding here makes the tile depend on random_seed and the sliders, not on earlier draws. Tile
  // values must be drawn before detail values, or the same seed gives another picture.
  rng.seed(random_seed);
  std::vector<int> tile(static_cast<size_t>(b) * b);
  for (int& t : tile) t = static_cast<int>(rng.randint(0, 256));
  if (c > 1) {
    const int e = std::max(1, b / 2);
    std::vector<int> detail(static_cast<size_t>(e) * e);
    for (int& t : detail) t = static_cast<int>(rng.randint(0, 128));
    for (int t = 0; t < c; ++t) {
      // Stamps the half-size detail along the tile's diagonal, wrapping its start and cutting it
      // off at the tile's edge. With b = 13 and e = 6 the starts are 0, 6, 12, 5. Taking the
      // maximum means a stamp can only raise a value.
      const int o = (t * e) % b;
      const int end = std::min(o + e, b);
      for (int yy = o; yy < end; ++yy)
        for (int xx = o; xx < end; ++xx)
          tile[yy * b + xx] = std::max(tile[yy * b + xx], detail[(yy - o) * e + (xx - o)]);
    }
  }
  // Intensity 0 gives 228, 40 gives 148 and 100 gives 28, so the clamp acts only on intensities
  // outside 0 to 100.
  const double threshold = std::clamp(128.0 - 100.0 * (v.intensity - 50.0) / 50.0, 0.0, 255.0);
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const int* trow = &tile[static_cast<size_t>(y % b) * b];
    for (int x = 0; x < width; ++x) row[x] = trow[x % b] > threshold ? 255 : 0;
  }
  // The tile ignored the render's seed; what draws next on this thread must
  // not repeat the tile's sequence either.
  std::random_device entropy;
  // From here on, draws from this source can no longer be reproduced from the render's seed.
  rng.seed(entropy());
  return mask;
}

cv::Mat fallback_crosshatch_mask(int width, int height, const SliderValues& v) {
  const double g = std::max(5.0, 0.3 * v.density);
  // Line width grows with size up to 5, the smallest spacing. At size 100 with density 16 or less
  // the two are equal and the whole mask is ink.
  const double w = std::max(1.0, 0.05 * v.size);
  const double f = v.intensity / 100.0;
  const uint8_t ink = f != 1.0 ? numeric::to_u8(255.0 * f) : 255;
  const double c45 = std::cos(45.0 * kPi / 180.0), s45 = std::sin(45.0 * kPi / 180.0);
  const double c135 = std::cos(135.0 * kPi / 180.0), s135 = std::sin(135.0 * kPi / 180.0);
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      const bool a = numeric::floor_fmod(x * c45 + y * s45, g) < w;
      // This projection is negative where x exceeds y. A plain fmod would give negative remainders
      // there, all below w, and fill that half with ink.
      const bool b = numeric::floor_fmod(x * c135 + y * s135, g) < w;
      row[x] = (a || b) ? ink : 0;
    }
  }
  return mask;
}

cv::Mat fallback_pentad_interference_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity, s = v.size;
  // Widened before multiplying so that large sizes do not overflow int.
  const long long n = static_cast<long long>(width) * height;
  const int divisor = n > 3000000 ? 3 : (n > 1200000 ? 2 : 1);
  // Large images are computed on a coarser grid: 2000 by 1000 uses 1000 by 500. The wavelength
  // counts grid pixels, so a divisor of 2 doubles it in the finished mask.
  const int gh = std::max(2, height / divisor), gw = std::max(2, width / divisor);
  const double k = 2.0 * kPi / std::max(12.0, 110.0 - std::trunc(d));
  float ca[5], sa[5], phase[5];
  for (int j = 0; j < 5; ++j) {
    const double a = j * 2.0 * kPi / 5.0;
    ca[j] = static_cast<float>(std::cos(a));
    sa[j] = static_cast<float>(std::sin(a));
    phase[j] = static_cast<float>(j * s / 50.0);
  }
  cv::Mat grey(gh, gw, CV_8UC1);
  for (int y = 0; y < gh; ++y) {
    uint8_t* row = grey.ptr<uint8_t>(y);
    for (int x = 0; x < gw; ++x) {
      float acc = 0.0f;
      for (int j = 0; j < 5; ++j)
        acc += static_cast<float>(std::sin(k * (x * ca[j] + y * sa[j]) + phase[j]));
      acc /= 5.0f;
      // The mean of the five waves lies in -1 to 1; tanh steepens the middle and keeps the greys
      // at about 10 to 245.
      row[x] = numeric::to_u8((std::tanh(1.6 * acc) + 1.0) * 127.5);
    }
  }
  cv::Mat full = grey;
  // The grid size differs from the target here, so resize allocates a new buffer instead of
  // writing into its source. Thresholding afterwards places the edges at full resolution.
  if (gw != width || gh != height) cv::resize(grey, full, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
  const double threshold = 127.0 + std::trunc((50.0 - i) * 1.6);
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = full.ptr<uint8_t>(y);
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) row[x] = src[x] > threshold ? 255 : 0;
  }
  return mask;
}

// Compared with a squared distance in cell units. Intensity 70 gives 0.25, a radius of 0.5 that
// just touches the cell sides; higher intensity shrinks the dots, down to 0.15 at 100.
double fallback_halftone_threshold(double intensity) { return 0.15 + (100.0 - intensity) / 300.0; }

cv::Mat fallback_halftone_angle_mask(int width, int height, const SliderValues& v) {
  const double p = std::max(4.0, 50.0 - std::floor(v.density / 2.0));
  const double a = 15.0 * kPi / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  const double threshold = fallback_halftone_threshold(v.intensity);
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      // Position within a cell of the grid turned by 15 degrees, shifted to -0.5 to 0.5 so that
      // the dot sits in the cell's centre.
      const double u = numeric::floor_fmod(x * ca + y * sa, p) / p - 0.5;
      const double w = numeric::floor_fmod(-x * sa + y * ca, p) / p - 0.5;
      row[x] = u * u + w * w < threshold ? 255 : 0;
    }
  }
  return mask;
}

cv::Mat fallback_moire_diagonal_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity;
  const double p1 = 12.0 + 0.4 * d;
  // For densities from 0 up the second period is 12 percent longer, so the waves drift in and out
  // of step about every 9.3 first periods. Density 5 gives 14 and 15.68.
  const double p2 = p1 + std::max(0.9, 0.12 * p1);
  const double k1 = 2.0 * kPi / p1, k2 = 2.0 * kPi / p2;
  const double inv_sqrt2 = 1.0 / std::sqrt(2.0);
  // The value depends only on x + y: one lookup per diagonal.
  std::vector<uint8_t> diag(static_cast<size_t>(width) + height);
  uint8_t curve[256];
  for (int p = 0; p < 256; ++p) curve[p] = static_cast<uint8_t>(p);
  if (i != 100.0) {
    // Intensity acts as a gamma curve: 50 gives exponent 2, which takes 128 to 64. At 0 the
    // exponent is infinite and each level below 255 drops to 0.
    const float e = static_cast<float>(100.0 / i);
    for (int p = 0; p < 256; ++p)
      curve[p] = numeric::to_u8(255.0f * std::pow(static_cast<float>(p) / 255.0f, e));
  }
  for (size_t t = 0; t < diag.size(); ++t) {
    const double u = static_cast<double>(t) * inv_sqrt2;
    const double m = (std::sin(k1 * u) + std::sin(k2 * u)) / 2.0;
    // Steepens the summed waves but keeps n within about 0.05 to 0.95, so at intensity 100 the
    // mask reaches neither 0 nor 255.
    const double n = (0.9 * std::tanh(2.8 * m) + 1.0) / 2.0;
    diag[t] = curve[numeric::to_u8(255.0 * n)];
  }
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    // The largest index is width + height - 2, which fits the table's width + height entries.
    for (int x = 0; x < width; ++x) row[x] = diag[static_cast<size_t>(x + y)];
  }
  return mask;
}

}  // namespace kelvora::designer

/*
 * Turns slider values into single-channel 8-bit masks, one texture per mask function. Textures
 * with derived sizes first go through a layout function, which converts the sliders to pixel sizes
 * and limits them so that later loops and clamps get valid ranges; the mask function then decides
 * each pixel or rectangle from those numbers. The QR and chaos masks draw from the caller's
 * generator, so their order of draws is part of the result, while the others depend on their
 * arguments alone. Patterns built around the image centre share CentreGrid, and several sine and
 * angle tests run through gm::guarded, which settles near-threshold pixels with exact maths.
 */
#include "tools/designer/core/patterns/designer_masks.hpp"

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "tools/designer/core/patterns/guarded_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kelvora::designer {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Linear from a at 0 to b at 100, held at the ends.
double lerp100(double v, double a, double b) { return a + (b - a) * std::clamp(v, 0.0, 100.0) / 100.0; }

double clamp100(double v) { return std::clamp(v, 0.0, 100.0); }

// Offsets of every column and row from the centre (W/2, H/2, no half-pixel shift).
struct CentreGrid {
  // Width 4 gives dx of -2, -1, 0, 1 and width 5 gives -2.5 to 1.5, so an even size has a pixel
  // exactly on the centre and one more step to the left than to the right.
  std::vector<double> dx, dy;
  double cx, cy;
  CentreGrid(int width, int height) : dx(width), dy(height), cx(width / 2.0), cy(height / 2.0) {
    for (int x = 0; x < width; ++x) dx[x] = x - cx;
    for (int y = 0; y < height; ++y) dy[y] = y - cy;
  }
};

// Floored remainder for a positive modulus, without the cost of fmod; it can
// differ from fmod's exact remainder only in the last bits, which moves no
// pixel across a band edge except by a rounding hair.
inline double fmod_pos(double a, double m) {
  // For a = -1 and m = 5 the floor is -1, so r is 4. The two corrections keep r inside [0, m)
  // after rounding: a tiny negative a gives a sum that rounds to m itself, which must become 0.
  double r = a - m * std::floor(a / m);
  if (r < 0.0) r += m;
  if (r >= m) r -= m;
  return r;
}

// Sets the half-open rectangle [x0, x1) by [y0, y1), clipped to the mask, so callers may pass
// corners outside it. A rectangle left empty by clipping returns before the cv::Rect is built,
// since a negative width or height would be rejected there.
void fill_rect(cv::Mat& m, int x0, int y0, int x1, int y1, uint8_t v) {
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(m.cols, x1);
  y1 = std::min(m.rows, y1);
  if (x0 >= x1 || y0 >= y1) return;
  m(cv::Rect(x0, y0, x1 - x0, y1 - y0)).setTo(v);
}

}  // namespace

// ---- 二维码 -------------------------------------------------------------------

QrLayout qrcode_layout(const SliderValues& v) {
  // Higher density means smaller modules. Density 50 gives 25 - 12 = 13, and size 50 scales that
  // by 0.8 to 10.4, cut to a module of 10 and a corner mark of 30.
  const long long m0 = std::max<long long>(2, 25 - static_cast<long long>(std::floor(v.density / 4.0)));
  // The floor of 1 matters because the mask loops step by the module: density 100 with size 0
  // gives 2 * 0.3 = 0.6, which would truncate to a step of 0 and never end.
  const int m = static_cast<int>(std::max(1.0, std::trunc(static_cast<double>(m0) * (0.3 + v.size / 100.0))));
  return {m, 3 * m, v.intensity / 150.0};
}

// Fills the image with random modules, one draw for each, row by row and including those cut by
// the right and bottom edges, then lays three square frames over the corners. Changing the loop
// order or skipping cut modules would change the picture for a given generator state.
cv::Mat qrcode_mask(int width, int height, const SliderValues& v, Random& rng) {
  const QrLayout q = qrcode_layout(v);
  const int m = q.module;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  for (int y0 = 0; y0 < height; y0 += m) {
    for (int x0 = 0; x0 < width; x0 += m) {
      if (rng.random() < q.ink_prob) fill_rect(mask, x0, y0, x0 + m, y0 + m, 255);
    }
  }
  // The frames come after the random modules so that they cover them. Each is one module thick on
  // a three-module square, so the middle module keeps its random content.
  const int c = q.mark;
  const int corners[3][2] = {{0, 0}, {width - c, 0}, {0, height - c}};
  for (const auto& corner : corners) {
    const int px = corner[0], py = corner[1];
    // When the image is narrower or lower than a mark, the right or bottom position turns negative
    // and that mark is dropped. The top-left one stays and is cut to the image by ex and ey.
    if (px < 0 || py < 0) continue;
    const int ex = std::min(px + c, width), ey = std::min(py + c, height);
    fill_rect(mask, px, py, px + m, ey, 255);
    fill_rect(mask, ex - m, py, ex, ey, 255);
    fill_rect(mask, px, py, ex, py + m, 255);
    fill_rect(mask, px, ey - m, ex, ey, 255);
  }
  return mask;
}

// ---- 混沌 ---------------------------------------------------------------------

cv::Mat chaos_mask(int width, int height, const SliderValues& v, Random& rng) {
  // Layers four effects on one mask: scattered pixels, shifted row bars, discs and stars. They
  // share one generator, so adding or moving a draw in one layer changes the layers after it.
  const double d = v.density, i = v.intensity, s = v.size;
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  // The share of scattered pixels runs from 10 percent at density 0 to 30 percent at density 100.
  const double scatter = 0.1 + d / 500.0;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x)
      if (rng.random() < scatter) row[x] = 255;
  }
  const long long b = std::max<long long>(2, static_cast<long long>(std::floor(s / 10.0)));
  const long long j = std::max<long long>(2, static_cast<long long>(std::floor(i / 10.0)));
  for (int y = 0; y < height; ++y) {
    // A fresh width is drawn for each row, whether or not the row is filled, while the offset is
    // drawn just for filled rows. Row 10 with w = 3 gives 3, which is odd, so it is filled; with w
    // = 4 it gives 2 and is left alone.
    const long long w = rng.randint(b, b + 6);
    if (numeric::floor_div(y, w) % 2 != 0) {
      const long long o = rng.randint(-j, j + 1);
      // A positive offset trims the left end and a negative one the right end: at width 100, o = 3
      // fills columns 3 to 99 and o = -3 fills 0 to 96. The x0 < x1 test covers offsets wider than
      // the image.
      const int x0 = static_cast<int>(std::max<long long>(0, o));
      const int x1 = static_cast<int>(std::min<long long>(width, width + o));
      if (x0 < x1) mask.row(y).colRange(x0, x1).setTo(255);
    }
  }
  // Widening before the product keeps large images from overflowing int. A 500 by 400 image has
  // area 200000, giving 40 discs and later 25 stars.
  const long long area = static_cast<long long>(width) * height;
  const long long discs = area / 5000;
  const long long rb = std::max<long long>(2, static_cast<long long>(std::floor(s / 5.0)));
  for (long long n = 0; n < discs; ++n) {
    const long long px = rng.randint(0, width);
    const long long py = rng.randint(0, height);
    const long long r = rng.randint(rb, rb + 10);
    // The loops run over the disc's bounding box cut to the image, so a centre near or on the
    // border needs no further check before the row is written.
    for (long long y = std::max<long long>(0, py - r); y <= std::min<long long>(height - 1, py + r); ++y) {
      uint8_t* row = mask.ptr<uint8_t>(static_cast<int>(y));
      for (long long x = std::max<long long>(0, px - r); x <= std::min<long long>(width - 1, px + r); ++x) {
        if ((x - px) * (x - px) + (y - py) * (y - py) <= r * r) row[x] = 255;
      }
    }
  }
  // Star centres need 10 pixels of room on each side; a narrower image has none.
  if (width <= 20 || height <= 20) return mask;
  const long long stars = area / 8000;
  const long long pb = std::max<long long>(3, static_cast<long long>(std::floor(s / 4.0)));
  for (long long n = 0; n < stars; ++n) {
    const long long k = rng.randint(3, 7);
    const long long sx = rng.randint(10, width - 10);
    const long long sy = rng.randint(10, height - 10);
    // The k arms are spread evenly around the centre, and each draws its own length.
    for (long long t = 0; t < k; ++t) {
      const double a = 2.0 * kPi * static_cast<double>(t) / static_cast<double>(k);
      const long long r = rng.randint(pb, pb + 15);
      const long long vx = static_cast<long long>(std::trunc(sx + r * std::cos(a)));
      const long long vy = static_cast<long long>(std::trunc(sy + r * std::sin(a)));
      // An arm whose tip is outside the image is dropped whole, not shortened. Its length has
      // already been drawn, so dropping it does not shift the draws that follow.
      if (vx < 0 || vx >= width || vy < 0 || vy >= height) continue;
      const long long ux = vx - sx, uy = vy - sy;
      // The step count is the longer of the two axis distances, so the line moves at most one
      // pixel per step on either axis and has no gaps. The tip itself is left out: for ux = 6, uy
      // = 3 there are six points, starting at the centre.
      const long long len = std::max(std::llabs(ux), std::llabs(uy));
      for (long long tt = 0; tt < len; ++tt) {
        const long long px = static_cast<long long>(std::trunc(sx + static_cast<double>(ux) * tt / len));
        const long long py = static_cast<long long>(std::trunc(sy + static_cast<double>(uy) * tt / len));
        if (px >= 0 && px < width && py >= 0 && py < height) mask.at<uint8_t>(static_cast<int>(py), static_cast<int>(px)) = 255;
      }
    }
  }
  return mask;
}

// ---- 砖块纹 -------------------------------------------------------------------

BrickLayout brick_layout(const SliderValues& v) {
  // Size 50 and density 50 give bricks of 20 by 15 pixels with a shift of 10. The lower limits of
  // 10 and 5 also keep the loop steps in brick_mask above zero.
  const double bw = std::max(10.0, 0.4 * v.size);
  const double bh = std::max(5.0, 0.3 * v.density);
  return {static_cast<int>(std::trunc(bw)), static_cast<int>(std::trunc(bh)), static_cast<int>(std::trunc(bw / 2.0))};
}

// Paints courses of bricks over a joint-coloured ground, then scales the result by intensity.
// Unlike the masks that hold ink or 0, this one holds grey levels of the two colours; with a
// transparent background the colours are ignored and 255 and 0 are used.
cv::Mat brick_mask(int width, int height, const SliderValues& v, bool transparent_bg, const raster::Rgb& pattern_rgb,
                   const raster::Rgb& bg_rgb) {
  const BrickLayout b = brick_layout(v);
  // Face and joint values of the picture's grey (or alpha) channel.
  const uint8_t face = transparent_bg ? 255
                                      : imaging::luma(static_cast<uint8_t>(pattern_rgb[0]),
                                                      static_cast<uint8_t>(pattern_rgb[1]),
                                                      static_cast<uint8_t>(pattern_rgb[2]));
  const uint8_t joint = transparent_bg ? 0
                                       : imaging::luma(static_cast<uint8_t>(bg_rgb[0]), static_cast<uint8_t>(bg_rgb[1]),
                                                       static_cast<uint8_t>(bg_rgb[2]));
  cv::Mat mask(height, width, CV_8UC1, cv::Scalar(joint));
  for (long long y = 0, row = 0; y < height + b.brick_height; y += b.brick_height, ++row) {
    const bool odd = row % 2 == 1;
    // Odd courses start half a brick to the left of the image, so the first brick is cut: with
    // width 20 and shift 10 it covers columns 0 to 9. Both loops may run one brick past the far
    // edge, and the empty pieces are skipped below.
    for (long long x = odd ? -b.row_shift : 0; x < width + b.brick_width; x += b.brick_width) {
      const int x0 = static_cast<int>(std::max<long long>(0, x));
      const int x1 = static_cast<int>(std::min<long long>(width, x + b.brick_width));
      const int y0 = static_cast<int>(y);
      const int y1 = static_cast<int>(std::min<long long>(height, y + b.brick_height));
      if (x0 >= x1 || y0 >= y1) continue;
      fill_rect(mask, x0, y0, x1, y1, face);
      // The joint is a one-pixel border inside each brick, so neighbours form a two-pixel line and
      // a 20 by 15 brick keeps an 18 by 13 face. Pieces cut to two pixels or fewer stay solid, as
      // a border would leave no face.
      if (x1 - x0 > 2 && y1 - y0 > 2) {
        fill_rect(mask, x0, y0, x1, y0 + 1, joint);
        fill_rect(mask, x0, y1 - 1, x1, y1, joint);
        fill_rect(mask, x0, y0, x0 + 1, y1, joint);
        fill_rect(mask, x1 - 1, y0, x1, y1, joint);
      }
    }
  }
  // Scales face and joint alike, so intensity 50 turns a level of 200 into 100. The table works
  // out each of the 256 levels once instead of per pixel.
  const double f = v.intensity / 100.0;
  if (f != 1.0) {
    uint8_t lut[256];
    for (int k = 0; k < 256; ++k) lut[k] = numeric::to_u8(k * f);
    for (int y = 0; y < height; ++y) {
      uint8_t* r = mask.ptr<uint8_t>(y);
      for (int x = 0; x < width; ++x) r[x] = lut[r[x]];
    }
  }
  return mask;
}

// ---- 径向波纹 -----------------------------------------------------------------

cv::Mat radial_ripple_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity, s = v.size;
  const double lambda = std::max(8.0, 120.0 - d);
  // Ink falls where the sine exceeds this, so a lower threshold widens the rings. It runs from 0.2
  // at size 0 to -0.2 at size 100, and at size 50 half of each wavelength is inked.
  const double threshold = 0.2 - s / 250.0;
  uint8_t ink = 255;
  // Intensity 20 gives 153 and 50 gives 229; from 60 on the cap of 255 holds.
  if (i >= 20.0 && i <= 80.0) ink = numeric::to_u8(std::min(255.0, std::trunc(255.0 * (0.6 + (i - 20.0) / 100.0))));
  const CentreGrid g(width, height);
  cv::Mat mask(height, width, CV_8UC1);
  const double k = 2.0 * kPi / lambda;
  // Rings: one quarter worked out (quick sine, exact where it lies within 1e-9
  // of the threshold), the rest mirrored.
  gm::fill_mirrored(mask, width, height, [&](int x, int y) -> uint8_t {
    const double rho = std::sqrt(g.dx[x] * g.dx[x] + g.dy[y] * g.dy[y]);
    return gm::guarded([&](auto& m) { return m.less(threshold, m.sin(k * rho), 1e-9); }) ? ink : 0;
  });
  return mask;
}

// ---- 方形同心环 ---------------------------------------------------------------

SquareRingLayout concentric_square_layout(const SliderValues& v) {
  // With all sliders at 50 the period is 42.5 * 0.92 = 39.1 and the band about 1.73. The period
  // never drops below 4, so the band's upper limit is at least 1.68 and stays above the lower
  // limit of 0.55, as std::clamp requires.
  const double d = clamp100(v.density), i = clamp100(v.intensity), s = clamp100(v.size);
  const double period = std::max(4.0, lerp100(d, 78, 7) * lerp100(s, 0.46, 1.38));
  const double band = std::clamp(lerp100(i, 0.65, 2.9) * lerp100(s, 0.7, 1.25), 0.55, 0.42 * period);
  return {period, band, static_cast<int>(std::trunc(lerp100(i, 150, 255)))};
}

cv::Mat concentric_square_mask(int width, int height, const SliderValues& v) {
  const SquareRingLayout l = concentric_square_layout(v);
  const CentreGrid g(width, height);
  cv::Mat mask(height, width, CV_8UC1);
  const uint8_t ink = static_cast<uint8_t>(l.value);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double ady = std::abs(g.dy[y]);
    for (int x = 0; x < width; ++x) {
      // The larger of the two axis distances is constant along a square, which makes the rings
      // square. Taking the nearer of phi and period - phi centres the band on each multiple of the
      // period: at period 10, q = 9 lies 1 from a line.
      const double q = std::max(std::abs(g.dx[x]), ady);
      const double phi = fmod_pos(q, l.period);
      row[x] = std::min(phi, l.period - phi) <= l.band / 2.0 ? ink : 0;
    }
  }
  return mask;
}

// ---- 径向网点屏 ---------------------------------------------------------------

cv::Mat radial_halftone_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity, s = v.size;
  const double p = std::max(6.0, 64.0 - d);
  const double r0 = 1.8 + s / 12.0;
  const double norm = std::max(1.0, (width + height) / 2.0);
  // Dots grow with distance from the image centre, at a rate scaled by cell size and image size.
  // The floor of 1 on norm avoids dividing by zero for an empty image.
  const double growth = (0.5 + s / 120.0) * 0.45 * p / norm;
  const uint8_t ink = i < 80.0 ? numeric::to_u8(std::trunc(255.0 * (0.6 + i / 200.0))) : 255;
  const CentreGrid g(width, height);
  std::vector<double> gx(width);
  // Column offset from the middle of its cell: with p = 14, x = 0 gives -7 and x = 7 gives 0.
  // Cells are counted from the top-left corner, while dot growth is measured from the image
  // centre.
  for (int x = 0; x < width; ++x) gx[x] = numeric::floor_fmod(x, p) - p / 2.0;
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double gy = numeric::floor_fmod(y, p) - p / 2.0;
    const double gy2 = gy * gy;
    const double dy2 = g.dy[y] * g.dy[y];
    for (int x = 0; x < width; ++x) {
      const double rho = std::sqrt(g.dx[x] * g.dx[x] + dy2);
      // The radius comes from the pixel's own distance, not that of its cell's middle, so a dot is
      // slightly fuller on its outer side. The cap of 0.48 * p keeps neighbouring dots apart, and
      // since p is at least 6 it stays above 1.5.
      const double rad = std::clamp(r0 + rho * growth, 1.5, 0.48 * p);
      row[x] = gx[x] * gx[x] + gy2 <= rad * rad ? ink : 0;
    }
  }
  return mask;
}

// ---- 条纹扰动 -----------------------------------------------------------------

cv::Mat distorted_stripe_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity, s = v.size;
  const double period = std::max(8.0, 100.0 - 1.3 * d);
  const double f1 = 2.0 * kPi / std::max(40.0, 160.0 - 2.0 * d);
  const double f2 = 2.0 * kPi / std::max(48.0, 180.0 - 2.4 * d);
  // The wobble in pixels per unit of phi. As phi lies within -2 to 2, size 60 gives alpha 5 and
  // moves a stripe by up to 10 pixels.
  const double alpha = s / 12.0;
  // Higher intensity lowers the threshold and so widens the stripes: about 0.31 at 0, 0.15 at 50
  // and just under 0 at 100.
  const double threshold = 0.15 + (50.0 - i) / 320.0;
  std::vector<double> cx(width);
  for (int x = 0; x < width; ++x) cx[x] = std::cos(x * f2);
  cv::Mat mask(height, width, CV_8UC1);
  const double k = 2.0 * kPi / period;
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double sy = std::sin(y * f1);
    for (int x = 0; x < width; ++x) {
      const double phi = sy + cx[x];
      const double arg = k * (x + alpha * phi);
      // The sine has to go through m so that the guarded test can repeat the whole comparison with
      // the exact function when the quick value is too close to the threshold.
      row[x] = gm::guarded([&](auto& m) { return m.less(threshold, m.sin(arg), 1e-9); }) ? 255 : 0;
    }
  }
  return mask;
}

// ---- 双向干涉波 ---------------------------------------------------------------

cv::Mat bidirectional_interference_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity, s = v.size;
  const double period = std::max(8.0, 90.0 - d);
  const double k = 2.0 * kPi / period;
  // The two waves are tilted by this angle to either side of the horizontal axis, from 8 degrees
  // at size 0 to 28 at size 100.
  const double a = (8.0 + 0.2 * s) * kPi / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  const double threshold = 0.2 + (50.0 - i) / 250.0;
  // sin(a + b) + sin(a - b) = 2 sin(a) cos(b): per-column and per-row sines,
  // within 1e-12 of the per-pixel sum; a sum within 1e-9 of the threshold is
  // worked out again as the exact rule has it.
  std::vector<double> sin_x(width), cos_y(height);
  for (int x = 0; x < width; ++x) sin_x[x] = std::sin(k * (x * ca));
  for (int y = 0; y < height; ++y) cos_y[y] = std::cos(k * (y * sa));
  cv::Mat mask(height, width, CV_8UC1);
  // Rows can run in parallel because each writes its own row and the sine tables are finished
  // before and just read here.
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double ys = y * sa;
    for (int x = 0; x < width; ++x) {
      const double quick = 2.0 * sin_x[x] * cos_y[y];
      bool on = quick > threshold;
      if (std::fabs(quick - threshold) <= 1e-9) {
        const double xc = x * ca;
        on = std::sin(k * (xc + ys)) + std::sin(k * (xc - ys)) > threshold;
      }
      row[x] = on ? 255 : 0;
    }
  });
  return mask;
}

// ---- 旋转棋盘 -----------------------------------------------------------------

cv::Mat rotated_checker_mask(int width, int height, const SliderValues& v) {
  const double d = v.density, i = v.intensity, s = v.size;
  const double p = std::max(6.0, 80.0 - std::trunc(d));
  // The tilt grows by 0.6 degrees per unit of size and stops at 30 degrees, reached at size 50.
  const double a = std::min(30.0, 0.6 * s) * kPi / 180.0;
  const double ca = std::cos(a), sa = std::sin(a);
  const uint8_t ink = i < 90.0 ? numeric::to_u8(std::trunc(255.0 * (0.6 + i / 250.0))) : 255;
  const CentreGrid g(width, height);
  cv::Mat mask(height, width, CV_8UC1);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = g.dy[y];
    for (int x = 0; x < width; ++x) {
      const double dx = g.dx[x];
      // Rotation is about the image centre, which is then added back, so at zero tilt xr and yr
      // equal x and y and the squares start at the top-left corner.
      const double xr = dx * ca - dy * sa + g.cx;
      const double yr = dx * sa + dy * ca + g.cy;
      // The parity of the summed cell numbers picks the colour. Rotated corners can give negative
      // numbers, where floor keeps cells equally wide across zero. C++ gives -1 % 2 as -1, so the
      // test must compare with 0, not 1.
      const int64_t c = static_cast<int64_t>(std::floor(xr / p)) + static_cast<int64_t>(std::floor(yr / p));
      row[x] = (c % 2 == 0) ? ink : 0;
    }
  }
  return mask;
}

// ---- 星芒放射 -----------------------------------------------------------------

StarburstLayout starburst_layout(const SliderValues& v) {
  // With all sliders at 50 there are 29 rays, rings 22 pixels apart and 1.15 wide, and a ray_width
  // of 0.039. That last value is a share of the angle between two rays and is measured to each
  // side, so a ray covers about 7.8 percent of it.
  const double d = clamp100(v.density), i = clamp100(v.intensity), s = clamp100(v.size);
  const int rays = static_cast<int>(std::max<int64_t>(12, numeric::round_half_even_int(lerp100(s, 14, 44))));
  const double sigma = std::max(5.0, lerp100(d, 38, 6));
  const double ray_width = lerp100(i, 0.018, 0.06);
  const double ring_width = std::clamp(lerp100(i, 0.55, 1.75), 0.45, 0.35 * sigma);
  return {rays, sigma, ray_width, ring_width, static_cast<int>(std::trunc(lerp100(i, 150, 255)))};
}

cv::Mat starburst_mask(int width, int height, const SliderValues& v) {
  const StarburstLayout l = starburst_layout(v);
  const CentreGrid g(width, height);
  const uint8_t ink = static_cast<uint8_t>(l.value);
  const double turns = l.rays / (2.0 * kPi);
  cv::Mat mask(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = g.dy[y];
    for (int x = 0; x < width; ++x) {
      const double dx = g.dx[x];
      const double rho = std::sqrt(dx * dx + dy * dy);
      const double psi = fmod_pos(rho, l.ring_spacing);
      // The cheap ring test comes first and saves the angle for pixels already inked. It also
      // accepts the exact centre, where rho is 0, so the angle of a zero vector is not needed.
      bool on = std::min(psi, l.ring_spacing - psi) < l.ring_width / 2.0;
      if (!on) {
        // The ray band with a quick angle (within 5e-9, times at most 7
        // turns); within 2e-7 of the band's edge, with the library's angle.
        on = gm::guarded([&](auto& m) {
          // Maps the full circle to 0 through the ray count, and the fraction is the position
          // between two rays. The count being whole is what makes the pattern meet without a seam
          // where the angle jumps from pi to -pi.
          const double phi = fmod_pos((m.atan2(dy, dx) + kPi) * turns, 1.0);
          return m.less(std::min(phi, 1.0 - phi), l.ray_width, 2e-7);
        });
      }
      row[x] = on ? ink : 0;
    }
  });
  return mask;
}

// ---- 阿基米德螺旋 -------------------------------------------------------------

SpiralLayout archimedean_spiral_layout(const SliderValues& v) {
  const double d = clamp100(v.density), i = clamp100(v.intensity), s = clamp100(v.size);
  const double period = std::max(5.0, lerp100(d, 36, 6) * lerp100(s, 0.82, 1.18));
  // Ties round to even, so size 50, which gives 4.5, yields 4 arms.
  const int arms = static_cast<int>(std::clamp<int64_t>(numeric::round_half_even_int(lerp100(s, 2, 7)), 2, 7));
  const double band = std::clamp(lerp100(i, 0.62, 2.45) * lerp100(s, 0.86, 1.18), 0.55, 0.38 * period);
  return {period, arms, band, static_cast<int>(std::trunc(lerp100(i, 150, 255)))};
}

cv::Mat archimedean_spiral_mask(int width, int height, const SliderValues& v) {
  const SpiralLayout l = archimedean_spiral_layout(v);
  // One full turn moves the spiral outwards by period * arms, for example 84 pixels for period 21
  // and 4 arms. That is a whole number of periods, so the jump in the angle at pi does not show as
  // a break.
  const double k = l.period * l.arms / (2.0 * kPi);
  const CentreGrid g(width, height);
  const uint8_t ink = static_cast<uint8_t>(l.value);
  cv::Mat mask(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const double dy = g.dy[y];
    for (int x = 0; x < width; ++x) {
      const double dx = g.dx[x];
      const double rho = std::sqrt(dx * dx + dy * dy) + 0.001;
      // A quick angle (within 5e-9; k is at most 47); within 2e-6 of the
      // band's edge, the library's angle.
      const bool on = gm::guarded([&](auto& m) {
        // Along an arm the radius grows in step with the angle, so the difference stays constant
        // and its remainder gives the distance to the nearest arm. The difference is often
        // negative, which fmod_pos brings back into [0, period).
        const double phi = fmod_pos(rho - k * m.atan2(dy, dx), l.period);
        return m.less_equal(std::min(phi, l.period - phi), l.band / 2.0, 2e-6);
      });
      row[x] = on ? ink : 0;
    }
  });
  return mask;
}

}  // namespace kelvora::designer

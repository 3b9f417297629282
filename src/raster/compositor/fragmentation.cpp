/*
 * Redraws masked text as flat polygons on two blank layers, a mask and a colour image. The mask is
 * walked in cells or in bands cut into segments; cell_fill averages the text in a cell, random
 * offsets and a turn are drawn, and a shape function builds the outline that fill_polygon paints
 * on both layers. Cells without text are skipped before any draw, so the random sequence depends
 * on where the text lies as well as on the seed.
 */
#include "raster/compositor/fragmentation.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace kelvora::raster {
namespace {

using imaging::Image;
using imaging::Mode;

// The two output layers, held by reference, so the images behind them must outlive this struct. A
// polygon is painted into both, which keeps them aligned.
struct Targets {
  cv::Mat& mask;  // CV_8UC1
  cv::Mat& text;  // CV_8UC4
};

// What one fragment is painted with: level goes into the mask, colour into the text image.
struct Fill {
  uint8_t level = 0;
  cv::Scalar colour;
};

// Mean level and colour of the cell's pixels with a mask value above 0;
// nothing when it has none.
std::optional<Fill> cell_fill(const cv::Mat& mask, const Image& text, const cv::Rect& cell) {
  uint64_t count = 0, level = 0;
  uint64_t ch[4] = {0, 0, 0, 0};
  // One x and y index both images, so colour is read only when their sizes match and the text has
  // at least three channels.
  const bool colour = text.channels() >= 3 && text.mat.size() == mask.size();
  const int tn = text.channels();
  for (int y = cell.y; y < cell.y + cell.height; ++y) {
    const uint8_t* m = mask.ptr<uint8_t>(y);
    const uint8_t* t = colour ? text.mat.ptr<uint8_t>(y) : nullptr;
    for (int x = cell.x; x < cell.x + cell.width; ++x) {
      if (!m[x]) continue;
      ++count;
      level += m[x];
      if (colour)
        for (int k = 0; k < std::min(tn, 4); ++k) ch[k] += t[x * tn + k];
    }
  }
  if (count == 0) return std::nullopt;
  Fill f;
  // The mean covers text pixels alone: a single pixel of 200 in an otherwise empty cell gives 200,
  // not a value diluted by the cell's area.
  f.level = static_cast<uint8_t>(level / count);
  if (colour) {
    f.colour = cv::Scalar(double(ch[0] / count), double(ch[1] / count), double(ch[2] / count),
                          tn >= 4 ? double(ch[3] / count) : 255.0);
  } else {
    // Without usable colour the fragment is painted fully transparent in the text image, while the
    // mask still gets its level.
    f.colour = cv::Scalar(0, 0, 0, 0);
  }
  return f;
}

constexpr int kShift = 8;  // fractional bits of the polygon corners

void fill_polygon(Targets& t, const std::vector<cv::Point2d>& pts, const Fill& f) {
  std::vector<cv::Point> fixed;
  fixed.reserve(pts.size());
  for (const auto& p : pts) {
    fixed.emplace_back(static_cast<int>(std::lround(p.x * (1 << kShift))),
                       static_cast<int>(std::lround(p.y * (1 << kShift))));
  }
  const cv::Point* data[1] = {fixed.data()};
  const int counts[1] = {static_cast<int>(fixed.size())};
  cv::fillPoly(t.mask, data, counts, 1, cv::Scalar(f.level), cv::LINE_8, kShift);
  cv::fillPoly(t.text, data, counts, 1, f.colour, cv::LINE_8, kShift);
}

// Rotates (x, y) about the origin by t radians, then moves it to (cx, cy). As y grows downward, a
// quarter turn takes (10, 0) to (0, 10), below the centre.
cv::Point2d turn(double x, double y, double t, double cx, double cy) {
  return {x * std::cos(t) - y * std::sin(t) + cx, x * std::sin(t) + y * std::cos(t) + cy};
}

// Corners are spread evenly around a circle, then shifted in angle and radius. Size 8 gives radii
// from 1.6 to 5.6. The angle shifts can exceed the spacing between neighbours, so an outline may
// cross itself. The draw order is the corner count, then angle and radius factor per corner.
void draw_random(Targets& t, const Fill& f, double cx, double cy, double turn_deg, double size, Random& rng) {
  const double tr = turn_deg * std::numbers::pi / 180.0;
  const int n = static_cast<int>(rng.randint(5, 11));
  std::vector<cv::Point2d> pts;
  for (int k = 0; k < n; ++k) {
    const double jitter = rng.uniform(-0.7, 0.7);
    const double factor = rng.uniform(0.4, 1.4);
    const double angle = 2.0 * std::numbers::pi * k / n + jitter;
    const double radius = size * 0.5 * factor;
    pts.emplace_back(cx + radius * std::cos(angle + tr), cy + radius * std::sin(angle + tr));
  }
  fill_polygon(t, pts, f);
}

void draw_square(Targets& t, const Fill& f, double cx, double cy, double turn_deg, double size, Random& rng) {
  const double tr = turn_deg * std::numbers::pi / 180.0;
  const double h = size * 0.5;
  double fs[8];
  // Each of the eight coordinates gets its own factor, which makes the square uneven: at size 10 a
  // coordinate lies 4 to 6 pixels from the centre before the turn.
  for (double& v : fs) v = rng.uniform(0.8, 1.2);
  const double corners[4][2] = {{-h * fs[0], -h * fs[1]}, {h * fs[2], -h * fs[3]}, {h * fs[4], h * fs[5]},
                                {-h * fs[6], h * fs[7]}};
  std::vector<cv::Point2d> pts;
  for (const auto& c : corners) pts.push_back(turn(c[0], c[1], tr, cx, cy));
  fill_polygon(t, pts, f);
}

// The ellipse is approximated by 48 corners, 8 by 6 pixels at size 10. It draws no random numbers.
void draw_ellipse(Targets& t, const Fill& f, double cx, double cy, double turn_deg, double size) {
  const double tr = turn_deg * std::numbers::pi / 180.0;
  const double a = 0.4 * size, b = 0.3 * size;
  std::vector<cv::Point2d> pts;
  const int steps = 48;
  for (int i = 0; i < steps; ++i) {
    const double u = 2.0 * std::numbers::pi * i / steps;
    pts.push_back(turn(a * std::cos(u), b * std::sin(u), tr, cx, cy));
  }
  fill_polygon(t, pts, f);
}

void draw_bar(Targets& t, const Fill& f, double cx, double cy, double turn_deg, double w, double h) {
  const double tr = turn_deg * std::numbers::pi / 180.0;
  // The bar covers 80 percent of its segment each way, so a 16 by 8 segment gives 12.8 by 6.4 and
  // neighbours are separated before scatter.
  const double corners[4][2] = {{-0.4 * w, -0.4 * h}, {0.4 * w, -0.4 * h}, {0.4 * w, 0.4 * h}, {-0.4 * w, 0.4 * h}};
  std::vector<cv::Point2d> pts;
  for (const auto& c : corners) pts.push_back(turn(c[0], c[1], tr, cx, cy));
  fill_polygon(t, pts, f);
}

}  // namespace

FragmentSettings FragmentSettings::from_config(const Config& config) {
  FragmentSettings s;
  const Config& t = get_or(config, "fragmentation_type", "随机碎片");
  // A type that is not a string falls back to the default, as numbers that cannot be read do
  // below.
  s.type = t.is_string() ? t.get<std::string>() : "随机碎片";
  s.size = as_number(get_or(config, "fragment_size", 8.0)).value_or(8.0);
  s.spacing = as_number(get_or(config, "fragment_spacing", 2.0)).value_or(2.0);
  s.rotation = as_number(get_or(config, "fragment_rotation", 15.0)).value_or(15.0);
  s.scatter = as_number(get_or(config, "fragment_scatter", 0.3)).value_or(0.3);
  return s;
}

std::pair<Image, Image> apply_fragment_mosaic_effect(const Image& mask, const Image& text_image, int canvas_width,
                                                     int canvas_height, const FragmentSettings& s, Random& rng) {
  if (mask.empty() || cv::countNonZero(mask.mat) == 0) return {mask, text_image};
  Image out_mask = Image::create(Mode::L, std::max(1, canvas_width), std::max(1, canvas_height));
  Image out_text = Image::create(Mode::RGBA, std::max(1, canvas_width), std::max(1, canvas_height));
  Targets t{out_mask.mat, out_text.mat};
  const cv::Mat& m = mask.mat;
  const int H = m.rows, W = m.cols;

  const bool random_kind = s.type == "随机碎片", grid_kind = s.type == "规则网格", organic_kind = s.type == "有机形状";
  if (random_kind || grid_kind || organic_kind) {
    // Distance between cell starts: size 8 and spacing 2 give cells at 0, 10, 20. Text in the
    // two-pixel gaps is not sampled. The fallback of 10 keeps the loops advancing when the sum is
    // not positive.
    int g = static_cast<int>(s.size + s.spacing);
    if (g <= 0) g = 10;
    const int isz = std::max(0, static_cast<int>(s.size));
    // The grid type moves and turns its fragments less: at size 8 and scatter 0.3 the shift is up
    // to 1.44 pixels instead of 2.4.
    const double shift = (grid_kind ? 0.6 : 1.0) * s.scatter * s.size;
    const double turn_max = (grid_kind ? 0.8 : 1.0) * s.rotation;
    const double c = std::floor(s.size / 2.0);
    for (int y = 0; y < H; y += g) {
      for (int x = 0; x < W; x += g) {
        // Cells are clipped at the right and bottom edges, but the fragment below is still centred
        // and sized for a full cell.
        const cv::Rect cell(x, y, std::min(x + isz, W) - x, std::min(y + isz, H) - y);
        if (cell.empty()) continue;
        const auto fill = cell_fill(m, text_image, cell);
        if (!fill) continue;
        // The shift and the turn are drawn before the shape's own numbers; changing this order
        // changes the picture for a given seed.
        const double dx = rng.uniform(-shift, shift);
        const double dy = rng.uniform(-shift, shift);
        const double r = rng.uniform(-turn_max, turn_max);
        const double cx = x + c + dx, cy = y + c + dy;
        if (random_kind) draw_random(t, *fill, cx, cy, r, s.size, rng);
        else if (grid_kind) draw_square(t, *fill, cx, cy, r, s.size, rng);
        else draw_ellipse(t, *fill, cx, cy, r, s.size);
      }
    }
  } else if (s.type == "条状碎片") {
    // Minimums of 1 keep both loops moving. Size 8 and spacing 2 give bands of 8 rows every 10
    // rows, cut into segments 16 wide with no gap between them.
    const int hb = std::max(1, static_cast<int>(s.size));
    const int sb = std::max(0, static_cast<int>(s.spacing));
    const int ws = std::max(1, static_cast<int>(2.0 * s.size));
    for (int y = 0; y < H; y += hb + sb) {
      const cv::Rect band(0, y, W, std::min(y + hb, H) - y);
      // A shortcut for empty bands: their segments would give no fill and draw no random numbers
      // either.
      if (cv::countNonZero(m(band)) == 0) continue;
      for (int x = 0; x < W; x += ws) {
        const cv::Rect seg(x, y, std::min(x + ws, W) - x, band.height);
        const auto fill = cell_fill(m, text_image, seg);
        if (!fill) continue;
        // Half the scatter is applied across because a segment is about twice as wide as high: 0.5
        // * 0.3 * 16 and 0.3 * 8 both give 2.4 pixels.
        const double dx = rng.uniform(-0.5 * s.scatter * ws, 0.5 * s.scatter * ws);
        const double dy = rng.uniform(-s.scatter * hb, s.scatter * hb);
        const double r = rng.uniform(-s.rotation, s.rotation);
        draw_bar(t, *fill, x + ws / 2 + dx, y + hb / 2 + dy, r, ws, hb);
      }
    }
  }
  return {out_mask, out_text};
}

}  // namespace kelvora::raster

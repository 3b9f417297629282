// The cell walk every fragment shape shares, and the 28 shapes as recipes
// over it. Draw order per cell (kept fixed so a seeded render repeats):
// dropout, the shape's own draws, own rotation, rotation jitter, jitter
// offset, shadow depth.
#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "imaging/draw.hpp"
#include "imaging/filter.hpp"
#include "imaging/resample.hpp"
#include "imaging/warp.hpp"
#include "services/logging/logger.hpp"
#include "tools/text_fragment/core/fragment_effect.hpp"

namespace kelvora::text_fragment {

namespace {

using imaging::Box;
using imaging::Image;
using imaging::Mode;

constexpr double kPi = 3.14159265358979323846;
const cv::Scalar kInk(255);

// What the walk reads from the configuration, once per call.
struct WalkSettings {
  int s = 15, S = 3;
  double r = 0.7;
  bool enhance = false;
  double flow = 0, rot_jitter = 0, light_deg = 135, dropout = 0, keep_edge = 0.65, shadow_blur = 2;
  int shadow_alpha = 102;

  WalkSettings(const Config& c, int size, int spacing) : s(size), S(spacing) {
    r = num(c, "fragment_randomness", 0.7);
    enhance = flag(c, "enhance_enabled", false);
    flow = num(c, "enhance_flow_strength", 8.0);
    rot_jitter = num(c, "enhance_rot_jitter", 6.0);
    light_deg = num(c, "enhance_light_dir_deg", 135.0);
    dropout = num(c, "dropout_rate", 0.18);
    keep_edge = num(c, "keep_edge_ratio", 0.65);
    shadow_blur = num(c, "enhance_shadow_blur", 2.0);
    // Percent to alpha, clamped before the cast so that it fits a byte: 40 gives 40 · 255 / 100 =
    // 102.
    shadow_alpha = static_cast<int>(std::min(255.0, std::max(0.0, num(c, "enhance_shadow_intensity", 40) * 255 / 100)));
  }
};

// One cell while its shape is drawn.
struct Cell {
  // Cells at the right and bottom border are smaller than the nominal size, so shapes measure
  // themselves by w and h and take only stroke widths and spacings from walk.s.
  int x = 0, y = 0, w = 0, h = 0;  // box in glyph coordinates; w × h is the actual size
  const WalkSettings& walk;
  int W = 0, H = 0;                // glyph image size
  Random& rng;
  Image piece;                     // the crop, RGBA
  cv::Mat mask;                    // the shape mask when the shape has one
  double own_angle = 0;
  bool own_rotation = false;       // rotate even by 0 ("三角碎片")

  // Starts from an all-zero mask, so whatever the shape does not paint becomes transparent. A
  // second call discards the first drawing; shapes with several strokes therefore keep the
  // returned reference.
  cv::Mat& new_mask() {
    mask = cv::Mat(h, w, CV_8UC1, cv::Scalar(0));
    return mask;
  }
};

// Square cells touch each other, Grid leaves S pixels between cells that are not copied, and
// Stripe cells are three times as wide as high.
enum class Cells { Square, Grid, Stripe };
// The range of the random offset per axis. With S = 3 and randomness 0.7: Standard -2..2,
// HalfSpacing -2..1, FullSpacing -3..3; None makes no draw at all.
enum class Jitter { Standard, HalfSpacing, FullSpacing, None };
// Whether the shadow is taken from the piece before or after its rotation. An Unrotated shadow
// stays upright under a turned piece.
enum class Shadow { None, Unrotated, Rotated };

// One shape as data for walk_cells. The entries are filled by position, so the order of the
// fields, above all of the three switches, must match make_recipes.
struct Recipe {
  const char* label;
  const char* failure_text;
  int growth;
  Cells cells = Cells::Square;
  Jitter jitter = Jitter::Standard;
  bool flow = false, rot_jitter = false, dropout = false;
  Shadow shadow = Shadow::None;
  std::function<void(Cell&)> draw;                // mask or own treatment; may set the own angle
  std::function<bool(int x, int y, int s)> drawn;  // which cells take part (all when empty)
};

// Replaces the alpha instead of multiplying it: inside the mask, pixels that were transparent in
// the crop become opaque too. The piece must be RGBA and the mask at least as large.
void set_alpha(Image& piece, const cv::Mat& mask) {
  for (int y = 0; y < piece.height(); ++y) {
    uint8_t* p = piece.mat.ptr<uint8_t>(y);
    const uint8_t* m = mask.ptr<uint8_t>(y);
    for (int x = 0; x < piece.width(); ++x) p[4 * x + 3] = m[x];
  }
}

// One pixel with alpha 1 is enough for the cell to count.
bool has_ink(const cv::Mat& rgba) {
  for (int y = 0; y < rgba.rows; ++y) {
    const uint8_t* p = rgba.ptr<uint8_t>(y);
    for (int x = 0; x < rgba.cols; ++x)
      if (p[4 * x + 3]) return true;
  }
  return false;
}

// Rounds towards minus infinity for a positive b, where plain C++ division rounds towards zero: -3
// / 2 gives -1, but floor_div(-3, 2) gives -2.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Lays translucent black through the piece's alpha, which gives the shadow the piece's silhouette.
// The image keeps the piece's size, so the blur has no extra margin to spread into.
Image make_shadow(const Image& piece, const WalkSettings& walk) {
  Image shadow = Image::create(Mode::RGBA, piece.width(), piece.height());
  const Image ink = Image::create(Mode::RGBA, piece.width(), piece.height(), cv::Scalar(0, 0, 0, walk.shadow_alpha));
  cv::Mat alpha;
  cv::extractChannel(piece.mat, alpha, 3);
  imaging::masked_paste(shadow, ink, alpha, 0, 0);
  if (walk.shadow_blur > 0) shadow = imaging::gaussian_blur(shadow, walk.shadow_blur);
  return shadow;
}

// Visits the cells row by row, makes a piece of each one with ink and pastes it onto the larger
// canvas. Later pieces lie over earlier ones. The order of the random draws in the loop is part of
// the result: moving one changes the picture for a given seed.
Image walk_cells(const Recipe& recipe, const Image& glyph_in, int s, int S, const Config& config, Random& rng) {
  const Image glyph = glyph_in.mode == Mode::RGBA ? glyph_in : imaging::convert(glyph_in, Mode::RGBA);
  const WalkSettings walk(config, s, S);
  const int W = glyph.width(), H = glyph.height();
  const int grow = recipe.growth * S;
  Image canvas = Image::create(Mode::RGBA, W + grow, H + grow);
  // A size of 0 would give the loops below a step of 0 and they would not end. The exception makes
  // run() return the glyph.
  if (s <= 0) throw std::invalid_argument("fragment size must be at least 1");

  const bool dropout = recipe.dropout && walk.enhance && walk.dropout > 0;
  cv::Mat edges;
  // The outline is computed once for the whole glyph, not per cell, so borders between cells do
  // not show up as edges.
  if (dropout) edges = compute_edge_mask(glyph);
  const bool flow = recipe.flow && walk.enhance && walk.flow > 0;
  const bool rot_jitter = recipe.rot_jitter && walk.enhance && walk.rot_jitter > 0;
  const bool shadow = recipe.shadow != Shadow::None && walk.enhance && walk.shadow_alpha > 0;
  const double light = walk.light_deg * kPi / 180.0;

  // With s = 15 and S = 3, Grid cells start at 0, 18, 36, and a Stripe cell is 45 × 15.
  int cell_w = s, cell_h = s, step_x = s, step_y = s;
  if (recipe.cells == Cells::Grid) step_x = step_y = s + S;
  if (recipe.cells == Cells::Stripe) cell_w = step_x = 3 * s;
  int m = 0, lo = 0, hi = 0;
  switch (recipe.jitter) {
    case Jitter::Standard: m = static_cast<int>(S * walk.r), lo = -m, hi = m; break;
    case Jitter::HalfSpacing: lo = floor_div(-S, 2), hi = floor_div(S, 2); break;
    case Jitter::FullSpacing: lo = -S, hi = S; break;
    case Jitter::None: break;
  }

  for (int y = 0; y < H; y += step_y) {
    for (int x = 0; x < W; x += step_x) {
      // Skipped before any draw, so cells left out by the shape use up no random numbers.
      if (recipe.drawn && !recipe.drawn(x, y, s)) continue;
      // Cuts the cell at the image border: with W = 50 and s = 15 the last cell starts at 45 and
      // is 5 wide.
      const int w = std::min(x + cell_w, W) - x, h = std::min(y + cell_h, H) - y;
      const cv::Mat crop = glyph.mat(cv::Rect(x, y, w, h));
      if (!has_ink(crop)) continue;
      // The second draw happens only for a cell picked by the first one whose mean outline
      // strength is above 0.2. With the defaults a flat cell is dropped with chance 0.18, an
      // outline cell with 0.18 · 0.35, about 0.06.
      if (dropout && rng.random() < walk.dropout) {
        const double e = cv::mean(edges(cv::Rect(x, y, w, h)))[0] / 255.0;
        if (e <= 0.2 || rng.random() > walk.keep_edge) continue;
      }
      // The crop is only a view into the glyph; the clone lets the shape change its piece without
      // touching the source.
      Cell cell{x, y, w, h, walk, W, H, rng, Image::wrap(Mode::RGBA, crop.clone()), {}, 0, false};
      if (recipe.draw) recipe.draw(cell);
      if (!cell.mask.empty()) set_alpha(cell.piece, cell.mask);
      Image piece = std::move(cell.piece);

      Image shade;
      // Must come before the rotation, which overwrites the piece, but after the mask, so the
      // shadow has the cut shape.
      if (shadow && recipe.shadow == Shadow::Unrotated) shade = make_shadow(piece, walk);
      double angle = cell.own_angle;
      if (rot_jitter) angle += rng.uniform(-walk.rot_jitter, walk.rot_jitter);
      // Both angles are added first, so the piece is resampled once. Skipping angle 0 saves the
      // work unless the shape asks for it.
      if (angle != 0 || cell.own_rotation) piece = imaging::rotate_expand(piece, angle, imaging::Filter::Nearest);
      const cv::Point2d d = flow ? flow_offset(x, y, config) : cv::Point2d(0, 0);
      int ox = 0, oy = 0;
      if (recipe.jitter != Jitter::None) {
        // The upper bound of randint is exclusive, hence hi + 1. The x offset is drawn before the
        // y offset.
        ox = static_cast<int>(rng.randint(lo, hi + 1));
        oy = static_cast<int>(rng.randint(lo, hi + 1));
      }
      // The margin of 2·S leaves room for negative jitter: with S = 3 a piece at x = 0 moved by -3
      // still lands at 3. The cast drops the fraction of the whole sum, flow included.
      const int px = static_cast<int>(x + ox + 2 * S + d.x), py = static_cast<int>(y + oy + 2 * S + d.y);
      if (shadow) {
        if (recipe.shadow == Shadow::Rotated) shade = make_shadow(piece, walk);
        // Varies the shadow distance between 0.7 and 1.3 of its base of 2 pixels.
        const double depth = 1 + rng.uniform(-0.3, 0.3);
        // Pasted before the piece, so the shadow lies under it but over earlier neighbours. At
        // 135° the cosine is negative and the sine positive, so it falls to the lower left; depth
        // 1 gives 1.41, cut to 1 pixel each way.
        imaging::masked_paste(canvas, shade, px + static_cast<int>(2 * depth * std::cos(light)),
                              py + static_cast<int>(2 * depth * std::sin(light)));
      }
      imaging::masked_paste(canvas, piece, px, py);
    }
  }
  return canvas;
}

// ---- Masks ------------------------------------------------------------------

void polygon(Cell& c, const std::vector<cv::Point2d>& points) { imaging::fill_polygon(c.new_mask(), points, kInk); }

// n vertices around the cell centre: angle 2πi/n ± 0.25 rad, distance
// 0.5·min(w, h) times a draw from [near, 1).
void jittered_polygon(Cell& c, int n, double near) {
  std::vector<cv::Point2d> pts;
  const double cx = c.w / 2.0, cy = c.h / 2.0, radius = 0.5 * std::min(c.w, c.h);
  for (int i = 0; i < n; ++i) {
    // The callers pass at most 7 vertices, whose spacing of about 0.9 rad is more than the 0.5 rad
    // two neighbours can move towards each other. The vertices keep their order and the outline
    // does not cross itself.
    const double a = 2 * kPi * i / n + c.rng.uniform(-0.25, 0.25);
    const double d = radius * c.rng.uniform(near, 1.0);
    pts.emplace_back(cx + d * std::cos(a), cy + d * std::sin(a));
  }
  polygon(c, pts);
}

// Both corners are included. Reversed corners return early because cv::rectangle would accept them
// and draw a box anyway; parts outside the mask are clipped.
void fill_rect(cv::Mat& m, int l, int t, int r, int b) {
  if (r < l || b < t) return;
  cv::rectangle(m, cv::Point(l, t), cv::Point(r, b), kInk, cv::FILLED);
}

// The order here is the menu order, and the first entry also serves unknown labels. The three
// switches after the jitter are flow, rotation jitter and dropout; they work only with the
// enhancement on.
std::vector<Recipe> make_recipes() {
  using S = Shadow;
  std::vector<Recipe> r;
  // 1 - 14.
  r.push_back({"随机碎片", "创建随机碎片失败: ", 10, Cells::Square, Jitter::Standard, true, true, false, S::Unrotated,
               [](Cell& c) {
                 // The angle is drawn only above 0.5, so crossing that value also shifts the
                 // random numbers of all later steps. The range is -15 to 15 whole degrees.
                 if (c.walk.r > 0.5) c.own_angle = static_cast<double>(c.rng.randint(-15, 16));
               }});
  r.push_back({"规则网格", "创建网格碎片失败: ", 6, Cells::Grid, Jitter::None, true, true, true, S::Unrotated, {}});
  r.push_back({"有机形状", "创建有机碎片失败: ", 8, Cells::Square, Jitter::HalfSpacing, false, false, false, S::None,
               [](Cell& c) {
                 // Half of the cells get a full ellipse, the others a narrow upright one. Integer
                 // division puts the narrow one at 3 to 11 in a cell 15 wide.
                 if (c.rng.random() > 0.5)
                   imaging::fill_ellipse(c.new_mask(), Box{0, 0, double(c.w), double(c.h)}, kInk);
                 else
                   imaging::fill_ellipse(c.new_mask(), Box{double(c.w / 4), 0, double(c.w * 3 / 4), double(c.h)}, kInk);
               }});
  r.push_back({"条状碎片", "创建条状碎片失败: ", 6, Cells::Stripe, Jitter::FullSpacing, false, false, false, S::None,
               [](Cell& c) {
                 // About half of the strips are turned upright, so a 45 × 15 strip becomes about
                 // 15 × 45.
                 if (c.rng.random() > 0.5) c.own_angle = 90;
               }});
  r.push_back({"三角碎片", "创建三角碎片失败: ", 8, Cells::Square, Jitter::FullSpacing, false, false, false, S::None,
               [](Cell& c) {
                 const double w = c.w, h = c.h, mx = c.w / 2, my = c.h / 2;
                 // The apex points up, down, left or right, each with the same chance.
                 switch (c.rng.randint(0, 4)) {
                   case 0: polygon(c, {{mx, 0}, {0, h}, {w, h}}); break;
                   case 1: polygon(c, {{0, 0}, {w, 0}, {mx, h}}); break;
                   case 2: polygon(c, {{0, my}, {w, 0}, {w, h}}); break;
                   default: polygon(c, {{0, 0}, {0, h}, {w, my}}); break;
                 }
                 c.own_angle = static_cast<double>(c.rng.randint(-30, 31));
                 // Sends the piece through the rotation even when the drawn angle is 0.
                 c.own_rotation = true;
               }});
  r.push_back({"蜂窝碎片", "创建蜂窝碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, true, S::None,
               [](Cell& c) {
                 const double w = c.w, h = c.h;
                 // The corners are fractions of the actual cell, so a narrow border cell gets a
                 // squeezed hexagon instead of a cut one.
                 polygon(c, {{0.25 * w, 0}, {0.75 * w, 0}, {w, 0.5 * h}, {0.75 * w, h}, {0.25 * w, h}, {0, 0.5 * h}});
               }});
  r.push_back({"菱形碎片", "创建菱形碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, true, S::None,
               [](Cell& c) {
                 const double w = c.w, h = c.h, mx = c.w / 2, my = c.h / 2;
                 polygon(c, {{mx, 0}, {w, my}, {mx, h}, {0, my}});
               }});
  r.push_back({"圆环碎片", "创建圆环碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, true, S::Rotated,
               [](Cell& c) {
                 // The ring is a quarter of the nominal size thick, at least 2: s = 15 gives 3, an
                 // outer box of 0 to 14 and a hole of 3 to 11.
                 const int t = std::max(2, c.walk.s / 4);
                 cv::Mat& m = c.new_mask();
                 imaging::fill_ellipse(m, Box{0, 0, double(c.w - 1), double(c.h - 1)}, kInk);
                 // An inner box turned inside out (a thin edge cell) cuts nothing.
                 imaging::fill_ellipse(
                     m, Box{double(t), double(t), double(std::max(0, c.w - 1 - t)), double(std::max(0, c.h - 1 - t))},
                     cv::Scalar(0));
               }});
  r.push_back({"像素块", "创建像素块碎片失败: ", 6, Cells::Square, Jitter::Standard, false, true, true, S::Rotated,
               [](Cell& c) {
                 // Halving and enlarging with nearest sampling repeats pixels in blocks of about
                 // 2. The lower bound of 1 keeps a one-pixel cell from shrinking to size 0. No
                 // mask is set, so the alpha is coarsened along with the colours.
                 const Image small =
                     imaging::resize(c.piece, std::max(1, c.w / 2), std::max(1, c.h / 2), imaging::Filter::Nearest);
                 c.piece = imaging::resize(small, c.w, c.h, imaging::Filter::Nearest);
               }});
  r.push_back({"放射碎片", "创建放射碎片失败: ", 8, Cells::Square, Jitter::Standard, true, false, true, S::Rotated,
               [](Cell& c) {
                 const double w = c.w, h = c.h;
                 // The vector from the cell's centre to the picture's centre gives the wedge its
                 // direction. Rotation jitter is off in this recipe, which keeps the wedges aimed
                 // there.
                 const double vx = c.W / 2.0 - (c.x + w / 2), vy = c.H / 2.0 - (c.y + h / 2);
                 const double len = std::hypot(vx, vy) + 1e-6;
                 const double ux = vx / len, uy = vy / len, px = -uy, py = ux;
                 // For a 15-pixel cell the tip lies 11.25 from the centre and so outside the cell,
                 // which cuts it off; the base is 15 wide.
                 const double reach = 0.75 * std::max(w, h), b = 0.5 * std::min(w, h);
                 // A cell centred on the picture's centre has no direction: its wedge is empty.
                 polygon(c, {{w / 2 + px * b, h / 2 + py * b},
                             {w / 2 - px * b, h / 2 - py * b},
                             {w / 2 + ux * reach, h / 2 + uy * reach}});
               }});
  r.push_back({"随机多边形", "创建随机多边形碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, true,
               S::Rotated, [](Cell& c) { jittered_polygon(c, static_cast<int>(c.rng.randint(5, 8)), 0.6); }});
  r.push_back({"星形碎片", "创建星形碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 const int k = static_cast<int>(c.rng.randint(5, 8));
                 const double cx = c.w / 2.0, cy = c.h / 2.0, outer = 0.5 * std::min(c.w, c.h);
                 std::vector<cv::Point2d> pts;
                 for (int i = 0; i < 2 * k; ++i) {
                   // Even vertices lie on the outer radius and odd ones on half of it, which gives
                   // k points, the first one towards the right.
                   const double a = kPi * i / k, d = i % 2 == 0 ? outer : outer / 2;
                   pts.emplace_back(cx + d * std::cos(a), cy + d * std::sin(a));
                 }
                 polygon(c, pts);
               }});
  r.push_back({"扇形碎片", "创建扇形碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::Rotated,
               [](Cell& c) {
                 const double start = static_cast<double>(c.rng.randint(0, 301));
                 const double extent = static_cast<double>(c.rng.randint(40, 141));
                 // fill_pie is given the start and the extent, whereas stroke_arc in "同心圆段" is
                 // given the start and the end angle.
                 imaging::fill_pie(c.new_mask(), Box{0, 0, double(c.w - 1), double(c.h - 1)}, start, extent, kInk);
               }});
  r.push_back({"棋盘碎片", "创建棋盘碎片失败: ", 6, Cells::Square, Jitter::Standard, false, true, true, S::None, {},
               [](int x, int y, int s) { return (x / s + y / s) % 2 == 0; }});
  // 15 - 28.
  r.push_back({"波纹条带", "创建波纹条带碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 // A cell of 15 × 15 gets a swing of 2 and a period of 9 rows. The lower bounds
                 // keep the wave visible in small cells and the period from becoming 0, which the
                 // sine below divides by.
                 const int a = std::max(2, static_cast<int>(0.15 * c.w)), period = std::max(4, static_cast<int>(0.6 * c.h));
                 std::vector<cv::Point2d> pts;
                 for (int yy = 0; yy < c.h; yy += 2)
                   pts.emplace_back(static_cast<int>(c.w / 2.0 + std::sin(2 * kPi * yy / period) * a), yy);
                 imaging::draw_polyline(c.new_mask(), pts, std::max(2, c.walk.s / 4), kInk);
               }});
  r.push_back({"裂缝碎片", "创建裂缝碎片失败: ", 6, Cells::Square, Jitter::Standard, false, true, false, S::None,
               [](Cell& c) {
                 // The longer side as half length takes the line past the cell on both ends at any
                 // angle: 15 against a half diagonal of 10.6.
                 const double reach = std::max(c.w, c.h), cx = c.w / 2.0, cy = c.h / 2.0;
                 const int width = std::max(1, c.walk.s / 8);
                 cv::Mat& m = c.new_mask();
                 auto crack = [&](double a, int wd) {
                   imaging::draw_line(m, {double(int(cx - reach * std::cos(a))), double(int(cy - reach * std::sin(a)))},
                                      {double(int(cx + reach * std::cos(a))), double(int(cy + reach * std::sin(a)))}, wd,
                                      kInk);
                 };
                 // Half a turn covers all directions, because the line runs both ways from the
                 // centre.
                 const double a = c.rng.uniform(0, kPi);
                 crack(a, width);
                 // About 40 % of the cells get a second, thinner crack, turned by 0.7 to 1.2 rad
                 // so that the two clearly cross.
                 if (c.rng.random() > 0.6) crack(a + c.rng.uniform(0.7, 1.2), std::max(1, width - 1));
               }});
  r.push_back({"四边碎片", "创建四边碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::Rotated,
               [](Cell& c) { jittered_polygon(c, 4, 0.7); }});
  r.push_back({"半调圆点", "创建半调圆点碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::Rotated,
               [](Cell& c) {
                 // A 15-pixel cell gets a radius of 3 to 7. The dot size is random and does not
                 // follow the glyph's tone.
                 const int rho = static_cast<int>(std::min(c.w, c.h) * c.rng.uniform(0.25, 0.5));
                 const double cx = c.w / 2, cy = c.h / 2;
                 imaging::fill_ellipse(c.new_mask(), Box{cx - rho, cy - rho, cx + rho, cy + rho}, kInk);
               }});
  r.push_back({"之字条带", "创建之字条带碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 // The number of segments, at least 3: h = 15 and s = 15 give 15 / 5 = 3, so the
                 // line has 4 points at y = 0, 5, 10 and 15, with x switching between 10 and 4.
                 const int n = std::max(3, static_cast<int>(c.h / double(std::max(4, c.walk.s / 3))));
                 const int a = std::max(2, static_cast<int>(0.2 * c.w));
                 std::vector<cv::Point2d> pts;
                 for (int i = 0; i <= n; ++i)
                   pts.emplace_back(static_cast<int>(c.w / 2.0 + (i % 2 == 0 ? a : -a)), static_cast<int>(double(i) * c.h / n));
                 imaging::draw_polyline(c.new_mask(), pts, std::max(2, c.walk.s / 4), kInk);
               }});
  r.push_back({"同心圆段", "创建同心圆段碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::Rotated,
               [](Cell& c) {
                 const int rings = static_cast<int>(c.rng.randint(2, 4));
                 const double start = static_cast<double>(c.rng.randint(0, 301));
                 const double extent = static_cast<double>(c.rng.randint(60, 181));
                 // Serves as both the ring spacing and the stroke width. With s = 15 it is 2, and
                 // the ring boxes in a full cell are 0..14, 2..12 and, with three rings, 4..10.
                 const int g = std::max(2, c.walk.s / 6);
                 cv::Mat& m = c.new_mask();
                 // A ring whose box has turned inside out (thin edge cells) draws nothing.
                 for (int k = 0; k < rings; ++k)
                   imaging::stroke_arc(m, Box{double(k * g), double(k * g), double(c.w - 1 - k * g), double(c.h - 1 - k * g)},
                                       start, start + extent, g, kInk);
               }});
  r.push_back({"交叉条带", "创建交叉条带碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 const int b = std::max(2, c.walk.s / 5);
                 cv::Mat& m = c.new_mask();
                 // Both edges count, so the bar is 2·(b / 2) + 1 wide: b = 3 in a cell 15 wide
                 // fills columns 6 to 8, and b = 2 is also 3 wide.
                 fill_rect(m, c.w / 2 - b / 2, 0, c.w / 2 + b / 2, c.h);
                 fill_rect(m, 0, c.h / 2 - b / 2, c.w, c.h / 2 + b / 2);
               }});
  r.push_back({"梯形碎片", "创建梯形碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::Rotated,
               [](Cell& c) {
                 const double w = c.w, h = c.h;
                 // Separate initialisers fix the order of the draws; as arguments of one call
                 // their order would be unspecified and a seed might not repeat.
                 const double top = w * c.rng.uniform(0.5, 1.0), bottom = w * c.rng.uniform(0.5, 1.0);
                 const double shift = w * c.rng.uniform(-0.2, 0.2);
                 // The shift moves the top and the bottom in opposite directions and so slants the
                 // shape. With w = 15, top 9, bottom 12 and shift 3, the top starts at 6 and the
                 // bottom at -1.5, outside the cell.
                 const double tl = (w - top) / 2 + shift, bl = (w - bottom) / 2 - shift;
                 polygon(c, {{tl, 0}, {tl + top, 0}, {bl + bottom, h}, {bl, h}});
               }});
  r.push_back({"低多边形", "创建低多边形碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 const double w = c.w, h = c.h;
                 // Both triangles share the diagonal from top left to bottom right, so one half of
                 // the cell is kept: the upper right or the lower left.
                 if (c.rng.random() < 0.5)
                   polygon(c, {{0, 0}, {w, 0}, {w, h}});
                 else
                   polygon(c, {{0, 0}, {0, h}, {w, h}});
               }});
  r.push_back({"斜向条带", "创建斜向条带碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 const int b = std::max(2, c.walk.s / 5);
                 cv::Mat& m = c.new_mask();
                 // Each band runs h pixels to the right on its way down. Starting at -h covers the
                 // lower left corner: with h = 15 and b = 3 the first band reaches x = 0 to 3 at
                 // the bottom.
                 for (int k = -c.h; k < c.w + 2 * b; k += 2 * b)
                   imaging::fill_polygon(m, {{double(k), 0}, {double(k + b), 0}, {double(k + c.h + b), double(c.h)},
                                             {double(k + c.h), double(c.h)}},
                                         kInk);
               }});
  r.push_back({"噪声阈值", "创建噪声阈值碎片失败: ", 8, Cells::Square, Jitter::Standard, true, false, false, S::None,
               [](Cell& c) {
                 // The pattern value lies between -1 and 1, so more randomness leaves fewer
                 // pixels: 0.7 gives a threshold of 0.45.
                 const double threshold = 0.1 + 0.5 * c.walk.r;
                 cv::Mat& m = c.new_mask();
                 for (int j = 0; j < c.h; ++j) {
                   uint8_t* row = m.ptr<uint8_t>(j);
                   const double Y = c.y + j;
                   for (int i = 0; i < c.w; ++i) {
                     // Glyph coordinates, not cell coordinates, let the pattern run on from one
                     // cell to the next. It makes no random draw.
                     const double X = c.x + i;
                     const double v = (std::sin(0.1 * X) + std::cos(0.13 * Y) + std::sin(0.07 * (X + Y))) / 3;
                     row[i] = v > threshold ? 255 : 0;
                   }
                 }
               }});
  r.push_back({"倒角碎片", "创建倒角碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 const double w = c.w, h = c.h;
                 // A 15-pixel cell loses 1 to 5 pixels at each corner. The factor below 0.35 keeps
                 // two cuts on one side from meeting in a cell of that size.
                 const double k = std::max(1, static_cast<int>(std::min(w, h) * c.rng.uniform(0.1, 0.35)));
                 polygon(c, {{k, 0}, {w - k, 0}, {w, k}, {w, h - k}, {w - k, h}, {k, h}, {0, h - k}, {0, k}});
               }});
  r.push_back({"网格圆点", "创建网格圆点碎片失败: ", 8, Cells::Square, Jitter::Standard, true, false, false, S::None,
               [](Cell& c) {
                 // With s = 15 the dots sit at 2, 7 and 12 with radius 2, so their boxes nearly
                 // touch. Each grid point makes one draw, and about 30 % stay empty.
                 const int g = std::max(3, c.walk.s / 3), rho = std::max(1, c.walk.s / 6);
                 cv::Mat& m = c.new_mask();
                 for (int j = rho; j < c.h; j += g)
                   for (int i = rho; i < c.w; i += g)
                     if (c.rng.random() < 0.7)
                       imaging::fill_ellipse(m, Box{double(i - rho), double(j - rho), double(i + rho), double(j + rho)},
                                             kInk);
               }});
  r.push_back({"扭曲条带", "创建扭曲条带碎片失败: ", 8, Cells::Square, Jitter::Standard, true, true, false, S::None,
               [](Cell& c) {
                 const int b = std::max(2, c.walk.s / 5), amplitude = std::max(1, c.walk.s / 6);
                 cv::Mat& m = c.new_mask();
                 for (int yy = 0; yy < c.h; ++yy) {
                   // Drawn before the gap test, so a cell uses one number per row whatever the bar
                   // width is.
                   const double u = c.rng.uniform(0.8, 1.4);
                   // Bars cover rows 2kb to 2kb + b, both included; the gaps stay empty whatever the shift.
                   if (yy % (2 * b) > b) continue;
                   // The sine turns negative where yy / h · u passes 1, so the lower rows can
                   // shift left. A shift of 1 in a cell 15 wide fills columns 1 to 14.
                   const int shift = static_cast<int>(std::sin(kPi * (double(yy) / c.h) * u) * amplitude);
                   uint8_t* row = m.ptr<uint8_t>(yy);
                   for (int i = std::max(0, shift); i < std::min(c.w, c.w + shift); ++i) row[i] = 255;
                 }
               }});
  return r;
}

// Built on first use, which C++ makes thread-safe for a local static, and not changed afterwards,
// so references into the list stay valid.
const std::vector<Recipe>& recipes() {
  static const std::vector<Recipe> all = make_recipes();
  return all;
}

// An unknown label gets the first recipe without any log entry.
const Recipe& recipe_for(const std::string& label) {
  for (const Recipe& r : recipes())
    if (label == r.label) return r;
  return recipes().front();
}

// Keeps failures inside the stage. The canvas is local to walk_cells, so a failed walk leaves no
// partial picture; the returned copy has the glyph's own size and mode, without the growth.
Image run(const std::string& label, const Image& glyph, int s, int S, const Config& config, Random& rng) {
  const Recipe& recipe = recipe_for(label);
  try {
    return walk_cells(recipe, glyph, s, S, config, rng);
  } catch (const std::exception& e) {
    services::warning(std::string(recipe.failure_text) + e.what(), kLogTag);
  } catch (...) {
    services::warning(std::string(recipe.failure_text) + "unknown error", kLogTag);
  }
  return glyph.clone();
}

}  // namespace

const std::vector<std::string>& fragment_types() {
  // Taken from the recipes, so the menu and the shapes cannot drift apart.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> out;
    for (const Recipe& r : recipes()) out.emplace_back(r.label);
    return out;
  }();
  return labels;
}

int fragment_growth(const std::string& label) { return recipe_for(label).growth; }

Image create_fragments(const std::string& label, const Image& glyph, int s, int S, const Config& config, Random& rng) {
  return run(label, glyph, s, S, config, rng);
}

cv::Point2d flow_offset(double x, double y, const Config& config) {
  const double f = num(config, "enhance_flow_strength", 8.0), wavelength = num(config, "enhance_flow_scale", 160.0);
  // Also keeps a wavelength of 0 out of the division below.
  if (f <= 0 || wavelength <= 0) return {0, 0};
  const double k = 2 * kPi / wavelength;
  // Two waves of up to ±1 each, times half the strength, stay within ±f. With the default
  // wavelength of 160 pixels, cells 15 apart get similar offsets, which makes the pieces drift
  // together instead of scattering.
  return {0.5 * f * (std::sin((x + 37) * k) + std::cos((y - 37) * 0.7 * k)),
          0.5 * f * (std::cos((y + 37) * k) - std::sin((x - 37) * 0.5 * k))};
}

cv::Mat compute_edge_mask(const Image& glyph) {
  cv::Mat alpha;
  cv::extractChannel(glyph.mat, alpha, glyph.mat.channels() - 1);
  // Without an alpha channel the last channel is a colour, so the glyph counts as fully opaque.
  // The result is then 0 throughout, and the dropout protects no cell.
  if (glyph.mode != Mode::RGBA && glyph.mode != Mode::LA) alpha = cv::Mat(glyph.mat.size(), CV_8UC1, cv::Scalar(255));
  try {
    const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8UC1);
    cv::Mat grown, shrunk, edges;
    cv::dilate(alpha, grown, kernel);
    cv::erode(alpha, shrunk, kernel);
    // Even areas, opaque or clear, give 0; a hard step from 0 to 255 gives 255 on both sides of
    // the outline.
    cv::subtract(grown, shrunk, edges);  // saturates at 0
    return edges;
  } catch (const std::exception& e) {
    services::warning(std::string("边缘蒙版生成失败: ") + e.what(), kLogTag);
    // The fallback is the plain alpha, so the dropout then protects inked cells instead of outline
    // cells.
    return alpha;
  }
}

// Ties each public function to a recipe by its label. The text must match the recipe's exactly,
// because a mistyped label would quietly draw the first shape.
#define KELVORA_FRAGMENT_SHAPE(name, label) \
  Image name(const Image& glyph, int s, int S, const Config& config, Random& rng) { return run(label, glyph, s, S, config, rng); }
KELVORA_FRAGMENT_SHAPE(create_random_fragments, "随机碎片")
KELVORA_FRAGMENT_SHAPE(create_grid_fragments, "规则网格")
KELVORA_FRAGMENT_SHAPE(create_organic_fragments, "有机形状")
KELVORA_FRAGMENT_SHAPE(create_stripe_fragments, "条状碎片")
KELVORA_FRAGMENT_SHAPE(create_triangle_fragments, "三角碎片")
KELVORA_FRAGMENT_SHAPE(create_hex_fragments, "蜂窝碎片")
KELVORA_FRAGMENT_SHAPE(create_diamond_fragments, "菱形碎片")
KELVORA_FRAGMENT_SHAPE(create_ring_fragments, "圆环碎片")
KELVORA_FRAGMENT_SHAPE(create_pixel_fragments, "像素块")
KELVORA_FRAGMENT_SHAPE(create_radial_fragments, "放射碎片")
KELVORA_FRAGMENT_SHAPE(create_random_polygon_fragments, "随机多边形")
KELVORA_FRAGMENT_SHAPE(create_star_fragments, "星形碎片")
KELVORA_FRAGMENT_SHAPE(create_sector_fragments, "扇形碎片")
KELVORA_FRAGMENT_SHAPE(create_checker_fragments, "棋盘碎片")
KELVORA_FRAGMENT_SHAPE(create_wavy_stripe_fragments, "波纹条带")
KELVORA_FRAGMENT_SHAPE(create_crack_fragments, "裂缝碎片")
KELVORA_FRAGMENT_SHAPE(create_quad_fragments, "四边碎片")
KELVORA_FRAGMENT_SHAPE(create_halftone_fragments, "半调圆点")
KELVORA_FRAGMENT_SHAPE(create_zigzag_fragments, "之字条带")
KELVORA_FRAGMENT_SHAPE(create_concentric_fragments, "同心圆段")
KELVORA_FRAGMENT_SHAPE(create_crosshatch_fragments, "交叉条带")
KELVORA_FRAGMENT_SHAPE(create_trapezoid_fragments, "梯形碎片")
KELVORA_FRAGMENT_SHAPE(create_lowpoly_fragments, "低多边形")
KELVORA_FRAGMENT_SHAPE(create_diag_stripe_fragments, "斜向条带")
KELVORA_FRAGMENT_SHAPE(create_noise_threshold_fragments, "噪声阈值")
KELVORA_FRAGMENT_SHAPE(create_chamfer_fragments, "倒角碎片")
KELVORA_FRAGMENT_SHAPE(create_dotgrid_fragments, "网格圆点")
KELVORA_FRAGMENT_SHAPE(create_twist_stripe_fragments, "扭曲条带")
#undef KELVORA_FRAGMENT_SHAPE

}  // namespace kelvora::text_fragment

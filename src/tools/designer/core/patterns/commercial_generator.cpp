#include "tools/designer/core/patterns/commercial_generator.hpp"

#include "core/numeric.hpp"
#include "tools/designer/core/patterns/generator_math.hpp"
#include "tools/designer/core/patterns/guarded_math.hpp"
#include "services/fonts/font_lookup.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kelvora::designer {

namespace {
using gm::lerp;

using numeric::floor_fmodf;

float band(float u, float p) { return gm::ExactMath::band(u, p); }

// Margins of the rules' close calls (see guarded_math.hpp): coordinates and
// bands in pixels (quick values differ from the exact float ones by a few
// float roundings, under 1e-3 for coordinates below 4096); sines compared
// with a level (a float rounding of a sine, 1.2e-7); sines of angles made
// from an arc tangent (the angle's float roundings times the sine's factor).
constexpr float kCoordMargin = 4e-3f;
constexpr float kSineMargin = 1e-5f;
constexpr float kAngleMargin = 1e-4f;

// Evaluates a boolean rule at every pixel (32-bit float coordinates) and
// converts it to the line value. The rule is called as rule(x, y, math) with
// a maths policy (guarded_math.hpp) and decides each pixel as its exact form
// does.
template <typename Rule>
cv::Mat line_mask(int width, int height, double i, Rule rule) {
  const uint8_t v = static_cast<uint8_t>(std::trunc(lerp(i, 150, 255)));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const float fy = static_cast<float>(y);
    for (int x = 0; x < width; ++x) {
      const float fx = static_cast<float>(x);
      if (gm::guarded([&](auto& m) { return rule(fx, fy, m); })) row[x] = v;
    }
  });
  return mask;
}

// A float expression of one coordinate, worked out once per column or row.
template <typename F>
std::vector<float> per_coordinate(int n, F f) {
  std::vector<float> out(static_cast<size_t>(std::max(0, n)));
  for (int k = 0; k < n; ++k) out[k] = f(static_cast<float>(k));
  return out;
}

struct Params {
  double d, i, s;
};

// floor_fmodf(u, period) as its quick path works it out, or -1 where that
// path does not apply (the caller then asks floor_fmodf itself). Without
// branches, for loops that run several pixels at a time; inverse_period is
// 1.0 / double(period), as floor_fmodf has it.
inline float remainder_or_unknown(float u, float period, double inverse_period) {
  const double t = static_cast<double>(u) * inverse_period;
  const bool in_range = std::fabs(t) < 536870912.0;
  // floor(t), as floor_fmodf's truncation and step down make it: t rounded
  // to the nearest whole number (adding 1.5 * 2^52 does that), then one
  // lower where that lies above t.
  constexpr double kMagic = 6755399441055744.0;
  const double near = in_range ? (t + kMagic) - kMagic : 0.0;
  const double q = near - (near > t ? 1.0 : 0.0);
  const double r = static_cast<double>(u) - q * static_cast<double>(period);
  const bool valid = in_range & (r > 0.0) & (r < static_cast<double>(period));
  return valid ? static_cast<float>(r) : -1.0f;
}

// band(u, period) likewise, or -1 where band itself must decide.
inline float band_or_unknown(float u, float period, double inverse_period) {
  const float m = remainder_or_unknown(u, period, inverse_period);
  return m < 0.0f ? -1.0f : std::min(m, period - m);
}

}  // namespace

std::array<double, 3> commercial_clamp_params(double density, double intensity, double size) {
  return {std::clamp(density, 0.0, 100.0), std::clamp(intensity, 0.0, 100.0), std::clamp(size, 0.0, 100.0)};
}

// Reads density, intensity and size in this order, then clamps them.
#define KELVORA_COMMERCIAL_PARAMS(D, I, S)                \
  const double rd_ = param("pattern_density", D);         \
  const double ri_ = param("pattern_intensity", I);       \
  const double rs_ = param("pattern_size", S);            \
  const auto cp_ = commercial_clamp_params(rd_, ri_, rs_); \
  const Params p{cp_[0], cp_[1], cp_[2]};

// ---- Security guilloche ---------------------------------------------------------

Config SecurityGuillochePatternGenerator::get_default_config() const { return gm::defaults(58, 78, 42); }

imaging::Image SecurityGuillochePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(58, 78, 42)
  const float spacing = float(lerp(p.d, 15, 4.6));
  const float w = float(lerp(p.i, 0.45, 1.7) * lerp(p.s, 0.85, 1.18));
  const float A = float(lerp(p.s, 2.4, 10.5)), L = float(lerp(p.d, 150, 46)), n = float(lerp(p.s, 4, 9));
  const float rk = float(lerp(p.d, 18, 42));
  const float c = 1.72f * spacing, cw = std::max(0.45f, 0.58f * w);
  const float tw = float(2 * M_PI) / L, tw2 = float(2 * M_PI) / (1.25f * L);
  const float hw = width / 2.0f, hh = height / 2.0f, nw = float(std::max(1, width)), nh = float(std::max(1, height));
  const std::vector<float> dxs = per_coordinate(width, [&](float x) { return (x - hw) / nw; });
  const std::vector<float> dys = per_coordinate(height, [&](float y) { return (y - hh) / nh; });
  auto rule = [&](float x, float y, auto& M) {
    const float dx = dxs[static_cast<size_t>(x)], dy = dys[static_cast<size_t>(y)];
    const float r = std::sqrt(dx * dx + dy * dy), th = M.atan2(dy, dx);
    const float warp = A * M.sin((0.62f * x + 0.12f * y) * tw) + 0.38f * A * M.sin(n * th + r * rk);
    if (M.less(M.band(y + warp, spacing), w, kCoordMargin)) return true;
    if (!M.less(0.38f, M.sin(0.019f * x + 0.023f * y), kSineMargin)) return false;
    const float cwarp = 0.45f * A * M.sin((0.16f * x - 0.36f * y) * tw2);
    return M.less(M.band(0.42f * x + 0.91f * y + cwarp, c), cw, kCoordMargin);
  };
  // The rule's three comparisons are worked out quickly for every pixel of a
  // row, in short loops, and a pixel where any of them is a close call is
  // decided by the exact rule, so each pixel is what the rule gives. Three of
  // the four sines have arguments made of a column part and a row part; they
  // come from per-column and per-row sines (sin(a + b) = sin a cos b +
  // cos a sin b) of the arguments without their float roundings, which the
  // margins widen by (three roundings of the largest argument). The quick
  // remainders divide by multiplying with the inverse: their whole part may
  // then differ only where the remainder is within a rounding of 0 or of the
  // period, far from the widths compared (0.38 and more).
  using Quick = gm::QuickMath;
  const uint8_t v = static_cast<uint8_t>(std::trunc(lerp(p.i, 150, 255)));
  const double u = std::ldexp(1.0, -24);
  const double fw = width, fh = height;
  const double line_reach = (0.62 * fw + 0.12 * fh) * tw, sine_reach = 0.019 * fw + 0.023 * fh;
  const double cross_reach = (0.16 * fw + 0.36 * fh) * tw2;
  // Beyond the argument roundings: the table sine's error and two roundings
  // of the coordinate the sine moves (y + warp, or the cross coordinate).
  const double line_margin = kCoordMargin + A * (3.0 * u * line_reach + 1e-6) + 4.0 * u * (fh + 2.0 * A);
  const double sine_margin = kSineMargin + 3.0 * u * sine_reach + 1e-6;
  const double cross_margin = kCoordMargin + 0.45 * A * (3.0 * u * cross_reach + 1e-6) + 4.0 * u * (fw + fh + A);
  const double sine_level = 0.38f;
  const double line_period = spacing, line_inverse = 1.0 / line_period;
  const double cross_period = c, cross_inverse = 1.0 / cross_period;
  auto quick_band = [](double value, double period, double inverse) {
    const double t = value * inverse;
    double k = static_cast<double>(static_cast<int64_t>(t));
    k -= k > t ? 1.0 : 0.0;
    const double r = value - k * period;
    return std::min(r, period - r);
  };
  // Column sines and cosines of the three separable arguments, in turn.
  std::vector<double> column(static_cast<size_t>(6) * width);
  for (int xi = 0; xi < width; ++xi) {
    const double x = xi;
    const double a[3] = {static_cast<double>(tw) * (0.62f * x), 0.019f * x, static_cast<double>(tw2) * (0.16f * x)};
    for (int j = 0; j < 3; ++j) {
      column[static_cast<size_t>(2 * j) * width + xi] = std::sin(a[j]);
      column[static_cast<size_t>(2 * j + 1) * width + xi] = std::cos(a[j]);
    }
  }
  cv::Mat m = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int yi) {
    thread_local std::vector<float> twist;
    thread_local std::vector<uint8_t> verdict;
    twist.resize(static_cast<size_t>(width));
    verdict.resize(static_cast<size_t>(width));
    const float y = static_cast<float>(yi), dy = dys[static_cast<size_t>(yi)];
    const double b[3] = {static_cast<double>(tw) * (0.12f * static_cast<double>(yi)), 0.023f * static_cast<double>(yi),
                         -static_cast<double>(tw2) * (0.36f * static_cast<double>(yi))};
    double row_sin[3], row_cos[3];
    for (int j = 0; j < 3; ++j) {
      row_sin[j] = std::sin(b[j]);
      row_cos[j] = std::cos(b[j]);
    }
    auto separable = [&](int j, int xi) {
      return column[static_cast<size_t>(2 * j) * width + xi] * row_cos[j] +
             column[static_cast<size_t>(2 * j + 1) * width + xi] * row_sin[j];
    };
    for (int xi = 0; xi < width; ++xi) {
      const float dx = dxs[static_cast<size_t>(xi)];
      const float r = std::sqrt(dx * dx + dy * dy), th = Quick::atan2(dy, dx);
      twist[static_cast<size_t>(xi)] = 0.38f * A * Quick::sin(n * th + r * rk);
    }
    for (int xi = 0; xi < width; ++xi) {
      const float warp = A * static_cast<float>(separable(0, xi)) + twist[static_cast<size_t>(xi)];
      const double line = quick_band(y + warp, line_period, line_inverse);
      // 1: lit by the line, 2: close call, else 0 so far.
      verdict[static_cast<size_t>(xi)] =
          static_cast<uint8_t>((line < w) | ((std::fabs(line - w) <= line_margin) << 1));
    }
    uint8_t* row = m.ptr<uint8_t>(yi);
    for (int xi = 0; xi < width; ++xi) {
      const float x = static_cast<float>(xi);
      const double sine = separable(1, xi);
      const float cwarp = 0.45f * A * static_cast<float>(separable(2, xi));
      const double cross = quick_band(0.42f * x + 0.91f * y + cwarp, cross_period, cross_inverse);
      const uint8_t first = verdict[static_cast<size_t>(xi)];
      const bool close = (first >> 1) | (std::fabs(sine_level - sine) <= sine_margin) |
                         (std::fabs(cross - cw) <= cross_margin);
      bool lit = (first & 1) | ((sine_level < sine) & (cross < cw));
      if (close) {
        gm::ExactMath exact;
        lit = rule(x, y, exact);
      }
      row[xi] = lit ? v : 0;
    }
  });
  return create_pattern_image(m, width, height);
}

// ---- Banknote engraving ----------------------------------------------------------

Config BanknoteEngravingPatternGenerator::get_default_config() const { return gm::defaults(62, 82, 36); }

imaging::Image BanknoteEngravingPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(62, 82, 36)
  const float spacing = float(lerp(p.d, 18, 4.2)), w = float(lerp(p.s, 0.75, 2.8));
  const float A = float(lerp(p.s, 3, 18)), L = float(lerp(p.d, 140, 36));
  const float mix = float(lerp(p.i, 0.15, 0.55));
  const float k1 = float(2 * M_PI) / L, k2 = float(2 * M_PI) / (0.82f * L);
  const float bw = std::max(0.75f, 0.72f * w);
  const float period2 = 1.55f * spacing, inv1 = 1.0f / spacing, inv2 = 1.0f / period2;
  const std::vector<float> diagonal = per_coordinate(width + height, [](float s) { return std::sin(0.018f * s); });
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y, auto& M) {
    const float warp1 = A * M.sin((x + 0.18f * y) * k1);
    if (M.fmod_less(y + warp1, spacing, inv1, w, kCoordMargin)) return true;
    if (!(diagonal[static_cast<size_t>(x + y)] > mix - 0.35f)) return false;
    const float warp2 = 0.65f * A * M.sin((0.75f * x - 0.28f * y) * k2);
    return M.fmod_less(0.62f * x + 0.78f * y + warp2, period2, inv2, bw, kCoordMargin);
  });
  return create_pattern_image(m, width, height);
}

// ---- Micro text ---------------------------------------------------------------------

std::string micro_text_font_path() {
  static const std::string path = [] {
    const auto font = services::font_file_for_text(kMicroText, {"Arial"});
    return font ? font->path.string() : std::string();
  }();
  return path;
}

namespace {
// One rendered string: coverage bitmap and the offset of its top-left from
// (pen x, ascender line).
struct TextStamp {
  cv::Mat coverage;  // CV_8UC1
  int left = 0;
  int top = 0;
};

// A font face is never shared between threads: each thread keeps its own.
struct ThreadFont {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::string path;
  ~ThreadFont() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

std::shared_ptr<TextStamp> render_text_stamp(const std::string& text, int pixel_size) {
  thread_local ThreadFont font;
  thread_local std::map<int, std::shared_ptr<TextStamp>> cache;
  const std::string path = micro_text_font_path();
  if (path.empty()) return nullptr;
  if (auto it = cache.find(pixel_size); it != cache.end()) return it->second;
  if (!font.lib && FT_Init_FreeType(&font.lib) != 0) return nullptr;
  if (!font.face && FT_New_Face(font.lib, path.c_str(), 0, &font.face) != 0) {
    font.face = nullptr;
    return nullptr;
  }
  if (FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(pixel_size)) != 0) return nullptr;
  const int ascender = static_cast<int>(font.face->size->metrics.ascender >> 6);
  const int descender = static_cast<int>(-(font.face->size->metrics.descender >> 6));
  // Lay out the glyphs on one baseline, then blend them into one coverage map.
  struct Glyph {
    cv::Mat bmp;
    int x, y;
  };
  std::vector<Glyph> glyphs;
  int pen = 0, min_x = 0, max_x = 0;
  for (char ch : text) {
    if (FT_Load_Char(font.face, static_cast<unsigned char>(ch), FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = font.face->glyph;
    const FT_Bitmap& b = g->bitmap;
    if (b.width > 0 && b.rows > 0) {
      cv::Mat bmp(static_cast<int>(b.rows), static_cast<int>(b.width), CV_8UC1);
      for (unsigned r = 0; r < b.rows; ++r)
        std::copy(b.buffer + r * b.pitch, b.buffer + r * b.pitch + b.width, bmp.ptr<uint8_t>(static_cast<int>(r)));
      const int gx = pen + g->bitmap_left, gy = ascender - g->bitmap_top;
      glyphs.push_back({bmp, gx, gy});
      min_x = std::min(min_x, gx);
      max_x = std::max(max_x, gx + static_cast<int>(b.width));
    }
    pen += static_cast<int>(g->advance.x >> 6);
  }
  auto stamp = std::make_shared<TextStamp>();
  int min_y = 0, max_y = ascender + descender;
  for (const auto& g : glyphs) {
    min_y = std::min(min_y, g.y);
    max_y = std::max(max_y, g.y + g.bmp.rows);
  }
  stamp->coverage = cv::Mat::zeros(std::max(1, max_y - min_y), std::max(1, max_x - min_x), CV_8UC1);
  for (const auto& g : glyphs) {
    cv::Mat roi = stamp->coverage(cv::Rect(g.x - min_x, g.y - min_y, g.bmp.cols, g.bmp.rows));
    cv::max(roi, g.bmp, roi);
  }
  stamp->left = min_x;
  stamp->top = min_y;
  cache[pixel_size] = stamp;
  return stamp;
}
}  // namespace

Config MicroTextPatternGenerator::get_default_config() const { return gm::defaults(66, 72, 28); }

imaging::Image MicroTextPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(66, 72, 28)
  const int font_size = std::max(6, static_cast<int>(std::trunc(lerp(p.s, 6, 13))));
  const int row_gap = std::max(10, static_cast<int>(std::trunc(lerp(p.d, 30, 10))));
  const int col_gap = std::max(34, static_cast<int>(std::trunc(lerp(p.d, 118, 34))));
  const double g = std::trunc(lerp(p.i, 155, 255));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  const auto stamp = render_text_stamp(kMicroText, font_size);
  if (stamp) {
    const cv::Mat& cov = stamp->coverage;
    for (int y = 0; y < height + row_gap; y += row_gap) {
      const int k = y / row_gap;
      const int offset = (k % 2) * (col_gap / 2);
      for (int x = -offset; x < width + col_gap; x += col_gap) {
        const int ox = x + stamp->left, oy = y + stamp->top;
        const int y0 = std::max(0, oy), y1 = std::min(height, oy + cov.rows);
        const int x0 = std::max(0, ox), x1 = std::min(width, ox + cov.cols);
        for (int yy = y0; yy < y1; ++yy) {
          uint8_t* row = mask.ptr<uint8_t>(yy);
          const uint8_t* c = cov.ptr<uint8_t>(yy - oy);
          for (int xx = x0; xx < x1; ++xx) {
            const int a = c[xx - ox];
            if (a == 0) continue;
            row[xx] = static_cast<uint8_t>((row[xx] * (255 - a) + g * a) / 255.0);
          }
        }
      }
    }
  }
  return create_pattern_image(mask, width, height);
}

// ---- Ticket security ------------------------------------------------------------

Config TicketSecurityPatternGenerator::get_default_config() const { return gm::defaults(52, 76, 48); }

imaging::Image TicketSecurityPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(52, 76, 48)
  const float spacing = float(lerp(p.d, 22, 6)), w = float(lerp(p.s, 0.8, 2.6));
  const float petals = float(lerp(p.s, 5, 12)), rk = float(lerp(p.d, 28, 78)), lim = float(lerp(p.i, 0.08, 0.18));
  const float hatch = std::max(4.0f, 0.8f * spacing);
  const float hw = width / 2.0f, hh = height / 2.0f, nw = float(std::max(1, width)), nh = float(std::max(1, height));
  const float W = float(width), H = float(height);
  const auto stripes_exact = [&](float x, float y) {
    return floor_fmodf(x + 0.4f * y, spacing) < w || floor_fmodf(y - 0.28f * x, 1.35f * spacing) < w;
  };
  const auto hatch_exact = [&](float x, float y) {
    const bool border = x < spacing || x > W - spacing || y < spacing || y > H - spacing;
    return border && floor_fmodf(x + y, hatch) < w;
  };
  const auto rosette_exact = [&](float x, float y) {
    const float dx = (x - hw) / nw, dy = (y - hh) / nh;
    const float r = std::sqrt(dx * dx + dy * dy);
    return r < 0.42f && std::fabs(std::sin(std::atan2(dy, dx) * petals + r * rk)) < lim;
  };
  const double inverse_1 = 1.0 / static_cast<double>(spacing), inverse_2 = 1.0 / static_cast<double>(1.35f * spacing);
  const uint8_t value = static_cast<uint8_t>(std::trunc(lerp(p.i, 150, 255)));
  // A pixel is on when it lies on either stripe, on the rosette or on the
  // border's hatch. As the rosette mesh: a row in short loops without
  // branches (the stripes; the list of pixels the rosette decides; its quick
  // value, four pixels at a time), then the close calls by the exact rule.
  cv::Mat m = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int yi) {
    thread_local std::vector<int32_t> state;
    thread_local std::vector<int> todo, closes;
    thread_local std::vector<float> todo_dx, todo_r, todo_v;
    for (auto* list : {&todo, &closes, &state}) list->resize(static_cast<size_t>(width));
    for (auto* list : {&todo_dx, &todo_r, &todo_v}) list->resize(static_cast<size_t>(width));
    uint8_t* row = m.ptr<uint8_t>(yi);
    const float y = static_cast<float>(yi);
    // Copies: as far as the compiler knows, the stores below might change
    // what the lambda refers to, which would keep the loop one pixel at a time.
    const int columns = width;
    const float period_1 = spacing, period_2 = 1.35f * spacing, line = w, centre_x = hw, across = nw;
    const double inverse_a = inverse_1, inverse_b = inverse_2;
    const float dy = (y - hh) / nh;
    int32_t* st = state.data();
    for (int xi = 0; xi < columns; ++xi) {
      const float x = static_cast<float>(xi);
      const float s1 = remainder_or_unknown(x + 0.4f * y, period_1, inverse_a);
      const float s2 = remainder_or_unknown(y - 0.28f * x, period_2, inverse_b);
      const float dx = (x - centre_x) / across;
      const bool inside = std::sqrt(dx * dx + dy * dy) < 0.42f;
      const bool unknown = (s1 < 0.0f) | (s2 < 0.0f);
      const bool on = (s1 < line) | (s2 < line);
      st[xi] = on | (inside << 1) | (unknown << 2);
    }
    const bool border_row = y < spacing || y > H - spacing;
    int count = 0;
    for (int xi = 0; xi < width; ++xi) {
      const float x = static_cast<float>(xi);
      int32_t s = st[xi];
      if (s & 4) s = (s & 2) | stripes_exact(x, y);
      const bool stripe_on = s & 1;
      const bool listed = !stripe_on && (s & 2);
      // The hatch only where the rosette does not decide (it is asked after
      // the rosette's misses below).
      row[xi] = stripe_on || (!listed && (border_row || x < spacing || x > W - spacing) && hatch_exact(x, y)) ? value : 0;
      todo[static_cast<size_t>(count)] = xi;
      count += listed;
    }
    float* dxs = todo_dx.data();
    float* rs = todo_r.data();
    for (int j = 0; j < count; ++j) {
      const float dx = (static_cast<float>(todo[static_cast<size_t>(j)]) - hw) / nw;
      dxs[j] = dx;
      rs[j] = std::sqrt(dx * dx + dy * dy);
    }
    // The quick angle and sine within 1e-6, the sine's argument within 2e-5
    // of the exact one: far inside the margin. Nothing but float arithmetic,
    // so that it runs four pixels at a time (a pixel on an axis gets a
    // stand-in angle and is decided below).
    float* vs = todo_v.data();
    const float turns = petals, rings = rk;
    for (int j = 0; j < count; ++j) {
      const float dx = dxs[j];
      vs[j] = gm::vector_sinf(gm::vector_atan2f(dy, dx == 0.0f ? 1.0f : dx) * turns + rs[j] * rings);
    }
    int close_count = 0;
    for (int j = 0; j < count; ++j) {
      const int xi = todo[static_cast<size_t>(j)];
      const float a = std::fabs(vs[j]);
      const bool on = a < lim;
      row[xi] = on ? value : 0;
      closes[static_cast<size_t>(close_count)] = xi;
      close_count += (dxs[j] == 0.0f) | (dy == 0.0f) | (std::fabs(a - lim) <= kAngleMargin);
      // A miss of the rosette may still lie on the border's hatch.
      const float x = static_cast<float>(xi);
      if (!on && (border_row || x < spacing || x > W - spacing) && hatch_exact(x, y)) row[xi] = value;
    }
    for (int j = 0; j < close_count; ++j) {
      const int xi = closes[static_cast<size_t>(j)];
      const float x = static_cast<float>(xi);
      row[xi] = rosette_exact(x, y) || hatch_exact(x, y) ? value : 0;
    }
  });
  return create_pattern_image(m, width, height);
}

// ---- Poster halftone --------------------------------------------------------------

Config PosterHalftonePatternGenerator::get_default_config() const { return gm::defaults(54, 70, 46); }

imaging::Image PosterHalftonePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(54, 70, 46)
  const int pitch = std::max(4, static_cast<int>(std::trunc(lerp(p.d, 24, 5))));
  const float R = float(std::max(1.0, pitch * lerp(p.s, 0.2, 0.46)));
  const float base = float(lerp(p.i, 0.52, 0.92));
  const float half = pitch / 2.0f;
  const std::vector<float> cell_x = per_coordinate(width, [&](float x) { return floor_fmodf(x, float(pitch)) - half; });
  const std::vector<float> cell_y = per_coordinate(height, [&](float y) { return floor_fmodf(y, float(pitch)) - half; });
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y, auto& M) {
    const float gx = cell_x[static_cast<size_t>(x)], gy = cell_y[static_cast<size_t>(y)];
    float t = base + 0.055f * M.sin(0.037f * x + 0.021f * y) + 0.035f * M.sin(0.013f * x - 0.049f * y + 1.7f);
    t = std::clamp(t, 0.42f, 0.96f);
    return M.less_equal(gx * gx + gy * gy, (R * t) * (R * t), kCoordMargin);
  });
  return create_pattern_image(m, width, height);
}

// ---- Contour lines -----------------------------------------------------------------

Config ContourLinePatternGenerator::get_default_config() const { return gm::defaults(58, 76, 44); }

imaging::Image ContourLinePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(58, 76, 44)
  const float spacing = float(lerp(p.d, 0.155, 0.035)), w = float(lerp(p.i, 0.0065, 0.021));
  const float k = float(lerp(p.s, 1.4, 4.6)), pi = float(M_PI);
  const float nw = float(std::max(1, width)), nh = float(std::max(1, height));
  auto rule = [&](float x, float y, auto& M) {
    const float nx = x / nw, ny = y / nh;
    const float h = 0.56f * M.sin((1.95f * nx + 0.34f * ny) * pi * k) +
                    0.34f * M.sin((-0.82f * nx + 2.45f * ny) * pi * 0.78f * k + 1.1f) +
                    0.22f * M.sin((nx + ny) * pi * 1.35f * k + 2.4f);
    return M.less(M.band(h, spacing), w, kSineMargin);
  };
  // Each sine's argument is a column part plus a row part: the height comes
  // from per-column and per-row sines (sin(a + b) = sin a cos b + cos a sin b)
  // of the arguments without their float roundings. The float rule's
  // arguments (at most 64 in size, from coordinates in [0, 1]) take six
  // roundings at most; the margin covers twice those, the float sines'
  // roundings and the rule's own margin, and a pixel within it is decided by
  // the exact rule, so each pixel is what the rule gives.
  const double u = std::ldexp(1.0, -24);
  const double unit_pi_k = static_cast<double>(pi) * k;
  // Per sine: weight, column and row factors of the normalised coordinates, phase.
  const double weight[3] = {0.56f, 0.34f, 0.22f};
  const double column_factor[3] = {1.95f * unit_pi_k, -0.82f * unit_pi_k * 0.78f, unit_pi_k * 1.35f};
  const double row_factor[3] = {0.34f * unit_pi_k, 2.45f * unit_pi_k * 0.78f, unit_pi_k * 1.35f};
  const double phase[3] = {0.0, 1.1f, 2.4f};
  double height_margin = kSineMargin;
  for (int j = 0; j < 3; ++j)
    height_margin += 2.0 * weight[j] * (8.0 * u * (std::fabs(column_factor[j]) + std::fabs(row_factor[j]) + phase[j]) + 2.0 * u);
  height_margin += 8.0 * u;  // the weighted sum's own roundings
  const double band_period = spacing, band_inverse = 1.0 / band_period;
  std::vector<double> column(static_cast<size_t>(6) * width);
  for (int xi = 0; xi < width; ++xi) {
    const double nx = static_cast<double>(xi) / nw;
    for (int j = 0; j < 3; ++j) {
      column[static_cast<size_t>(2 * j) * width + xi] = weight[j] * std::sin(column_factor[j] * nx);
      column[static_cast<size_t>(2 * j + 1) * width + xi] = weight[j] * std::cos(column_factor[j] * nx);
    }
  }
  const uint8_t v = static_cast<uint8_t>(std::trunc(lerp(p.i, 150, 255)));
  cv::Mat m = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int yi) {
    const double ny = static_cast<double>(yi) / nh;
    double row_sin[3], row_cos[3];
    for (int j = 0; j < 3; ++j) {
      row_sin[j] = std::sin(row_factor[j] * ny + phase[j]);
      row_cos[j] = std::cos(row_factor[j] * ny + phase[j]);
    }
    const double* s0 = column.data();
    const double* c0 = s0 + width;
    const double* s1 = c0 + width;
    const double* c1 = s1 + width;
    const double* s2 = c1 + width;
    const double* c2 = s2 + width;
    uint8_t* row = m.ptr<uint8_t>(yi);
    const float y = static_cast<float>(yi);
    for (int xi = 0; xi < width; ++xi) {
      const double h = (s0[xi] * row_cos[0] + c0[xi] * row_sin[0]) + (s1[xi] * row_cos[1] + c1[xi] * row_sin[1]) +
                       (s2[xi] * row_cos[2] + c2[xi] * row_sin[2]);
      const double t = h * band_inverse;
      double whole = static_cast<double>(static_cast<int64_t>(t));
      whole -= whole > t ? 1.0 : 0.0;
      const double r = h - whole * band_period;
      const double distance = std::min(r, band_period - r);
      bool lit = distance < w;
      if (std::fabs(distance - w) <= height_margin) {
        gm::ExactMath exact;
        lit = rule(static_cast<float>(xi), y, exact);
      }
      row[xi] = lit ? v : 0;
    }
  });
  return create_pattern_image(m, width, height);
}

// ---- Woven mesh ---------------------------------------------------------------------

Config WovenMeshPatternGenerator::get_default_config() const { return gm::defaults(54, 78, 38); }

imaging::Image WovenMeshPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(54, 78, 38)
  const float per = float(lerp(p.d, 30, 7));
  const float b = per * float(lerp(p.s, 0.14, 0.34)), a = float(lerp(p.s, 0.45, 1.85));
  const float kw = float(2 * M_PI) / (2.7f * per), kf = float(2 * M_PI) / (2.4f * per);
  const std::vector<float> warp_y = per_coordinate(height, [&](float y) { return a * std::sin(kw * y); });
  const std::vector<float> warp_x = per_coordinate(width, [&](float x) { return a * std::sin(kf * x); });
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y, auto&) {
    return band(x + warp_y[static_cast<size_t>(y)], per) < b || band(y + warp_x[static_cast<size_t>(x)], per) < b;
  });
  return create_pattern_image(m, width, height);
}

// ---- Circuit traces -----------------------------------------------------------------

Config CircuitTracePatternGenerator::get_default_config() const { return gm::defaults(50, 82, 42); }

imaging::Image CircuitTracePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(50, 82, 42)
  const float pitch = float(lerp(p.d, 42, 10)), t = float(lerp(p.s, 1, 3.2)), q = float(lerp(p.s, 1.9, 4.8));
  const float half = pitch / 2.0f;
  const std::vector<float> tile_x = per_coordinate(width, [&](float x) { return std::floor(x / pitch); });
  const std::vector<float> tile_y = per_coordinate(height, [&](float y) { return std::floor(y / pitch); });
  const std::vector<float> in_x = per_coordinate(width, [&](float x) { return floor_fmodf(x, pitch); });
  const std::vector<float> in_y = per_coordinate(height, [&](float y) { return floor_fmodf(y, pitch); });
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y, auto&) {
    const long long tx = static_cast<long long>(tile_x[static_cast<size_t>(x)]);
    const long long ty = static_cast<long long>(tile_y[static_cast<size_t>(y)]);
    const float lx = in_x[static_cast<size_t>(x)], ly = in_y[static_cast<size_t>(y)];
    if (std::fabs(lx - half) < t && numeric::floor_mod(ty + 2 * tx, 4) != 1) return true;
    if (std::fabs(ly - half) < t && numeric::floor_mod(tx + 2 * ty, 4) != 2) return true;
    if (numeric::floor_mod(3 * tx + 5 * ty, 5) <= 2)
      return (lx - half) * (lx - half) + (ly - half) * (ly - half) <= q * q;
    const float cx = lx - 0.18f * pitch, cy = ly - 0.82f * pitch;
    return cx * cx + cy * cy <= (0.72f * q) * (0.72f * q);
  });
  return create_pattern_image(m, width, height);
}

// ---- Fine plaid ---------------------------------------------------------------------

Config FinePlaidPatternGenerator::get_default_config() const { return gm::defaults(62, 74, 34); }

imaging::Image FinePlaidPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(62, 74, 34)
  const float f = float(lerp(p.d, 24, 5.8));
  const float M = f * float(lerp(p.s, 3, 6));
  const float u = float(lerp(p.s, 0.55, 1.45)), U = float(lerp(p.s, 1.1, 3.2));
  const float accent = std::max(0.5f, 0.8f * u);
  // Every term depends on x, on y or on x + y alone: worked out per column, row and diagonal.
  auto lines = [&](float v) { return band(v, f) < u || band(v, M) < U; };
  auto tile = [&](float v) { return static_cast<long long>(std::floor(v / M)); };
  std::vector<uint8_t> line_x(width), line_y(height), accent_d(static_cast<size_t>(width) + height);
  std::vector<long long> tile_x(width), tile_y(height);
  for (int x = 0; x < width; ++x) line_x[x] = lines(float(x)), tile_x[x] = tile(float(x));
  for (int y = 0; y < height; ++y) line_y[y] = lines(float(y)), tile_y[y] = tile(float(y));
  for (int k = 0; k < width + height; ++k) accent_d[k] = band(float(k), 1.7f * M) < accent;
  const cv::Mat m = line_mask(width, height, p.i, [&](float xf, float yf, auto&) {
    const int x = static_cast<int>(xf), y = static_cast<int>(yf);
    if (line_x[x] || line_y[y]) return true;
    return numeric::floor_mod(tile_x[x] + tile_y[y], 2) == 0 && accent_d[static_cast<size_t>(x) + y];
  });
  return create_pattern_image(m, width, height);
}

// ---- Rosette mesh ----------------------------------------------------------------------

Config RosetteMeshPatternGenerator::get_default_config() const { return gm::defaults(64, 80, 54); }

imaging::Image RosetteMeshPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(64, 80, 54)
  const float c = float(lerp(p.d, 210, 62));
  const float n = float(lerp(p.s, 5, 12)), f = float(lerp(p.d, 13, 34)), w = float(lerp(p.i, 0.085, 0.205));
  const float env = float(lerp(p.s, 0.72, 1.08));
  const float g = float(lerp(p.d, 24, 7)), e = float(lerp(p.i, 0.42, 1.15)), k = float(lerp(p.s, 1.2, 4.4));
  const float cm = std::max(6.0f, c), pi = float(M_PI);
  const float eb = std::max(0.35f, 0.75f * e);
  // Rows alternate between two shifts of the cells, so the cell coordinate
  // across a row is one of two tables.
  const std::vector<int> shifted_row = [&] {
    std::vector<int> out(static_cast<size_t>(std::max(0, height)));
    for (int y = 0; y < height; ++y)
      out[y] = static_cast<int>(numeric::floor_mod(static_cast<long long>(std::floor(static_cast<float>(y) / c)), 2));
    return out;
  }();
  std::vector<float> cell_x[2];
  for (int k = 0; k < 2; ++k) {
    const float shift = float(k) * c / 2.0f;
    cell_x[k] = per_coordinate(width, [&](float x) { return (floor_fmodf(x + shift, c) / c - 0.5f) * 2.0f; });
  }
  const std::vector<float> cell_y = per_coordinate(height, [&](float y) { return (floor_fmodf(y, c) / c - 0.5f) * 2.0f; });
  const std::vector<float> wave_y = per_coordinate(height, [&](float y) { return 3.0f * std::sin(y / cm * pi * k); });
  const std::vector<float> wave_x = per_coordinate(width, [&](float x) { return 2.4f * std::sin(x / cm * pi * 0.82f * k); });
  const std::vector<float> diagonal = per_coordinate(width + height, [](float s) { return std::sin(0.017f * s); });
  const uint8_t value = static_cast<uint8_t>(std::trunc(lerp(p.i, 150, 255)));
  const float g2 = 1.42f * g;
  const double inverse_g = 1.0 / static_cast<double>(g), inverse_g2 = 1.0 / static_cast<double>(g2);
  // The rosette's exact rule, for the close calls.
  const auto rosette_exact = [&](float lx, float ly) {
    const float th = std::atan2(ly, lx);
    const float r = std::sqrt(lx * lx + ly * ly) + 0.0001f;
    const float v = std::sin(n * th + r * f) + 0.62f * std::sin((n + 2) * th - 0.72f * r * f + 1.4f);
    return std::fabs(v) < w;
  };
  // A pixel is on when it lies on a rosette's line or on either band. A row
  // is worked in short loops without branches (the bands; the list of pixels
  // the rosette decides; the rosette's quick value), then the close calls by
  // the exact rule: lines and bands change every few pixels, the processor's
  // wrong guesses were much of the time, and the quick rosette runs four
  // pixels at a time.
  cv::Mat m = cv::Mat::zeros(height, width, CV_8UC1);
  gm::parallel_rows(height, [&](int yi) {
    thread_local std::vector<int> todo, closes;
    thread_local std::vector<float> todo_x, todo_r, todo_v;
    for (auto* list : {&todo, &closes}) list->resize(static_cast<size_t>(width));
    for (auto* list : {&todo_x, &todo_r, &todo_v}) list->resize(static_cast<size_t>(width));
    thread_local std::vector<int32_t> band_state;
    band_state.resize(static_cast<size_t>(width));
    uint8_t* row = m.ptr<uint8_t>(yi);
    const float y = static_cast<float>(yi);
    const float ly = cell_y[yi], wy = wave_y[yi];
    const float* lxs = cell_x[shifted_row[yi]].data();
    const float* diag = diagonal.data() + yi;
    // The bands first, by floor_fmodf's own quick path without its branches
    // (where that path does not apply, band itself decides); then the pixels
    // on neither band and inside the rosette's envelope are listed for the
    // rosette (written whether or not they are wanted, counted only when they
    // are).
    int32_t* state = band_state.data();
    // Copies: as far as the compiler knows, the stores below might change
    // what the lambda refers to, which would keep the loop one pixel at a time.
    const int columns = width;
    const float g1 = g, g_2 = g2, e1 = e, e2 = eb, envelope = env;
    const double inverse_1 = inverse_g, inverse_2 = inverse_g2;
    const float* wave = wave_x.data();
    for (int xi = 0; xi < columns; ++xi) {
      const float x = static_cast<float>(xi);
      const float b1 = band_or_unknown(0.76f * x + 0.35f * y + wy, g1, inverse_1);
      const float b2 = band_or_unknown(-0.42f * x + 0.91f * y + wave[xi], g_2, inverse_2);
      const bool second = diag[xi] > -0.28f;
      const float lx = lxs[xi];
      const bool inside = std::sqrt(lx * lx + ly * ly) + 0.0001f < envelope;
      const bool unknown = (b1 < 0.0f) | (second & (b2 < 0.0f));
      const bool on = (b1 < e1) | (second & (b2 < e2));
      state[xi] = on | (inside << 1) | (unknown << 2);
    }
    int count = 0;
    for (int xi = 0; xi < width; ++xi) {
      int32_t st = state[xi];
      if (st & 4) {
        const float x = static_cast<float>(xi);
        const bool on = band(0.76f * x + 0.35f * y + wy, g) < e ||
                        (diag[xi] > -0.28f && band(-0.42f * x + 0.91f * y + wave_x[xi], g2) < eb);
        st = (st & 2) | on;
      }
      const bool band_on = st & 1;
      row[xi] = band_on ? value : 0;
      todo[static_cast<size_t>(count)] = xi;
      count += (!band_on) & ((st >> 1) & 1);
    }
    // The rosette over the listed pixels, four at a time: the quick angle and
    // sines within 1e-6, v within 3e-5 of the exact float one, far inside the
    // margin. Pixels on an axis of their cell (where the angle's sign and
    // zeros matter) are close calls.
    float* txs = todo_x.data();
    float* trs = todo_r.data();
    for (int j = 0; j < count; ++j) {
      const float lx = lxs[todo[static_cast<size_t>(j)]];
      txs[j] = lx;
      trs[j] = std::sqrt(lx * lx + ly * ly) + 0.0001f;
    }
    // Nothing but float arithmetic in this loop, so that it runs four pixels
    // at a time (an axis pixel gets a stand-in angle and is decided below).
    float* vs = todo_v.data();
    for (int j = 0; j < count; ++j) {
      const float lx = txs[j], r = trs[j];
      const float th = gm::vector_atan2f(ly, lx == 0.0f ? 1.0f : lx);
      vs[j] = gm::vector_sinf(n * th + r * f) + 0.62f * gm::vector_sinf((n + 2) * th - 0.72f * r * f + 1.4f);
    }
    int close_count = 0;
    for (int j = 0; j < count; ++j) {
      const int xi = todo[static_cast<size_t>(j)];
      const float a = std::fabs(vs[j]);
      row[xi] = a < w ? value : 0;
      const bool close = (txs[j] == 0.0f) | (ly == 0.0f) | (std::fabs(a - w) <= kAngleMargin);
      closes[static_cast<size_t>(close_count)] = xi;
      close_count += close;
    }
    for (int j = 0; j < close_count; ++j) {
      const int xi = closes[static_cast<size_t>(j)];
      row[xi] = rosette_exact(lxs[xi], ly) ? value : 0;
    }
  });
  return create_pattern_image(m, width, height);
}

// ---- Gradient dots ---------------------------------------------------------------------

Config GradientDotPatternGenerator::get_default_config() const { return gm::defaults(52, 72, 42); }

imaging::Image GradientDotPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(52, 72, 42)
  const float pitch = float(lerp(p.d, 28, 6));
  const float rho = pitch * float(lerp(p.s, 0.18, 0.44)), wk = float(lerp(p.s, 1, 3.4));
  const float nw = float(std::max(1, width)), nh = float(std::max(1, height)), pi = float(M_PI);
  const std::vector<float> cell_x = per_coordinate(width, [&](float x) { return floor_fmodf(x, pitch) - pitch / 2; });
  const std::vector<float> cell_y = per_coordinate(height, [&](float y) { return floor_fmodf(y, pitch) - pitch / 2; });
  const std::vector<float> vig_x = per_coordinate(width, [&](float x) { return std::cos((x / nw - 0.5f) * pi); });
  const std::vector<float> vig_y = per_coordinate(height, [&](float y) { return std::cos((y / nh - 0.5f) * pi); });
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y, auto& M) {
    const size_t xi = static_cast<size_t>(x), yi = static_cast<size_t>(y);
    const float gx = cell_x[xi], gy = cell_y[yi];
    const float nx = x / nw, ny = y / nh;
    const float wave = 0.78f + 0.22f * M.sin((2.2f * nx + 1.4f * ny) * pi * wk);
    const float vig = 0.84f + 0.16f * vig_x[xi] * vig_y[yi];
    const float rr = rho * wave * vig;
    return M.less_equal(gx * gx + gy * gy, rr * rr, kCoordMargin);
  });
  return create_pattern_image(m, width, height);
}

}  // namespace kelvora::designer

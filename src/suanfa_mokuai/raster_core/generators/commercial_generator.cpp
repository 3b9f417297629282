/*
 * Turns three 0 to 100 settings into single-channel line masks and hands each mask to
 * create_pattern_image. A draw reads and clamps the settings through the macro, interpolates them
 * into pixel lengths and thresholds, and passes line_mask a rule that says whether a pixel lies on
 * a line. Hits get one grey value taken from the intensity, and other pixels stay 0. Rows run in
 * parallel, so the rules capture constants and write nothing shared. Micro text takes another
 * path: FreeType renders one string into a stamp cached per thread and size, which is blended over
 * the mask in staggered rows.
 */
#include "suanfa_mokuai/raster_core/generators/commercial_generator.hpp"

#include "core/numeric.hpp"
#include "gongju_mokuai/font_lookup.hpp"
#include "suanfa_mokuai/raster_core/generators/generator_math.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

namespace kelvora::raster {

namespace {
using gm::lerp;

// Floored remainder: the result takes the sign of b, so patterns continue evenly where a warp
// pushes the coordinate below zero. With a = -1 and b = 4, fmod gives -1 and the correction gives
// 3; plain fmod would mirror the pattern around zero.
float fmodf_floor(float a, float b) {
  float r = std::fmod(a, b);
  if (r != 0.0f && ((r < 0) != (b < 0))) r += b;
  return r;
}
float band(float u, float p) {
  const float m = fmodf_floor(u, p);
  return std::min(m, p - m);
}

// Evaluates a boolean rule at every pixel (32-bit float coordinates) and
// converts it to the line value.
template <typename Rule>
cv::Mat line_mask(int width, int height, double i, Rule rule) {
  // The same formula as in commercial_line_value; change both together or the two ways of building
  // a mask will give different greys.
  const uint8_t v = static_cast<uint8_t>(std::trunc(lerp(i, 150, 255)));
  cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
  // The rule is called from several rows at once, so it must not modify anything it captures. Each
  // call writes only its own row, which is why no lock is needed.
  gm::parallel_rows(height, [&](int y) {
    uint8_t* row = mask.ptr<uint8_t>(y);
    const float fy = static_cast<float>(y);
    for (int x = 0; x < width; ++x)
      if (rule(static_cast<float>(x), fy)) row[x] = v;
  });
  return mask;
}

// Clamped settings in the order density, intensity, size. The macro fills them by position, so
// reordering the fields would silently swap settings.
struct Params {
  double d, i, s;
};
}  // namespace

// The result order is density, intensity, size, and the macro unpacks it by index. Out-of-range
// input is pulled to the nearest end, for example 130 becomes 100, which keeps the later
// interpolations within their stated ends.
std::array<double, 3> commercial_clamp_params(double density, double intensity, double size) {
  return {std::clamp(density, 0.0, 100.0), std::clamp(intensity, 0.0, 100.0), std::clamp(size, 0.0, 100.0)};
}

// Gives every nonzero mask pixel the line value and leaves the others 0. Intensity is not clamped
// here, so pass one already within 0 to 100, otherwise the value may not fit in a byte.
cv::Mat commercial_line_value(const cv::Mat& bool_mask, double intensity) {
  const uint8_t v = static_cast<uint8_t>(std::trunc(lerp(intensity, 150, 255)));
  cv::Mat out = cv::Mat::zeros(bool_mask.size(), CV_8UC1);
  out.setTo(v, bool_mask);
  return out;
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

// Draws horizontal lines bent by a plane wave and by a rosette term around the centre, then adds a
// slanted second set in patches. Density tightens the spacing and shortens the wave, while size
// raises the amplitude A and the petal factor n.
imaging::Image SecurityGuillochePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(58, 78, 42)
  const float spacing = float(lerp(p.d, 15, 4.6));
  const float w = float(lerp(p.i, 0.45, 1.7) * lerp(p.s, 0.85, 1.18));
  const float A = float(lerp(p.s, 2.4, 10.5)), L = float(lerp(p.d, 150, 46)), n = float(lerp(p.s, 4, 9));
  const float rk = float(lerp(p.d, 18, 42));
  // The second set is wider spaced and thinner than the first; the 0.45 floor keeps its half-width
  // from vanishing when w is small.
  const float c = 1.72f * spacing, cw = std::max(0.45f, 0.58f * w);
  const float tw = float(2 * M_PI) / L, tw2 = float(2 * M_PI) / (1.25f * L);
  const float hw = width / 2.0f, hh = height / 2.0f, nw = float(std::max(1, width)), nh = float(std::max(1, height));
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    // Offsets are divided by width and height, so r is 0 at the centre and about 0.71 at a corner
    // whatever the image size. On a non-square image, equal r traces an ellipse.
    const float dx = (x - hw) / nw, dy = (y - hh) / nh;
    const float r = std::sqrt(dx * dx + dy * dy), th = std::atan2(dy, dx);
    const float warp = A * std::sin((0.62f * x + 0.12f * y) * tw) + 0.38f * A * std::sin(n * th + r * rk);
    if (band(y + warp, spacing) < w) return true;
    // A slow sine limits the slanted set to patches. Testing it before the second warp skips that
    // work for the pixels outside them.
    if (!(std::sin(0.019f * x + 0.023f * y) > 0.38f)) return false;
    const float cwarp = 0.45f * A * std::sin((0.16f * x - 0.36f * y) * tw2);
    // The weights 0.42 and 0.91 form a vector of length about 1, so c and cw still measure roughly
    // in pixels along the slanted direction.
    return band(0.42f * x + 0.91f * y + cwarp, c) < cw;
  });
  return create_pattern_image(m, width, height);
}

// ---- Banknote engraving ----------------------------------------------------------

Config BanknoteEngravingPatternGenerator::get_default_config() const { return gm::defaults(62, 82, 36); }

// Draws wavy horizontal lines and, inside diagonal bands, a crossing slanted set. It tests the
// remainder directly instead of using band, so w here is the full line width, not half of it.
imaging::Image BanknoteEngravingPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(62, 82, 36)
  const float spacing = float(lerp(p.d, 18, 4.2)), w = float(lerp(p.s, 0.75, 2.8));
  const float A = float(lerp(p.s, 3, 18)), L = float(lerp(p.d, 140, 36));
  const float mix = float(lerp(p.i, 0.15, 0.55));
  const float k1 = float(2 * M_PI) / L, k2 = float(2 * M_PI) / (0.82f * L);
  const float bw = std::max(0.75f, 0.72f * w);
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    const float warp1 = A * std::sin((x + 0.18f * y) * k1);
    if (fmodf_floor(y + warp1, spacing) < w) return true;
    // The threshold runs from 0.15 - 0.35 = -0.20 at low intensity to 0.55 - 0.35 = 0.20 at high
    // intensity, so a stronger setting gives brighter lines but less area with the crossing set.
    if (!(std::sin(0.018f * (x + y)) > mix - 0.35f)) return false;
    const float warp2 = 0.65f * A * std::sin((0.75f * x - 0.28f * y) * k2);
    return fmodf_floor(0.62f * x + 0.78f * y + warp2, 1.55f * spacing) < bw;
  });
  return create_pattern_image(m, width, height);
}

// ---- Micro text ---------------------------------------------------------------------

std::string micro_text_font_path() {
  // The lookup runs once per process, and static initialisation makes the first call from several
  // threads safe to race. A failed lookup is kept too, as an empty path, so a font installed later
  // is not noticed until restart.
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
  // Zero or negative, because render_text_stamp starts min_x at 0. A negative value means a glyph
  // reaches left of the pen start.
  int left = 0;
  int top = 0;
};

// A font face is never shared between threads: each thread keeps its own.
struct ThreadFont {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::string path;
  // The face goes first because it belongs to the library; FT_Done_FreeType also destroys the
  // faces still open in it, so the reverse order would free the face twice.
  ~ThreadFont() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

// Returns the stamp for one pixel size, or null when there is no font path or FreeType fails to
// initialise, open the face or set the size. The cache key is the size alone, so every call on a
// thread must pass the same text. Failures are not cached, so the next call tries again.
std::shared_ptr<TextStamp> render_text_stamp(const std::string& text, int pixel_size) {
  thread_local ThreadFont font;
  thread_local std::map<int, std::shared_ptr<TextStamp>> cache;
  const std::string path = micro_text_font_path();
  if (path.empty()) return nullptr;
  if (auto it = cache.find(pixel_size); it != cache.end()) return it->second;
  if (!font.lib && FT_Init_FreeType(&font.lib) != 0) return nullptr;
  if (!font.face && FT_New_Face(font.lib, path.c_str(), 0, &font.face) != 0) {
    // Resetting the face lets a later call retry the open and keeps the destructor from releasing
    // an invalid handle. The library stays open for that retry.
    font.face = nullptr;
    return nullptr;
  }
  if (FT_Set_Pixel_Sizes(font.face, 0, static_cast<FT_UInt>(pixel_size)) != 0) return nullptr;
  // FreeType metrics are in 26.6 fixed point, so shifting by 6 gives whole pixels: 704 becomes 11.
  const int ascender = static_cast<int>(font.face->size->metrics.ascender >> 6);
  // The descender is normally negative. The shift rounds down before the sign flips, so the depth
  // rounds up: -200 >> 6 is -4, giving 4 pixels below the baseline.
  const int descender = static_cast<int>(-(font.face->size->metrics.descender >> 6));
  // Lay out the glyphs on one baseline, then blend them into one coverage map.
  struct Glyph {
    cv::Mat bmp;
    int x, y;
  };
  std::vector<Glyph> glyphs;
  int pen = 0, min_x = 0, max_x = 0;
  // Each byte is looked up as its own character code, so the text has to be plain ASCII; a
  // multi-byte UTF-8 character would come out as several glyphs.
  for (char ch : text) {
    // A character that fails to load is dropped without moving the pen, so the rest of the string
    // closes up over it.
    if (FT_Load_Char(font.face, static_cast<unsigned char>(ch), FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = font.face->glyph;
    const FT_Bitmap& b = g->bitmap;
    // A space has no bitmap but still moves the pen below, so only the copy is skipped.
    if (b.width > 0 && b.rows > 0) {
      // The pixels are copied because the next FT_Load_Char reuses the glyph slot. Copying goes
      // row by row since the pitch can be larger than the visible width.
      cv::Mat bmp(static_cast<int>(b.rows), static_cast<int>(b.width), CV_8UC1);
      for (unsigned r = 0; r < b.rows; ++r)
        std::copy(b.buffer + r * b.pitch, b.buffer + r * b.pitch + b.width, bmp.ptr<uint8_t>(static_cast<int>(r)));
      // bitmap_top counts upwards from the baseline while image rows count downwards. With an
      // ascender of 11 and a top of 8, the glyph starts at row 3.
      const int gx = pen + g->bitmap_left, gy = ascender - g->bitmap_top;
      glyphs.push_back({bmp, gx, gy});
      min_x = std::min(min_x, gx);
      max_x = std::max(max_x, gx + static_cast<int>(b.width));
    }
    pen += static_cast<int>(g->advance.x >> 6);
  }
  auto stamp = std::make_shared<TextStamp>();
  // The box covers at least ascender to descender and grows only when a glyph reaches beyond it.
  int min_y = 0, max_y = ascender + descender;
  for (const auto& g : glyphs) {
    min_y = std::min(min_y, g.y);
    max_y = std::max(max_y, g.y + g.bmp.rows);
  }
  // Subtracting the minima moves the leftmost and topmost glyph pixel to index 0. The lower bound
  // of 1 keeps the matrix non-empty when no glyph was rendered.
  stamp->coverage = cv::Mat::zeros(std::max(1, max_y - min_y), std::max(1, max_x - min_x), CV_8UC1);
  for (const auto& g : glyphs) {
    cv::Mat roi = stamp->coverage(cv::Rect(g.x - min_x, g.y - min_y, g.bmp.cols, g.bmp.rows));
    // Neighbouring glyph boxes may overlap, and taking the maximum keeps the empty margin of one
    // from erasing the strokes of the other.
    cv::max(roi, g.bmp, roi);
  }
  stamp->left = min_x;
  stamp->top = min_y;
  cache[pixel_size] = stamp;
  return stamp;
}
}  // namespace

Config MicroTextPatternGenerator::get_default_config() const { return gm::defaults(66, 72, 28); }

// Repeats the stamp in brick fashion and blends it by coverage, which keeps the antialiased letter
// edges. With no stamp the mask stays all zero and is still returned as an image.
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
    // Starting one row past the bottom matters because the stamp's top can be negative and reach
    // back into the image.
    for (int y = 0; y < height + row_gap; y += row_gap) {
      const int k = y / row_gap;
      // Odd rows start half a column further left: with col_gap 70 they begin at x = -35. Starting
      // to the left leaves no gap at the edge.
      const int offset = (k % 2) * (col_gap / 2);
      for (int x = -offset; x < width + col_gap; x += col_gap) {
        const int ox = x + stamp->left, oy = y + stamp->top;
        // Clips the stamp to the mask, so the loops below need no bounds checks; a stamp wholly
        // outside gives an empty range.
        const int y0 = std::max(0, oy), y1 = std::min(height, oy + cov.rows);
        const int x0 = std::max(0, ox), x1 = std::min(width, ox + cov.cols);
        for (int yy = y0; yy < y1; ++yy) {
          uint8_t* row = mask.ptr<uint8_t>(yy);
          const uint8_t* c = cov.ptr<uint8_t>(yy - oy);
          for (int xx = x0; xx < x1; ++xx) {
            const int a = c[xx - ox];
            if (a == 0) continue;
            // Blends the line value over what is already there. With a = 128, g = 200 and an empty
            // pixel, 25600 / 255 truncates to 100; where stamps overlap, the earlier text shows
            // through in proportion.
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

// Combines two slanted line families, a twisted rosette near the centre and a hatched frame. The
// cheap line tests come first, so atan2 runs only for pixels they missed and that lie inside r <
// 0.42.
imaging::Image TicketSecurityPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(52, 76, 48)
  const float spacing = float(lerp(p.d, 22, 6)), w = float(lerp(p.s, 0.8, 2.6));
  const float petals = float(lerp(p.s, 5, 12)), rk = float(lerp(p.d, 28, 78)), lim = float(lerp(p.i, 0.08, 0.18));
  const float hatch = std::max(4.0f, 0.8f * spacing);
  const float hw = width / 2.0f, hh = height / 2.0f, nw = float(std::max(1, width)), nh = float(std::max(1, height));
  const float W = float(width), H = float(height);
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    if (fmodf_floor(x + 0.4f * y, spacing) < w || fmodf_floor(y - 0.28f * x, 1.35f * spacing) < w) return true;
    const float dx = (x - hw) / nw, dy = (y - hh) / nh;
    const float r = std::sqrt(dx * dx + dy * dy);
    // Lines appear where the sine is close to zero, and r * rk twists them into spirals. Intensity
    // widens lim and so thickens them.
    if (r < 0.42f && std::fabs(std::sin(std::atan2(dy, dx) * petals + r * rk)) < lim) return true;
    // The frame is one spacing deep on each side, so a higher density also makes it narrower.
    const bool border = x < spacing || x > W - spacing || y < spacing || y > H - spacing;
    return border && fmodf_floor(x + y, hatch) < w;
  });
  return create_pattern_image(m, width, height);
}

// ---- Poster halftone --------------------------------------------------------------

Config PosterHalftonePatternGenerator::get_default_config() const { return gm::defaults(54, 70, 46); }

// Places one round dot in each square cell and varies its radius with two slow waves. Intensity
// raises both the brightness and the dot size.
imaging::Image PosterHalftonePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(54, 70, 46)
  const int pitch = std::max(4, static_cast<int>(std::trunc(lerp(p.d, 24, 5))));
  // The factor stays at or below 0.46 of the pitch, so neighbouring dots do not merge; the floor
  // of 1 keeps small ones visible.
  const float R = float(std::max(1.0, pitch * lerp(p.s, 0.2, 0.46)));
  const float base = float(lerp(p.i, 0.52, 0.92));
  const float half = pitch / 2.0f;
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    const float gx = fmodf_floor(x, float(pitch)) - half, gy = fmodf_floor(y, float(pitch)) - half;
    float t = base + 0.055f * std::sin(0.037f * x + 0.021f * y) + 0.035f * std::sin(0.013f * x - 0.049f * y + 1.7f);
    // The waves add at most 0.09 either way. At the highest base, 0.92 + 0.09 = 1.01 is cut to
    // 0.96, while the lowest, 0.52 - 0.09 = 0.43, stays above the lower bound.
    t = std::clamp(t, 0.42f, 0.96f);
    return gx * gx + gy * gy <= (R * t) * (R * t);
  });
  return create_pattern_image(m, width, height);
}

// ---- Contour lines -----------------------------------------------------------------

Config ContourLinePatternGenerator::get_default_config() const { return gm::defaults(58, 76, 44); }

// Sums three sine waves into a height field and marks pixels whose height is near a multiple of
// spacing. Coordinates are fractions of the image, so a larger image shows the same contours
// enlarged.
imaging::Image ContourLinePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(58, 76, 44)
  const float spacing = float(lerp(p.d, 0.155, 0.035)), w = float(lerp(p.i, 0.0065, 0.021));
  const float k = float(lerp(p.s, 1.4, 4.6)), pi = float(M_PI);
  const float nw = float(std::max(1, width)), nh = float(std::max(1, height));
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    const float nx = x / nw, ny = y / nh;
    const float h = 0.56f * std::sin((1.95f * nx + 0.34f * ny) * pi * k) +
                    0.34f * std::sin((-0.82f * nx + 2.45f * ny) * pi * 0.78f * k + 1.1f) +
                    0.22f * std::sin((nx + ny) * pi * 1.35f * k + 2.4f);
    // Both spacing and w are in height units, not pixels, so a line gets broader where the field
    // is flat and thinner where it is steep.
    return band(h, spacing) < w;
  });
  return create_pattern_image(m, width, height);
}

// ---- Woven mesh ---------------------------------------------------------------------

Config WovenMeshPatternGenerator::get_default_config() const { return gm::defaults(54, 78, 38); }

// Draws vertical and horizontal threads, each swaying along its length. The two sway wavelengths
// differ, 2.7 and 2.4 periods, so the bends do not line up in both directions.
imaging::Image WovenMeshPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(54, 78, 38)
  const float per = float(lerp(p.d, 30, 7));
  // b is a half-width: at 0.14 to 0.34 of the period, a thread covers 28 to 68 percent of it.
  const float b = per * float(lerp(p.s, 0.14, 0.34)), a = float(lerp(p.s, 0.45, 1.85));
  const float kw = float(2 * M_PI) / (2.7f * per), kf = float(2 * M_PI) / (2.4f * per);
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    return band(x + a * std::sin(kw * y), per) < b || band(y + a * std::sin(kf * x), per) < b;
  });
  return create_pattern_image(m, width, height);
}

// ---- Circuit traces -----------------------------------------------------------------

Config CircuitTracePatternGenerator::get_default_config() const { return gm::defaults(50, 82, 42); }

// Divides the plane into square tiles; the tile indices decide which trace segments and which pad
// a tile gets, so the layout is repeatable without random numbers.
imaging::Image CircuitTracePatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(50, 82, 42)
  const float pitch = float(lerp(p.d, 42, 10)), t = float(lerp(p.s, 1, 3.2)), q = float(lerp(p.s, 1.9, 4.8));
  const float half = pitch / 2.0f;
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    const long long tx = static_cast<long long>(std::floor(x / pitch)), ty = static_cast<long long>(std::floor(y / pitch));
    const float lx = fmodf_floor(x, pitch), ly = fmodf_floor(y, pitch);
    // Leaves out the vertical segment in one tile of four down each column; in column 0 the gaps
    // fall at ty = 1, 5, 9.
    if (std::fabs(lx - half) < t && numeric::floor_mod(ty + 2 * tx, 4) != 1) return true;
    if (std::fabs(ly - half) < t && numeric::floor_mod(tx + 2 * ty, 4) != 2) return true;
    // 5 * ty adds nothing modulo 5, so the column alone decides: columns 0, 2 and 4 of each five
    // get a centred pad, columns 1 and 3 a smaller one near the lower left corner.
    if (numeric::floor_mod(3 * tx + 5 * ty, 5) <= 2)
      return (lx - half) * (lx - half) + (ly - half) * (ly - half) <= q * q;
    const float cx = lx - 0.18f * pitch, cy = ly - 0.82f * pitch;
    return cx * cx + cy * cy <= (0.72f * q) * (0.72f * q);
  });
  return create_pattern_image(m, width, height);
}

// ---- Fine plaid ---------------------------------------------------------------------

Config FinePlaidPatternGenerator::get_default_config() const { return gm::defaults(62, 74, 34); }

// Overlays a fine grid of period f, a bolder grid of period M, and diagonal accents in alternate
// squares of the bold grid. u, U and accent are half-widths, since they are compared with band.
imaging::Image FinePlaidPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(62, 74, 34)
  const float f = float(lerp(p.d, 24, 5.8));
  const float M = f * float(lerp(p.s, 3, 6));
  const float u = float(lerp(p.s, 0.55, 1.45)), U = float(lerp(p.s, 1.1, 3.2));
  const float accent = std::max(0.5f, 0.8f * u);
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    if (band(x, f) < u || band(y, f) < u || band(x, M) < U || band(y, M) < U) return true;
    // The parity of column plus row gives a checkerboard, so squares sharing a side never both
    // carry accents.
    const long long sq = static_cast<long long>(std::floor(x / M)) + static_cast<long long>(std::floor(y / M));
    return numeric::floor_mod(sq, 2) == 0 && band(x + y, 1.7f * M) < accent;
  });
  return create_pattern_image(m, width, height);
}

// ---- Rosette mesh ----------------------------------------------------------------------

Config RosetteMeshPatternGenerator::get_default_config() const { return gm::defaults(64, 80, 54); }

// Places a rosette in each cell and runs two wavy line sets behind them. A pixel the rosette does
// not mark falls through to the line tests, so the background also shows between the petals.
imaging::Image RosetteMeshPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(64, 80, 54)
  const float c = float(lerp(p.d, 210, 62));
  const float n = float(lerp(p.s, 5, 12)), f = float(lerp(p.d, 13, 34)), w = float(lerp(p.i, 0.085, 0.205));
  const float env = float(lerp(p.s, 0.72, 1.08));
  const float g = float(lerp(p.d, 24, 7)), e = float(lerp(p.i, 0.42, 1.15)), k = float(lerp(p.s, 1.2, 4.4));
  const float cm = std::max(6.0f, c), pi = float(M_PI);
  const float eb = std::max(0.35f, 0.75f * e);
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    // Shifts every second row by half a cell, so the rosettes sit in a brick layout.
    const float shift = float(numeric::floor_mod(static_cast<long long>(std::floor(y / c)), 2)) * c / 2.0f;
    // Maps the cell to -1 to 1 on both axes. Its corner lies at r = 1.41, so even the largest env,
    // 1.08, leaves the corners to the background.
    const float lx = (fmodf_floor(x + shift, c) / c - 0.5f) * 2.0f, ly = (fmodf_floor(y, c) / c - 0.5f) * 2.0f;
    const float r = std::sqrt(lx * lx + ly * ly) + 0.0001f;
    if (r < env) {
      const float th = std::atan2(ly, lx);
      const float v = std::sin(n * th + r * f) + 0.62f * std::sin((n + 2) * th - 0.72f * r * f + 1.4f);
      if (std::fabs(v) < w) return true;
    }
    if (band(0.76f * x + 0.35f * y + 3.0f * std::sin(y / cm * pi * k), g) < e) return true;
    return std::sin(0.017f * (x + y)) > -0.28f &&
           band(-0.42f * x + 0.91f * y + 2.4f * std::sin(x / cm * pi * 0.82f * k), 1.42f * g) < eb;
  });
  return create_pattern_image(m, width, height);
}

// ---- Gradient dots ---------------------------------------------------------------------

Config GradientDotPatternGenerator::get_default_config() const { return gm::defaults(52, 72, 42); }

// Draws a dot grid whose radius varies with a wave across the image and shrinks towards the edges.
// The pitch stays constant; only the dot size carries the gradient.
imaging::Image GradientDotPatternGenerator::draw(int width, int height) {
  KELVORA_COMMERCIAL_PARAMS(52, 72, 42)
  const float pitch = float(lerp(p.d, 28, 6));
  const float rho = pitch * float(lerp(p.s, 0.18, 0.44)), wk = float(lerp(p.s, 1, 3.4));
  const float nw = float(std::max(1, width)), nh = float(std::max(1, height)), pi = float(M_PI);
  const cv::Mat m = line_mask(width, height, p.i, [&](float x, float y) {
    const float gx = fmodf_floor(x, pitch) - pitch / 2, gy = fmodf_floor(y, pitch) - pitch / 2;
    const float nx = x / nw, ny = y / nh;
    const float wave = 0.78f + 0.22f * std::sin((2.2f * nx + 1.4f * ny) * pi * wk);
    const float vig = 0.84f + 0.16f * std::cos((nx - 0.5f) * pi) * std::cos((ny - 0.5f) * pi);
    // wave spans 0.56 to 1 and vig 0.84 to 1, so the radius stays between about 0.47 rho and rho.
    // As rho is at most 0.44 of the pitch, dots never touch.
    const float rr = rho * wave * vig;
    return gx * gx + gy * gy <= rr * rr;
  });
  return create_pattern_image(m, width, height);
}

}  // namespace kelvora::raster

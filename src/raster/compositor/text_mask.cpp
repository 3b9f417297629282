/*
 * Turns the configured text into three layers of canvas size: a mask, an RGBA text image and a
 * mask of the glyphs alone. generate_text_mask splits the text, renders the lines through FreeType
 * with render_line, centres them as a block, and paints the optional background box before the ink
 * so that the glyph edges blend into it. Deformation follows and fragmentation comes last, so
 * fragments are cut from the deformed text. Most deformations give move_pixels a function for the
 * new place of a pixel; rotation looks up a source for each output pixel instead.
 */
#include "raster/compositor/text_mask.hpp"

#include "core/numeric.hpp"
#include "raster/compositor/fragmentation.hpp"
#include "raster/draw_utils.hpp"
#include "services/text/utf8_text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace kelvora::raster {
namespace {

using imaging::Image;
using imaging::Mode;

// Walks the glyphs of a line: visit(pen_x, glyph slot) with the glyph rendered.
template <typename Visit>
void walk_glyphs(FT_Face face, std::string_view utf8, Visit&& visit) {
  // The pen moves in whole pixels. FreeType gives kerning and advances in 1/64 pixel, and the
  // shift by 6 rounds down: a kerning of -96, or -1.5 pixels, moves the pen by -2.
  long pen = 0;
  FT_UInt prev = 0;
  const bool kerning = FT_HAS_KERNING(face);
  for (char32_t c : services::decode_utf8(utf8)) {
    const FT_UInt index = FT_Get_Char_Index(face, c);
    // Kerning needs a glyph on both sides, and index 0 means the font has none for the character.
    if (kerning && prev && index) {
      FT_Vector k;
      if (FT_Get_Kerning(face, prev, index, FT_KERNING_DEFAULT, &k) == 0) pen += k.x >> 6;
    }
    // A glyph that fails to load is not visited and takes no width, but still counts as the left
    // neighbour for kerning.
    if (FT_Load_Glyph(face, index, FT_LOAD_RENDER) != 0) {
      prev = index;
      continue;
    }
    // The face has one glyph slot that the next load overwrites, so a visitor must copy what it
    // wants to keep.
    visit(pen, face->glyph);
    pen += face->glyph->advance.x >> 6;
    prev = index;
  }
}

// An empty line counts as blank. The ideographic and no-break spaces are included, which strip
// leaves in place.
bool is_blank(std::string_view s) {
  for (char32_t c : services::decode_utf8(s)) {
    if (!(c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == 0x3000 || c == 0xA0)) return false;
  }
  return true;
}

// Returns a view into the given text, so it is valid only as long as that text.
std::string_view strip(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(ws);
  return s.substr(a, b - a + 1);
}


// Blends with integers, and the 127 rounds to nearest: 200 under ink 0 at coverage 64 gives (200 *
// 191 + 127) / 255 = 150. Coverage 0 keeps dst and 255 gives exactly ink.
inline uint8_t mix(uint8_t dst, uint8_t ink, uint8_t m) {
  return static_cast<uint8_t>((dst * (255 - m) + ink * m + 127) / 255);
}

double num(const Config& c, const char* key, double def) { return as_number(get_or(c, key, def)).value_or(def); }
std::string text_of(const Config& c, const char* key, const std::string& def) {
  const Config& v = get_or(c, key, def);
  // A value of another type is treated like a missing one.
  return v.is_string() ? v.get<std::string>() : def;
}

// Pixel-moving deformation: every source pixel with a mask value above 0,
// visited row by row, is written at target(x, y) when that lies inside.
template <typename Target>
MaskAndText move_pixels(const Image& mask, const Image& text, int width, int height, Target&& target) {
  const int W = mask.width(), H = mask.height();
  Image out_mask = Image::create(Mode::L, W, H);
  Image out_text = Image::create(Mode::RGBA, W, H);
  // Colour is carried along only from an RGBA image of the mask's size, because both are read at
  // the same place; otherwise the returned text image stays transparent.
  const bool has_text = !text.empty() && text.mode == Mode::RGBA && text.width() == W && text.height() == H;
  (void)width;
  (void)height;
  for (int y = 0; y < H; ++y) {
    const uint8_t* m = mask.mat.ptr<uint8_t>(y);
    for (int x = 0; x < W; ++x) {
      if (m[x] == 0) continue;
      int nx, ny;
      // The target function may drop a pixel by returning false.
      if (!target(x, y, nx, ny)) continue;
      if (nx < 0 || ny < 0 || nx >= W || ny >= H) continue;
      // Where several pixels land on one place, the last one visited wins; places no pixel reaches
      // stay 0.
      out_mask.mat.ptr<uint8_t>(ny)[nx] = m[x];
      if (has_text) out_text.mat.at<cv::Vec4b>(ny, nx) = text.mat.at<cv::Vec4b>(y, x);
    }
  }
  return {out_mask, out_text};
}

// Truncation toward zero of a target coordinate, as an integer conversion does.
inline int trunc_coord(double v) {
  // A value that is not finite or is too large becomes -1, which move_pixels rejects as outside.
  // The check also keeps the conversion to int within range.
  if (!std::isfinite(v) || std::abs(v) > 1e9) return -1;
  return static_cast<int>(v);
}

}  // namespace

// The result has at least one element: an empty text gives one empty line, and a trailing newline
// adds one. generate_text_mask relies on this when it takes the widest line and reads lines[0].
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Unites the glyph bitmaps' boxes, with x counted from the pen's start and y downward from the
// ascender. With ascender 80, a glyph reaching 60 above the baseline has top 20. Spaces advance
// the pen without widening the box, and a line without ink gives nothing.
std::optional<InkBox> measure_text(const services::TextFont& font, std::string_view utf8) {
  return font.with_face([&](FT_Face face) -> std::optional<InkBox> {
    const long ascender = face->size->metrics.ascender >> 6;
    bool any = false;
    long l = 0, t = 0, r = 0, b = 0;
    walk_glyphs(face, utf8, [&](long pen, FT_GlyphSlot g) {
      if (g->bitmap.width == 0 || g->bitmap.rows == 0) return;
      const long x0 = pen + g->bitmap_left, y0 = ascender - g->bitmap_top;
      const long x1 = x0 + static_cast<long>(g->bitmap.width), y1 = y0 + static_cast<long>(g->bitmap.rows);
      if (!any) {
        l = x0, t = y0, r = x1, b = y1;
        any = true;
      } else {
        l = std::min(l, x0), t = std::min(t, y0), r = std::max(r, x1), b = std::max(b, y1);
      }
    });
    if (!any) return std::nullopt;
    return InkBox{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r), static_cast<int>(b)};
  });
}

std::optional<LineInk> render_line(const services::TextFont& font, std::string_view utf8) {
  // Each glyph is rendered once: its bitmap is kept with its place, the box
  // is taken over them, and they are merged into it.
  struct Placed {
    long x0, y0;
    cv::Mat bitmap;
  };
  std::vector<Placed> glyphs;
  font.with_face([&](FT_Face face) {
    const long ascender = face->size->metrics.ascender >> 6;
    walk_glyphs(face, utf8, [&](long pen, FT_GlyphSlot g) {
      const FT_Bitmap& bm = g->bitmap;
      if (bm.width == 0 || bm.rows == 0) return;
      cv::Mat copy(static_cast<int>(bm.rows), static_cast<int>(bm.width), CV_8UC1);
      // Copied row by row because the bitmap's pitch can differ from its width.
      for (unsigned r = 0; r < bm.rows; ++r)
        std::copy_n(bm.buffer + static_cast<long>(r) * bm.pitch, bm.width, copy.ptr<uint8_t>(static_cast<int>(r)));
      glyphs.push_back({pen + g->bitmap_left, ascender - g->bitmap_top, std::move(copy)});
    });
    return 0;
  });
  if (glyphs.empty()) return std::nullopt;
  // The box starts from the first glyph rather than from zero, so it does not stretch to the pen's
  // origin.
  long l = glyphs[0].x0, t = glyphs[0].y0, r = l + glyphs[0].bitmap.cols, b = t + glyphs[0].bitmap.rows;
  for (const Placed& g : glyphs) {
    l = std::min(l, g.x0), t = std::min(t, g.y0);
    r = std::max(r, g.x0 + static_cast<long>(g.bitmap.cols)), b = std::max(b, g.y0 + static_cast<long>(g.bitmap.rows));
  }
  LineInk ink;
  ink.box = InkBox{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r), static_cast<int>(b)};
  const int bw = ink.box.right - ink.box.left, bh = ink.box.bottom - ink.box.top;
  ink.coverage = cv::Mat::zeros(std::max(0, bh), std::max(0, bw), CV_8UC1);
  for (const Placed& g : glyphs) {
    // l and t are the minimums over the glyphs, so these offsets are never negative and the copy
    // stays inside the coverage image.
    const long x0 = g.x0 - l, y0 = g.y0 - t;
    for (int row = 0; row < g.bitmap.rows; ++row) {
      const uint8_t* src = g.bitmap.ptr<uint8_t>(row);
      uint8_t* dst = ink.coverage.ptr<uint8_t>(static_cast<int>(y0 + row)) + x0;
      for (int c = 0; c < g.bitmap.cols; ++c)
        if (src[c]) dst[c] = std::max(dst[c], src[c]);
    }
  }
  return ink;
}

void draw_text(const services::TextFont& font, std::string_view utf8, int x, int y,
               const std::function<void(int, int, uint8_t)>& plot) {
  // Glyphs of one line are merged first (the larger coverage wins where they
  // overlap), then handed out once per covered pixel, row by row.
  const auto ink = render_line(font, utf8);
  if (!ink || ink->coverage.empty()) return;
  for (int r = 0; r < ink->coverage.rows; ++r) {
    const uint8_t* row = ink->coverage.ptr<uint8_t>(r);
    for (int c = 0; c < ink->coverage.cols; ++c)
      if (row[c]) plot(x + ink->box.left + c, y + ink->box.top + r, row[c]);
  }
}

TextLayers empty_text_layers(int width, int height) {
  // A side of at least 1 gives the layers pixels even for a zero or negative canvas size.
  const int W = std::max(1, width), H = std::max(1, height);
  return {Image::create(Mode::L, W, H), Image::create(Mode::RGBA, W, H), Image::create(Mode::L, W, H)};
}

TextLayers generate_text_mask(const Config& config, int width, int height, const FontSource& font,
                              Random& standard_random) {
  TextLayers L = empty_text_layers(width, height);
  const int W = L.mask.width(), H = L.mask.height();
  const std::string text = text_of(config, "text", "Kelvora");
  const double text_size = num(config, "text_size", 200.0);
  // The size is truncated, so 0.9 becomes 0 and leads to the blank layers below, as does empty
  // text or a missing font.
  const int F = static_cast<int>(text_size);
  if (text.empty() || F <= 0 || !font) return L;
  services::TextFontPtr base_font = font(F);
  if (!base_font) return L;

  const std::vector<std::string> lines = split_lines(text);
  const size_t n = lines.size();
  const bool multi = is_truthy(get_or(config, "multi_line_sizes", false));
  std::vector<int> sizes(n, F);
  std::vector<services::TextFontPtr> fonts(n, base_font);
  for (size_t i = 0; i < n; ++i) {
    if (multi) {
      const std::string key = "line" + std::to_string(i + 1) + "_size";
      sizes[i] = static_cast<int>(num(config, key.c_str(), F));
    }
    if (sizes[i] != F && sizes[i] > 0) {
      // When no font is available for the line's size, the base font stays in use while the layout
      // still counts the line's own size.
      if (auto f = font(sizes[i])) fonts[i] = f;
    }
  }

  std::vector<double> widths(n, 0.0), lefts(n, 0.0);
  std::vector<bool> blank(n, false);
  std::vector<std::optional<InkBox>> boxes(n);
  std::vector<std::optional<LineInk>> inks(n);
  for (size_t i = 0; i < n; ++i) {
    blank[i] = is_blank(lines[i]);
    if (blank[i]) continue;
    // The ink is rendered once and serves both for the layout here and for the painting further
    // down.
    inks[i] = render_line(*fonts[i], lines[i]);
    if (inks[i]) boxes[i] = inks[i]->box;
    if (boxes[i]) {
      widths[i] = boxes[i]->right - boxes[i]->left;
      lefts[i] = boxes[i]->left;
    } else {
      // A line with characters but no ink gets an estimated width of 0.6 of its size per
      // character, so 3 characters at size 100 count as 180 for the block.
      widths[i] = 0.6 * sizes[i] * static_cast<double>(services::decode_utf8(lines[i]).size());
    }
  }
  const double TW = *std::max_element(widths.begin(), widths.end());
  // One line uses the base size as block height; several lines use the sum of their sizes.
  long long BH = F;
  if (n > 1) {
    BH = 0;
    for (int s : sizes) BH += s;
  }
  // Floor rather than truncation, because the difference is negative when the text is wider than
  // the canvas: W 100 and TW 301 give -101.
  const long long x0 = static_cast<long long>(std::floor((W - TW) / 2.0));
  const long long y0 = numeric::floor_div(H - BH, 2);

  const bool box_on = is_truthy(get_or(config, "text_bg_enabled", true));
  if (box_on) {
    // The margin is 15 percent of the text size, so 30 at size 200, and not below 8, which applies
    // at size 40.
    const long long m = std::max<long long>(8, static_cast<long long>(text_size * 0.15));
    const long long cx = x0 + static_cast<long long>(std::floor(TW / 2.0));
    const long long cy = y0 + numeric::floor_div(BH, 2);
    const long long bw = static_cast<long long>(std::floor((TW + 2.0 * m) / 2.0));
    const long long bh = numeric::floor_div(BH + 2 * m, 2);
    const Rgb bg = hex_to_rgb(text_of(config, "text_bg_color", "#FFFFFF")).value_or(Rgb{255, 255, 255});
    // The box reaches the same distance both ways from its centre, with the far edge included: a
    // half width of 180 covers 361 columns before clipping. When the clipped range is empty,
    // nothing is painted.
    const long long xa = std::max<long long>(0, cx - bw), xb = std::min<long long>(W - 1, cx + bw);
    const long long ya = std::max<long long>(0, cy - bh), yb = std::min<long long>(H - 1, cy + bh);
    if (xa <= xb && ya <= yb) {
      const cv::Rect r(static_cast<int>(xa), static_cast<int>(ya), static_cast<int>(xb - xa + 1),
                       static_cast<int>(yb - ya + 1));
      L.text_image.mat(r).setTo(cv::Scalar(bg[0], bg[1], bg[2], 255));
      L.mask.mat(r).setTo(255);
    }
  }

  long long y = y0;
  if (n > 1) {
    long long t = 0;
    // The first line's ink top is subtracted so that its visible top, not its ascender, meets the
    // top of the block. With H 600, BH 300 and ink top 20, y is 130 and the ink starts at 150. A
    // blank first line leaves the offset at 0.
    const std::string_view first = strip(lines[0]);
    if (!first.empty() && !is_blank(first)) {
      if (auto b = measure_text(*fonts[0], first)) t = b->top;
    }
    y = numeric::floor_div(H, 2) - numeric::floor_div(BH, 2) - t;
  }
  const Rgb tc = hex_to_rgb(text_of(config, "text_color", "#000000")).value_or(Rgb{0, 0, 0});
  for (size_t i = 0; i < n; ++i) {
    if (!blank[i]) {
      // Centres the line in the block by its ink. With TW 300, width 200 and left 5, x is x0 + 45
      // and the ink starts at x0 + 50.
      const long long x = x0 + static_cast<long long>(std::floor((TW - widths[i]) / 2.0)) -
                          static_cast<long long>(lefts[i]);
      long long dy = y;
      if (n == 1) {
        if (boxes[i]) {
          // A single line is centred by its ink height: with y0 100, BH 200 and ink from 40 to
          // 180, dy is 200 - 40 - 70 = 90, so the ink runs from 130 to 270 around 200.
          dy = y0 + numeric::floor_div(BH, 2) - boxes[i]->top -
               numeric::floor_div(boxes[i]->bottom - boxes[i]->top, 2);
        }
      }
      // The line's ink onto the three layers, pixel by pixel where it lies
      // inside (the same mixes a plot per pixel would make, in the same order).
      if (inks[i] && !inks[i]->coverage.empty()) {
        const cv::Mat& cov = inks[i]->coverage;
        const long long ox = x + inks[i]->box.left, oy = dy + inks[i]->box.top;
        const uint8_t t0 = static_cast<uint8_t>(tc[0]), t1 = static_cast<uint8_t>(tc[1]), t2 = static_cast<uint8_t>(tc[2]);
        for (int r = 0; r < cov.rows; ++r) {
          const long long py = oy + r;
          if (py < 0 || py >= H) continue;
          const uint8_t* crow = cov.ptr<uint8_t>(r);
          uint8_t* g = L.glyph_mask.mat.ptr<uint8_t>(static_cast<int>(py));
          uint8_t* p = L.text_image.mat.ptr<uint8_t>(static_cast<int>(py));
          uint8_t* mm = L.mask.mat.ptr<uint8_t>(static_cast<int>(py));
          // Limits the columns to the canvas before the loop: an ox of -5 starts at column 5, and
          // an ox of 90 on a canvas 100 wide stops before column 10.
          const long long c0 = std::max<long long>(0, -ox), c1 = std::min<long long>(cov.cols, W - ox);
          for (long long c = c0; c < c1; ++c) {
            const uint8_t v = crow[c];
            if (!v) continue;
            const long long px = ox + c;
            g[px] = mix(g[px], 255, v);
            uint8_t* q = p + 4 * px;
            q[0] = mix(q[0], t0, v);
            q[1] = mix(q[1], t1, v);
            q[2] = mix(q[2], t2, v);
            // Alpha is mixed toward 255, so it stays opaque over the box and equals the coverage
            // on a transparent pixel.
            q[3] = mix(q[3], 255, v);
            // With a background box, the box itself forms the mask; the glyphs go into it only
            // without one.
            if (!box_on) mm[px] = mix(mm[px], 255, v);
          }
        }
      }
    }
    // Blank lines advance too, so an empty line keeps its space.
    if (n > 1) y += sizes[i];
  }

  if (is_truthy(get_or(config, "text_deformation_enabled", false))) {
    auto [m, t] = apply_text_deformation_effect(L.mask, L.text_image, W, H, config);
    L.mask = m;
    L.text_image = t;
    // The glyph mask gets the same deformation so that it stays aligned with the text. The blank
    // image only fills the text argument, and its result is dropped.
    L.glyph_mask = apply_text_deformation_effect(L.glyph_mask, Image::create(Mode::RGBA, W, H), W, H, config).first;
  }
  if (is_truthy(get_or(config, "text_fragmentation_enabled", false))) {
    const FragmentSettings fs = FragmentSettings::from_config(config);
    auto [m, t] = apply_fragment_mosaic_effect(L.mask, L.text_image, W, H, fs, standard_random);
    L.mask = m;
    L.text_image = t;
    L.glyph_mask =
        apply_fragment_mosaic_effect(L.glyph_mask, Image::create(Mode::RGBA, W, H), W, H, fs, standard_random).first;
  }
  return L;
}

// ---- deformations ---------------------------------------------------------------

MaskAndText apply_text_deformation_effect(const Image& mask, const Image& text_image, int width, int height,
                                          const Config& config) {
  // Chooses the deformation by its configured name. An unknown name, like an exception, returns
  // the inputs.
  try {
    const std::string type = text_of(config, "deformation_type", "拱形");
    const double s = num(config, "deformation_strength", 0.3);
    const std::string dir = text_of(config, "deformation_direction", "向上");
    if (type == "拱形") return apply_arch_deformation(mask, text_image, width, height, s, dir);
    if (type == "波浪")
      return apply_wave_deformation(mask, text_image, width, height, s, dir, num(config, "wave_frequency", 2.0));
    if (type == "旋转") return apply_rotation_deformation(mask, text_image, width, height, num(config, "rotation_angle", 15.0));
    if (type == "扇形") return apply_fan_deformation(mask, text_image, width, height, s);
    if (type == "鱼眼") return apply_fisheye_deformation(mask, text_image, width, height, s);
    if (type == "扭曲") return apply_twist_deformation(mask, text_image, width, height, s);
  } catch (const std::exception&) {
    // The layers stay undeformed.
  }
  return {mask, text_image};
}

// The shift grows with the square of the distance from the centre line, which stays in place, and
// reaches 150 * s at the edge. With s 0.3 and width 400, a pixel 100 columns off centre moves by
// 11.25, a quarter of 45, so row 100 becomes 88.75 and is truncated to 88.
MaskAndText apply_arch_deformation(const Image& mask, const Image& text, int width, int height, double s,
                                   const std::string& direction) {
  const double cx = numeric::floor_div(width, 2), cy = numeric::floor_div(height, 2);
  const double W2 = 0.25 * double(width) * width, H2 = 0.25 * double(height) * height;
  return move_pixels(mask, text, width, height, [&](int x, int y, int& nx, int& ny) {
    const double dx = x - cx, dy = y - cy;
    double tx = x, ty = y;
    if (direction == "向上") {
      ty = y - s * 150.0 * dx * dx / W2;
    } else if (direction == "向下") {
      ty = y + s * 150.0 * dx * dx / W2;
    } else if (direction == "向左") {
      tx = x - s * 150.0 * dy * dy / H2;
      // Sideways arches also shift rows in proportion to their distance from the middle, about 4.5
      // pixels at the edge for s 0.3.
      ty = y - s * 30.0 * std::abs(dy) / height;
    } else {
      tx = x + s * 150.0 * dy * dy / H2;
      ty = y + s * 30.0 * std::abs(dy) / height;
    }
    nx = trunc_coord(tx);
    ny = trunc_coord(ty);
    return true;
  });
}

MaskAndText apply_wave_deformation(const Image& mask, const Image& text, int width, int height, double s,
                                   const std::string& direction, double f) {
  const double two_pi = 2.0 * std::numbers::pi;
  // Up and down shift the columns vertically, and other directions shift the rows sideways.
  // Opposite directions differ only in sign.
  const bool vertical = direction == "向上" || direction == "向下";
  const double sign = (direction == "向下" || direction == "向左") ? -1.0 : 1.0;
  return move_pixels(mask, text, width, height, [&](int x, int y, int& nx, int& ny) {
    if (vertical) {
      // The amplitude is 60 * s pixels, with f waves across the width. With s 0.3, f 2 and width
      // 400, column 50 is at the first peak and moves down 18 pixels.
      const double o = sign * s * 60.0 * std::sin(two_pi * f * x / width);
      nx = x;
      ny = trunc_coord(y + o);
    } else {
      const double o = sign * s * 60.0 * std::sin(two_pi * f * y / height);
      nx = trunc_coord(x + o);
      ny = y;
    }
    return true;
  });
}

// Turns a pixel about the centre by an angle that grows with its distance, which itself is kept.
// With s 0.3 and a longer side of 400, a pixel 200 away turns by 0.45 radians. The centre pixel is
// dropped.
MaskAndText apply_fan_deformation(const Image& mask, const Image& text, int width, int height, double s) {
  const double cx = numeric::floor_div(width, 2), cy = numeric::floor_div(height, 2);
  const double span = std::max(width, height);
  return move_pixels(mask, text, width, height, [&](int x, int y, int& nx, int& ny) {
    const double dx = x - cx, dy = y - cy, d = std::sqrt(dx * dx + dy * dy);
    if (d == 0.0) return false;
    const double th = std::atan2(dy, dx), a = s * 3.0 * d / span;
    nx = trunc_coord(cx + d * std::cos(th + a));
    ny = trunc_coord(cy + d * std::sin(th + a));
    return true;
  });
}

MaskAndText apply_fisheye_deformation(const Image& mask, const Image& text, int width, int height, double s) {
  const double cx = numeric::floor_div(width, 2), cy = numeric::floor_div(height, 2);
  const double R = static_cast<double>(std::min(width, height) / 2);
  return move_pixels(mask, text, width, height, [&](int x, int y, int& nx, int& ny) {
    const double dx = x - cx, dy = y - cy, d = std::sqrt(dx * dx + dy * dy);
    // Pixels from radius R outward are dropped, as is the centre. The test also rejects everything
    // when R is 0, before the division by R.
    if (!(d > 0.0 && d < R)) return false;
    // The push outward grows with the square of the distance: with s 0.3, R 100 and d 50, k is
    // 1.1875 and the pixel moves to 59.375.
    const double th = std::atan2(dy, dx), k = 1.0 + s * 2.5 * (d / R) * (d / R);
    nx = trunc_coord(cx + d * k * std::cos(th));
    ny = trunc_coord(cy + d * k * std::sin(th));
    return true;
  });
}

MaskAndText apply_twist_deformation(const Image& mask, const Image& text, int width, int height, double s) {
  const double cx = numeric::floor_div(width, 2), cy = numeric::floor_div(height, 2);
  const double R = static_cast<double>(std::min(width, height) / 2);
  // A side below 2 pixels gives R 0, which would divide by zero in the angle below.
  if (R == 0.0) return {mask, text};
  return move_pixels(mask, text, width, height, [&](int x, int y, int& nx, int& ny) {
    const double dx = x - cx, dy = y - cy, d = std::sqrt(dx * dx + dy * dy);
    if (d == 0.0) return false;
    // Like the fan, but measured against half the shorter side: at distance R and s 0.3 the turn
    // is 0.6 pi, or 108 degrees.
    const double th = std::atan2(dy, dx), a = s * 2.0 * d / R * std::numbers::pi;
    nx = trunc_coord(cx + d * std::cos(th + a));
    ny = trunc_coord(cy + d * std::sin(th + a));
    return true;
  });
}

namespace {
// Counter-clockwise turn about the centre, same size, nearest sampling; what
// no source covers stays zero.
Image rotate_nearest(const Image& src, double degrees) {
  Image out = Image::create(src.mode, src.width(), src.height());
  const int W = src.width(), H = src.height(), ch = src.channels();
  const double a = degrees * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
  const double cx = W / 2.0, cy = H / 2.0;
  for (int y = 0; y < H; ++y) {
    uint8_t* d = out.mat.ptr<uint8_t>(y);
    const double v = y + 0.5 - cy;
    for (int x = 0; x < W; ++x) {
      const double u = x + 0.5 - cx;
      // Each output pixel centre is turned back to its source, so the turn leaves no holes inside
      // the picture. At 90 degrees, a pixel right of the centre reads from below it.
      const double sx = u * c - v * s + cx, sy = u * s + v * c + cy;
      // Floor keeps -0.4 outside the image, where a plain conversion would make it column 0.
      const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
      if (ix < 0 || iy < 0 || ix >= W || iy >= H) continue;
      const uint8_t* p = src.mat.ptr<uint8_t>(iy) + static_cast<size_t>(ix) * ch;
      std::copy(p, p + ch, d + static_cast<size_t>(x) * ch);
    }
  }
  return out;
}
}  // namespace

// Mask and text turn about their own centres at their own sizes; an empty text image is passed
// through.
MaskAndText apply_rotation_deformation(const Image& mask, const Image& text, int, int, double angle) {
  return {rotate_nearest(mask, angle), text.empty() ? text : rotate_nearest(text, angle)};
}

}  // namespace kelvora::raster

/*
 * Turns a BoxStyle into a rounded, bordered box, either as items on a Tk canvas or as one RGB
 * image in memory. Both routes clamp the radius and border first, render only the top-left corner,
 * and mirror it for the other three. The canvas route keeps its corners as named photos in the
 * interpreter, so boxes of the same look find them again, while the image route renders its corner
 * on every call.
 */
#include "ui/themed/draw.hpp"

#include <tk.h>

#include <algorithm>
#include <cmath>

#include "ui/themed/color.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

namespace {

// Gives 64 samples per pixel, so coverage moves in steps of 1/64.
constexpr int kSub = 8;  // supersamples per pixel side

// Coverage (0..1) of the outer shape and of the inner (fill) shape at a point
// of the top-left corner region, in box coordinates.
void coverage(double px, double py, int r, int bw, double& outer, double& inner) {
  int hits_o = 0, hits_i = 0;
  // With r = 6 and bw = 2 the inner radius is 4 and its centre 6, the same centre as the outer
  // arc. With r = 2 and bw = 5 the radius is 0 and the centre 5, so no sample meets the inner arc
  // test and the fill has a square corner.
  const double ri = std::max(r - bw, 0);
  const double ci = bw + ri;  // centre of the inner arc
  for (int sy = 0; sy < kSub; ++sy)
    for (int sx = 0; sx < kSub; ++sx) {
      double x = px + (sx + 0.5) / kSub, y = py + (sy + 0.5) / kSub;
      bool o = true;
      if (x < r && y < r) o = (x - r) * (x - r) + (y - r) * (y - r) <= double(r) * r;
      // The inner shape counts only samples already in the outer one, so inner never exceeds outer
      // and the border's weight in mix() cannot go negative.
      bool in = o && x >= bw && y >= bw;
      if (in && x < ci && y < ci) in = (x - ci) * (x - ci) + (y - ci) * (y - ci) <= ri * ri;
      hits_o += o;
      hits_i += in;
    }
  outer = double(hits_o) / (kSub * kSub);
  inner = double(hits_i) / (kSub * kSub);
}

// The three weights add up to 1. With outer 0.75 and inner 0.25, values of 0 behind, 100 border
// and 200 fill give 0 + 50 + 50 = 100.
uint8_t mix(uint8_t behind, uint8_t border, uint8_t fill, double outer, double inner) {
  double v = behind * (1 - outer) + border * (outer - inner) + fill * inner;
  return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
}

// Size of the square corner pieces, and the clamped radius/border.
void corner_geometry(const BoxStyle& s, int& r, int& bw, int& c) {
  // A 20 x 9 box has half = 4, so a radius of 10 becomes 4 and two corner pieces along a side
  // never overlap.
  int half = std::min(s.w, s.h) / 2;
  r = std::clamp(s.radius, 0, half);
  bw = std::clamp(s.border, 0, half);
  // The piece must hold both the arc and the place where two border strips meet; beyond c pixels
  // the edges are straight.
  c = std::max(r, bw);
}

// Top-left corner piece, c x c pixels.
imaging::Image render_corner(int c, int r, int bw, tk::Rgb fill, tk::Rgb border, tk::Rgb behind) {
  auto img = imaging::Image::create(imaging::Mode::RGB, c, c);
  for (int y = 0; y < c; ++y)
    for (int x = 0; x < c; ++x) {
      double o, i;
      coverage(x, y, r, bw, o, i);
      uint8_t* p = img.mat.ptr<uint8_t>(y) + 3 * x;
      p[0] = mix(behind.r, border.r, fill.r, o, i);
      p[1] = mix(behind.g, border.g, fill.g, o, i);
      p[2] = mix(behind.b, border.b, fill.b, o, i);
    }
  return img;
}

// Corners are numbered clockwise from the top left, the same order as the xs and ys tables of the
// callers.
imaging::Image flip_corner(const imaging::Image& tl, int corner) {
  if (corner == 0) return tl;
  cv::Mat out;
  int code = corner == 1 ? 1 : corner == 2 ? -1 : 0;  // tr: mirror x; br: both; bl: mirror y
  cv::flip(tl.mat, out, code);
  return imaging::Image::wrap(imaging::Mode::RGB, out);
}

std::string hex6(tk::Rgb c) { return tk::hex_colour(c).substr(1); }

}  // namespace

imaging::Image render_box(const BoxStyle& s) {
  int r, bw, c;
  corner_geometry(s, r, bw, c);
  // Painted from the back: border colour everywhere, then the inset fill, then the corners, which
  // must come last to overwrite the square ones.
  auto img = imaging::Image::create(imaging::Mode::RGB, s.w, s.h,
                                    cv::Scalar(s.border_color.r, s.border_color.g, s.border_color.b));
  if (s.w - 2 * bw > 0 && s.h - 2 * bw > 0)
    img.mat(cv::Rect(bw, bw, s.w - 2 * bw, s.h - 2 * bw)).setTo(cv::Scalar(s.fill.r, s.fill.g, s.fill.b));
  if (c > 0) {
    auto tl = render_corner(c, r, bw, s.fill, s.border_color, s.behind);
    const int xs[4] = {0, s.w - c, s.w - c, 0}, ys[4] = {0, 0, s.h - c, s.h - c};
    for (int k = 0; k < 4; ++k) flip_corner(tl, k).mat.copyTo(img.mat(cv::Rect(xs[k], ys[k], c, c)));
  }
  return img;
}

void draw_box(tk::Tk& tk, const std::string& canvas, const std::string& tag, const BoxStyle& s) {
  if (s.w <= 0 || s.h <= 0) return;
  int r, bw, c;
  corner_geometry(s, r, bw, c);
  const int x = s.x, y = s.y, w = s.w, h = s.h;
  const std::string fill = tk::hex_colour(s.fill), border = tk::hex_colour(s.border_color);
  auto rect = [&](int x1, int y1, int x2, int y2, const std::string& col) {
    // Empty strips are normal: when the height is exactly 2 * c, nothing is left between the upper
    // and lower corners.
    if (x2 <= x1 || y2 <= y1) return;
    tk.run({canvas, "create", "rectangle", x1, y1, x2, y2, "-fill", col, "-outline", "", "-width", 0, "-tags", tag});
  };
  // Reached with no radius and no border, and also when the shorter side is 1 pixel, since both
  // are then clamped to 0.
  if (c == 0) {
    rect(x, y, x + w, y + h, fill);
    return;
  }
  if (bw > 0) {
    rect(x + c, y, x + w - c, y + bw, border);
    rect(x + c, y + h - bw, x + w - c, y + h, border);
    rect(x, y + c, x + bw, y + h - c, border);
    rect(x + w - bw, y + c, x + w, y + h - c, border);
  }
  // The two fill rectangles form a cross that leaves the corner squares free; they overlap in the
  // middle, in the same colour.
  rect(x + bw, y + c, x + w - bw, y + h - c, fill);
  rect(x + c, y + bw, x + w - c, y + h - bw, fill);

  // Corner photos, shared by name.
  const std::string base = "kv_corner_" + std::to_string(c) + "_" + std::to_string(r) + "_" + std::to_string(bw) +
                           "_" + hex6(s.fill) + hex6(s.border_color) + hex6(s.behind) + "_";
  const int xs[4] = {x, x + w - c, x + w - c, x}, ys[4] = {y, y, y + h - c, y + h - c};
  imaging::Image tl;
  for (int k = 0; k < 4; ++k) {
    std::string name = base + std::to_string(k);
    // The name holds every input of render_corner, so an existing photo can be used as it is. A
    // new input that changes the pixels must also go into the name.
    if (!Tk_FindPhoto(tk.interp(), name.c_str())) {
      // Rendered at most once per call, and not at all when the four photos exist.
      if (tl.empty()) tl = render_corner(c, r, bw, s.fill, s.border_color, s.behind);
      tk::put_photo(tk, name, flip_corner(tl, k), s.behind);
    }
    tk.run({canvas, "create", "image", xs[k], ys[k], "-image", name, "-anchor", "nw", "-tags", tag});
  }
}

BoxStyle make_box(int x, int y, int w, int h, int radius, const std::string& fill, const std::string& behind,
                  int border, const std::string& border_color) {
  auto rgb = [](const std::string& colour) {
    auto r = to_rgb(colour);
    return r ? r.value() : tk::Rgb{};
  };
  BoxStyle s;
  s.x = x;
  s.y = y;
  s.w = w;
  s.h = h;
  s.radius = radius;
  s.border = border;
  s.fill = rgb(fill);
  s.behind = rgb(behind);
  s.border_color = rgb(border_color.empty() ? fill : border_color);
  return s;
}

}  // namespace kelvora::ui::themed

/*
 * Fits a background picture to a canvas and derives everything else from that fit.
 * background_geometry chooses the scale and keeps fractional offsets or crops, and
 * background_placement turns them into whole pixels for drawing. The placement feeds
 * content_bounds, whose area then limits layer positions and material sizes. export_mapping takes
 * the same geometry and runs it backwards, from canvas points to background pixels. Screen and
 * export agree only if both are given the same canvas size and mode.
 */
#include "tools/collage/core/canvas_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"

namespace kelvora::collage {

namespace {
int half_even(double v) { return int(numeric::round_half_even_int(v)); }
}  // namespace

BackgroundGeometry background_geometry(int cw, int ch, int ow, int oh, const std::string& mode) {
  // One bad side replaces both. background_placement repeats this test, because a different canvas
  // size there would not match the display size worked out here.
  if (cw <= 1 || ch <= 1) cw = kPreviewWidth, ch = kPreviewHeight;
  BackgroundGeometry g;
  g.mode = mode;
  // Returning here keeps the scales at 1 and avoids dividing by a zero picture side below.
  if (ow <= 0 || oh <= 0) {
    g.display_w = cw, g.display_h = ch;
    return g;
  }
  if (mode == "stretch") {
    g.display_w = cw, g.display_h = ch;
  } else {
    double s = 0;
    if (mode == "fill") {
      // The larger ratio covers the canvas: 3400x1200 on 850x600 gives max(0.25, 0.5) = 0.5, so
      // 1700x600 is shown with crop_x 425.
      s = std::max(double(cw) / ow, double(ch) / oh);
    } else {
      s = std::min(double(cw) / ow, double(ch) / oh);
      // Small pictures grow at most twofold: 100x100 on 850x600 could take 6, gets 2, and sits as
      // 200x200 at offset (325, 200).
      if (s > 1.0) s = std::min(s, 2.0);
    }
    g.display_w = std::max(1, int(ow * s));
    g.display_h = std::max(1, int(oh * s));
  }
  // Taken again from the truncated sizes, so the export inverts what is really displayed. A
  // 1000x333 picture at 0.85 is 283 high, which makes scale_y 283/333 rather than 0.85.
  g.scale_x = double(g.display_w) / ow;
  g.scale_y = double(g.display_h) / oh;
  if (mode == "fill") {
    g.crop_x = std::max(0.0, (g.display_w - cw) / 2.0);
    g.crop_y = std::max(0.0, (g.display_h - ch) / 2.0);
  } else if (mode != "stretch") {
    g.offset_x = (cw - g.display_w) / 2.0;
    g.offset_y = (ch - g.display_h) / 2.0;
  }
  return g;
}

BackgroundPlacement background_placement(int cw, int ch, const BackgroundGeometry& g) {
  if (cw <= 1 || ch <= 1) cw = kPreviewWidth, ch = kPreviewHeight;
  BackgroundPlacement p;
  p.width = g.display_w, p.height = g.display_h;
  if (g.mode == "fill") {
    if (g.display_w > cw || g.display_h > ch) {
      // A display 901 wide on 850 gives 51 / 2 = 25 and shows columns 25 to 874. A side shorter
      // than the canvas gives a negative offset, which the limits below turn into the whole side.
      const int crop_x = int(numeric::floor_div(g.display_w - cw, 2));
      const int crop_y = int(numeric::floor_div(g.display_h - ch, 2));
      const int x1 = std::max(0, crop_x), y1 = std::max(0, crop_y);
      const int x2 = std::min(g.display_w, crop_x + cw), y2 = std::min(g.display_h, crop_y + ch);
      p.crop_x = x1, p.crop_y = y1, p.width = x2 - x1, p.height = y2 - y1;
    }
  } else if (g.mode != "stretch") {
    p.x = half_even(g.offset_x), p.y = half_even(g.offset_y);
  }
  return p;
}

int safe_margin(int width, int height) {
  const int m = std::max(1, int(std::min(width, height) * 0.05));
  return std::clamp(m, 16, 48);
}

ContentArea content_bounds(int cw, int ch, const std::optional<BackgroundPlacement>& background, bool include_margin) {
  double x = 0, y = 0, w = cw, h = ch;
  if (background) x = background->x, y = background->y, w = background->width, h = background->height;
  if (include_margin) {
    const int m = safe_margin(int(w), int(h));
    // Both sides must pass, or neither is reduced; this keeps the sizes positive. 850x600 has
    // margin 30 and becomes 790x540 at (30, 30), while 400x30 has margin 16 and stays whole.
    if (w > 2 * m && h > 2 * m) x += m, y += m, w -= 2 * m, h -= 2 * m;
  }
  return ContentArea{int(x), int(y), std::max(1, int(w)), std::max(1, int(h))};
}

std::pair<double, double> clamp_to_content(double x, double y, double lw, double lh, const ContentArea& a) {
  auto axis = [](double v, double start, double size, double length) {
    // Besides centring, this keeps the upper limit of std::clamp from falling below the lower one,
    // which would be undefined. A layer 890 long in an area of 790 starting at 30 lands at -20.
    if (length > size) return start + (size - length) / 2.0;
    return std::clamp(v, start, start + size - length);
  };
  return {double(half_even(axis(x, a.x, a.width, lw))), double(half_even(axis(y, a.y, a.height, lh)))};
}

std::pair<double, double> drag_position(double x, double y, double lw, double lh, const ContentArea& area,
                                        bool perspective_edited) {
  if (perspective_edited) return {x, y};
  return clamp_to_content(x, y, lw, lh, area);
}

std::pair<double, double> initial_material_position(int pw, int ph, int n, const ContentArea& a) {
  const double x = a.x + (a.width - pw) / 2.0 + 20.0 * n;
  const double y = a.y + (a.height - ph) / 2.0 + 20.0 * n;
  // The cascade stops at the far edges: a 300x200 picture in an 850x600 area at the origin starts
  // at (275, 200), and with n = 14 it is held at (550, 400).
  return clamp_to_content(x, y, pw, ph, a);
}

MaterialSize material_size(int w, int h, const std::optional<ContentArea>& area, int default_size,
                           double material_scale_factor) {
  MaterialSize out{std::max(1, w), std::max(1, h), false};
  // The raw sizes are divisors below, so an empty picture leaves here as at least 1x1 without
  // resampling.
  if (w <= 0 || h <= 0) return out;
  double factor = 1.0;
  if (area) {
    const double limit_w = std::max(50, int(area->width * 0.72));
    const double limit_h = std::max(50, int(area->height * 0.72));
    // The 1.0 prevents enlargement. For a 790x540 area the limits are 568 and 388, so 1136x400 is
    // halved to 568x200.
    factor = std::min({limit_w / w, limit_h / h, 1.0});
  } else {
    // Pictures already within default_size also skip material_scale_factor.
    if (std::max(w, h) <= default_size) return out;
    factor = (w > h ? double(default_size) / w : double(default_size) / h) * material_scale_factor;
  }
  out.width = std::max(1, int(w * factor));
  out.height = std::max(1, int(h * factor));
  out.resample = true;
  return out;
}

std::pair<double, double> ExportMapping::point(double x, double y) const {
  if (identity) return {x, y};
  if (mode == "stretch") return {x / sx, y / sy};
  // Canvas x = 0 lies crop_x into the scaled picture, so the crop is added before dividing: with
  // crop_x 425 and sx 0.5 it maps to 850.
  if (mode == "fill") return {(x + crop_x) / sx, (y + crop_y) / sy};
  return {(x - offset_x) / sx, (y - offset_y) / sy};
}

std::pair<int, int> ExportMapping::size(double w, double h) const {
  if (identity) return {half_even(w), half_even(h)};
  return {half_even(std::max(1.0, w / sx)), half_even(std::max(1.0, h / sy))};
}

ExportMapping export_mapping(const std::optional<BackgroundGeometry>& g) {
  ExportMapping m;
  if (!g) return m;
  m.identity = false;
  // Unknown modes become "fit", just as they fall into the fit branches of background_geometry.
  m.mode = g->mode == "fill" || g->mode == "stretch" ? g->mode : "fit";
  m.sx = g->scale_x, m.sy = g->scale_y;
  m.offset_x = g->offset_x, m.offset_y = g->offset_y;
  m.crop_x = g->crop_x, m.crop_y = g->crop_y;
  return m;
}

std::string fit_mode_from_label(const std::string& label) {
  if (label == "充满") return "fill";
  if (label == "拉伸") return "stretch";
  return "fit";
}

std::string fit_label_from_mode(const std::string& mode) {
  if (mode == "fill") return "充满";
  if (mode == "stretch") return "拉伸";
  return "适应";
}

}  // namespace kelvora::collage

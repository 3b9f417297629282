/*
 * Fits an image into a canvas at a given zoom and turns a canvas point back into an image pixel.
 * Neither function keeps state: the second works out scale and offsets again from its own
 * arguments, so a caller has to pass both the same sizes and zoom.
 */
#include "tools/designer/core/canvas_geometry.hpp"

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"

namespace kelvora::designer {

std::optional<DisplayPlacement> display_placement(int canvas_w, int canvas_h, int image_w, int image_h, double zoom) {
  // Written as !(zoom > 0) so that NaN is refused along with zero and negative zooms.
  if (canvas_w <= 0 || canvas_h <= 0 || image_w <= 0 || image_h <= 0 || !(zoom > 0)) return std::nullopt;
  const double fit = std::min(static_cast<double>(canvas_w) / image_w, static_cast<double>(canvas_h) / image_h);
  DisplayPlacement p;
  p.scale = fit * zoom;
  p.width = static_cast<int>(image_w * p.scale);
  p.height = static_cast<int>(image_h * p.scale);
  // A 600 × 400 image on a 1200 × 900 canvas at zoom 1 has scale 2, is shown at 1200 × 800 and
  // gets x 0, y 50.
  p.x = std::max<int>(0, static_cast<int>(numeric::floor_div(canvas_w - p.width, 2)));
  p.y = std::max<int>(0, static_cast<int>(numeric::floor_div(canvas_h - p.height, 2)));
  p.scroll_x0 = std::min(0, p.x);
  p.scroll_y0 = std::min(0, p.y);
  p.scroll_x1 = std::max(canvas_w, p.x + p.width);
  p.scroll_y1 = std::max(canvas_h, p.y + p.height);
  return p;
}

std::pair<int, int> canvas_to_image_coords(double canvas_x, double canvas_y, int canvas_w, int canvas_h, int image_w,
                                           int image_h, double zoom) {
  const std::pair<int, int> off{-1, -1};
  // NaN would pass the bounds test further down, since its comparisons are false, and then reach a
  // cast to int that has no defined result.
  if (!std::isfinite(canvas_x) || !std::isfinite(canvas_y)) return off;
  if (canvas_w <= 1 || canvas_h <= 1) {
    canvas_w = 1200;
    canvas_h = 800;
  }
  if (image_w <= 0 || image_h <= 0) return off;
  if (!std::isfinite(zoom)) zoom = 1.0;
  const double scale =
      std::min(static_cast<double>(canvas_w) / image_w, static_cast<double>(canvas_h) / image_h) * zoom;
  if (!(scale > 0)) return off;
  const int shown_w = static_cast<int>(image_w * scale);
  const int shown_h = static_cast<int>(image_h * scale);
  const auto off_x = numeric::floor_div(canvas_w - shown_w, 2);
  const auto off_y = numeric::floor_div(canvas_h - shown_h, 2);
  if (canvas_x < off_x || canvas_x > off_x + shown_w || canvas_y < off_y || canvas_y > off_y + shown_h) return off;
  // The far edge counts as inside, so the clamp is needed: at scale 2 and offset 0, point 1200 on
  // a 600 px wide image gives 600, which becomes 599.
  const int px = std::clamp(static_cast<int>((canvas_x - off_x) / scale), 0, image_w - 1);
  const int py = std::clamp(static_cast<int>((canvas_y - off_y) / scale), 0, image_h - 1);
  return {px, py};
}

}  // namespace kelvora::designer

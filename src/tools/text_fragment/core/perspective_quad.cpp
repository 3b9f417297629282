/*
 * Works out where the four corners of the text stand and how they follow a drag, a turn or a new
 * canvas size. The first quad comes from measured text bounds, widened by a margin and kept on the
 * canvas, or from a fixed box when that fails. Corners run from top-left clockwise in image
 * pixels, and a CanvasMapping carries them to widget coordinates for the hit test. The functions
 * change no shared quad: they return new values, which the caller must store.
 */
#include "tools/text_fragment/core/perspective_quad.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "core/utf8.hpp"
#include "raster/compositor/edge_fade.hpp"
#include "tools/text_fragment/core/glyph_image.hpp"

namespace kelvora::text_fragment {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Rounds down for negative values too, where plain division rounds towards zero: -3 gives -2, and
// 3 gives 1.
int floor_half(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

}  // namespace

std::optional<Quad> quad_from_bounds(const Bounds& b, int margin, int canvas_width, int canvas_height) {
  // Only inverted bounds are refused; a box of zero width passes and gets its size from the
  // margin.
  if (b[2] < b[0] || b[3] < b[1]) return std::nullopt;
  const double l = std::clamp(b[0] - margin, 0, canvas_width), t = std::clamp(b[1] - margin, 0, canvas_height);
  const double r = std::clamp(b[2] + margin, 0, canvas_width), btm = std::clamp(b[3] + margin, 0, canvas_height);
  return Quad{cv::Point2d(l, t), cv::Point2d(r, t), cv::Point2d(r, btm), cv::Point2d(l, btm)};
}

TextDragStep text_drag_step(double pointer_x, double pointer_y, int widget_width, int widget_height, double old_x,
                            double old_y, int image_width, int image_height) {
  TextDragStep step;
  step.text_x = widget_width > 0 ? pointer_x / widget_width : 0.5;
  step.text_y = widget_height > 0 ? pointer_y / widget_height : 0.5;
  // The pointer is taken as a share of the widget, and the change in that share is scaled to image
  // pixels. Pointer 100 on a 400 wide widget is 0.25; coming from 0.5 on a 1000 wide image, the
  // quad shifts by -250.
  step.quad_shift = {(step.text_x - old_x) * image_width, (step.text_y - old_y) * image_height};
  return step;
}

CanvasMapping canvas_mapping(int widget_width, int widget_height, int image_width, int image_height) {
  CanvasMapping m;
  if (widget_width <= 1 || widget_height <= 1) return m;
  const double rx = image_width > 0 ? double(widget_width) / image_width : 1.0;
  const double ry = image_height > 0 ? double(widget_height) / image_height : 1.0;
  // The smaller ratio fits the whole image in, and the spare room is split evenly. A 1000 x 500
  // image in an 800 x 600 widget gets scale 0.8, x 0 and y 100.
  m.scale = std::min(rx, ry);
  m.x = (widget_width - image_width * m.scale) / 2.0;
  m.y = (widget_height - image_height * m.scale) / 2.0;
  return m;
}

int corner_at(const Quad& quad, const CanvasMapping& mapping, double x, double y) {
  for (int i = 0; i < 4; ++i) {
    const cv::Point2d c = mapping.to_canvas(quad[i]);
    // The distance is tested in widget units, so the grab area stays the same size at any zoom.
    // Where corners overlap, the lowest index wins.
    if (std::fabs(x - c.x) <= kCornerGrab && std::fabs(y - c.y) <= kCornerGrab) return i;
  }
  return -1;
}

Bounds measure_text_bounds(const Config& config, double text_x, double text_y, FontCache& fonts) {
  const auto [cw, ch] = canvas_size(config);
  const int cx = static_cast<int>(text_x * cw), cy = static_cast<int>(text_y * ch);
  try {
    // Passing false applies text_size even while the quad is in use, since the bounds must reflect
    // the configured size.
    const imaging::Image glyph = generate_text_image(config, false, fonts);
    if (!glyph.empty() && glyph.mode == imaging::Mode::RGBA) {
      // The content box leaves out the transparent padding, which would otherwise widen the
      // bounds.
      if (auto box = raster::get_effect_content_bbox(glyph)) {
        const int w = static_cast<int>(box->x2 - box->x1), h = static_cast<int>(box->y2 - box->y1);
        return {cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2};
      }
    }
  } catch (...) {
  }
  const int size = static_cast<int>(num(config, "text_size", 200.0));
  std::istringstream lines(glyph_text(config));
  std::string line;
  size_t longest = 0, count = 0;
  while (std::getline(lines, line)) {
    longest = std::max(longest, utf8_count(line));  // characters, not bytes
    ++count;
  }
  // A rough estimate when no glyph can be measured: one line of 4 characters at size 200 counts as
  // 680 x 240.
  const int w = static_cast<int>(longest * size * 0.85), h = static_cast<int>(std::max<size_t>(1, count) * size * 1.2);
  return {cx - floor_half(w), cy - floor_half(h), cx + floor_half(w), cy + floor_half(h)};
}

Quad default_quad(int canvas_width, int canvas_height) {
  // The halves are integer divisions, so a width of 801 centres on 400.
  const double cx = canvas_width / 2, cy = canvas_height / 2;
  return {cv::Point2d(cx - 150, cy - 75), cv::Point2d(cx + 150, cy - 75), cv::Point2d(cx + 150, cy + 75),
          cv::Point2d(cx - 150, cy + 75)};
}

Quad initial_quad(const Config& config, const std::optional<Bounds>& bounds, double text_x, double text_y,
                  FontCache& fonts) {
  const auto [cw, ch] = canvas_size(config);
  try {
    // Bounds the caller already has save drawing the glyph again.
    const Bounds b = bounds ? *bounds : measure_text_bounds(config, text_x, text_y, fonts);
    if (auto q = quad_from_bounds(b, 10, cw, ch)) return *q;
  } catch (...) {
  }
  return default_quad(cw, ch);
}

std::optional<Quad> rotate_quad(const Quad& quad, double degrees, int canvas_width, int canvas_height) {
  // An empty result means the turn is too small to apply, and the caller keeps its quad.
  if (std::fabs(degrees) < 0.1) return std::nullopt;
  const double a = degrees * kPi / 180.0, c = std::cos(a), s = std::sin(a);
  // The turn is about the canvas centre, not the quad's own, so an off-centre quad also travels.
  const double cx = canvas_width / 2.0, cy = canvas_height / 2.0;
  Quad out;
  for (int i = 0; i < 4; ++i) {
    const double dx = quad[i].x - cx, dy = quad[i].y - cy;
    // With y pointing down, positive degrees turn clockwise: at 90 a corner 100 to the right of
    // the centre ends 100 below it.
    out[i] = cv::Point2d(cx + dx * c - dy * s, cy + dx * s + dy * c);
  }
  return out;
}

Quad rescale_quad(const Quad& quad, int old_width, int old_height, int new_width, int new_height) {
  // Each axis has its own factor, so a change of aspect ratio stretches the quad. An old size of
  // zero leaves that axis as it was.
  const double fx = old_width > 0 ? double(new_width) / old_width : 1.0;
  const double fy = old_height > 0 ? double(new_height) / old_height : 1.0;
  Quad out;
  for (int i = 0; i < 4; ++i) out[i] = cv::Point2d(quad[i].x * fx, quad[i].y * fy);
  return out;
}

const std::array<PerspectivePreset, 6>& perspective_presets() {
  // Built once on the first call, so the returned reference stays valid for later use.
  static const std::array<PerspectivePreset, 6> presets = {{{"重置", 0, 0, 0},
                                                             {"左倾", 0, -30, 0},
                                                             {"右倾", 0, 30, 0},
                                                             {"上翻", -30, 0, 0},
                                                             {"下翻", 30, 0, 0},
                                                             {"旋转", 0, 0, 45}}};
  return presets;
}

}  // namespace kelvora::text_fragment

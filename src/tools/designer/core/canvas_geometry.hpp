#pragma once
// Where the designer draws a frame on its preview canvas, and which image
// pixel lies under a canvas point. Both use the same fit scale, so the
// handles of the embedded mode land where they were drawn.
#include <optional>
#include <utility>

namespace kelvora::designer {

struct DisplayPlacement {
  double scale = 0.0;  // fit scale × zoom
  int width = 0;       // shown size
  int height = 0;
  int x = 0;  // top-left corner on the canvas
  int y = 0;
  // The canvas scroll region: (min(0, x), min(0, y), max(cw, x + w), max(ch, y + h)).
  int scroll_x0 = 0, scroll_y0 = 0, scroll_x1 = 0, scroll_y1 = 0;
};

// Fit scale = min(cw / iw, ch / ih); shown size = whole part of image size ×
// fit × zoom; the image is centred, its corner at max(0, (canvas − shown) // 2).
// Nothing for an empty image or canvas.
std::optional<DisplayPlacement> display_placement(int canvas_w, int canvas_h, int image_w, int image_h, double zoom);

// The image pixel under a canvas point, or (-1, -1) off the shown image.
// A canvas of 1 px or less (not laid out) counts as 1200 × 800. The offsets
// are not limited at 0 here; both edges count as inside; the result is
// truncated and limited to the image.
std::pair<int, int> canvas_to_image_coords(double canvas_x, double canvas_y, int canvas_w, int canvas_h, int image_w,
                                           int image_h, double zoom);

}  // namespace kelvora::designer

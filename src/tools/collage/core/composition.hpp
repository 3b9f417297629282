#pragma once
// Pictures made from the collage's state: the canvas scene (checkerboard,
// fitted background, the visible layers with their effect preview) as one
// opaque picture for the one canvas photo, and the final picture at the
// background's own full size. Both walk the visible layers in ascending
// stacking order and place normal layers by straight-alpha "over"; a
// multiply layer mixes with the background alone on the canvas and with
// everything beneath it in the final picture.
//
// Callers pass the live layers: their transform caches fill as pictures are
// made. UI thread (or a private copy of the layers on another thread).
#include <optional>
#include <string>
#include <vector>

#include "imaging/image.hpp"
#include "tools/collage/core/canvas_geometry.hpp"
#include "tools/collage/core/layer_effects.hpp"
#include "tools/collage/core/puzzle_layer.hpp"

namespace kelvora::collage {

// The checkerboard of 20-pixel tiles: "#ffffff"/"#e8e8e8", dark
// "#2a2a2a"/"#1f1f1f"; tiles whose column plus row is odd take the second.
imaging::Image make_grid(int width, int height, bool dark);

// The background scaled (Lanczos) and cropped for the canvas, with its place.
struct BackgroundDisplay {
  imaging::ImagePtr picture;  // RGBA
  int x = 0, y = 0;
};
BackgroundDisplay make_background_display(const imaging::Image& background, int cw, int ch, const std::string& mode);

// One-entry cache of the display picture keyed on the background itself,
// its fit mode and the canvas size.
class BackgroundDisplayCache {
 public:
  const BackgroundDisplay& get(const imaging::ImagePtr& background, int cw, int ch, const std::string& mode);
  // Takes a display picture made elsewhere (on a worker, by
  // make_background_display with these arguments) as the entry for them.
  void put(const imaging::ImagePtr& background, int cw, int ch, const std::string& mode, imaging::ImagePtr picture);
  void clear() { key_.reset(); }

 private:
  struct Key {
    imaging::ImagePtr background;
    int cw = 0, ch = 0;
    std::string mode;
    bool operator==(const Key&) const = default;
  };
  std::optional<Key> key_;
  BackgroundDisplay value_;
};

// The layers in drawing order (ascending z_index), visible ones only.
std::vector<PuzzleLayer*> visible_in_stacking_order(std::vector<PuzzleLayer>& layers);

// Where a layer's picture goes on the canvas: position + perspective offset,
// rounded half to even.
std::pair<int, int> draw_position(const PuzzleLayer& layer);

// The layer's canvas picture: transformed, edge fade and corners, and the
// multiply preview against the displayed background (nullptr when the layer
// has no picture).
imaging::ImagePtr layer_canvas_picture(PuzzleLayer& layer, const BackgroundDisplay* background, MaskCache& masks);

// The whole canvas as an opaque RGB picture of cw x ch: `grid` (RGB or RGBA
// of that size), the background, every visible layer. Sets each drawn
// layer's last_bbox.
imaging::Image compose_canvas_scene(std::vector<PuzzleLayer>& layers, const imaging::Image& grid,
                                    const BackgroundDisplay* background, MaskCache& masks);

// A layer drag's frames. At the drag's start everything below the dragged
// layer (checkerboard, background, lower layers) and everything above it are
// composed once; a frame then recomposes only a rectangle: below, the
// dragged layer's picture at its new place, above. "Over" is associative, so
// a frame equals a full recomposition of the same state (up to rounding).
class DragFrame {
 public:
  DragFrame(std::vector<PuzzleLayer>& layers, const std::string& dragged_id, const imaging::Image& grid,
            const BackgroundDisplay* background, MaskCache& masks);
  // The opaque RGB picture of `rect` (canvas coordinates, clipped to the
  // canvas) with the dragged picture's top-left corner at (x, y).
  imaging::Image region(const cv::Rect& rect, int x, int y) const;
  // The dragged layer's canvas picture (kept for the whole drag).
  const imaging::ImagePtr& dragged_picture() const { return dragged_; }
  cv::Size canvas_size() const { return below_.mat.size(); }

 private:
  imaging::Image below_;  // RGBA, opaque
  imaging::Image above_;  // RGBA, clear where no upper layer lies
  imaging::ImagePtr dragged_;
};

// The final RGBA picture: the background's own size (canvas size without
// one), layers mapped by the fit of the background on a cw x ch canvas.
imaging::Image compose_final_image(std::vector<PuzzleLayer>& layers, const imaging::ImagePtr& background,
                                   const std::string& fit_mode, int cw, int ch, MaskCache& masks);

}  // namespace kelvora::collage

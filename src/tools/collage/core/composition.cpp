/*
 * Draws the collage in two ways: at canvas size for the screen and at the background's own size
 * for the saved picture. On screen, layer_canvas_picture prepares each visible layer, and
 * compose_canvas_scene or DragFrame stacks the results over the grid and the displayed background.
 * compose_final_image starts from the full background and maps each layer's place and size through
 * the export geometry. Both ways share the stacking order, the transformed layer pictures and the
 * edge and corner masks, so a change to these affects screen and file alike.
 */
#include "tools/collage/core/composition.hpp"

#include <algorithm>
#include <exception>

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"

namespace kelvora::collage {

using imaging::Image;
using imaging::ImagePtr;
using imaging::Mode;

Image make_grid(int width, int height, bool dark) {
  width = std::max(1, width), height = std::max(1, height);
  const cv::Scalar first = dark ? cv::Scalar(0x2a, 0x2a, 0x2a) : cv::Scalar(0xff, 0xff, 0xff);
  const cv::Scalar second = dark ? cv::Scalar(0x1f, 0x1f, 0x1f) : cv::Scalar(0xe8, 0xe8, 0xe8);
  Image grid = Image::create(Mode::RGB, width, height, first);
  constexpr int kTile = 20;
  for (int row = 0; row * kTile < height; ++row)
    for (int col = 0; col * kTile < width; ++col)
      if ((row + col) % 2 == 1) {
        // Tiles at the right and bottom edges are cut to fit, since OpenCV rejects a region
        // outside the picture: at width 50 the third tile is 10 wide.
        const cv::Rect tile(col * kTile, row * kTile, std::min(kTile, width - col * kTile),
                            std::min(kTile, height - row * kTile));
        grid.mat(tile).setTo(second);
      }
  return grid;
}

BackgroundDisplay make_background_display(const Image& background, int cw, int ch, const std::string& mode) {
  const BackgroundGeometry g = background_geometry(cw, ch, background.width(), background.height(), mode);
  const BackgroundPlacement p = background_placement(cw, ch, g);
  // An opaque background is scaled as it is and only the small result gains
  // its alpha: the same pixels (alpha stays 255 through the filter) without
  // a full-size RGBA copy and its premultiplied twin.
  Image scaled = background.mode == Mode::RGB
                     ? imaging::convert(imaging::resize(background, g.display_w, g.display_h, imaging::Filter::Lanczos),
                                        Mode::RGBA)
                     : imaging::resize(imaging::convert(background, Mode::RGBA), g.display_w, g.display_h,
                                       imaging::Filter::Lanczos);
  // Only a cropped "fill" display gets here. The clone gives the crop its own pixels, so the
  // larger scaled buffer can be released.
  if (p.crop_x != 0 || p.crop_y != 0 || p.width != g.display_w || p.height != g.display_h)
    scaled = Image::wrap(Mode::RGBA, scaled.mat(cv::Rect(p.crop_x, p.crop_y, p.width, p.height)).clone());
  return BackgroundDisplay{std::make_shared<const Image>(std::move(scaled)), p.x, p.y};
}

const BackgroundDisplay& BackgroundDisplayCache::get(const ImagePtr& background, int cw, int ch,
                                                     const std::string& mode) {
  Key key{background, cw, ch, mode};
  // Rebuilds only when the background, canvas size or mode differs. `background` must not be null,
  // and the returned reference shows new contents after a later rebuild or put.
  if (!key_ || !(*key_ == key)) {
    // The value is made before the key is replaced, so if this throws, the old key still describes
    // the old value.
    value_ = make_background_display(*background, cw, ch, mode);
    key_ = std::move(key);
  }
  return value_;
}

void BackgroundDisplayCache::put(const ImagePtr& background, int cw, int ch, const std::string& mode,
                                 ImagePtr picture) {
  if (!background || !picture) return;
  // Only the position is worked out here. The supplied picture must already have the size this
  // placement gives, as nothing checks it.
  const BackgroundPlacement p =
      background_placement(cw, ch, background_geometry(cw, ch, background->width(), background->height(), mode));
  value_ = BackgroundDisplay{std::move(picture), p.x, p.y};
  key_ = Key{background, cw, ch, mode};
}

std::vector<PuzzleLayer*> visible_in_stacking_order(std::vector<PuzzleLayer>& layers) {
  std::vector<PuzzleLayer*> out;
  for (PuzzleLayer& l : layers)
    if (l.visible) out.push_back(&l);
  // Stable, so layers with equal z_index stay in order of addition. The pointers lead into the
  // caller's vector, which must not be resized while they are in use.
  std::stable_sort(out.begin(), out.end(), [](const PuzzleLayer* a, const PuzzleLayer* b) {
    return a->z_index < b->z_index;
  });
  return out;
}

std::pair<int, int> draw_position(const PuzzleLayer& layer) {
  // The sum is rounded once: 10.4 + 0.3 gives 11, while rounding each part would give 10.
  return {int(numeric::round_half_even_int(layer.position.x + layer.perspective_offset.x)),
          int(numeric::round_half_even_int(layer.position.y + layer.perspective_offset.y))};
}

ImagePtr layer_canvas_picture(PuzzleLayer& layer, const BackgroundDisplay* background, MaskCache& masks) {
  ImagePtr transformed = layer.get_transformed_image();
  if (!transformed || transformed->empty()) return nullptr;
  try {
    // Without masks or a multiply mix the transformed picture is handed on as it is, with no copy.
    // A corner radius of 1 or less counts as square.
    if (layer.corner_radius <= 1 && layer.edge_fade_radius <= 0 &&
        !(layer.multiply() && background && background->picture))
      return transformed;
    Image picture = apply_edge_and_round_mask(*transformed, layer.corner_radius, layer.edge_fade_radius, masks);
    if (picture.empty()) picture = *transformed;
    if (layer.multiply() && background && background->picture) {
      const auto [lx, ly] = draw_position(layer);
      const cv::Rect drawn(lx, ly, picture.width(), picture.height());
      const cv::Rect shown(background->x, background->y, background->picture->width(),
                           background->picture->height());
      // Only the part of the layer over the displayed background is mixed. A 200x100 layer at
      // (100, 50) over a 500x600 background at (150, 0) overlaps in 150x100 pixels, which start at
      // (50, 0) in the layer and (0, 50) in the background.
      const cv::Rect overlap = drawn & shown;
      if (!overlap.empty()) {
        // Copying an Image can leave both sharing pixels. The mix below writes in place, so
        // without this clone it would alter the transformed picture too.
        if (picture.mat.data == transformed->mat.data) picture = picture.clone();
        const cv::Rect in_layer = overlap - drawn.tl();
        const cv::Rect in_background = overlap - shown.tl();
        // A separate copy, because the target is the same region and is overwritten.
        cv::Mat source = picture.mat(in_layer).clone();
        cv::Mat target = picture.mat(in_layer);
        multiply_mix(source, background->picture->mat(in_background), target, layer.blend_strength);
      }
    }
    return std::make_shared<const Image>(std::move(picture));
  } catch (const std::exception&) {
    // If masking or mixing throws, OpenCV errors included, the layer is still shown, only without
    // those effects.
    return transformed;
  }
}

Image compose_canvas_scene(std::vector<PuzzleLayer>& layers, const Image& grid, const BackgroundDisplay* background,
                           MaskCache& masks) {
  Image scene = imaging::convert(grid, Mode::RGBA);
  if (background && background->picture)
    imaging::alpha_composite_at(scene, *background->picture, background->x, background->y);
  for (PuzzleLayer* layer : visible_in_stacking_order(layers)) {
    ImagePtr picture = layer_canvas_picture(*layer, background, masks);
    if (!picture) continue;
    const auto [x, y] = draw_position(*layer);
    imaging::alpha_composite_at(scene, *picture, x, y);
    // Records where the layer was actually drawn. Layers that are hidden or have no picture keep
    // their previous box.
    layer->last_bbox = Box{double(x), double(y), double(x + picture->width()), double(y + picture->height())};
  }
  return imaging::convert(scene, Mode::RGB);
}

DragFrame::DragFrame(std::vector<PuzzleLayer>& layers, const std::string& dragged_id, const Image& grid,
                     const BackgroundDisplay* background, MaskCache& masks) {
  below_ = imaging::convert(grid, Mode::RGBA);
  // Fully transparent at first, so it can gather the layers over the dragged one and be laid on
  // top as a single picture.
  above_ = Image::create(Mode::RGBA, grid.width(), grid.height(), cv::Scalar::all(0));
  if (background && background->picture)
    imaging::alpha_composite_at(below_, *background->picture, background->x, background->y);
  bool passed = false;
  for (PuzzleLayer* layer : visible_in_stacking_order(layers)) {
    ImagePtr picture = layer_canvas_picture(*layer, background, masks);
    // Tested before the null check, so later layers still go to above_ when the dragged one has no
    // picture. If the id matches no visible layer, everything lands in below_.
    if (layer->id == dragged_id) {
      dragged_ = picture;
      passed = true;
      continue;
    }
    if (!picture) continue;
    const auto [x, y] = draw_position(*layer);
    imaging::alpha_composite_at(passed ? above_ : below_, *picture, x, y);
  }
}

Image DragFrame::region(const cv::Rect& rect, int x, int y) const {
  // Clipped to the frame, as an OpenCV region must lie inside its picture. above_ has the same
  // size, so the rectangle suits both.
  const cv::Rect r = rect & cv::Rect(0, 0, below_.width(), below_.height());
  if (r.empty()) return Image::create(Mode::RGB, 0, 0);
  // Cloned because the dragged layer is drawn into it, while below_ has to stay unchanged for the
  // next call.
  Image part = Image::wrap(Mode::RGBA, below_.mat(r).clone());
  // (x, y) is a canvas position, but `part` starts at the corner of r: a layer at (120, 40) in a
  // region at (100, 50) goes to (20, -10).
  if (dragged_) imaging::alpha_composite_at(part, *dragged_, x - r.x, y - r.y);
  imaging::alpha_composite_at(part, Image::wrap(Mode::RGBA, above_.mat(r)), 0, 0);
  return imaging::convert(part, Mode::RGB);
}

Image compose_final_image(std::vector<PuzzleLayer>& layers, const ImagePtr& background, const std::string& fit_mode,
                          int cw, int ch, MaskCache& masks) {
  Image out;
  std::optional<BackgroundGeometry> geometry;
  if (background && !background->empty()) {
    // The background's own RGBA copy is the picture: no filled canvas first
    // and no second full-size copy (each a whole 4000 x 3000 pass).
    out = imaging::convert(*background, Mode::RGBA);
    geometry = background_geometry(cw, ch, background->width(), background->height(), fit_mode);
  } else {
    // Without a background the canvas size is the output size, starting fully transparent.
    // `geometry` stays empty, so the mapping leaves positions as they are.
    out = Image::create(Mode::RGBA, std::max(1, cw), std::max(1, ch), cv::Scalar(255, 255, 255, 0));
  }
  const ExportMapping mapping = export_mapping(geometry);
  for (PuzzleLayer* layer : visible_in_stacking_order(layers)) {
    ImagePtr transformed = layer->get_transformed_image();
    if (!transformed || transformed->empty()) continue;
    // Masks are applied at canvas size and enlarged with the layer, which keeps their proportions:
    // at a background scale of 0.25, a 10 px corner becomes about 40 px in the file.
    Image picture = apply_edge_and_round_mask(*transformed, layer->corner_radius, layer->edge_fade_radius, masks);
    const double cx = layer->position.x + layer->perspective_offset.x;
    const double cy = layer->position.y + layer->perspective_offset.y;
    // Maps the unrounded position and rounds only afterwards. At scale 0.25, x = 10.5 maps to 42,
    // whereas rounding first would give 40.
    const auto [mx, my] = mapping.point(cx, cy);
    const auto [mw, mh] = mapping.size(picture.width(), picture.height());
    if (mw != picture.width() || mh != picture.height())
      picture = imaging::resize(picture, mw, mh, imaging::Filter::Lanczos);
    const int lx = int(numeric::round_half_even_int(mx)), ly = int(numeric::round_half_even_int(my));
    if (layer->multiply()) {
      const cv::Rect drawn(lx, ly, picture.width(), picture.height());
      // A layer may hang over the edge, so both regions are cut to the overlap: with lx = -30, the
      // layer is read from its column 30 and written at column 0.
      const cv::Rect inside = drawn & cv::Rect(0, 0, out.width(), out.height());
      if (inside.empty()) continue;
      // A view into `out`, so the mix lands directly in the result. It holds the background and
      // the layers already drawn beneath, and the layer is multiplied with all of that.
      cv::Mat target = out.mat(inside);
      multiply_mix(picture.mat(inside - drawn.tl()), target, target, layer->blend_strength);
    } else {
      imaging::alpha_composite_at(out, picture, lx, ly);
    }
  }
  return out;
}

}  // namespace kelvora::collage

/*
 * Turns a layer's source picture into the one to be drawn and moves the layer about. A request
 * first builds a key from the current settings and returns the cached picture if it matches;
 * otherwise the steps run in turn on a working copy, and the result replaces the cache entry. The
 * warp step also records how far its enlarged picture starts from the layer's position, which
 * drawing has to add. The source's own pixels are never written.
 */
#include "tools/collage/core/puzzle_layer.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <vector>

#include "core/numeric.hpp"
#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "imaging/warp.hpp"
#include "tools/collage/core/lightweight_perspective.hpp"
#include "raster/geometry/perspective_warp.hpp"

namespace kelvora::collage {

using imaging::Image;
using imaging::Mode;

PuzzleLayer::PuzzleLayer(std::string layer_id, ImagePtr picture, Point at)
    : id(std::move(layer_id)), original_image(std::move(picture)), position(at) {}

int scaled_side(int side, double scale) {
  return int(std::max<int64_t>(1, numeric::round_half_even_int(side * scale)));
}

TransformCacheKey PuzzleLayer::make_cache_key() const {
  TransformCacheKey key;
  key.source = original_image;
  if (original_image) key.width = original_image->width(), key.height = original_image->height();
  // Rounding lets settings that differ by a trace share a picture: scales 1.00001 and 1.0 give the
  // same key.
  key.rotation = numeric::round_to(rotation, 3);
  key.scale = numeric::round_to(scale, 4);
  key.opacity = numeric::round_to(opacity, 4);
  key.perspective_enabled = perspective_enabled;
  key.perspective_modified = perspective_modified;
  // Points count only while the warp applies, so dragging an unwarped layer keeps its cache entry.
  // They are canvas coordinates, so moving a warped layer changes the key.
  if (warp_applies()) {
    std::array<double, 8> points{};
    for (int i = 0; i < 4; ++i) {
      points[2 * i] = numeric::round_to((*perspective_points)[i].x, 3);
      points[2 * i + 1] = numeric::round_to((*perspective_points)[i].y, 3);
    }
    key.perspective = points;
  }
  return key;
}

ImagePtr PuzzleLayer::get_transformed_image(WarpEngine engine) {
  if (!original_image || original_image->empty()) return nullptr;
  TransformCacheKey key = make_cache_key();
  if (transform_cache_key && *transform_cache_key == key && transform_cache_image) return transform_cache_image;

  Image picture = original_image->mode == Mode::RGBA ? *original_image : imaging::convert(*original_image, Mode::RGBA);
  if (scale != 1.0) {
    picture = imaging::resize(picture, scaled_side(picture.width(), scale), scaled_side(picture.height(), scale),
                              imaging::Filter::Lanczos);
  }
  if (rotation != 0.0) picture = imaging::rotate_expand(picture, rotation, imaging::Filter::Bicubic);
  if (warp_applies()) picture = apply_perspective_transform(picture, engine);
  if (opacity != 1.0) {
    // Image copies can share pixels. If no earlier step made a new picture, as with an RGBA source
    // where only the opacity is set, this is still the source's buffer, and fading it in place
    // would damage the source for every layer and undo copy that holds it.
    if (picture.mat.data == original_image->mat.data) picture = picture.clone();
    const double o = std::clamp(opacity, 0.0, 1.0);
    for (int y = 0; y < picture.height(); ++y) {
      uint8_t* p = picture.mat.ptr<uint8_t>(y);
      for (int x = 0; x < picture.width(); ++x) p[4 * x + 3] = uint8_t(p[4 * x + 3] * o);
    }
  }
  transform_cache_key = std::move(key);
  transform_cache_image = std::make_shared<const Image>(std::move(picture));
  return transform_cache_image;
}

Image PuzzleLayer::apply_perspective_transform(const Image& picture, WarpEngine engine) {
  if (!perspective_points) return picture;
  const double w = picture.width(), h = picture.height();
  const Quad source{Point{0, 0}, Point{w, 0}, Point{w, h}, Point{0, h}};
  Quad target{};
  double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
  for (int i = 0; i < 4; ++i) {
    // The stored points are canvas coordinates; subtracting the position makes them relative to
    // the picture's corner, like the source quad.
    target[i] = Point{(*perspective_points)[i].x - position.x, (*perspective_points)[i].y - position.y};
    min_x = std::min(min_x, target[i].x), max_x = std::max(max_x, target[i].x);
    min_y = std::min(min_y, target[i].y), max_y = std::max(max_y, target[i].y);
  }
  // The shift puts the leftmost and topmost points at least 50 pixels inside the output. With
  // min_x = -30 and max_x = 200, ox is 80, the left point lands at 50 and W is 330, or w if that
  // is larger. The offset of -80 then undoes the shift when the picture is drawn.
  const double ox = std::max(0.0, 50.0 - min_x), oy = std::max(0.0, 50.0 - min_y);
  const int W = int(std::max(w, std::trunc(max_x + ox + 50.0)));
  const int H = int(std::max(h, std::trunc(max_y + oy + 50.0)));
  perspective_offset = Point{-ox, -oy};
  for (Point& p : target) p.x += ox, p.y += oy;
  try {
    if (engine == WarpEngine::Standard) {
      const auto k = raster::geometry::solve_perspective_coefficients(source, target);
      if (!k) return picture;
      return raster::geometry::warp_perspective_region(picture, *k, cv::Rect(0, 0, W, H), imaging::Filter::Bilinear);
    }
    auto warped = collage::get_lightweight_perspective().transform_image(
        picture, std::vector<Point>(source.begin(), source.end()), std::vector<Point>(target.begin(), target.end()),
        raster::geometry::Size{W, H});
    return warped ? std::move(*warped) : picture;
  } catch (const std::exception&) {
    return picture;
  }
}

// The points must travel with the position: the warp uses their difference, so moving one without
// the other would distort the picture.
void PuzzleLayer::move_by(double dx, double dy) {
  position.x += dx, position.y += dy;
  if (perspective_points)
    for (Point& p : *perspective_points) p.x += dx, p.y += dy;
}

}  // namespace kelvora::collage

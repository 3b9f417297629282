#pragma once
// Text fragmentation: the text is cut on a grid (or into bands and segments)
// and every cell holding text is drawn again as one flat fragment, moved and
// turned at random.
#include "core/random.hpp"
#include "imaging/image.hpp"
#include "raster/pattern_config.hpp"

#include <utility>

namespace kelvora::raster {

struct FragmentSettings {
  std::string type = "随机碎片";
  double size = 8.0;
  double spacing = 2.0;
  double rotation = 15.0;
  double scatter = 0.3;
  static FragmentSettings from_config(const Config& config);
};

// (mask, text image) fragmented; the inputs themselves (shared, not copied)
// when the mask has no text. Draws from `rng` in the documented order.
std::pair<imaging::Image, imaging::Image> apply_fragment_mosaic_effect(const imaging::Image& mask,
                                                                       const imaging::Image& text_image,
                                                                       int canvas_width, int canvas_height,
                                                                       const FragmentSettings& settings, Random& rng);

}  // namespace kelvora::raster

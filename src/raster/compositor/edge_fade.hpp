#pragma once
// Finishing effects of the embedded pattern layer: an edge fade over a noisy
// boundary (seeded from the configuration, so every render of one
// configuration fades the same way) and rounded corners, both on the layer's
// visible content box.
#include "core/random.hpp"
#include "imaging/image.hpp"
#include "raster/pattern_config.hpp"

#include <opencv2/core.hpp>

#include <optional>

namespace kelvora::raster {

struct ContentBox {
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // x2, y2 exclusive
  bool operator==(const ContentBox&) const = default;
};

// Bounding box of the non-zero alpha; the whole image without alpha;
// nothing for a fully transparent or empty image.
std::optional<ContentBox> get_effect_content_bbox(const imaging::Image& image);

// Alpha faded over `edge_fade_radius` pixels (the layer unchanged when 0).
// Draws its noise from `rng`, which it re-seeds with `random_seed` (42).
imaging::Image apply_edge_fade(const imaging::Image& layer, const Config& config, Random& rng);
// The same, with the calling thread's array random source.
imaging::Image apply_edge_fade(const imaging::Image& layer, const Config& config);

// A CV_32FC1 field blurred at `scale`, keeping its value range.
cv::Mat smooth_noise(const cv::Mat& field, int scale);

// Fills with 255 the rectangle from (x1, y1) to (x2, y2), both corners
// included, with its corners rounded by `radius` pixels (square at 0), on an
// 8-bit single-channel mask; the mask's border clips it.
void fill_rounded_rectangle(cv::Mat& mask, int x1, int y1, int x2, int y2, int radius);

// The corner radius in pixels for a `corner_radius` value on a content box.
int corner_radius_pixels(double value, const ContentBox& box);
// Alpha corners rounded by `corner_radius` (unchanged when 1 or less);
// `fast_preview` caps the value at 25.
imaging::Image apply_corner_radius(const imaging::Image& image, const Config& config, bool fast_preview);

}  // namespace kelvora::raster

#pragma once
// The enhancement of the fragment mode: the mapping from the eight compact
// controls ("扰动增强:") to the perturbation and layer keys, and the seven
// whole-image layers the fragment dispatcher runs in this order: occlusion,
// particles, interference lines, local shuffle, motion blur on a subset,
// chromatic aberration, edge erosion.
//
// Headless; runs on the render's thread. The mapping writes only into the
// configuration it is given (the render's own copy, never the one the UI
// thread owns). Every layer takes RGBA and returns RGBA of the same size;
// random draws come from the generator handed in. "fast_preview" (the
// user's switch, on by default) caps the occlusion, thins the lines and
// skips the particles, the shuffle and the motion blur in every render:
// previews, the single export and batch items alike.
#include "core/random.hpp"
#include "imaging/image.hpp"
#include "tools/text_fragment/core/text_fragment_config.hpp"

namespace kelvora::text_fragment {

// The texture styles of "纹理风格:".
inline constexpr const char* kTextureOff = "关闭";
inline constexpr const char* kTextureGrain = "颗粒";
inline constexpr const char* kTextureLines = "线条";
inline constexpr const char* kTextureBlots = "遮挡";

// Rewrites the layer switches and parameters and the five perturbation keys
// from the unified values. On a failure it logs and leaves the keys as far as
// they were written.
void map_unified_enhance_to_legacy(Config& snapshot);

imaging::Image apply_occlusion_layer(const imaging::Image& image, const Config& config, Random& rng);
// Particles: "随机碎片" of the glyph at the micro size, thinned and faded,
// laid over the image top-left to top-left.
imaging::Image apply_multiscale_layer(const imaging::Image& glyph, const imaging::Image& image, const Config& config,
                                      Random& rng);
imaging::Image apply_interference_layer(const imaging::Image& image, const Config& config, Random& rng);
imaging::Image apply_local_shuffle(const imaging::Image& image, const Config& config, Random& rng);
imaging::Image apply_motion_blur_on_subset(const imaging::Image& image, const Config& config, Random& rng);
imaging::Image apply_chromatic_aberration(const imaging::Image& image, const Config& config);
imaging::Image apply_edge_erosion(const imaging::Image& image, const Config& config);

// The side of the square tiles the local shuffle swaps, from the configured
// fragment size before truncation: max(16, min(64, int(2·size))).
int shuffle_tile_size(const Config& config);

}  // namespace kelvora::text_fragment

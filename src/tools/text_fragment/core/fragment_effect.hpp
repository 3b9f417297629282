#pragma once
// The fragment stage of the "碎片拼接" mode: the glyph image is cut into a
// grid of cells, every cell holding ink becomes a fragment of the chosen
// shape, and the fragments are laid, shifted and jittered, onto a canvas
// grown by p·S on the right and bottom (p the shape's growth factor, S the
// spacing). With the enhancement on, the fragments are perturbed (flow,
// rotation jitter, drop shadow, edge-protected dropout) and the layers of
// enhancement_layers.hpp run over the result.
//
// Headless; runs on the render's thread. Every random draw comes from the
// generator the caller hands in (the render thread's standard source), in a
// fixed order, so a seeded render repeats exactly. The configuration is the
// render's snapshot; the stage never writes into it (the enhancement mapping
// works on a copy of its own).
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/random.hpp"
#include "imaging/image.hpp"
#include "tools/text_fragment/core/text_fragment_config.hpp"

namespace kelvora::text_fragment {

// The glyph image through the chosen shape and, with the enhancement on, the
// layers. The glyph unchanged (a copy) when it is empty or anything fails;
// failures go to the console.
imaging::Image apply_fragment_effect(const imaging::Image& glyph, const Config& config, Random& rng);

// The 28 shape labels in menu order.
const std::vector<std::string>& fragment_types();
// The canvas growth factor p of a label (an unknown label is "随机碎片": 10).
int fragment_growth(const std::string& label);
// One shape's fragment image before any layer, by label (an unknown label
// renders as "随机碎片"). s and S are the whole fragment size and spacing.
imaging::Image create_fragments(const std::string& label, const imaging::Image& glyph, int s, int S,
                                const Config& config, Random& rng);

// The flow displacement of the cell whose top-left corner is (x, y): no
// random draw, each component within ±enhance_flow_strength.
cv::Point2d flow_offset(double x, double y, const Config& config);
// The glyph's outline strength: 3×3 maximum minus 3×3 minimum of its alpha.
cv::Mat compute_edge_mask(const imaging::Image& glyph);

// The shapes, one operation each. On failure each logs its own text and
// returns the glyph unchanged.
#define KELVORA_FRAGMENT_SHAPE(name) \
  imaging::Image name(const imaging::Image& glyph, int s, int S, const Config& config, Random& rng);
KELVORA_FRAGMENT_SHAPE(create_random_fragments)
KELVORA_FRAGMENT_SHAPE(create_grid_fragments)
KELVORA_FRAGMENT_SHAPE(create_organic_fragments)
KELVORA_FRAGMENT_SHAPE(create_stripe_fragments)
KELVORA_FRAGMENT_SHAPE(create_triangle_fragments)
KELVORA_FRAGMENT_SHAPE(create_hex_fragments)
KELVORA_FRAGMENT_SHAPE(create_diamond_fragments)
KELVORA_FRAGMENT_SHAPE(create_ring_fragments)
KELVORA_FRAGMENT_SHAPE(create_pixel_fragments)
KELVORA_FRAGMENT_SHAPE(create_radial_fragments)
KELVORA_FRAGMENT_SHAPE(create_random_polygon_fragments)
KELVORA_FRAGMENT_SHAPE(create_star_fragments)
KELVORA_FRAGMENT_SHAPE(create_sector_fragments)
KELVORA_FRAGMENT_SHAPE(create_checker_fragments)
KELVORA_FRAGMENT_SHAPE(create_wavy_stripe_fragments)
KELVORA_FRAGMENT_SHAPE(create_crack_fragments)
KELVORA_FRAGMENT_SHAPE(create_quad_fragments)
KELVORA_FRAGMENT_SHAPE(create_halftone_fragments)
KELVORA_FRAGMENT_SHAPE(create_zigzag_fragments)
KELVORA_FRAGMENT_SHAPE(create_concentric_fragments)
KELVORA_FRAGMENT_SHAPE(create_crosshatch_fragments)
KELVORA_FRAGMENT_SHAPE(create_trapezoid_fragments)
KELVORA_FRAGMENT_SHAPE(create_lowpoly_fragments)
KELVORA_FRAGMENT_SHAPE(create_diag_stripe_fragments)
KELVORA_FRAGMENT_SHAPE(create_noise_threshold_fragments)
KELVORA_FRAGMENT_SHAPE(create_chamfer_fragments)
KELVORA_FRAGMENT_SHAPE(create_dotgrid_fragments)
KELVORA_FRAGMENT_SHAPE(create_twist_stripe_fragments)
#undef KELVORA_FRAGMENT_SHAPE

}  // namespace kelvora::text_fragment

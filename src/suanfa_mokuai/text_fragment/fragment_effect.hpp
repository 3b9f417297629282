#pragma once
// The fragment dispatcher: cuts the glyph image into shaped fragments laid
// out with gaps and jitter. The shapes and perturbation layers are still to
// come; until then the glyphs pass whole, so the fragment mode shows the
// plain text. Headless; draws only from the render's own generator.
#include "core/random.hpp"
#include "imaging/image.hpp"
#include "suanfa_mokuai/text_fragment/text_fragment_config.hpp"

namespace kelvora::text_fragment {

imaging::Image apply_fragment_effect(const imaging::Image& glyph, const Config& config, Random& rng);

}  // namespace kelvora::text_fragment

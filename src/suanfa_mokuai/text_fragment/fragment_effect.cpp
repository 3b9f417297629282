/*
 * Returns a clone of the glyph image without reading the configuration or the generator.
 */
#include "suanfa_mokuai/text_fragment/fragment_effect.hpp"

namespace kelvora::text_fragment {

imaging::Image apply_fragment_effect(const imaging::Image& glyph, const Config& /*config*/, Random& /*rng*/) {
  return glyph.clone();
}

}  // namespace kelvora::text_fragment

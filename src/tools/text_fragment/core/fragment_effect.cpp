/*
 * Runs one render's fragment stage: the glyph is cut and scattered by the chosen shape, then
 * passed through the enabled layers. With the enhancement on, the key mapping must come first,
 * because the shape and the layers read the keys it writes. The layers share one generator, so
 * their order also fixes the random sequence.
 */
#include "tools/text_fragment/core/fragment_effect.hpp"

#include <stdexcept>

#include "imaging/convert.hpp"
#include "services/logging/logger.hpp"
#include "tools/text_fragment/core/enhancement_layers.hpp"

namespace kelvora::text_fragment {

imaging::Image apply_fragment_effect(const imaging::Image& glyph, const Config& config, Random& rng) {
  if (glyph.empty()) return glyph.clone();
  try {
    // The mapping writes its derived keys into this render's own copy.
    Config snapshot = config;
    const bool enhance = flag(snapshot, "enhance_enabled", false);
    if (enhance) map_unified_enhance_to_legacy(snapshot);
    // Truncates, so 15.9 gives fragments of 15 pixels.
    const int s = static_cast<int>(num(snapshot, "fragment_size", 15.0));
    const int S = static_cast<int>(num(snapshot, "fragment_spacing", 3.0));
    imaging::Image out =
        create_fragments(text(snapshot, "fragment_type", "随机碎片"), glyph, s, S, snapshot, rng);
    // A failed shape hands back the glyph in its own mode, while the layers need RGBA.
    if (out.mode != imaging::Mode::RGBA) out = imaging::convert(out, imaging::Mode::RGBA);
    if (!enhance) return out;
    const bool fast = flag(snapshot, "fast_preview", true);
    if (num(snapshot, "enhance_occlusion_rate", 0.04) > 0) out = apply_occlusion_layer(out, snapshot, rng);
    if (flag(snapshot, "multiscale_enabled", false) && !fast) out = apply_multiscale_layer(glyph, out, snapshot, rng);
    if (flag(snapshot, "interference_enabled", false)) out = apply_interference_layer(out, snapshot, rng);
    if (flag(snapshot, "shuffle_enabled", false) && !fast) out = apply_local_shuffle(out, snapshot, rng);
    if (flag(snapshot, "motion_enabled", false) && !fast) out = apply_motion_blur_on_subset(out, snapshot, rng);
    if (flag(snapshot, "chroma_enabled", false)) out = apply_chromatic_aberration(out, snapshot);
    if (flag(snapshot, "erosion_enabled", false)) out = apply_edge_erosion(out, snapshot);
    return out;
  } catch (const std::exception& e) {
    services::warning(std::string("应用碎片效果失败: ") + e.what(), kLogTag);
  } catch (...) {
    services::warning("应用碎片效果失败: unknown error", kLogTag);
  }
  // A failure in a late layer also drops the finished fragments; no half-processed image is
  // returned.
  return glyph.clone();
}

}  // namespace kelvora::text_fragment

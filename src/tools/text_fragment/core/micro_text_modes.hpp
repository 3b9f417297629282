#pragma once
// The three micro-text render modes: rows of small repeated text cover the
// glyph image's rectangle and the big word shows through them, as a brighter
// layer ("纹理映射"), as dark letters among light ones ("单层明暗字") or as
// small text filling only the strokes ("笔画小字填充"). Every layer is exactly
// the glyph image's size. Headless; any thread. Failures propagate.
#include <array>
#include <cstdint>

#include "imaging/image.hpp"
#include "tools/text_fragment/core/font_cache.hpp"
#include "tools/text_fragment/core/text_fragment_config.hpp"

namespace kelvora::text_fragment {

// A layer of the configured micro text (falling back to the big text) in
// `fill`, at max(8, int(micro_text_size · font_scale)) px, rows
// micro_text_spacing apart, each shifted by `shift` characters.
imaging::Image micro_pattern_layer(const Config& config, FontCache& fonts, int width, int height,
                                   std::array<uint8_t, 4> fill, int shift = 0, double font_scale = 1.0);

// The numbers the texture-mapping mode derives from the configuration.
struct TextureMappingPlan {
  std::array<uint8_t, 3> base{};    // the dim colour of the three lower layers
  std::array<int, 4> alphas{};      // base, secondary, tertiary, highlight
  std::array<int, 4> font_sizes{};  // likewise
  std::array<int, 2> secondary_offset{}, tertiary_offset{};  // right, down
};
TextureMappingPlan texture_mapping_plan(const Config& config);

// The numbers of the tonal mode.
struct TonalPlan {
  std::array<uint8_t, 3> base{}, hidden{};
  int alpha_inside = 0, alpha_outside = 0;
  int softness = 0;
};
TonalPlan tonal_plan(const Config& config);

imaging::Image create_hidden_mapping_text_image(const imaging::Image& glyph, const Config& config, FontCache& fonts);
imaging::Image create_tonal_hidden_mapping_text_image(const imaging::Image& glyph, const Config& config,
                                                      FontCache& fonts);
imaging::Image create_microtext_fill_text_image(const imaging::Image& glyph, const Config& config, FontCache& fonts);

}  // namespace kelvora::text_fragment

#pragma once
// The glyph image every render of the text fragment tool starts from: the
// user's lines drawn once at 200 px in the text colour on transparency, with
// 20 px of padding, then scaled by text_size / 200 (not while the corner quad
// is in use: the warp decides the size then). Headless; any thread.
#include <string>
#include <string_view>

#include "imaging/image.hpp"
#include "tools/text_fragment/core/font_cache.hpp"
#include "tools/text_fragment/core/text_fragment_config.hpp"

namespace kelvora::text_fragment {

inline constexpr int kGlyphDrawSize = 200;
inline constexpr int kGlyphPadding = 20;

// The lines as drawn: `text`, or "Kelvora" when it is empty.
std::string glyph_text(const Config& config);

// The glyph image (RGBA). Never throws: a failure gives a plain fallback
// picture of the text, and nothing only when even that cannot be drawn.
imaging::Image generate_text_image(const Config& config, bool quad_in_use, FontCache& fonts);

// The stand-in when the glyph image is missing: the text (or "Kelvora") at
// (10, 10) on a transparent 300 x 80 picture in the default colour, with the
// shipped font; a 200 x 50 block of that colour at alpha 200 without it.
imaging::Image default_glyph(const Config& config, FontCache& fonts);

// Draws one or more lines of `text` with their layout box's top-left at
// (x, y) in `rgb` onto `image` (RGBA), alpha from the coverage (the larger
// wins where glyphs meet). Lines stand `line_pitch` apart.
void draw_lines(imaging::Image& image, const services::TextFont& font, std::string_view text, int x, int y,
                int line_pitch, std::array<uint8_t, 3> rgb);

}  // namespace kelvora::text_fragment

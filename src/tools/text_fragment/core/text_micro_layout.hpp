#pragma once
// The micro-text layout of the text fragment tool: one line of small text
// repeated row after row, each row shifted by a few characters, and the mask
// step that lets a big word show through it. Headless; any thread (the glyphs
// come from a thread-safe FontCache).
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <opencv2/core.hpp>

#include "imaging/image.hpp"
#include "services/fonts/text_font.hpp"
#include "tools/text_fragment/core/font_cache.hpp"

namespace kelvora::text_fragment {

// One line: CR line ends become LF, every run of whitespace (line feeds,
// tabs, spaces, the ideographic space) one space, the ends trimmed. When
// nothing is left, the fallback collapsed the same way; when that is empty
// too, "Kelvora".
std::string normalize_micro_text(std::string_view source, std::string_view fallback = "Kelvora");

// A transparent RGBA layer of `width` x `height` covered with rows of the
// normalised text followed by one space, repeated; row r starts
// (r · max(1, shift)) characters further into the text. Rows stand one
// text height ("Ag国") plus `row_spacing` apart, from y = 0 until one row
// past the bottom. Letters take `fill`, their alpha scaled by coverage.
imaging::Image build_repeated_text_pattern(int width, int height, std::string_view source,
                                           const services::TextFontPtr& font, FontCache& glyphs,
                                           std::array<uint8_t, 4> fill, double row_spacing = 2.0, int shift = 0);

// The image as RGBA with its alpha multiplied by `mask` (8-bit, the image's
// size; any other depth is converted), truncated: a·m / 255.
imaging::Image apply_alpha_mask(const imaging::Image& image, const cv::Mat& mask);

}  // namespace kelvora::text_fragment

#pragma once
// UTF-8 text as code points, for the code that measures, filters and draws it.
// Built on the one decoder, core/utf8.hpp, which decides what is valid.
#include <string>
#include <string_view>

namespace kelvora::services {

// The code points of `utf8`; each byte that does not start a valid sequence
// becomes one U+FFFD, so broken input still gives one mark per bad byte.
std::u32string decode_utf8(std::string_view utf8);

// The UTF-8 form of code points; a value that is no Unicode scalar (a
// surrogate, or above U+10FFFF) is written as U+FFFD.
std::string encode_utf8(std::u32string_view code_points);

// Whether a code point is white space (the Unicode white-space characters:
// ASCII blanks and controls 0x09-0x0D, 0x1C-0x1F, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// `utf8` without white space at either end (bytes in between kept as they are).
std::string strip_whitespace(std::string_view utf8);

}  // namespace kelvora::services

#pragma once
// UTF-8 text as code points, for the code that measures, filters and draws it.
#include <string>
#include <string_view>

namespace kelvora::services {

// The code points of `utf8`; each byte that does not start a valid sequence
// becomes one U+FFFD, so broken input still gives one mark per bad byte.
std::u32string decode_utf8(std::string_view utf8);

// The UTF-8 form of code points; a value that is no Unicode scalar (a
// surrogate, or above U+10FFFF) is written as U+FFFD.
std::string encode_utf8(std::u32string_view code_points);

}  // namespace kelvora::services

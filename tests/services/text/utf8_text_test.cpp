/*
 * Checks UTF-8 encoding, decoding and the trimming of Unicode whitespace against small tables of
 * exact bytes. Surrogates and values above U+10FFFF have no UTF-8 form and are encoded as U+FFFD.
 */
#include "services/text/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace kelvora::services;

namespace {

TEST(Utf8Text, EncodesWhatItDecodesAndReplacesNonScalars) {
  struct Case {
    std::u32string code_points;
    std::string utf8;
  };
  const Case cases[] = {
      {U"", ""},
      {U"Kelvora", "Kelvora"},
      {U"三维文字…", "三维文字…"},
      {U"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u32string{0xD800}, "\xEF\xBF\xBD"},
      {std::u32string{0x110000}, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_utf8(c.code_points), c.utf8);
    // Looking at the first code point is enough, as each non-scalar case holds just one. Those
    // cases skip the way back, because U+FFFD cannot decode to the original value.
    const bool scalar = c.code_points.empty() || c.code_points[0] < 0xD800 ||
                        (c.code_points[0] > 0xDFFF && c.code_points[0] <= 0x10FFFF);
    if (scalar) {
      EXPECT_EQ(decode_utf8(c.utf8), c.code_points);
    }
  }
}

TEST(Utf8Text, StripTakesUnicodeSpaceFromBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  // U+001F counts as whitespace here, and bytes that are not valid UTF-8 stay in place.
  const Case cases[] = {
      {"  hello \n", "hello"},
      {"\t\r\n", ""},
      {"", ""},
      {"\u3000二维码\u3000", "二维码"},           // ideographic spaces
      {"\u00a0a b\u2003", "a b"},                   // no-break and em space; the inner blank stays
      {" 🎭 ", "🎭"},
      {"\x1f" "x" "\x85", "x\x85"},                 // a lone 0x85 byte is not U+0085
      {"\xc2\x85" "x" "\xe2\x80\xa8", "x"},          // U+0085 and U+2028 encoded
      {"\xff ", "\xff"},                             // a broken byte is text
  };
  for (const auto& c : cases) EXPECT_EQ(strip_whitespace(c.in), c.out) << c.in;
}

}  // namespace

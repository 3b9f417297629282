#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <utility>
#include "support/hex_bytes.hpp"

using namespace kelvora;

namespace {

std::string hex(std::string_view s) { return kelvora::testing::hex_bytes(s); }

TEST(Utf8, DecodesEveryValidFormFromOneToFourBytes) {
  struct Case {
    std::string bytes;
    char32_t cp;
  };
  const Case cases[] = {
      {std::string(1, '\0'), 0x0},         // NUL is text
      {"A", 0x41},
      {"\x7F", 0x7F},                      // last 1-byte
      {"\xC2\x80", 0x80},                  // first 2-byte
      {"\xC3\xA9", 0xE9},                  // é
      {"\xDF\xBF", 0x7FF},                 // last 2-byte
      {"\xE0\xA0\x80", 0x800},             // first 3-byte
      {"\xE4\xB8\xAD", 0x4E2D},            // 中
      {"\xED\x9F\xBF", 0xD7FF},            // last before the surrogates
      {"\xEE\x80\x80", 0xE000},            // first after them
      {"\xEF\xB8\x8F", 0xFE0F},            // emoji selector
      {"\xEF\xBF\xBD", 0xFFFD},            // U+FFFD itself is valid text
      {"\xEF\xBF\xBF", 0xFFFF},            // last 3-byte
      {"\xF0\x90\x80\x80", 0x10000},       // first 4-byte
      {"\xF0\x9F\x98\x80", 0x1F600},       // 😀
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},      // the last code point
  };
  for (const auto& c : cases) {
    const Utf8Char d = decode_utf8_at(c.bytes + "z", 0);
    EXPECT_TRUE(d.valid) << hex(c.bytes);
    EXPECT_EQ(d.cp, c.cp) << hex(c.bytes);
    EXPECT_EQ(d.size, c.bytes.size()) << hex(c.bytes);
    std::string encoded;
    append_utf8(encoded, c.cp);
    EXPECT_EQ(encoded, c.bytes) << hex(c.bytes);
    EXPECT_EQ(utf8_size(c.cp), c.bytes.size()) << hex(c.bytes);
  }
}

TEST(Utf8, MarksEveryClassOfInvalidInputTheSameWay) {
  struct Case {
    const char* why;
    std::string bytes;  // decoded at byte 0
  };
  const Case cases[] = {
      {"lone continuation byte", "\x80"},
      {"lone continuation byte", "\xBF" "A"},
      {"bad continuation (2-byte)", "\xC3" "A"},
      {"bad continuation (3-byte, second)", "\xE4" "A" "\xAD"},
      {"bad continuation (3-byte, third)", "\xE4\xB8" "A"},
      {"bad continuation (4-byte, fourth)", "\xF0\x9F\x98" "A"},
      {"lead byte where a continuation belongs", "\xC3\xC3\xA9"},
      {"truncated 2-byte", "\xC3"},
      {"truncated 3-byte", "\xE4\xB8"},
      {"truncated 4-byte", "\xF0\x9F\x98"},
      {"overlong 2-byte (C0)", "\xC0\x80"},
      {"overlong 2-byte (C1)", "\xC1\xBF"},
      {"overlong 3-byte", "\xE0\x80\x80"},
      {"overlong 3-byte", "\xE0\x9F\xBF"},
      {"overlong 4-byte", "\xF0\x80\x80\x80"},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF"},
      {"surrogate (first high)", "\xED\xA0\x80"},
      {"surrogate (last low)", "\xED\xBF\xBF"},
      {"beyond U+10FFFF (F4)", "\xF4\x90\x80\x80"},
      {"beyond U+10FFFF (F5)", "\xF5\x80\x80\x80"},
      {"beyond U+10FFFF (F7)", "\xF7\xBF\xBF\xBF"},
      {"no UTF-8 byte (F8)", "\xF8\x88\x80\x80\x80"},
      {"no UTF-8 byte (FE)", "\xFE"},
      {"no UTF-8 byte (FF)", "\xFF"},
  };
  for (const auto& c : cases) {
    const Utf8Char d = decode_utf8_at(c.bytes, 0);
    EXPECT_FALSE(d.valid) << c.why << ": " << hex(c.bytes);
    EXPECT_EQ(d.cp, kReplacementCharacter) << c.why;
    EXPECT_EQ(d.size, 1u) << c.why;  // never more than the one byte: what follows is read again
  }
  // The byte after a broken lead is read on its own.
  EXPECT_EQ(decode_utf8_at("\xC3" "A", 1).cp, U'A');
  EXPECT_EQ(decode_utf8_at("\xC3\xC3\xA9", 1).cp, U'é');
  // Past the end: nothing.
  EXPECT_EQ(decode_utf8_at("A", 1).size, 0u);
  EXPECT_EQ(decode_utf8_at("", 0).size, 0u);
}

TEST(Utf8, SurrogateHalvesAreReadOnlyWhenAsked) {
  // Tcl's internal form: each half of a pair as its own 3-byte sequence.
  for (auto [bytes, cp] : {std::pair<std::string, char32_t>{"\xED\xA0\x80", 0xD800}, {"\xED\xA0\xBD", 0xD83D},
                           {"\xED\xB8\x80", 0xDE00}, {"\xED\xBF\xBF", 0xDFFF}}) {
    const Utf8Char d = decode_utf8_at(bytes, 0, Surrogates::accept);
    EXPECT_TRUE(d.valid) << hex(bytes);
    EXPECT_EQ(d.cp, cp);
    EXPECT_EQ(d.size, 3u);
    std::string encoded;
    append_utf8(encoded, cp, Surrogates::accept);
    EXPECT_EQ(encoded, bytes);
    EXPECT_FALSE(decode_utf8_at(bytes, 0).valid);
  }
  // Everything else is read as before.
  EXPECT_FALSE(decode_utf8_at("\xED\xA0" "A", 0, Surrogates::accept).valid);
  EXPECT_FALSE(decode_utf8_at("\xE0\x80\x80", 0, Surrogates::accept).valid);
  EXPECT_FALSE(decode_utf8_at("\xF4\x90\x80\x80", 0, Surrogates::accept).valid);
  EXPECT_EQ(decode_utf8_at("\xED\x9F\xBF", 0, Surrogates::accept).cp, 0xD7FFu);
}

TEST(Utf8, EncodesNonScalarsAsTheReplacementCharacter) {
  for (char32_t cp : {char32_t{0xD800}, char32_t{0xDBFF}, char32_t{0xDC00}, char32_t{0xDFFF}, char32_t{0x110000},
                      char32_t{0x7FFFFFFF}}) {
    std::string encoded;
    append_utf8(encoded, cp);
    EXPECT_EQ(encoded, "\xEF\xBF\xBD") << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(utf8_size(cp), 3u);
  }
}

TEST(Utf8, CountsCutsAndAlignsByCharacters) {
  const std::string text = "a中😀\xC3" "A\x80\x80é";  // a, 中, 😀, C3, A, 80, 80, é
  EXPECT_EQ(utf8_count(""), 0u);
  EXPECT_EQ(utf8_count(text), 8u);
  const size_t prefix[] = {0, 1, 4, 8, 9, 10, 11, 12, 14, 14};
  for (size_t n = 0; n < std::size(prefix); ++n) EXPECT_EQ(utf8_prefix_size(text, n), prefix[n]) << n;
  // Inside a valid sequence: its end; anywhere else: where it is.
  const size_t aligned[] = {0, 1, 4, 4, 4, 8, 8, 8, 8, 9, 10, 11, 12, 14, 14, 14};
  for (size_t pos = 0; pos < std::size(aligned); ++pos)
    EXPECT_EQ(utf8_boundary_at_or_after(text, pos), aligned[pos]) << pos;
  // A stray continuation byte after a whole character is a character of its own.
  EXPECT_EQ(utf8_boundary_at_or_after("\xE4\xB8\xAD\x80\x80", 4), 4u);
  EXPECT_EQ(utf8_boundary_at_or_after("\xE4\xB8\xAD\x80\x80", 3), 3u);
  EXPECT_EQ(utf8_boundary_at_or_after("\xE4\xB8\xAD\x80\x80", 1), 3u);
}

}  // namespace

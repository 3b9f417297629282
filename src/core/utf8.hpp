#pragma once
// UTF-8: the one decoder (and encoder) of the code base.
//
// Every reading of UTF-8 bytes goes through decode_utf8_at, so the whole
// program agrees on what is text and what is not. A sequence is valid when it
// is the shortest form of a Unicode scalar value: an ASCII byte, or a lead
// byte C2..F4 followed by the continuation bytes 80..BF it asks for, with no
// overlong form, no surrogate (U+D800..U+DFFF) and nothing above U+10FFFF.
//
// Anything else is invalid, and is always marked the same way: one byte long,
// read as U+FFFD, `valid` false. A broken sequence therefore never swallows
// the bytes after its lead ("\xC3A" is the byte C3, then "A"), and a caller
// steps over invalid input one byte at a time; the byte itself is s[at] for a
// caller that keeps, shows or escapes it.
//
// Text helpers built on this (code point strings, white space, Unicode
// properties) live in services/text/utf8_text.
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvora {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// Surrogate halves as 3-byte sequences (ED A0..BF 80..BF): not UTF-8, but the
// form Tcl 8.6 keeps characters above U+FFFF in (see ui/tk/utf.hpp). Only the
// code that converts from and to that form accepts them.
enum class Surrogates { reject, accept };

// One character of UTF-8 text.
struct Utf8Char {
  char32_t cp = 0;    // the code point; U+FFFD for an invalid byte
  size_t size = 0;    // bytes: 1 to 4 for a valid sequence, 1 for an invalid byte, 0 past the end
  bool valid = false;
};

// The character that starts at byte `at` of `s` (nothing, size 0, at or past the end).
Utf8Char decode_utf8_at(std::string_view s, size_t at, Surrogates surrogates = Surrogates::reject);

// Appends the UTF-8 form of `cp`; a value that is no Unicode scalar (a
// surrogate, unless accepted, or one above U+10FFFF) is written as U+FFFD.
void append_utf8(std::string& out, char32_t cp, Surrogates surrogates = Surrogates::reject);

// The number of bytes append_utf8 writes for `cp` (3 where it writes U+FFFD).
size_t utf8_size(char32_t cp);

// Characters of `s`: each valid sequence and each invalid byte counts one.
size_t utf8_count(std::string_view s);

// Bytes taken by the first `n` characters of `s` (all of it when it holds fewer).
size_t utf8_prefix_size(std::string_view s, size_t n);

// The first character boundary at or after byte `pos` (at most s.size()):
// `pos` itself unless it lies inside a valid sequence, else that sequence's end.
size_t utf8_boundary_at_or_after(std::string_view s, size_t pos);

}  // namespace kelvora

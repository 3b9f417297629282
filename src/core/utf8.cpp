#include "core/utf8.hpp"

#include <cstdint>

namespace kelvora {

Utf8Char decode_utf8_at(std::string_view s, size_t at, Surrogates surrogates) {
  if (at >= s.size()) return {};
  const auto lead = static_cast<unsigned char>(s[at]);
  if (lead < 0x80) return {lead, 1, true};
  constexpr Utf8Char invalid{kReplacementCharacter, 1, false};
  // The length the lead byte asks for, its payload bits and the range the
  // second byte must lie in: narrower than 80..BF where a wider one would let
  // an overlong form (E0, F0), a surrogate (ED) or a value above U+10FFFF (F4) through.
  size_t size = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && surrogates == Surrogates::reject) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4;
    cp = lead & 0x07u;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return invalid;  // a continuation byte, C0 and C1 (overlong), F5..FF (beyond U+10FFFF)
  }
  if (s.size() - at < size) return invalid;
  for (size_t k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if (b < low || b > high) return invalid;
    cp = (cp << 6) | (b & 0x3Fu);
    low = 0x80;
    high = 0xBF;
  }
  return {cp, size, true};
}

size_t utf8_size(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;  // a surrogate too, or U+FFFD in its place
  return cp <= 0x10FFFF ? 4 : 3;
}

void append_utf8(std::string& out, char32_t cp, Surrogates surrogates) {
  const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
  if (cp > 0x10FFFF || (surrogate && surrogates == Surrogates::reject)) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t utf8_count(std::string_view s) {
  size_t n = 0;
  for (size_t at = 0; at < s.size(); at += decode_utf8_at(s, at).size) ++n;
  return n;
}

size_t utf8_prefix_size(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t k = 0; k < n && at < s.size(); ++k) at += decode_utf8_at(s, at).size;
  return at;
}

size_t utf8_boundary_at_or_after(std::string_view s, size_t pos) {
  if (pos >= s.size()) return s.size();
  // Only a valid sequence that starts at most three bytes earlier can hold
  // `pos`; its lead byte is no continuation byte, so no other character
  // reaches over it, and it is a boundary of the text read from its start.
  for (size_t back = 1; back <= 3 && back <= pos; ++back) {
    const Utf8Char c = decode_utf8_at(s, pos - back);
    if (c.valid && c.size > back) return pos - back + c.size;
  }
  return pos;
}

}  // namespace kelvora

/*
 * Turns colour text into three bytes and back. Parsing narrows one view in a fixed order: blanks,
 * hashes, a length that settles the form, then digits; the first step that fails yields no colour.
 * The functions share no state, so the rules passed in alone decide what is accepted.
 */
#include "core/colour.hpp"

#include <cstdio>

namespace kelvora {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// 0..15, or -1 for a character that is no digit under `letters`.
int digit_value(char c, HexCase letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (letters != HexCase::Upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters != HexCase::Lower && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Rgb8> parse_hex_colour(std::string_view text, const HexColourRules& rules) {
  if (rules.blanks_around) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  }
  // Counted after the trimming, so a blank between "#" and the digits stays in the text and the
  // value is refused.
  size_t hashes = 0;
  while (hashes < text.size() && text[hashes] == '#') ++hashes;
  if ((rules.hash == HexHash::Required && hashes != 1) || (rules.hash == HexHash::Optional && hashes > 1))
    return std::nullopt;
  text.remove_prefix(hashes);

  size_t count = 0;
  // With trailing set, "12ab34xyz" reads as 12ab34, while five characters fit no form.
  if (text.size() == 6 || (rules.trailing && text.size() > 6))
    count = 6;
  else if (text.size() == 3 && rules.short_form)
    count = 3;
  else
    return std::nullopt;
  int v[6];
  for (size_t i = 0; i < count; ++i)
    if ((v[i] = digit_value(text[i], rules.letters)) < 0) return std::nullopt;
  // Times 17 writes a digit twice: "a" is 10 and gives 170, which is 0xaa.
  if (count == 3)
    return Rgb8{static_cast<uint8_t>(v[0] * 17), static_cast<uint8_t>(v[1] * 17), static_cast<uint8_t>(v[2] * 17)};
  return Rgb8{static_cast<uint8_t>(v[0] * 16 + v[1]), static_cast<uint8_t>(v[2] * 16 + v[3]),
              static_cast<uint8_t>(v[4] * 16 + v[5])};
}

Rgb8 parse_hex_colour_or(std::string_view text, const HexColourRules& rules, const Rgb8& fallback) {
  if (const auto rgb = parse_hex_colour(text, rules)) return *rgb;
  return fallback;
}

std::string format_hex_colour(const Rgb8& rgb, HexCase letters) {
  // Room for "#", six digits and the terminating null.
  char buf[8];
  std::snprintf(buf, sizeof buf, letters == HexCase::Upper ? "#%02X%02X%02X" : "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
  return buf;
}

}  // namespace kelvora

/*
 * Converts between UTF-8 bytes and code points and trims white space, walking the bytes one
 * decoded character at a time. Each step advances by the size the decoder reports, so multi-byte
 * characters stay whole.
 */
#include "services/text/utf8_text.hpp"

#include "core/utf8.hpp"

namespace kelvora::services {

std::u32string decode_utf8(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t at = 0; at < utf8.size();) {
    const Utf8Char c = decode_utf8_at(utf8, at);
    out.push_back(c.cp);  // U+FFFD for an invalid byte
    at += c.size;
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip_whitespace(std::string_view utf8) {
  // first == utf8.size() means that no text has been seen yet. For "  a b " first becomes 2 and
  // end finishes at 5, giving "a b"; the inner space never moves end.
  size_t at = 0, first = utf8.size(), end = 0;
  while (at < utf8.size()) {
    const Utf8Char c = decode_utf8_at(utf8, at);
    if (!c.valid || !is_unicode_space(c.cp)) {  // a broken byte is text, not space
      if (first == utf8.size()) first = at;
      end = at + c.size;
    }
    at += c.size;
  }
  if (first == utf8.size()) return {};
  return std::string(utf8.substr(first, end - first));
}

}  // namespace kelvora::services

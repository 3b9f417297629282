/*
 * Converts text between standard UTF-8 and Tcl's form in both directions. Each converter first
 * scans for bytes that might need a change and returns a plain copy if it finds none. Otherwise it
 * walks the input one decoded character at a time, appends to a new string and advances by the
 * size the decoder reports.
 */
#include "ui/tk/utf.hpp"

#include "core/utf8.hpp"

namespace kelvora::ui::tk {

namespace {

bool is_high_surrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDBFF; }
bool is_low_surrogate(char32_t cp) { return cp >= 0xDC00 && cp <= 0xDFFF; }

}  // namespace

bool is_plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80 || c == 0) return false;
  return true;
}

std::string to_tcl(std::string_view in) {
  if (is_plain_ascii(in)) return std::string(in);
  std::string out;
  out.reserve(in.size() + 8);
  for (size_t i = 0; i < in.size();) {
    if (in[i] == '\0') {
      out += "\xC0\x80";
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_at(in, i);
    if (c.valid && c.cp >= 0x10000) {
      // The offset has 20 bits, ten for each half: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      const char32_t v = c.cp - 0x10000;
      append_utf8(out, 0xD800 | (v >> 10), Surrogates::accept);
      append_utf8(out, 0xDC00 | (v & 0x3FF), Surrogates::accept);
    } else {
      out.append(in, i, c.size);  // a character as it is; an invalid byte unchanged
    }
    i += c.size;
  }
  return out;
}

std::string from_tcl(std::string_view in) {
  // Surrogates begin with ED and Tcl's NUL with C0. ED also begins U+D000 to U+D7FF; such text
  // takes the loop and is copied unchanged.
  bool plain = true;
  for (unsigned char c : in)
    if (c == 0xED || c == 0xC0) {
      plain = false;
      break;
    }
  if (plain) return std::string(in);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    if (in.compare(i, 2, "\xC0\x80") == 0) {
      out.push_back('\0');
      i += 2;
      continue;
    }
    const Utf8Char c = decode_utf8_at(in, i, Surrogates::accept);
    if (c.valid && is_high_surrogate(c.cp)) {
      const Utf8Char low = decode_utf8_at(in, i + c.size, Surrogates::accept);
      if (low.valid && is_low_surrogate(low.cp)) {
        // The reverse of to_tcl: D83D and DE00 give 0x10000 + 0xF400 + 0x200, which is U+1F600.
        append_utf8(out, 0x10000 + ((c.cp - 0xD800) << 10) + (low.cp - 0xDC00));
        i += c.size + low.size;
        continue;
      }
    }
    if (c.valid && (is_high_surrogate(c.cp) || is_low_surrogate(c.cp)))
      append_utf8(out, kReplacementCharacter);  // a lone half is not valid UTF-8
    else
      out.append(in, i, c.size);
    i += c.size;
  }
  return out;
}

}  // namespace kelvora::ui::tk

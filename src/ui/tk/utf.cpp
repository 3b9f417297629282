#include "ui/tk/utf.hpp"

#include <cstdint>

namespace kelvora::ui::tk {

namespace {

void put3(std::string& out, uint32_t cp) {
  out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

void put4(std::string& out, uint32_t cp) {
  out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// A 3-byte sequence at s[i] encoding a surrogate half; returns the value or 0.
uint32_t surrogate_at(std::string_view s, size_t i) {
  if (i + 2 >= s.size()) return 0;
  auto b0 = static_cast<unsigned char>(s[i]);
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || !cont(b2)) return 0;
  return 0xD000u | ((b1 & 0x3Fu) << 6) | (b2 & 0x3Fu);
}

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
    auto c = static_cast<unsigned char>(in[i]);
    if (c == 0) {
      out.push_back(static_cast<char>(0xC0));
      out.push_back(static_cast<char>(0x80));
      ++i;
      continue;
    }
    if (c >= 0xF0 && c <= 0xF4 && i + 3 < in.size() && cont(in[i + 1]) && cont(in[i + 2]) &&
        cont(in[i + 3])) {
      uint32_t cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(in[i + 1]) & 0x3Fu) << 12) |
                    ((static_cast<unsigned char>(in[i + 2]) & 0x3Fu) << 6) |
                    (static_cast<unsigned char>(in[i + 3]) & 0x3Fu);
      if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        put3(out, 0xD800 | (cp >> 10));
        put3(out, 0xDC00 | (cp & 0x3FF));
        i += 4;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

std::string from_tcl(std::string_view in) {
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
    auto c = static_cast<unsigned char>(in[i]);
    if (c == 0xC0 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) == 0x80) {
      out.push_back('\0');
      i += 2;
      continue;
    }
    if (uint32_t hi = surrogate_at(in, i)) {
      if (hi < 0xDC00) {
        uint32_t lo = surrogate_at(in, i + 3);
        if (lo >= 0xDC00) {
          put4(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
          i += 6;
          continue;
        }
      }
      put3(out, 0xFFFD);  // a lone half is not valid UTF-8
      i += 3;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
  }
  return out;
}

}  // namespace kelvora::ui::tk

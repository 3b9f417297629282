#pragma once
// Bytes as hex pairs ("C3 41 "), so a failing check shows broken UTF-8 as it is.
#include <cstdio>
#include <string>
#include <string_view>

namespace kelvora::testing {

inline std::string hex_bytes(std::string_view s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

}  // namespace kelvora::testing

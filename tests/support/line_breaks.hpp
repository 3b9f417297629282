#pragma once
// Where a text was broken into lines, judged as a reader of Chinese judges
// it: no line starts with closing punctuation ("，。：）」" ... and ",.:;!?)" of
// Latin text), none ends with opening punctuation ("（「“" ... "(["), and none
// holds punctuation alone.
#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utf8.hpp"

namespace kelvora::testing {

inline bool closing_punctuation(char32_t c) {
  return std::u32string_view(U"，。、；：！？）》」』】〉〕］｝”’…,.;:!?)]}%").find(c) != std::u32string_view::npos;
}
inline bool opening_punctuation(char32_t c) {
  return std::u32string_view(U"（《「『【〈〔［｛“‘([{").find(c) != std::u32string_view::npos;
}

// The code points of a UTF-8 text (U+FFFD for a broken byte).
inline std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8_at(s, i);
    out.push_back(c.valid ? c.cp : U'\uFFFD');
    i += c.size;
  }
  return out;
}

inline std::string utf8_of(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// What is wrong with the breaks between `lines` ("" when nothing). Only the
// breaks for which `made(i)` holds (the one after line i was made by the
// wrapping, not a line break of the text itself) are judged; all of them
// when it is not given. Blanks at either end of a line do not count.
inline std::string badly_broken(const std::vector<std::string>& lines,
                                const std::function<bool(size_t)>& made = nullptr) {
  auto trimmed = [](std::string_view s) {
    std::u32string l = code_points(s);
    while (!l.empty() && (l.back() == U' ' || l.back() == U'\t')) l.pop_back();
    const size_t a = std::min(l.find_first_not_of(U" \t"), l.size());
    return l.substr(a);
  };
  auto punctuation_alone = [](const std::u32string& l) {
    return !l.empty() && std::all_of(l.begin(), l.end(), [](char32_t c) {
      return closing_punctuation(c) || opening_punctuation(c) || c == U'·' || c == U'—';
    });
  };
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (made && !made(i)) continue;
    const std::u32string before = trimmed(lines[i]), after = trimmed(lines[i + 1]);
    if (!after.empty() && closing_punctuation(after.front()))
      return "line " + std::to_string(i + 2) + " starts with closing punctuation";
    if (!before.empty() && opening_punctuation(before.back()))
      return "line " + std::to_string(i + 1) + " ends with opening punctuation";
    if (punctuation_alone(before)) return "line " + std::to_string(i + 1) + " holds punctuation alone";
    if (punctuation_alone(after)) return "line " + std::to_string(i + 2) + " holds punctuation alone";
  }
  return "";
}

}  // namespace kelvora::testing

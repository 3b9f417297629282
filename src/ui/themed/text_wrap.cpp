#include "ui/themed/text_wrap.hpp"

#include <string>

#include "core/utf8.hpp"

namespace kelvora::ui::themed {

namespace {

struct CodePoint {
  char32_t value = 0;
  size_t begin = 0;  // byte offset in the text
};

// Code points with their offsets; a broken byte stands for itself.
std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8_at(s, i);
    out.push_back({c.valid ? c.cp : static_cast<unsigned char>(s[i]), i});
    i += c.size;
  }
  return out;
}

bool is_one_of(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Marks drawn together with the character before them: variation selectors,
// the emoji joiner, keycap and skin-tone marks, tags, combining accents.
bool joins_previous(char32_t c) {
  return (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F) || (c >= 0x0300 && c <= 0x036F);
}

bool regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

// Punctuation that must not open a line, and that must not close one.
bool closing(char32_t c) { return is_one_of(c, U"，。、；：！？）》」』】〉〕］｝”’…,.;:!?)]}%"); }
bool opening(char32_t c) { return is_one_of(c, U"（《「『【〈〔［｛“‘([{"); }

// Characters after which a path or a sentence may break.
bool separator(char32_t c) { return is_one_of(c, U" \t/\\_-."); }

// Whether the text may break between `a` and `b` (the pair stays one
// character when it may not even break there by characters).
bool same_character(char32_t a, char32_t b) {
  return joins_previous(b) || a == 0x200D || (regional_indicator(a) && regional_indicator(b));
}

// Whether a line may end between `a` and `b` when it must break inside a
// word: closing punctuation stays with the character before it, opening
// punctuation with the one after it.
bool force_breakable(char32_t a, char32_t b) { return !same_character(a, b) && !closing(b) && !opening(a); }

bool breakable(char32_t a, char32_t b) {
  if (!force_breakable(a, b)) return false;
  if (separator(a)) return true;
  return a >= 0x80 || b >= 0x80;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Pieces of `s` cut where `cut(previous, next)` allows.
template <class Cut>
std::vector<std::string_view> pieces(std::string_view s, Cut cut) {
  std::vector<std::string_view> out;
  const auto cps = code_points(s);
  size_t start = 0;
  for (size_t k = 1; k < cps.size(); ++k)
    if (cut(cps[k - 1].value, cps[k].value)) {
      out.push_back(s.substr(start, cps[k].begin - start));
      start = cps[k].begin;
    }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

}  // namespace

std::vector<std::string> wrap_paragraph(std::string_view paragraph, int max_width, const MeasureText& measure) {
  std::vector<std::string> lines;
  std::string line;
  auto fits = [&](std::string_view s) { return measure(trim_end(s)) <= max_width; };
  auto take = [&](std::string_view piece) {
    std::string candidate = line;
    candidate += piece;
    if (line.empty() || fits(candidate)) {
      line = std::move(candidate);
      return true;
    }
    return false;
  };
  for (std::string_view piece : pieces(paragraph, breakable)) {
    if (!take(piece)) {
      lines.push_back(std::move(line));
      line.clear();
      take(piece);
    }
    if (fits(line)) continue;
    // Only a piece alone on its line can be too wide: it is broken between
    // two characters, never before closing nor after opening punctuation (a
    // host name that fills a line takes the "：" after it along). A
    // character with the punctuation around it that is wider than the line
    // on its own stays whole.
    const std::string whole = std::move(line);
    line.clear();
    for (std::string_view unit : pieces(whole, force_breakable))
      if (!take(unit)) {
        lines.push_back(std::move(line));
        line = std::string(unit);
      }
  }
  lines.push_back(std::move(line));
  return lines;
}

namespace {

// Calls `f` with each line of the text as it was written ("\n" apart).
template <class F>
void each_paragraph(std::string_view text, F f) {
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    f(text.substr(start, end == std::string_view::npos ? text.npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

}  // namespace

std::vector<std::string> wrap_text(std::string_view text, int max_width, const MeasureText& measure) {
  std::vector<std::string> lines;
  each_paragraph(text, [&](std::string_view paragraph) {
    for (auto& l : wrap_paragraph(paragraph, max_width, measure)) lines.push_back(std::move(l));
  });
  return lines;
}

std::string wrapped_text(std::string_view text, int max_width, const MeasureText& measure) {
  std::string out;
  bool first = true;
  each_paragraph(text, [&](std::string_view paragraph) {
    if (!first) out += '\n';
    first = false;
    const auto lines = wrap_paragraph(paragraph, max_width, measure);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i + 1 == lines.size()) {
        out += lines[i];
        break;
      }
      out += trim_end(lines[i]);
      out += '\n';
    }
  });
  return out;
}

}  // namespace kelvora::ui::themed

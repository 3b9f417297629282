/*
 * Splits UTF-8 text into emoji clusters and decides which of them ask for a colour picture. Both
 * finders decode the text into a list of code points and hand it to one matcher, which fills in a
 * cluster's byte range and flags and says where scanning goes on. The picture decision then reads
 * just the flags and the base that the matcher stored, so it needs no text.
 */
#include "ui/themed/emoji_text.hpp"

#include <utf8proc.h>

#include "core/utf8.hpp"

namespace kelvora::ui::themed::emoji {

namespace {

constexpr char32_t kZeroWidthJoiner = 0x200D;
constexpr char32_t kKeycapMark = 0x20E3;
constexpr char32_t kEmojiSelector = 0xFE0F;
constexpr char32_t kTextSelector = 0xFE0E;

// One code point and where it sits; an invalid byte reads as U+FFFD of length 1.
struct Point {
  char32_t cp = 0;
  size_t at = 0, len = 0;
};

// A code point takes at least one byte, so reserving the byte count is enough and the list never
// regrows.
std::vector<Point> points_of(std::string_view text) {
  std::vector<Point> out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_at(text, at);
    out.push_back({c.cp, at, c.size});
    at += c.size;
  }
  return out;
}

bool pictographic(char32_t cp) {
  const int bc = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->boundclass;
  return bc == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC || bc == UTF8PROC_BOUNDCLASS_E_ZWG;
}
bool regional_indicator(char32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool skin_tone(char32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }
bool tag_mark(char32_t cp) { return cp >= 0xE0020 && cp <= 0xE007F; }
bool keycap_base(char32_t cp) { return (cp >= '0' && cp <= '9') || cp == '#' || cp == '*'; }

// The cluster starting at points[i], or false when no emoji starts there.
bool cluster_at(const std::vector<Point>& pts, size_t i, Cluster& c, size_t& next) {
  const char32_t base = pts[i].cp;
  // From here on j is the first point not yet taken into the cluster.
  size_t j = i + 1;
  c = Cluster{};
  c.base = base;
  auto marks = [&] {  // selectors, skin tones, keycap and tag marks after a part
    while (j < pts.size()) {
      const char32_t m = pts[j].cp;
      if (m == kEmojiSelector) c.emoji_selector = true;
      else if (m == kTextSelector) c.text_selector = true;
      else if (skin_tone(m) || m == kKeycapMark || tag_mark(m)) c.sequence = true;
      else break;
      ++j;
    }
  };
  // "1️⃣" is 31, FE0F, 20E3: k steps from 1 over the selector to 2, finds the mark there, and j
  // becomes 3. A digit without the mark is refused, so ordinary numbers yield no cluster.
  if (keycap_base(base)) {
    size_t k = j;
    if (k < pts.size() && pts[k].cp == kEmojiSelector) ++k;
    if (k >= pts.size() || pts[k].cp != kKeycapMark) return false;
    c.emoji_selector = k > j;
    c.sequence = true;
    j = k + 1;
  } else if (regional_indicator(base)) {
    // Indicators pair up from the left. One left without a partner still forms a cluster, but is
    // not marked as a sequence.
    if (j < pts.size() && regional_indicator(pts[j].cp)) {
      ++j;
      c.sequence = true;
    }
  } else if (pictographic(base)) {
    marks();
    // The joiner is taken only together with a pictographic character after it; a trailing joiner
    // stays outside the cluster.
    while (j + 1 < pts.size() && pts[j].cp == kZeroWidthJoiner && pictographic(pts[j + 1].cp)) {
      j += 2;
      c.sequence = true;
      marks();
    }
  } else {
    return false;
  }
  c.begin = pts[i].at;
  // The end is the start of the first point not taken, or the end of the text when the cluster
  // runs to its last point.
  c.end = j < pts.size() ? pts[j].at : pts.back().at + pts.back().len;
  next = j;
  return true;
}

// Characters below the emoji planes that Unicode shows as emoji by default
// (Emoji_Presentation=Yes): ✅, ❌, ❓, ⚡, ⭐ and their kin.
bool emoji_by_default(char32_t cp) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE},
      {0x2614, 0x2615}, {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1},
      {0x26AA, 0x26AB}, {0x26BD, 0x26BE}, {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4},
      {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5}, {0x26FA, 0x26FA}, {0x26FD, 0x26FD},
      {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C}, {0x274E, 0x274E},
      {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
      {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}};
  for (const auto& [lo, hi] : kRanges)
    if (cp >= lo && cp <= hi) return true;
  return false;
}

bool plain_ascii(std::string_view s) {
  for (unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

}  // namespace

std::vector<Cluster> find_clusters(std::string_view text) {
  std::vector<Cluster> out;
  if (plain_ascii(text)) return out;  // keycaps need U+20E3, so plain ASCII holds no emoji
  const auto pts = points_of(text);
  for (size_t i = 0; i < pts.size();) {
    Cluster c;
    // Preset for the case of no match: the matcher writes it only on success, and the scan must
    // still move on by one point.
    size_t next = i + 1;
    if (cluster_at(pts, i, c, next)) out.push_back(c);
    i = next;
  }
  return out;
}

bool leading_cluster(std::string_view text, Cluster& out) {
  if (text.empty() || (static_cast<unsigned char>(text[0]) < 0x80 && !keycap_base(text[0]))) return false;
  // Decoding stops at 64 bytes, so a long text costs no more than a short one.
  const auto pts = points_of(text.substr(0, std::min<size_t>(text.size(), 64)));
  size_t next = 0;
  return !pts.empty() && cluster_at(pts, 0, out, next);
}

bool wants_picture(const Cluster& c) {
  // Tested first, so U+FE0E wins over a sequence or a base in the emoji planes.
  if (c.text_selector) return false;
  return c.emoji_selector || c.sequence || c.base >= 0x1F000 || emoji_by_default(c.base);
}

bool is_variation_selector(char32_t cp) { return cp >= 0xFE00 && cp <= 0xFE0F; }

std::string without_variation_selectors(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decode_utf8_at(text, i);
    // Bytes that do not decode are copied as they stand.
    if (!(c.valid && is_variation_selector(c.cp))) out.append(text, i, c.size);
    i += c.size;
  }
  return out;
}

}  // namespace kelvora::ui::themed::emoji

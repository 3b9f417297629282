#pragma once
// Emoji in interface texts, found without Tk or fonts (pure; any thread).
//
// A cluster is what a reader sees as one emoji: a pictographic character with
// the marks that belong to it (a variation selector, a skin tone, a keycap
// mark, further emoji joined by U+200D), a keycap sequence ("1️⃣") or a pair
// of regional indicators (a flag). Byte ranges index the UTF-8 text given.
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::ui::themed::emoji {

struct Cluster {
  size_t begin = 0, end = 0;  // bytes [begin, end) of the text
  char32_t base = 0;          // the first code point
  bool emoji_selector = false;  // carries U+FE0F (asks for the picture look)
  bool text_selector = false;   // carries U+FE0E (asks for the text look)
  bool sequence = false;        // more than one visible part: joined emoji, skin tone, keycap or flag
};

// Every emoji cluster of `text`, in order.
std::vector<Cluster> find_clusters(std::string_view text);

// The cluster that opens `text` (after no blank), if any.
bool leading_cluster(std::string_view text, Cluster& out);

// Whether the cluster asks to be seen as a colour picture. True for clusters
// with U+FE0F, for sequences, for characters of the emoji planes (U+1F000 and
// up: pictographs that current systems show in colour even without U+FE0F,
// such as the sidebar's "🖼") and for the older characters Unicode shows as
// emoji by default (✅, ❌, ❓, ⚡ ...). False with U+FE0E and for the older
// symbols written without a selector (⚠, ✏, ℹ ...), which read as text in
// the label's own colour.
bool wants_picture(const Cluster& c);

// U+FE00..U+FE0F: marks that choose a look and are never drawn themselves.
bool is_variation_selector(char32_t cp);

// `text` without variation selectors.
std::string without_variation_selectors(std::string_view text);

}  // namespace kelvora::ui::themed::emoji

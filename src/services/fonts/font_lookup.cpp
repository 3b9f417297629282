/*
 * Finds a font file for a text by taking fontconfig's candidates in order of preference and
 * measuring each one's character set against the text. find_font_covering reduces the text to the
 * characters that need a glyph, searches a cache and calls lookup only on a miss;
 * font_file_for_text adds the shipped font as the last resort. One mutex guards the cache and
 * stays held through the fontconfig query, so queries made here run one at a time.
 */
#include "services/fonts/font_lookup.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "services/settings/data_paths.hpp"
#include "services/fonts/font_manager.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::services {
namespace {

// Characters that take no glyph: blanks, line ends and other controls.
bool needs_glyph(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  switch (c) {
    case U' ':
    case 0x00A0:
    case 0x3000:
    // The byte order mark, zero-width characters and variation selectors draw nothing themselves;
    // counted as wanted, they would make a font that draws the visible text look incomplete.
    case 0xFEFF:
    case 0x200B:
    case 0x200C:
    case 0x200D:
    case 0xFE0F:
    case 0xFE0E:
      return false;
    default:
      return true;
  }
}

bool has_han(const std::u32string& cps) {
  // Only the basic block of Han characters counts; kana, Hangul or the extension blocks alone do
  // not ask for Chinese forms.
  return std::any_of(cps.begin(), cps.end(), [](char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; });
}

bool pattern_bool(FcPattern* p, const char* object, bool fallback) {
  FcBool b = fallback ? FcTrue : FcFalse;
  if (FcPatternGetBool(p, object, 0, &b) != FcResultMatch) return fallback;
  return b == FcTrue;
}

std::optional<FontFileChoice> lookup(const std::u32string& wanted, const std::vector<std::string>& families) {
  if (!FcInit()) return std::nullopt;
  FcCharSet* text_set = FcCharSetCreate();
  for (char32_t c : wanted) FcCharSetAddChar(text_set, static_cast<FcChar32>(c));
  FcPattern* pat = FcPatternCreate();
  for (const auto& f : families)
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(f.c_str()));
  FcPatternAddCharSet(pat, FC_CHARSET, text_set);
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  // Han characters read as Simplified Chinese: the regional glyph forms of
  // a pan-CJK collection then come from its Chinese face.
  if (has_han(wanted)) FcPatternAddString(pat, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
  // Applies the configured aliases, then fills in defaults; fontconfig expects both steps before a
  // sort.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);

  std::optional<FontFileChoice> best;
  FcChar32 best_missing = 0;
  FcResult res = FcResultNoMatch;
  // Sorted best first: character coverage ranks above the family, so the
  // preferred families win among the fonts that draw the whole text.
  FcFontSet* sorted = FcFontSort(nullptr, pat, FcFalse, nullptr, &res);
  for (int i = 0; sorted && i < sorted->nfont; ++i) {
    FcPattern* font = sorted->fonts[i];
    // The sort ranks fonts but does not filter by these properties, so bitmap and colour fonts are
    // skipped here. A font that states neither property passes.
    if (!pattern_bool(font, FC_SCALABLE, true) || pattern_bool(font, FC_COLOR, false)) continue;
    FcChar8* file = nullptr;
    if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    FcCharSet* font_set = nullptr;
    // A font without a character set counts as missing everything. For an empty text the count is
    // 0, so the first usable font is taken as covering all.
    FcChar32 missing = FcCharSetCount(text_set);
    if (FcPatternGetCharSet(font, FC_CHARSET, 0, &font_set) == FcResultMatch && font_set)
      missing = FcCharSetSubtractCount(text_set, font_set);
    // Only strictly fewer missing characters replace the choice, so a tie stays with the
    // better-ranked font. Candidates missing 3, 3, 1 and 0 are taken, skipped, taken and taken,
    // and the loop ends.
    if (best && missing >= best_missing) continue;
    int index = 0;
    FcPatternGetInteger(font, FC_INDEX, 0, &index);
    FcChar8* family = nullptr;
    FcPatternGetString(font, FC_FAMILY, 0, &family);
    // file and family point into the font pattern, so they are copied before the set is destroyed.
    best = FontFileChoice{reinterpret_cast<const char*>(file), index, missing == 0,
                          family ? reinterpret_cast<const char*>(family) : ""};
    best_missing = missing;
    if (missing == 0) break;
  }
  if (sorted) FcFontSetDestroy(sorted);
  FcPatternDestroy(pat);
  FcCharSetDestroy(text_set);
  return best;
}

}  // namespace

std::optional<FontFileChoice> find_font_covering(std::string_view utf8_text,
                                                 const std::vector<std::string>& preferred_families) {
  std::u32string wanted;
  for (char32_t c : decode_utf8(utf8_text))
    if (needs_glyph(c)) wanted.push_back(c);
  // Sorted and without repeats, texts made of the same characters share a cache entry: "aba" and
  // "bab" both become "ab".
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());

  static std::mutex mu;
  static std::map<std::pair<std::u32string, std::vector<std::string>>, std::optional<FontFileChoice>> cache;
  std::lock_guard lk(mu);
  auto key = std::make_pair(wanted, preferred_families);
  // A remembered nullopt is a hit too, so a failed look-up is not repeated until the cache is
  // emptied.
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto found = lookup(wanted, preferred_families);
  // The cache only grows with distinct character sets; a long-running
  // session with many texts starts afresh rather than growing without end.
  if (cache.size() >= 256) cache.clear();
  cache.emplace(std::move(key), found);
  return found;
}

std::optional<FontFileChoice> font_file_for_text(std::string_view utf8_text,
                                                 const std::vector<std::string>& preferred_families) {
  if (auto found = find_font_covering(utf8_text, preferred_families)) return found;
  std::error_code ec;
  const auto shipped = resource_base_dir() / kFallbackFontFile;
  // covers_all is false because nothing has compared the shipped file with the text.
  if (std::filesystem::exists(shipped, ec)) return FontFileChoice{shipped, 0, false, ""};
  return std::nullopt;
}

}  // namespace kelvora::services

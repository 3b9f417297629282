#pragma once
// The one place that asks the system (fontconfig) for a font file that can
// draw a given text: FreeType has no font of its own, so a text in a script
// that the chosen font lacks would come out as boxes. Used wherever text is
// drawn without a font chosen by the user (3D text, micro text, text
// fragments).
//
// Safe from any thread: look-ups are serialised and remembered per (text's
// character set, preferred families), so a repeated look-up costs a map search.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::services {

struct FontFileChoice {
  std::filesystem::path path;
  int face_index = 0;      // the face inside a collection (.ttc)
  bool covers_all = true;  // false: the best the system has, some characters missing
  std::string family;      // the face's family as fontconfig names it (empty for the shipped file)
};

// The scalable, non-colour font that draws every character of `utf8_text`
// (blanks and control characters need no glyph), the families in
// `preferred_families` first (fontconfig's aliases apply, so "Arial" finds its
// metric twin). When no font covers all, the one that covers the most, with
// `covers_all` false. Nothing when fontconfig has no usable font at all.
std::optional<FontFileChoice> find_font_covering(std::string_view utf8_text,
                                                 const std::vector<std::string>& preferred_families = {});

// find_font_covering, else the font shipped with the program
// (kFallbackFontFile below the resource folder), else nothing.
std::optional<FontFileChoice> font_file_for_text(std::string_view utf8_text,
                                                 const std::vector<std::string>& preferred_families = {});

}  // namespace kelvora::services

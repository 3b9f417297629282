// The shared "font that draws this text" look-up, checked by loading the face
// it names and asking FreeType for every character's glyph.
#include "services/fonts/font_lookup.hpp"

#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <thread>
#include <vector>

#include "services/fonts/text_font.hpp"
#include "services/text/utf8_text.hpp"

using namespace kelvora::services;

namespace {

// Characters of `text` (blanks aside) without a glyph in the chosen face.
int missing_glyphs(const FontFileChoice& choice, const std::string& text) {
  // A load error is reported here with its own text, because the caller sees just a number.
  std::string error;
  auto font = TextFont::load(choice.path, 32, &error, choice.face_index);
  if (!font) {
    ADD_FAILURE() << error;
    // A count is zero or more, so -1 cannot pass a caller's check for 0.
    return -1;
  }
  return font->with_face([&](FT_Face face) {
    int missing = 0;
    // FreeType answers glyph index 0 for a character the face lacks. A missing character that
    // occurs twice counts twice.
    for (char32_t c : decode_utf8(text))
      if (c != U' ' && FT_Get_Char_Index(face, c) == 0) ++missing;
    return missing;
  });
}

struct CoverCase {
  const char* name;
  std::string text;
  std::vector<std::string> families;
  const char* family_contains;  // expected family, "" for any
};

TEST(FontLookup, FindsAFaceThatDrawsEveryCharacter) {
  const CoverCase cases[] = {
      {"Chinese", "三维文字", {}, "CJK"},
      {"mixed Latin and Chinese", "Kelvora 高清 3D", {}, "CJK"},
      {"Latin preferring Arial finds its metric twin", "COPYRIGHT ", {"Arial"}, "Liberation Sans"},
      {"Japanese kana", "かなカナ", {}, "CJK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = find_font_covering(c.text, c.families);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(found->covers_all);
    EXPECT_NE(found->family.find(c.family_contains), std::string::npos) << found->family;
    EXPECT_EQ(missing_glyphs(*found, c.text), 0) << found->path;
  }
}

// A collection file holds several faces under one path, so the face index found must go to the
// loader with the path; the path alone does not say which regional face was chosen.
TEST(FontLookup, HanTextGetsTheSimplifiedChineseFaceOfACollection) {
  const auto found = find_font_covering("三维文字");
  ASSERT_TRUE(found.has_value());
  std::string error;
  auto font = TextFont::load(found->path, 32, &error, found->face_index);
  ASSERT_TRUE(font) << error;
  EXPECT_NE(font->family_name().find("SC"), std::string::npos) << font->family_name();
}

TEST(FontLookup, TextNoFontCoversGivesTheBestPartialChoice) {
  // A private-use character no installed font draws, beside Latin letters.
  const auto found = find_font_covering("Kelvora \xEE\x80\x80");
  ASSERT_TRUE(found.has_value());
  // A choice is returned even though one character has no glyph. The flag tells the caller so, and
  // the Latin part must still be fully drawable.
  EXPECT_FALSE(found->covers_all);
  EXPECT_EQ(missing_glyphs(*found, "Kelvora"), 0);
}

TEST(FontLookup, AnswersAlikeFromManyThreads) {
  const auto expected = find_font_covering("并发查找");
  ASSERT_TRUE(expected.has_value());
  std::vector<std::thread> threads;
  // Sized before any thread starts, so each thread writes its own element without a lock and
  // nothing moves. The elements are read only after the joins.
  std::vector<std::string> paths(8);
  for (size_t i = 0; i < paths.size(); ++i)
    threads.emplace_back([&, i] {
      // Both strings hold the same four characters in a different order, so odd and even threads
      // ask different questions that must end at the same file.
      const auto f = find_font_covering(i % 2 ? "并发查找" : "查找并发");
      paths[i] = f ? f->path.string() : "";
    });
  for (auto& t : threads) t.join();
  for (const auto& p : paths) EXPECT_EQ(p, expected->path.string());
}

}  // namespace

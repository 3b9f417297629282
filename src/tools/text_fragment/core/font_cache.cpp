/*
 * Turns a font name and a text into a loaded face, and a face and a code point into a coverage
 * bitmap. A name is first resolved to a file and face index, then loaded at a pixel size; if that
 * fails, the shipped font is tried. One mutex guards both maps but is released while a file loads
 * or a glyph renders, so slow work does not block other threads.
 */
#include "tools/text_fragment/core/font_cache.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <vector>

#include "services/settings/data_paths.hpp"
#include "services/fonts/font_lookup.hpp"
#include "services/fonts/font_manager.hpp"

namespace kelvora::text_fragment {

namespace {
// The Chinese face asked for when the configured one cannot draw the text.
constexpr const char* kChineseFamily = "Noto Sans CJK SC";

struct Resolved {
  std::filesystem::path file;
  int face_index = 0;
};

Resolved resolve_font(const std::string& name, std::string_view text) {
  std::error_code ec;
  // Only a name with a slash is tried as a file; a bare "a.ttf" goes to the family look-up. The
  // error code keeps the test from throwing.
  if (!name.empty() && name.find_first_of("/\\") != std::string::npos && std::filesystem::is_regular_file(name, ec))
    return {name, 0};
  std::vector<std::string> families;
  if (!name.empty()) families.push_back(name);
  families.push_back(kChineseFamily);
  if (auto c = services::find_font_covering(text, families); c && c->covers_all) return {c->path, c->face_index};
  // Asks again without the configured family when the first answer does not cover the whole text.
  if (auto c = services::find_font_covering(text, {kChineseFamily}); c && c->covers_all)
    return {c->path, c->face_index};
  const auto shipped = services::resource_base_dir() / services::kFallbackFontFile;
  if (std::filesystem::exists(shipped, ec)) return {shipped, 0};
  // Reached only without a shipped font; partial coverage is accepted here.
  if (auto c = services::font_file_for_text(text, families)) return {c->path, c->face_index};
  return {};
}
}  // namespace

std::filesystem::path FontCache::resolve(const std::string& name, std::string_view text) {
  return resolve_font(name, text).file;
}

services::TextFontPtr FontCache::load(const std::filesystem::path& file, int face_index, int pixel_size) {
  if (file.empty()) return nullptr;
  const auto key = std::make_tuple(file.string(), face_index, pixel_size);
  {
    std::lock_guard lk(mu_);
    if (auto it = faces_.find(key); it != faces_.end()) return it->second;
  }
  std::string error;
  services::TextFontPtr f = services::TextFont::load(file, pixel_size, &error, face_index);
  std::lock_guard lk(mu_);
  // A failed load is not remembered, so the next call tries the file again.
  if (f) faces_.emplace(key, f);
  return f;
}

services::TextFontPtr FontCache::font(const std::string& name, int pixel_size, std::string_view text) {
  pixel_size = std::max(1, pixel_size);
  const Resolved r = resolve_font(name, text);
  if (auto f = load(r.file, r.face_index, pixel_size)) return f;
  return default_font(pixel_size);
}

services::TextFontPtr FontCache::default_font(int pixel_size) {
  std::error_code ec;
  const auto shipped = services::resource_base_dir() / services::kFallbackFontFile;
  if (!std::filesystem::exists(shipped, ec)) return nullptr;
  return load(shipped, 0, std::max(1, pixel_size));
}

std::shared_ptr<const GlyphBitmap> FontCache::glyph(const services::TextFontPtr& font, char32_t cp) {
  if (!font) return nullptr;
  const auto key = std::make_pair(font.get(), cp);
  {
    std::lock_guard lk(mu_);
    if (auto it = glyphs_.find(key); it != glyphs_.end()) return it->second;
  }
  auto g = std::make_shared<GlyphBitmap>();
  font->with_face([&](FT_Face face) {
    // FreeType metrics are in 1/64 pixel, so a shift by 6 gives whole pixels: 1216 becomes 19.
    const long ascender = face->size->metrics.ascender >> 6;
    // A glyph that fails to load stays blank with advance 0 and is cached like that.
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER) != 0) return 0;
    const FT_GlyphSlot slot = face->glyph;
    const FT_Bitmap& b = slot->bitmap;
    g->advance = static_cast<int>(slot->advance.x >> 6);
    g->left = slot->bitmap_left;
    // bitmap_top counts up from the baseline; with ascender 19 and bitmap_top 14 the bitmap starts
    // 5 rows below the ascender line.
    g->top = static_cast<int>(ascender - slot->bitmap_top);
    if (b.width > 0 && b.rows > 0) {
      g->coverage.create(static_cast<int>(b.rows), static_cast<int>(b.width), CV_8UC1);
      for (unsigned r = 0; r < b.rows; ++r)
        std::copy(b.buffer + static_cast<long>(r) * b.pitch, b.buffer + static_cast<long>(r) * b.pitch + b.width,
                  g->coverage.ptr<uint8_t>(static_cast<int>(r)));
    }
    return 0;
  });
  std::lock_guard lk(mu_);
  // Faces are kept for the cache's life, so a glyph's font pointer stays valid.
  return glyphs_.emplace(key, std::move(g)).first->second;
}

}  // namespace kelvora::text_fragment

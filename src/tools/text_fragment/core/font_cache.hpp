#pragma once
// Fonts of the text fragment tool: one cache of loaded faces shared by the
// big glyph image and the micro text, and the rendered glyph bitmaps the
// micro text stamps thousands of times a render.
//
// A configured font name is a font file when such a file exists, else a
// family that the system's font look-up resolves; the resolved face is taken
// only when it draws the whole text, otherwise a Chinese face (Noto Sans CJK
// SC) and finally the font shipped with the program. Thread-safe: the preview
// worker and a batch thread may share one cache.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <opencv2/core.hpp>

#include "services/fonts/text_font.hpp"

namespace kelvora::text_fragment {

// One rendered glyph: coverage, its offset from (pen x, ascender line) and
// the pen advance.
struct GlyphBitmap {
  cv::Mat coverage;  // CV_8UC1; empty for a blank
  int left = 0;
  int top = 0;
  int advance = 0;
};

class FontCache {
 public:
  // The face for `name` at `pixel_size` that draws `text` (see above);
  // nullptr only when not even the shipped font loads.
  services::TextFontPtr font(const std::string& name, int pixel_size, std::string_view text);
  // The shipped font at that size (nullptr when it is missing).
  services::TextFontPtr default_font(int pixel_size);
  // The glyph of `code_point` in `font` (rendered once, then cached).
  std::shared_ptr<const GlyphBitmap> glyph(const services::TextFontPtr& font, char32_t code_point);
  // The file `name` resolves to for `text` (empty when none); for tests and logs.
  std::filesystem::path resolve(const std::string& name, std::string_view text);

 private:
  services::TextFontPtr load(const std::filesystem::path& file, int face_index, int pixel_size);

  mutable std::mutex mu_;
  std::map<std::tuple<std::string, int, int>, services::TextFontPtr> faces_;  // (file, face, size)
  std::map<std::pair<const services::TextFont*, char32_t>, std::shared_ptr<const GlyphBitmap>> glyphs_;
};

}  // namespace kelvora::text_fragment

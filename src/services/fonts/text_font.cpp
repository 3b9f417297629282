/*
 * Turns a font file into a face fixed at one pixel size, and turns a line of text into a grey mask
 * with it. Loading acquires a FreeType library and then a face inside it, and each object owns its
 * own pair until destruction. The checked loader adds metric and glyph tests on top of the plain
 * one. Rendering decodes UTF-8, measures the line, has the size judged, then loads the glyphs a
 * second time to draw them.
 */
#include "services/fonts/text_font.hpp"

#include "imaging/image_limits.hpp"
#include "services/text/utf8_text.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kelvora::services {
namespace {
// FreeType returns a null text when it was built without error strings, so the number stands in.
std::string ft_error_text(FT_Error err) {
  const char* s = FT_Error_String(err);
  return s ? std::string(s) : "FreeType error " + std::to_string(err);
}
}  // namespace

std::shared_ptr<TextFont> TextFont::load(const std::filesystem::path& file, int pixel_size, std::string* error,
                                         int face_index) {
  auto fail = [&](std::string m) -> std::shared_ptr<TextFont> {
    if (error) *error = std::move(m);
    return nullptr;
  };
  if (pixel_size <= 0) return fail("字号必须大于 0");
  if (face_index < 0) return fail("字体序号无效");
  // From here the destructor releases whatever was acquired, so the failure returns below need no
  // cleanup of their own.
  std::shared_ptr<TextFont> f(new TextFont());
  f->file_ = file;
  f->pixel_size_ = pixel_size;
  if (FT_Error e = FT_Init_FreeType(&f->lib_)) return fail(ft_error_text(e));
  if (FT_Error e = FT_New_Face(f->lib_, file.c_str(), face_index, &f->face_)) {
    f->face_ = nullptr;
    return fail(ft_error_text(e));
  }
  if (!(f->face_->face_flags & FT_FACE_FLAG_SCALABLE)) return fail("不是可缩放的字体");
  // A width of 0 tells FreeType to use the same value as the height.
  if (FT_Error e = FT_Set_Pixel_Sizes(f->face_, 0, static_cast<FT_UInt>(pixel_size))) return fail(ft_error_text(e));
  f->family_ = f->face_->family_name ? f->face_->family_name : "";
  return f;
}

std::shared_ptr<TextFont> TextFont::load_checked(const std::filesystem::path& file, int pixel_size,
                                                 std::string* error) {
  auto f = load(file, pixel_size, error);
  if (!f) return nullptr;
  // Used without the lock because no other thread can hold this object yet.
  FT_Face face = f->face_;
  // The mask of a line is sized from the face's own metrics (line height,
  // widest advance); a face whose metrics make a short line's mask larger than
  // any picture the readers accept is refused here, before it is kept.
  const FT_Size_Metrics& m = face->size->metrics;
  // Size metrics are in 1/64 pixel: ascender 1216 and descender -320 give 1536 >> 6 = 24 pixels.
  const int64_t line_height = (int64_t(m.ascender) - int64_t(m.descender)) >> 6;
  const int64_t widest = int64_t(m.max_advance) >> 6;
  if (!imaging::validate_image_size(std::max<int64_t>(1, widest * kCheckedLineGlyphs),
                                    std::max<int64_t>(1, line_height))
           .ok) {
    if (error) *error = "字体的度量数值异常（行高或字宽过大）";
    return nullptr;
  }
  // Glyph 0 is by convention the missing-glyph shape, so a lone glyph means no usable characters.
  if (face->num_glyphs <= 1) {
    if (error) *error = "字体不含字形";
    return nullptr;
  }
  // Stays 0 when the face has no character map. With 1000 glyphs the other two probes are 500 and
  // 999.
  FT_UInt first_index = 0;
  FT_Get_First_Char(face, &first_index);
  const FT_UInt probes[] = {first_index, static_cast<FT_UInt>(face->num_glyphs / 2),
                            static_cast<FT_UInt>(face->num_glyphs - 1)};
  for (FT_UInt g : probes) {
    if (FT_Error e = FT_Load_Glyph(face, g, FT_LOAD_DEFAULT)) {
      if (error) *error = ft_error_text(e);
      return nullptr;
    }
    if (FT_Error e = FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL)) {
      if (error) *error = ft_error_text(e);
      return nullptr;
    }
  }
  return f;
}

// The face goes first: closing the library also destroys its faces, and a later FT_Done_Face would
// touch freed memory.
TextFont::~TextFont() {
  if (face_) FT_Done_Face(face_);
  if (lib_) FT_Done_FreeType(lib_);
}

imaging::Image TextFont::render_text(std::string_view utf8, std::string* failure) const {
  try {
    return render_text_unchecked(utf8, failure);
  } catch (const std::exception& e) {
    // An allocation that fails despite the size check (a machine short of memory).
    if (failure) *failure = std::string("文字图像无法生成: ") + e.what();
    return imaging::Image{};
  }
}

imaging::Image TextFont::render_text_unchecked(std::string_view utf8, std::string* failure) const {
  const std::u32string cps = decode_utf8(utf8);
  // Held across both passes, since each load overwrites the face's single glyph slot. The mutex is
  // not recursive, so calling this from inside with_face would deadlock.
  std::lock_guard lk(mu_);
  const int64_t ascender = face_->size->metrics.ascender >> 6;
  const int64_t descender = face_->size->metrics.descender >> 6;
  const int64_t height = std::max<int64_t>(1, ascender - descender);
  // First pass: advance widths (a sum that stops growing once past any budget).
  int64_t width = 0;
  for (char32_t c : cps) {
    if (FT_Load_Char(face_, c, FT_LOAD_DEFAULT) == 0) width += std::max<int64_t>(0, face_->glyph->advance.x >> 6);
    if (width > imaging::MAX_IMAGE_SIDE * int64_t(4)) break;
  }
  // The mask is judged like a picture before a byte of it is allocated.
  if (const auto size = imaging::validate_image_size(std::max<int64_t>(1, width), height); !size.ok) {
    if (failure) *failure = "文字图像过大: " + size.message;
    return imaging::Image{};
  }
  auto img = imaging::Image::create(imaging::Mode::L, std::max<int>(1, static_cast<int>(width)),
                                    static_cast<int>(height));
  long pen = 0;
  for (char32_t c : cps) {
    // A character that fails to load is skipped here as in the first pass, so it takes no width.
    if (FT_Load_Char(face_, c, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot g = face_->glyph;
    const FT_Bitmap& bm = g->bitmap;
    const int x0 = static_cast<int>(pen + g->bitmap_left);
    // The baseline lies `ascender` rows down: with ascender 19 and bitmap_top 14, the glyph starts
    // at row 5.
    const int y0 = static_cast<int>(ascender - g->bitmap_top);
    for (unsigned r = 0; r < bm.rows; ++r) {
      const int y = y0 + static_cast<int>(r);
      // Glyphs may reach outside the line box or left of the pen start; those pixels are clipped.
      if (y < 0 || y >= img.height()) continue;
      auto* row = img.mat.ptr<uint8_t>(y);
      // Rows are `pitch` bytes apart, which can exceed the width because of padding.
      const unsigned char* src = bm.buffer + static_cast<long>(r) * bm.pitch;
      for (unsigned c2 = 0; c2 < bm.width; ++c2) {
        const int x = x0 + static_cast<int>(c2);
        if (x < 0 || x >= img.width()) continue;
        // Neighbouring glyph boxes can overlap; the maximum keeps ink of 200 when the next glyph
        // has 0 there.
        row[x] = std::max<uint8_t>(row[x], src[c2]);
      }
    }
    pen += g->advance.x >> 6;
  }
  return img;
}

}  // namespace kelvora::services

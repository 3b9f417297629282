#pragma once
// A FreeType face at one pixel size. A face changes while it renders, so
// every use goes through the face's own lock: one TextFont can be handed to
// the preview worker and a batch thread at the same time.
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "imaging/image.hpp"

typedef struct FT_LibraryRec_* FT_Library;
typedef struct FT_FaceRec_* FT_Face;

namespace kelvora::services {

class TextFont {
 public:
  // Loads face `face_index` of the file (0: the first face of a collection)
  // at `pixel_size` pixels; nullptr with a message in `error` on failure.
  static std::shared_ptr<TextFont> load(const std::filesystem::path& file, int pixel_size, std::string* error,
                                        int face_index = 0);

  // Like load, and also reads glyph outlines at both ends of the glyph table,
  // so that an empty, cut-off or foreign file is refused before it is kept;
  // so is a face whose metrics make the mask of a line of kCheckedLineGlyphs
  // of its widest glyph larger than the picture budget (imaging/image_limits).
  static std::shared_ptr<TextFont> load_checked(const std::filesystem::path& file, int pixel_size,
                                                std::string* error);

  ~TextFont();
  TextFont(const TextFont&) = delete;
  TextFont& operator=(const TextFont&) = delete;

  const std::filesystem::path& file() const { return file_; }
  int pixel_size() const { return pixel_size_; }
  // The face's own family name (as fontconfig and Tk know it).
  const std::string& family_name() const { return family_; }

  // Runs fn(FT_Face) holding the face's lock; for text drawing elsewhere.
  template <typename F>
  auto with_face(F&& fn) const {
    std::lock_guard lk(mu_);
    return fn(face_);
  }

  // A grey mask of the text on one line (255 = ink), left to right without
  // shaping; an empty text gives a 1x1 blank mask. A mask beyond the picture
  // budget, or one that cannot be allocated, gives an empty image (no pixels)
  // and the reason in `failure`: it never throws for either.
  imaging::Image render_text(std::string_view utf8, std::string* failure = nullptr) const;

  static constexpr int kCheckedLineGlyphs = 64;

 private:
  TextFont() = default;
  imaging::Image render_text_unchecked(std::string_view utf8, std::string* failure) const;
  std::filesystem::path file_;
  int pixel_size_ = 0;
  std::string family_;
  mutable std::mutex mu_;
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

using TextFontPtr = std::shared_ptr<const TextFont>;

}  // namespace kelvora::services

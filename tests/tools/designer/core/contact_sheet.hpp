/*
 * Scales images into a grid of equal cells on one white canvas, with a caption strip under each
 * cell, and saves the canvas to a file. Building and saving are separate steps joined by a plain
 * cv::Mat. Captions are decoded from UTF-8 to code points, because FreeType loads glyphs by code
 * point, and are blended straight into the canvas. Channels stay in RGB order throughout.
 */
#pragma once
// A labelled contact sheet of pattern tiles for a person to look at. Labels
// are drawn with FreeType from a font that fontconfig finds for Chinese; the
// sheet is still written, without labels, when no such font is installed.
#include "imaging/codec.hpp"
#include "imaging/image.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace kelvora::designer::testing {

struct SheetTile {
  std::string label;
  cv::Mat image;  // RGB or RGBA; empty for a type without a generator
};

// Expects valid UTF-8, as continuation bytes are masked but not checked. The bytes E6 8B B1 give n
// = 3 and start at 6, then 0x18B, then 0x62F1. A sequence cut off by the end of the string stops
// early instead of reading past it.
inline std::vector<uint32_t> utf8_code_points(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Owns the FreeType library and one face. A null face_ is the valid "no font" state, in which draw
// does nothing.
class LabelFont {
 public:
  explicit LabelFont(int pixel_size) {
    if (FT_Init_FreeType(&lib_) != 0) return;
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn"));
    // Both substitutions have to run before FcFontMatch, which then returns the closest font
    // rather than a guaranteed exact match.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    FcChar8* file = nullptr;
    int index = 0;
    // The file string belongs to match, so the face is opened before match is destroyed. The index
    // selects a face inside a font collection.
    if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      FcPatternGetInteger(match, FC_INDEX, 0, &index);
      if (FT_New_Face(lib_, reinterpret_cast<const char*>(file), index, &face_) == 0)
        FT_Set_Pixel_Sizes(face_, 0, pixel_size);
      else
        face_ = nullptr;
    }
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(pat);
  }
  ~LabelFont() {
    // The face goes first, since FT_Done_FreeType also frees the faces still open in its library.
    if (face_) FT_Done_Face(face_);
    if (lib_) FT_Done_FreeType(lib_);
  }
  LabelFont(const LabelFont&) = delete;
  LabelFont& operator=(const LabelFont&) = delete;

  // Draws dark text with its baseline at (x, y) into an RGB image.
  void draw(cv::Mat& rgb, const std::string& text, int x, int y) const {
    if (!face_) return;
    for (uint32_t cp : utf8_code_points(text)) {
      // Each load overwrites the face's single glyph slot, so a glyph is blended before the next
      // one loads. A failed load skips the character without advancing x.
      if (FT_Load_Char(face_, cp, FT_LOAD_RENDER) != 0) continue;
      const FT_GlyphSlot g = face_->glyph;
      for (unsigned r = 0; r < g->bitmap.rows; ++r)
        for (unsigned c = 0; c < g->bitmap.width; ++c) {
          // bitmap_top counts upwards from the baseline while image rows count downwards, hence
          // the subtraction.
          const int px = x + g->bitmap_left + static_cast<int>(c), py = y - g->bitmap_top + static_cast<int>(r);
          if (px < 0 || py < 0 || px >= rgb.cols || py >= rgb.rows) continue;
          const int a = g->bitmap.buffer[r * g->bitmap.pitch + c];
          cv::Vec3b& p = rgb.at<cv::Vec3b>(py, px);
          // Coverage a blends towards grey 20: on white, a = 128 gives (255 x 127 + 20 x 128) /
          // 255 = 137.
          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((p[k] * (255 - a) + 20 * a) / 255);
        }
      // The advance is in 1/64 pixel, so 640 moves x by 10.
      x += static_cast<int>(g->advance.x >> 6);
    }
  }

 private:
  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
};

inline cv::Mat make_contact_sheet(const std::vector<SheetTile>& tiles, int tile_w, int tile_h, int columns) {
  const int label_h = 26, gap = 6;
  // Rounds up, so 7 tiles in 3 columns take 3 rows; columns must be positive.
  const int rows = (static_cast<int>(tiles.size()) + columns - 1) / columns;
  cv::Mat sheet(rows * (tile_h + label_h + gap) + gap, columns * (tile_w + gap) + gap, CV_8UC3,
                cv::Scalar(255, 255, 255));
  LabelFont font(18);
  for (size_t k = 0; k < tiles.size(); ++k) {
    const int x = gap + static_cast<int>(k % columns) * (tile_w + gap);
    const int y = gap + static_cast<int>(k / columns) * (tile_h + label_h + gap);
    // A view into sheet, not a copy: drawing on cell draws on the sheet.
    cv::Mat cell = sheet(cv::Rect(x, y, tile_w, tile_h));
    const cv::Mat& img = tiles[k].image;
    if (img.empty()) {
      cell.setTo(cv::Scalar(200, 200, 200));
      cv::line(cell, {0, 0}, {tile_w - 1, tile_h - 1}, cv::Scalar(150, 0, 0), 2);
    } else if (img.channels() == 4) {
      cv::Mat rgb;
      cv::cvtColor(img, rgb, cv::COLOR_RGBA2RGB);
      cv::resize(rgb, cell, cell.size(), 0, 0, cv::INTER_AREA);
    } else {
      // Reaches the sheet only while the image is 8-bit with three channels like cell; for another
      // type OpenCV would allocate new storage for cell.
      cv::resize(img, cell, cell.size(), 0, 0, cv::INTER_AREA);
    }
    // Drawn one pixel outside the cell, so the frame covers none of the tile.
    cv::rectangle(sheet, cv::Rect(x - 1, y - 1, tile_w + 2, tile_h + 2), cv::Scalar(120, 120, 120), 1);
    const std::string label = std::to_string(k + 1) + " " + tiles[k].label + (img.empty() ? " (—)" : "");
    font.draw(sheet, label, x + 2, y + tile_h + 20);
  }
  return sheet;
}

inline bool write_sheet_png(const cv::Mat& rgb, const std::filesystem::path& path) {
  const imaging::Image img = imaging::Image::wrap(imaging::Mode::RGB, rgb);
  return imaging::write_image_file(img, path).ok;
}

}  // namespace kelvora::designer::testing

#pragma once
// The one reader of device-independent bitmaps (DIB): the info header
// (BITMAPCOREHEADER of 12 bytes, BITMAPINFOHEADER of 40 and its later
// versions up to 124), the colour masks, the palette and the pixel rows.
// BMP files hand it what follows their 14-byte file header; icons hand it
// each bitmap entry, with the icon's own rules switched on in DibOptions.
//
// Read: bit depths 1, 4, 8 (palette), 16, 24 and 32; BI_RGB, BI_BITFIELDS
// and BI_ALPHABITFIELDS; run-length data (BI_RLE8, BI_RLE4); bottom-up and
// top-down rows. Every size, offset and row is checked against the bytes at
// hand, so a truncated or hostile bitmap gives an error, never a read outside
// the buffer. The reader applies no decode limits of its own beyond
// DibOptions::max_side: callers judge the header's size first (decode_image
// through DecodeOptions, the icon reader through validate_image_size).
#include <cstdint>
#include <optional>
#include <span>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::imaging {

struct DibOptions {
  // The first word of every error message ("BMP: file is truncated ...").
  const char* label = "BMP";
  // Where the pixel rows start, counted from the DIB's first byte (a BMP
  // file's bfOffBits less the 14 bytes of its file header). Unset: right after
  // the header, its colour masks and its palette (a packed DIB, as in icons).
  std::optional<uint64_t> pixel_offset;
  // Icons: the stored height counts the colour rows and the AND mask's rows
  // (it must be even; the picture has half of them).
  bool doubled_height = false;
  // Icons: a 1-bit AND mask (a set bit: transparent) follows the colour rows,
  // in the same row order. Where the pixels carry no alpha (no alpha channel,
  // or every alpha value 0) the mask gives the transparency; a mask cut short
  // counts as absent and every pixel is shown. The result is always RGBA, and
  // run-length data (after which the mask would have no place) is refused.
  bool and_mask = false;
  // Icons: the fourth byte of 32-bit BI_RGB pixels is alpha (in BMP files it
  // is unused and the picture is RGB).
  bool rgb32_alpha = false;
  // The largest side accepted, 0 for any (icons: 256).
  int max_side = 0;

  // The options for a bitmap entry of an icon.
  static DibOptions icon() {
    DibOptions o;
    o.label = "icon bitmap";
    o.doubled_height = true;
    o.and_mask = true;
    o.rgb32_alpha = true;
    o.max_side = 256;
    return o;
  }
};

// What the header says, read without decoding pixels.
struct DibInfo {
  uint32_t header_size = 0;  // 12, or 40..124
  int width = 0;
  int height = 0;            // the picture's rows (half the stored height for icons)
  bool top_down = false;     // a negative stored height: the first row is the top one
  int bit_count = 0;         // 1, 4, 8, 16, 24 or 32
  uint32_t compression = 0;  // BI_RGB 0, BI_RLE8 1, BI_RLE4 2, BI_BITFIELDS 3, BI_ALPHABITFIELDS 6
  uint32_t palette_at = 0;   // from the DIB's first byte; bit depths up to 8 only
  uint32_t palette_count = 0;
  uint32_t palette_entry = 4;  // bytes per palette entry (3 after a 12-byte header)
  uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A for 16 and 32 bits
  uint64_t pixels_at = 0;    // from the DIB's first byte; checked only when decoding
  Mode mode = Mode::RGB;     // what decode_dib gives: L (grey palette), P, RGB or RGBA

  // Bits per sample as stored: the index's 1, 4 or 8 for a palette, else 8.
  int sample_bits() const { return bit_count <= 8 ? bit_count : 8; }
};

// The header alone: sizes, depth, compression and masks checked, the palette
// looked at (to tell L from P) only when it lies within the bytes.
Result<DibInfo> read_dib_header(std::span<const uint8_t> dib, const DibOptions& options = {});

// The picture, in the mode read_dib_header gives for the same bytes and options.
Result<Image> decode_dib(std::span<const uint8_t> dib, const DibOptions& options = {});

}  // namespace kelvora::imaging

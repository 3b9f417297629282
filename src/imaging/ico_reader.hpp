#pragma once
// A small, bounds-checked reader of Windows icon files (.ico): the directory
// and its PNG or BMP (DIB) entries. Every directory entry, offset, size and
// row is checked against the bytes at hand, so a truncated or hostile file
// gives an error, never a read outside the buffer. Bitmap entries are read by
// the DIB reader the BMP codec uses (imaging/dib_reader.hpp, with its icon
// options); PNG and bitmap entries alike are decoded under the image decode
// limits.
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::imaging {

struct IcoEntry {
  int width = 0;   // 1..256 (a stored 0 means 256)
  int height = 0;
  int bits_per_pixel = 0;  // the directory's wBitCount (0 when the writer left it out)
  uint32_t offset = 0;
  uint32_t size = 0;
  bool png = false;  // the entry's data is a PNG stream (else a DIB)
};

// The directory, every entry checked to lie inside the bytes.
Result<std::vector<IcoEntry>> read_ico_directory(std::span<const uint8_t> bytes);

// One entry decoded to RGBA.
Result<imaging::Image> decode_ico_entry(std::span<const uint8_t> bytes, const IcoEntry& entry);

// The largest entry (ties: the deeper colour), decoded to RGBA. Entries that
// fail to decode are skipped in favour of the next best one.
Result<imaging::Image> decode_ico(std::span<const uint8_t> bytes);

}  // namespace kelvora::imaging

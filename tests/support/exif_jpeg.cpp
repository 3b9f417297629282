/*
 * Splices an APP1 segment with a one-entry EXIF block between the JPEG's first two bytes, its
 * start marker, and the rest, which is copied unchanged; the input must hold at least those two
 * bytes.
 */
#include "support/exif_jpeg.hpp"

namespace kelvora::testing {

std::vector<uint8_t> with_exif_orientation(const std::vector<uint8_t>& jpeg, uint16_t orientation) {
  std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,  // TIFF header, IFD at 8
                               1, 0,                                                    // one entry
                               0x12, 0x01, 3, 0, 1, 0, 0, 0, uint8_t(orientation), 0, 0, 0,
                               0, 0, 0, 0};  // no next IFD
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  // The segment length is big-endian and counts its own two bytes: 32 + 2 = 34.
  const uint16_t len = uint16_t(exif.size() + 2);
  out.insert(out.end(), {0xFF, 0xE1, uint8_t(len >> 8), uint8_t(len & 0xFF)});
  out.insert(out.end(), exif.begin(), exif.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace kelvora::testing

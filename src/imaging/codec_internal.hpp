#pragma once
// Per-format readers and writers behind codec.hpp. Each decoder gets the header
// already read from the same bytes and must produce exactly that size.
#include "imaging/codec.hpp"

namespace kelvora::imaging::detail {

using Bytes = std::span<const uint8_t>;
using Buffer = std::vector<uint8_t>;

Result<ImageHeader> png_header(Bytes bytes);
Result<Image> png_decode(Bytes bytes, const ImageHeader& header);
Result<Buffer> png_encode(const Image& image, const EncodeOptions& options);

Result<ImageHeader> jpeg_header(Bytes bytes);
Result<Image> jpeg_decode(Bytes bytes, const ImageHeader& header);
Result<Buffer> jpeg_encode(const Image& image, const EncodeOptions& options);

Result<ImageHeader> gif_header(Bytes bytes);
Result<Image> gif_decode(Bytes bytes, const ImageHeader& header);
Result<Buffer> gif_encode(const Image& image, const EncodeOptions& options);

Result<ImageHeader> bmp_header(Bytes bytes);
Result<Image> bmp_decode(Bytes bytes, const ImageHeader& header);
Result<Buffer> bmp_encode(const Image& image, const EncodeOptions& options);

Result<ImageHeader> tiff_header(Bytes bytes);
Result<Image> tiff_decode(Bytes bytes, const ImageHeader& header);
Result<Buffer> tiff_encode(const Image& image, const EncodeOptions& options);

Result<ImageHeader> webp_header(Bytes bytes);
Result<Image> webp_decode(Bytes bytes, const ImageHeader& header);
Result<Buffer> webp_encode(const Image& image, const EncodeOptions& options);

// Little helpers shared by the readers.
inline uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint16_t be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// EXIF orientation from a TIFF-structured EXIF block ("II*\0"/"MM\0*" first).
int exif_block_orientation(Bytes tiff);

// A contiguous 8-bit copy of the image's matrix (codecs write row by row from it).
cv::Mat contiguous(const cv::Mat& m);

}  // namespace kelvora::imaging::detail

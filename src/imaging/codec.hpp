#pragma once
// Reading and writing image files: format detection by magic bytes, header-only
// size reads, decoding from a byte buffer and encoding to one.
//
// The intended way to open a user file is:
//   1. read the bytes once (read_file_bytes),
//   2. read_image_header(bytes) and judge width/height against the limits,
//   3. decode_image(bytes) on the very same bytes.
// Step 2 never allocates pixels, so a header declaring 30000x30000 costs nothing.
// decode_image reads the header again itself and refuses when the decoded size
// differs from it, so a lying file never yields a partial image taken as whole.
//
// Every failure on outside input is a Result error with a plain message; no
// exception leaves these functions.
#include "core/result.hpp"
#include "imaging/image.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kelvora::imaging {

enum class ImageFormat { Unknown, PNG, JPEG, BMP, GIF, TIFF, WebP };

// "PNG", "JPEG", "BMP", "GIF", "TIFF", "WEBP" ("unknown" for Unknown).
const char* format_name(ImageFormat f);

// The format from the first bytes of a file (magic numbers only; the file
// extension plays no part). Unknown when nothing matches.
ImageFormat detect_format(std::span<const uint8_t> bytes);

// The format a file name asks for when writing (".png", ".jpg"/".jpeg", ".bmp",
// ".gif", ".tif"/".tiff", ".webp", any case). Unknown otherwise.
ImageFormat format_from_extension(const std::filesystem::path& path);

// What the header of a file says, read without decoding pixels. This record is
// a stable interface: the decode-limit checks build on it.
struct ImageHeader {
  ImageFormat format = ImageFormat::Unknown;
  int width = 0;   // pixels; for GIF the logical screen, which the first frame is drawn on
  int height = 0;
  Mode mode = Mode::RGB;  // the mode decode_image will give for this file
  int bit_depth = 8;      // bits per sample as stored (1, 2, 4, 8 or 16)
  bool has_alpha = false; // an alpha channel or a transparent colour/index
  bool animated = false;  // more than one frame is announced (GIF, WebP); only the first is decoded
  int orientation = 1;    // EXIF orientation 1..8 (JPEG; 1 when absent or unknown)

  uint64_t pixel_count() const { return uint64_t(width) * uint64_t(height); }
};

// Reads format and size from the header alone, with each format's own library
// (libpng, libjpeg, giflib, libtiff, libwebp; a few checked lines for BMP).
// Fails on an unknown format, a truncated or invalid header, or a zero size.
Result<ImageHeader> read_image_header(std::span<const uint8_t> bytes);
Result<ImageHeader> read_image_header_file(const std::filesystem::path& path);

struct DecodeOptions {
  // Refuse, before any pixel is allocated, images over these limits (0: no limit).
  uint64_t max_pixels = 0;
  int max_side = 0;
  // Turn the pixels upright by the EXIF orientation tag (JPEG). Off by default:
  // an image is decoded as stored unless the caller asks.
  bool apply_exif_orientation = false;
};

// Decodes the first frame of the bytes into an Image (modes as ImageHeader::mode).
// Truncated, corrupt or lying data gives an error, never a partial image.
Result<Image> decode_image(std::span<const uint8_t> bytes, const DecodeOptions& options = {});

// Reads the file and decodes it (convenience for callers that check nothing first).
Result<Image> decode_image_file(const std::filesystem::path& path, const DecodeOptions& options = {});

// The whole content of a file.
Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path);

struct EncodeOptions {
  int quality = -1;       // JPEG 1..100 (default 75), WebP lossy 0..100 (default 80)
  bool lossless = false;  // WebP only
  int png_compression = 6;
  // JPEG: optimised Huffman tables (a smaller file, the same pixels).
  bool jpeg_optimize = false;
  // WebP: effort 0 (fastest) .. 6 (slowest, smallest); -1 keeps the library's 4.
  int webp_method = -1;
};

// Encodes an image. Modes a format cannot hold are converted to the nearest one
// it can: JPEG keeps L and RGB (alpha is dropped, P expands); WebP keeps RGB and
// RGBA (L and LA expand); GIF is always a palette image; PNG, TIFF and BMP keep
// every mode (BMP: LA becomes RGBA).
Result<std::vector<uint8_t>> encode_image(const Image& image, ImageFormat format,
                                          const EncodeOptions& options = {});

// Encodes by the file name's extension and writes the file through a temporary
// file beside it, renamed in one step (a failed write never leaves half a file).
Status write_image_file(const Image& image, const std::filesystem::path& path,
                        const EncodeOptions& options = {});
// The same in the given format whatever the name's extension says (a user may
// save a PNG under "picture.jpg"; the bytes follow the choice, not the name).
Status write_image_file(const Image& image, const std::filesystem::path& path, ImageFormat format,
                        const EncodeOptions& options = {});

// The EXIF orientation tag (1..8) stored in the bytes, 1 when there is none.
int read_exif_orientation(std::span<const uint8_t> bytes);

}  // namespace kelvora::imaging

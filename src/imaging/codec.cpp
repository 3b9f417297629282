/*
 * Picks the codec for an image and wraps it in the checks common to all formats. Reading goes from
 * magic bytes to the format's header reader, then the size limits, then the format's decoder,
 * whose result is compared with the header. Writing goes from a format, given or taken from the
 * file name, through an encoder into memory and from there to disk. Errors travel back as Result
 * or Status values, and exceptions from decoders and encoders are turned into them. The functions
 * share no state.
 */
#include "imaging/codec.hpp"

#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"
#include "platform/files/atomic_file.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>

namespace kelvora::imaging {

// Gives string literals, so the pointer stays valid and must not be freed.
const char* format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::PNG: return "PNG";
    case ImageFormat::JPEG: return "JPEG";
    case ImageFormat::BMP: return "BMP";
    case ImageFormat::GIF: return "GIF";
    case ImageFormat::TIFF: return "TIFF";
    case ImageFormat::WebP: return "WEBP";
    case ImageFormat::Unknown: break;
  }
  return "unknown";
}

ImageFormat detect_format(std::span<const uint8_t> b) {
  // Compares `magic` with the bytes from offset `at`. The size test comes first, so a buffer too
  // short for a signature simply does not match, and an empty one ends as Unknown.
  auto starts = [&](std::initializer_list<uint8_t> magic, size_t at = 0) {
    if (b.size() < at + magic.size()) return false;
    return std::equal(magic.begin(), magic.end(), b.begin() + long(at));
  };
  if (starts({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return ImageFormat::PNG;
  if (starts({0xFF, 0xD8, 0xFF})) return ImageFormat::JPEG;
  if (starts({'G', 'I', 'F', '8', '7', 'a'}) || starts({'G', 'I', 'F', '8', '9', 'a'})) return ImageFormat::GIF;
  if (starts({'B', 'M'})) return ImageFormat::BMP;
  // The number 42 follows the byte order mark in that same order, hence the two spellings.
  if (starts({'I', 'I', 42, 0}) || starts({'M', 'M', 0, 42})) return ImageFormat::TIFF;
  // RIFF is a container for other data too, so the tag at bytes 8 to 11 must also match; bytes 4
  // to 7 hold a length and are skipped.
  if (starts({'R', 'I', 'F', 'F'}) && starts({'W', 'E', 'B', 'P'}, 8)) return ImageFormat::WebP;
  return ImageFormat::Unknown;
}

ImageFormat format_from_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // Taken as unsigned char because std::tolower is undefined for negative values, which non-ASCII
  // bytes become where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".png") return ImageFormat::PNG;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return ImageFormat::JPEG;
  if (ext == ".bmp" || ext == ".dib") return ImageFormat::BMP;
  if (ext == ".gif") return ImageFormat::GIF;
  if (ext == ".tif" || ext == ".tiff") return ImageFormat::TIFF;
  if (ext == ".webp") return ImageFormat::WebP;
  return ImageFormat::Unknown;
}

Result<ImageHeader> read_image_header(std::span<const uint8_t> bytes) {
  using namespace detail;
  if (bytes.empty()) return Result<ImageHeader>::fail("the file is empty");
  // Only a starting value: each case below either replaces it or returns.
  Result<ImageHeader> r = Result<ImageHeader>::fail("");
  switch (detect_format(bytes)) {
    case ImageFormat::PNG: r = png_header(bytes); break;
    case ImageFormat::JPEG: r = jpeg_header(bytes); break;
    case ImageFormat::GIF: r = gif_header(bytes); break;
    case ImageFormat::BMP: r = bmp_header(bytes); break;
    case ImageFormat::TIFF: r = tiff_header(bytes); break;
    case ImageFormat::WebP: r = webp_header(bytes); break;
    case ImageFormat::Unknown:
      return Result<ImageHeader>::fail("not a recognised image format (PNG, JPEG, BMP, GIF, TIFF or WebP)");
  }
  // Applied to every format here, so callers can count on both sides being at least 1.
  // pixel_count() relies on that too, as a negative side would turn into a huge unsigned number.
  if (r && (r->width <= 0 || r->height <= 0))
    return Result<ImageHeader>::fail(std::string(format_name(r->format)) + " header declares an empty image (" +
                                     std::to_string(r->width) + "x" + std::to_string(r->height) + ")");
  return r;
}

Result<std::vector<uint8_t>> read_file_bytes(const std::filesystem::path& path) {
  using R = Result<std::vector<uint8_t>>;
  std::error_code ec;
  // With the error code overload a missing or unreachable path gives false instead of throwing;
  // directories are refused as well.
  if (!std::filesystem::is_regular_file(path, ec)) return R::fail("not a file: " + path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return R::fail("cannot open " + path.string());
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure, which must be caught before the cast to size_t below turns it into
  // an enormous size.
  if (size < 0) return R::fail("cannot read " + path.string());
  in.seekg(0);
  std::vector<uint8_t> data(static_cast<size_t>(size));
  // An empty file skips the read and succeeds with an empty vector; read_image_header is what
  // refuses it later.
  if (size > 0 && !in.read(reinterpret_cast<char*>(data.data()), size)) return R::fail("cannot read " + path.string());
  return R::ok(std::move(data));
}

Result<ImageHeader> read_image_header_file(const std::filesystem::path& path) {
  // Headers sit at the front for every format but TIFF, whose directory may be
  // anywhere; reading the whole file keeps one path for all of them.
  auto bytes = read_file_bytes(path);
  if (!bytes) return Result<ImageHeader>::fail(bytes.error());
  return read_image_header(*bytes);
}

Result<Image> decode_image(std::span<const uint8_t> bytes, const DecodeOptions& options) {
  using namespace detail;
  using R = Result<Image>;
  auto header = read_image_header(bytes);
  if (!header) return R::fail(header.error());
  const ImageHeader& h = *header;
  const std::string size_text = std::to_string(h.width) + "x" + std::to_string(h.height);
  // Both limits are judged on the declared size, before a decoder runs. A side equal to the limit
  // passes: with max_side 4000, 4000x10 is accepted and 4001x10 refused.
  if (options.max_side > 0 && (h.width > options.max_side || h.height > options.max_side))
    return R::fail("image is too large: " + size_text + " (at most " + std::to_string(options.max_side) + " px a side)");
  if (options.max_pixels > 0 && h.pixel_count() > options.max_pixels)
    return R::fail("image is too large: " + size_text + " (at most " + std::to_string(options.max_pixels) + " pixels)");

  R r = R::fail("");
  try {
    switch (h.format) {
      case ImageFormat::PNG: r = png_decode(bytes, h); break;
      case ImageFormat::JPEG: r = jpeg_decode(bytes, h); break;
      case ImageFormat::GIF: r = gif_decode(bytes, h); break;
      case ImageFormat::BMP: r = bmp_decode(bytes, h); break;
      case ImageFormat::TIFF: r = tiff_decode(bytes, h); break;
      case ImageFormat::WebP: r = webp_decode(bytes, h); break;
      case ImageFormat::Unknown: return R::fail("not a recognised image format");
    }
  } catch (const std::bad_alloc&) {
    return R::fail("not enough memory to decode a " + size_text + " image");
  } catch (const std::exception& e) {
    return R::fail(std::string(format_name(h.format)) + " decoding failed: " + e.what());
  }
  if (!r) return r;
  // Compared before any turning: orientations 5 to 8 swap the sides, so a correct 400x300 picture
  // would come out as 300x400 and be refused.
  if (r->width() != h.width || r->height() != h.height)
    return R::fail(std::string(format_name(h.format)) + " data gives " + std::to_string(r->width()) + "x" +
                   std::to_string(r->height()) + " pixels but the header declares " + size_text);
  if (options.apply_exif_orientation && h.orientation != 1) return R::ok(apply_orientation(*r, h.orientation));
  return r;
}

Result<Image> decode_image_file(const std::filesystem::path& path, const DecodeOptions& options) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return Result<Image>::fail(bytes.error());
  auto r = decode_image(*bytes, options);
  // decode_image knows only bytes, so the file name is added here; errors from read_file_bytes
  // already carry the path.
  if (!r) return Result<Image>::fail(path.filename().string() + ": " + r.error());
  return r;
}

Result<std::vector<uint8_t>> encode_image(const Image& image, ImageFormat format, const EncodeOptions& options) {
  using namespace detail;
  using R = Result<std::vector<uint8_t>>;
  if (image.empty()) return R::fail("cannot write an empty image");
  // Encoders address samples by mode, as bmp_encode does when it reads four bytes per pixel for
  // RGBA. A matrix with fewer channels or another depth would make them read wrong data or run
  // past the row.
  if (image.mat.depth() != CV_8U || image.mat.channels() != image.channels())
    return R::fail("image matrix does not fit its mode");
  try {
    switch (format) {
      case ImageFormat::PNG: return png_encode(image, options);
      case ImageFormat::JPEG: return jpeg_encode(image, options);
      case ImageFormat::GIF: return gif_encode(image, options);
      case ImageFormat::BMP: return bmp_encode(image, options);
      case ImageFormat::TIFF: return tiff_encode(image, options);
      case ImageFormat::WebP: return webp_encode(image, options);
      case ImageFormat::Unknown: break;
    }
  } catch (const std::exception& e) {
    return R::fail(std::string(format_name(format)) + " encoding failed: " + e.what());
  }
  // Reached only for Unknown, since the other cases return from inside the try.
  return R::fail("unknown image format for writing");
}

Status write_image_file(const Image& image, const std::filesystem::path& path, const EncodeOptions& options) {
  const ImageFormat f = format_from_extension(path);
  if (f == ImageFormat::Unknown) return Status::failure("unknown image file extension: " + path.filename().string());
  return write_image_file(image, path, f, options);
}

Status write_image_file(const Image& image, const std::filesystem::path& path, ImageFormat format,
                        const EncodeOptions& options) {
  if (format == ImageFormat::Unknown) return Status::failure("no image format chosen for " + path.filename().string());
  // The whole file is built in memory first, so a failed encode returns before the target is
  // touched.
  auto data = encode_image(image, format, options);
  if (!data) return Status::failure(data.error());
  // A unique temporary file beside the target, renamed over it: two writers
  // of one target (two threads, two processes) never share a temporary file,
  // and a reader sees the old picture or the new one, never a mix.
  return platform::write_file_atomically(path, std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
}

namespace detail {

// Without gaps between rows the result shares its pixels with `m`, so writing to it would change
// `m`; only a matrix with gaps is copied.
cv::Mat contiguous(const cv::Mat& m) { return m.isContinuous() ? m : m.clone(); }

// Walks the first directory of a TIFF-structured EXIF block: byte order mark, directory offset at
// byte 4, a 16-bit entry count, then 12-byte entries. Whatever cannot be followed gives 1, meaning
// upright.
int exif_block_orientation(Bytes t) {
  if (t.size() < 8) return 1;
  bool le;
  if (t[0] == 'I' && t[1] == 'I') le = true;
  else if (t[0] == 'M' && t[1] == 'M') le = false;
  else return 1;
  auto u16 = [&](size_t at) -> uint32_t { return le ? le16(&t[at]) : be16(&t[at]); };
  auto u32 = [&](size_t at) -> uint32_t { return le ? le32(&t[at]) : be32(&t[at]); };
  const uint32_t ifd = u32(4);
  // Written as a subtraction so that a huge offset cannot wrap round: the first test ensures size
  // - ifd is not negative. With 20 bytes and offset 19, one byte is left, too few for the count.
  if (ifd > t.size() || t.size() - ifd < 2) return 1;
  const uint32_t count = u16(ifd);
  for (uint32_t i = 0; i < count; ++i) {
    // For a directory at 8, entry 1 starts at 8 + 2 + 12 = 22 and needs 34 bytes. The count comes
    // from the file and may promise more entries than it holds, so the walk ends at the first that
    // does not fit.
    const size_t e = size_t(ifd) + 2 + size_t(i) * 12;
    if (e + 12 > t.size()) break;
    if (u16(e) == 0x0112) {  // Orientation, SHORT
      // A SHORT fills the first two bytes of the entry's value field, at offset 8, in either byte
      // order. The first such tag decides, and a value outside 1 to 8 counts as 1.
      const uint32_t v = u16(e + 8);
      return (v >= 1 && v <= 8) ? int(v) : 1;
    }
  }
  return 1;
}

}  // namespace detail

// Takes the value from the header reader, so no pixels are decoded; bytes with an unreadable
// header give 1 as well, not an error.
int read_exif_orientation(std::span<const uint8_t> bytes) {
  auto h = read_image_header(bytes);
  return h ? h->orientation : 1;
}

}  // namespace kelvora::imaging

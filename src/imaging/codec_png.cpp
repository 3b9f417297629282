// PNG reading through libpng; writing goes to the system's one PNG writer
// (png_writer.hpp). libpng reports errors by longjmp: every setjmp sits in a
// small function without C++ objects of its own, and all state lives in a
// context object whose destructor frees the libpng structures.
#include "imaging/codec_internal.hpp"
#include "imaging/png_writer.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace kelvora::imaging::detail {
namespace {

struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  Bytes bytes;
  size_t pos = 0;
  char error[200] = "";

  explicit PngRead(Bytes b) : bytes(b) {}
  ~PngRead() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void on_error(png_structp png, png_const_charp msg) {
  auto* ctx = static_cast<PngRead*>(png_get_error_ptr(png));
  if (ctx) std::snprintf(ctx->error, sizeof ctx->error, "%s", msg);
  png_longjmp(png, 1);
}
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, size_t n) {
  auto* ctx = static_cast<PngRead*>(png_get_io_ptr(png));
  if (ctx->bytes.size() - ctx->pos < n) png_error(png, "file is truncated");
  std::memcpy(out, ctx->bytes.data() + ctx->pos, n);
  ctx->pos += n;
}

// Sides a header read accepts: far above any decode limit, so that the
// caller's own size check, not libpng, judges a large image and words the
// refusal.
constexpr png_uint_32 kHeaderSideLimit = 1'000'000;
// Largest ancillary chunk (or decompressed zTXt/iCCP) libpng may allocate, and
// how many ancillary chunks it may keep.
constexpr png_alloc_size_t kChunkMallocLimit = 8'000'000;
constexpr png_uint_32 kChunkCacheLimit = 128;

// libpng only warns about an ancillary chunk over its size limit and then
// allocates and clears the whole claimed length (up to 2 GB for a 67-byte
// file). Every chunk libpng reads before the image data must therefore lie
// inside the bytes at hand; a chunk claiming more is a truncated or hostile file.
bool chunks_before_image_data_fit(Bytes bytes, char (&error)[200]) {
  if (bytes.size() < 8) return true;  // libpng refuses the signature
  size_t pos = 8;                     // after the signature
  while (bytes.size() - pos >= 8) {
    const uint32_t length = be32(bytes.data() + pos);
    const uint8_t* type = bytes.data() + pos + 4;
    // Image data is read piece by piece, never allocated whole.
    if (std::memcmp(type, "IDAT", 4) == 0) return true;
    if (length > PNG_UINT_31_MAX || bytes.size() - pos - 8 < size_t(length) + 4) {
      std::snprintf(error, sizeof error, "%.4s chunk claims %u bytes but the file holds only %zu more",
                    reinterpret_cast<const char*>(type), length, bytes.size() - pos - 8);
      return false;
    }
    pos += 12 + size_t(length);
  }
  return true;  // libpng itself reports the truncation
}

// `max_width`/`max_height`: the largest image this read may accept.
bool open_read(PngRead& c, png_uint_32 max_width, png_uint_32 max_height) {
  if (!chunks_before_image_data_fit(c.bytes, c.error)) return false;
  c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning);
  if (c.png) c.info = png_create_info_struct(c.png);
  if (!c.png || !c.info) {
    std::snprintf(c.error, sizeof c.error, "out of memory");
    return false;
  }
  png_set_read_fn(c.png, &c, on_read);
  png_set_user_limits(c.png, max_width, max_height);
  png_set_chunk_malloc_max(c.png, kChunkMallocLimit);
  png_set_chunk_cache_max(c.png, kChunkCacheLimit);
  // Text chunks are never used: skipped unread instead of kept in memory.
  static const png_byte kTextChunks[] = {'t', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0', 'i', 'T', 'X', 't', '\0'};
  png_set_keep_unknown_chunks(c.png, PNG_HANDLE_CHUNK_NEVER, kTextChunks, 3);
  return true;
}

bool safe_read_info(PngRead& c) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  png_read_info(c.png, c.info);
  return true;
}

bool safe_set_transforms_and_update(PngRead& c, int color_type, int bit_depth, bool expand_alpha) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  if (bit_depth == 16) png_set_strip_16(c.png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    if (expand_alpha) {
      png_set_palette_to_rgb(c.png);
      png_set_tRNS_to_alpha(c.png);
    } else if (bit_depth < 8) {
      png_set_packing(c.png);
    }
  } else {
    if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(c.png);
    if (expand_alpha) png_set_tRNS_to_alpha(c.png);
  }
  png_set_interlace_handling(c.png);
  png_read_update_info(c.png, c.info);
  return true;
}

bool safe_read_image(PngRead& c, png_bytepp rows) {
  if (setjmp(png_jmpbuf(c.png))) return false;
  png_read_image(c.png, rows);
  return true;
}

std::string fail_text(const PngRead& c) {
  return std::string("PNG: ") + (c.error[0] ? c.error : "invalid data");
}

// A palette whose tRNS makes exactly one index fully clear (and the rest opaque)
// stays a palette image with a transparent index; any other alpha expands to RGBA.
int single_clear_index(png_structp png, png_infop info) {
  png_bytep trans = nullptr;
  int n = 0;
  png_color_16p tc = nullptr;
  if (!png_get_tRNS(png, info, &trans, &n, &tc) || !trans) return -2;
  int clear = -1;
  for (int i = 0; i < n; ++i) {
    if (trans[i] == 255) continue;
    if (trans[i] != 0 || clear >= 0) return -2;
    clear = i;
  }
  return clear;
}

}  // namespace

Result<ImageHeader> png_header(Bytes bytes) {
  using R = Result<ImageHeader>;
  PngRead c(bytes);
  if (!open_read(c, kHeaderSideLimit, kHeaderSideLimit)) return R::fail(fail_text(c));
  if (!safe_read_info(c)) return R::fail(fail_text(c));
  ImageHeader h;
  h.format = ImageFormat::PNG;
  h.width = int(png_get_image_width(c.png, c.info));
  h.height = int(png_get_image_height(c.png, c.info));
  h.bit_depth = png_get_bit_depth(c.png, c.info);
  const int ct = png_get_color_type(c.png, c.info);
  const bool trns = png_get_valid(c.png, c.info, PNG_INFO_tRNS);
  h.has_alpha = trns || (ct & PNG_COLOR_MASK_ALPHA);
  switch (ct) {
    case PNG_COLOR_TYPE_GRAY: h.mode = trns ? Mode::LA : Mode::L; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: h.mode = Mode::LA; break;
    case PNG_COLOR_TYPE_RGB: h.mode = trns ? Mode::RGBA : Mode::RGB; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: h.mode = Mode::RGBA; break;
    case PNG_COLOR_TYPE_PALETTE:
      h.mode = (trns && single_clear_index(c.png, c.info) == -2) ? Mode::RGBA : Mode::P;
      break;
    default: return R::fail("PNG: unknown colour type");
  }
  return R::ok(h);
}

Result<Image> png_decode(Bytes bytes, const ImageHeader& h) {
  using R = Result<Image>;
  PngRead c(bytes);
  // The caller has judged this very size against its decode limits.
  if (!open_read(c, png_uint_32(h.width), png_uint_32(h.height))) return R::fail(fail_text(c));
  if (!safe_read_info(c)) return R::fail(fail_text(c));
  const int ct = png_get_color_type(c.png, c.info);
  const int depth = png_get_bit_depth(c.png, c.info);
  const bool trns = png_get_valid(c.png, c.info, PNG_INFO_tRNS);
  const bool expand_alpha = trns && h.mode != Mode::P;
  if (!safe_set_transforms_and_update(c, ct, depth, expand_alpha)) return R::fail(fail_text(c));
  const int w = int(png_get_image_width(c.png, c.info));
  const int hgt = int(png_get_image_height(c.png, c.info));
  if (w != h.width || hgt != h.height) return R::fail("PNG: size changed between header reads");
  if (int(png_get_channels(c.png, c.info)) != channels_of(h.mode) || png_get_bit_depth(c.png, c.info) != 8)
    return R::fail("PNG: unexpected sample layout");

  Image img = Image::create(h.mode, w, hgt);
  std::vector<png_bytep> rows(static_cast<size_t>(hgt));
  for (int y = 0; y < hgt; ++y) rows[size_t(y)] = img.mat.ptr<uint8_t>(y);
  if (h.mode == Mode::P) {
    png_colorp pal = nullptr;
    int n = 0;
    if (!png_get_PLTE(c.png, c.info, &pal, &n) || !pal) return R::fail("PNG: palette image without a palette");
    for (int i = 0; i < n; ++i) img.palette.insert(img.palette.end(), {pal[i].red, pal[i].green, pal[i].blue});
    if (trns) img.transparency = single_clear_index(c.png, c.info);
  }
  if (!safe_read_image(c, rows.data())) return R::fail(fail_text(c));
  return R::ok(std::move(img));
}

Result<Buffer> png_encode(const Image& image, const EncodeOptions& options) {
  PngWriteOptions png;
  png.level = options.png_compression;
  return encode_png(image, png);
}

}  // namespace kelvora::imaging::detail

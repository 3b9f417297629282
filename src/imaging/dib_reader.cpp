// The device-independent bitmap reader shared by the BMP codec and the icon
// reader: our own few checked lines (no OpenCV codec: its library brings a
// hundred more shared libraries into every program that decodes pictures, the
// 3D text worker program among them, and costs each start of one a third of a
// second).
#include "imaging/dib_reader.hpp"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdlib>
#include <string>

#include "imaging/convert.hpp"

namespace kelvora::imaging {
namespace {

using Bytes = std::span<const uint8_t>;

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;
constexpr uint32_t kCoreHeader = 12, kInfoHeader = 40, kLargestHeader = 124;

uint16_t u16(Bytes b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }
uint32_t u32(Bytes b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// Bytes of one row of `bits`-per-pixel pixels, padded to 4 bytes.
uint64_t row_stride(uint64_t width, int bits) { return (width * uint64_t(bits) + 31) / 32 * 4; }

uint64_t palette_end(const DibInfo& i) { return uint64_t(i.palette_at) + uint64_t(i.palette_count) * i.palette_entry; }

bool grey_palette(Bytes b, const DibInfo& i) {
  for (uint32_t k = 0; k < i.palette_count; ++k) {
    const uint8_t* e = &b[i.palette_at + size_t(k) * i.palette_entry];
    if (e[0] != e[1] || e[1] != e[2]) return false;
  }
  return true;
}

// The mode of the pixels as stored, before an icon's mask turns them RGBA.
Mode stored_mode(Bytes b, const DibInfo& i) {
  if (i.bit_count <= 8) return palette_end(i) <= b.size() && grey_palette(b, i) ? Mode::L : Mode::P;
  if ((i.bit_count == 32 || i.bit_count == 16) && i.masks[3] != 0) return Mode::RGBA;
  return Mode::RGB;
}

// A bitfield channel scaled to 0..255. A colour channel without a mask is 0;
// alpha without one is never read (the picture is then not RGBA).
struct Field {
  uint32_t mask = 0;
  int shift = 0;
  uint64_t max = 0;
  explicit Field(uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t get(uint32_t px) const {
    if (!mask) return 0;
    // 64 bits: a mask wider than 24 bits times 255 does not fit in 32.
    return uint8_t((uint64_t((px & mask) >> shift) * 255 + max / 2) / max);
  }
};

// Run-length encoded palette indices (8 or 4 bits) into `indices` (one
// byte per pixel, rows top first). Pixels the data skips (a delta, an early
// end of line or of the picture) keep index 0; runs past the row's end are
// cut off. Fails when the data ends before the picture's end marker while
// rows are still missing.
Status rle_indices(Bytes bytes, const DibInfo& i, const std::string& truncated_message, cv::Mat& indices) {
  const Status truncated = Status::failure(truncated_message);
  indices = cv::Mat(i.height, i.width, CV_8UC1, cv::Scalar(0));
  const bool four = i.compression == kRle4;
  size_t at = size_t(i.pixels_at);
  int64_t x = 0, y = 0;  // y counts rows in file order
  auto put = [&](uint8_t index) {
    if (x < i.width && y < i.height) indices.ptr<uint8_t>(int(i.top_down ? y : i.height - 1 - y))[x] = index;
    ++x;
  };
  while (y < i.height) {
    if (at + 2 > bytes.size()) return truncated;
    const uint8_t count = bytes[at], value = bytes[at + 1];
    at += 2;
    if (count > 0) {  // a run of one index (or two alternating nibbles)
      for (int k = 0; k < count; ++k) put(four ? uint8_t(k % 2 ? value & 0x0F : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of the picture
      break;
    } else if (value == 2) {  // move right and down
      if (at + 2 > bytes.size()) return truncated;
      x += bytes[at];
      y += bytes[at + 1];
      at += 2;
    } else {  // `value` literal indices, padded to an even number of bytes
      const size_t n = four ? (size_t(value) + 1) / 2 : value;
      if (at + n > bytes.size()) return truncated;
      for (int k = 0; k < value; ++k)
        put(four ? uint8_t(k % 2 ? bytes[at + k / 2] & 0x0F : bytes[at + k / 2] >> 4) : bytes[at + k]);
      at += n + (n % 2);
    }
  }
  return Status::success();
}

// The file's palette (BGR entries of 3 or 4 bytes) as the image's RGB triples.
void read_palette(Bytes bytes, const DibInfo& i, Image& img) {
  for (uint32_t k = 0; k < i.palette_count; ++k) {
    const uint8_t* e = &bytes[i.palette_at + size_t(k) * i.palette_entry];
    img.palette.insert(img.palette.end(), {e[2], e[1], e[0]});
  }
}

// The pixels as stored (L, P, RGB or RGBA), every byte range checked first.
Result<Image> decode_stored(Bytes bytes, const DibInfo& i, Mode mode, const std::string& label) {
  using R = Result<Image>;
  auto fail = [&](const std::string& m) { return R::fail(label + ": " + m); };
  if (i.bit_count <= 8 && palette_end(i) > bytes.size()) return fail("file is truncated (palette missing)");
  if (i.compression == kRle8 || i.compression == kRle4) {
    if (i.pixels_at < i.header_size || i.pixels_at > bytes.size()) return fail("invalid or truncated run-length data");
    cv::Mat indices;
    if (auto s = rle_indices(bytes, i, label + ": invalid or truncated run-length data", indices); !s)
      return R::fail(s.message);
    Image img = Image::create(mode, i.width, i.height);
    for (int row = 0; row < i.height; ++row) {
      const uint8_t* s = indices.ptr<uint8_t>(row);
      uint8_t* d = img.mat.ptr<uint8_t>(row);
      for (int x = 0; x < i.width; ++x) {
        const uint32_t idx = s[x] < i.palette_count ? s[x] : 0;
        d[x] = mode == Mode::L ? bytes[i.palette_at + size_t(idx) * i.palette_entry] : uint8_t(idx);
      }
    }
    if (mode == Mode::P) read_palette(bytes, i, img);
    return R::ok(std::move(img));
  }

  const uint64_t stride = row_stride(uint64_t(i.width), i.bit_count);
  if (i.pixels_at < i.header_size || i.pixels_at > bytes.size() ||
      stride * uint64_t(i.height) > bytes.size() - i.pixels_at)
    return fail("file is truncated (pixel data missing)");

  Image img = Image::create(mode, i.width, i.height);
  if (mode == Mode::P) read_palette(bytes, i, img);
  const Field fr(i.masks[0]), fg(i.masks[1]), fb(i.masks[2]), fa(i.masks[3]);
  const int ch = channels_of(mode);
  for (int row = 0; row < i.height; ++row) {
    const uint8_t* s = bytes.data() + i.pixels_at + stride * uint64_t(row);
    uint8_t* d = img.mat.ptr<uint8_t>(i.top_down ? row : i.height - 1 - row);
    for (int x = 0; x < i.width; ++x) {
      if (i.bit_count <= 8) {
        const int per_byte = 8 / i.bit_count;
        const int shift = 8 - i.bit_count * (x % per_byte + 1);
        uint32_t idx = (s[x / per_byte] >> shift) & ((1u << i.bit_count) - 1);
        if (idx >= i.palette_count) idx = 0;  // an index past the palette shows its first colour
        d[x] = mode == Mode::L ? bytes[i.palette_at + size_t(idx) * i.palette_entry] : uint8_t(idx);
      } else if (i.bit_count == 24) {
        const uint8_t* p = s + 3 * x;
        d[3 * x] = p[2], d[3 * x + 1] = p[1], d[3 * x + 2] = p[0];
      } else {
        const uint8_t* p = s + (i.bit_count / 8) * x;
        const uint32_t px = i.bit_count == 16 ? uint32_t(p[0] | (p[1] << 8))
                                              : uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) |
                                                    (uint32_t(p[3]) << 24);
        d[ch * x] = fr.get(px), d[ch * x + 1] = fg.get(px), d[ch * x + 2] = fb.get(px);
        if (ch == 4) d[4 * x + 3] = fa.get(px);
      }
    }
  }
  return R::ok(std::move(img));
}

}  // namespace

Result<DibInfo> read_dib_header(Bytes b, const DibOptions& o) {
  using R = Result<DibInfo>;
  const std::string label = o.label;
  auto fail = [&](const std::string& m) { return R::fail(label + ": " + m); };
  const std::string truncated = "file is truncated in its header";
  if (b.size() < 4) return fail(truncated);
  DibInfo i;
  i.header_size = u32(b, 0);
  int64_t stored_height = 0;
  if (i.header_size == kCoreHeader) {  // BITMAPCOREHEADER: unsigned 16-bit sizes, 3-byte palette entries
    if (b.size() < kCoreHeader) return fail(truncated);
    i.width = u16(b, 4);
    stored_height = u16(b, 6);
    i.bit_count = u16(b, 10);
    i.palette_entry = 3;
  } else if (i.header_size >= kInfoHeader && i.header_size <= kLargestHeader) {  // BITMAPINFOHEADER and later
    if (b.size() < i.header_size) return fail(truncated);
    i.width = int32_t(u32(b, 4));
    const int32_t h = int32_t(u32(b, 8));
    if (h == INT32_MIN) return fail("invalid height");
    i.top_down = h < 0;
    stored_height = std::abs(h);
    i.bit_count = u16(b, 14);
    i.compression = u32(b, 16);
    i.palette_count = u32(b, 32);
  } else {
    return fail("unknown header size " + std::to_string(i.header_size));
  }
  if (o.doubled_height) {
    if (stored_height % 2 != 0) return fail("the stored height " + std::to_string(stored_height) +
                                            " is odd (it counts the picture's rows and the mask's)");
    stored_height /= 2;
  }
  i.height = int(stored_height);
  if (i.width <= 0 || i.height <= 0) return fail("header declares an empty image");
  if (o.max_side > 0 && (i.width > o.max_side || i.height > o.max_side))
    return fail(std::to_string(i.width) + "x" + std::to_string(i.height) + " is too large (at most " +
                std::to_string(o.max_side) + " a side)");
  switch (i.bit_count) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return fail("unsupported bit depth " + std::to_string(i.bit_count));
  }
  switch (i.compression) {
    case kRgb: break;
    case kRle8: case kRle4:
      if ((i.compression == kRle8 && i.bit_count != 8) || (i.compression == kRle4 && i.bit_count != 4))
        return fail("run-length data needs 8 or 4 bits");
      if (o.and_mask) return fail("run-length data is not read in icons");
      break;
    case kBitfields: case kAlphaBitfields:
      if (i.bit_count != 16 && i.bit_count != 32) return fail("bitfields need 16 or 32 bits");
      break;
    default: return fail("unsupported compression " + std::to_string(i.compression));
  }

  // The colour masks of BI_(ALPHA)BITFIELDS sit at byte 40: inside a header of
  // 52 bytes or more (the alpha mask from 56), else right after it.
  uint64_t masks_end = i.header_size;
  if (i.compression == kBitfields || i.compression == kAlphaBitfields) {
    const bool alpha = i.compression == kAlphaBitfields || i.header_size >= 56;
    const uint64_t end = kInfoHeader + (alpha ? 16 : 12);
    if (b.size() < end) return fail(truncated);
    for (int k = 0; k < (alpha ? 4 : 3); ++k) i.masks[k] = u32(b, kInfoHeader + 4 * size_t(k));
    masks_end = std::max(masks_end, end);
  } else if (i.bit_count == 16) {
    i.masks[0] = 0x7C00, i.masks[1] = 0x03E0, i.masks[2] = 0x001F;  // 5-5-5
  } else if (i.bit_count == 32) {
    i.masks[0] = 0xFF0000, i.masks[1] = 0xFF00, i.masks[2] = 0xFF;
    if (o.rgb32_alpha) i.masks[3] = 0xFF000000;
  }
  uint64_t packed_pixels = masks_end;
  if (i.bit_count <= 8) {
    if (i.palette_count == 0 || i.palette_count > (1u << i.bit_count)) i.palette_count = 1u << i.bit_count;
    i.palette_at = uint32_t(masks_end);
    packed_pixels = palette_end(i);
  } else {
    i.palette_count = 0;
  }
  i.pixels_at = o.pixel_offset ? *o.pixel_offset : packed_pixels;
  i.mode = o.and_mask ? Mode::RGBA : stored_mode(b, i);
  return R::ok(i);
}

Result<Image> decode_dib(Bytes bytes, const DibOptions& o) {
  using R = Result<Image>;
  auto header = read_dib_header(bytes, o);
  if (!header) return R::fail(header.error());
  const DibInfo& i = *header;
  const std::string label = o.label;
  const Mode stored = stored_mode(bytes, i);
  auto decoded = decode_stored(bytes, i, stored, label);
  if (!decoded || !o.and_mask) return decoded;

  // An icon: alpha from the pixels when they carry any, else from the AND mask.
  Image img = std::move(*decoded);
  bool any_alpha = false;
  if (img.mode == Mode::RGBA)
    for (int y = 0; y < i.height && !any_alpha; ++y) {
      const uint8_t* p = img.mat.ptr<uint8_t>(y);
      for (int x = 0; x < i.width && !any_alpha; ++x) any_alpha = p[4 * x + 3] != 0;
    }
  if (img.mode != Mode::RGBA) img = convert(img, Mode::RGBA);
  if (any_alpha) return R::ok(std::move(img));
  const uint64_t colour_end = i.pixels_at + row_stride(uint64_t(i.width), i.bit_count) * uint64_t(i.height);
  const uint64_t mask_stride = row_stride(uint64_t(i.width), 1);
  const bool has_mask = colour_end <= bytes.size() && mask_stride * uint64_t(i.height) <= bytes.size() - colour_end;
  for (int row = 0; row < i.height; ++row) {
    const uint8_t* m = has_mask ? bytes.data() + colour_end + mask_stride * uint64_t(row) : nullptr;
    uint8_t* d = img.mat.ptr<uint8_t>(i.top_down ? row : i.height - 1 - row);
    for (int x = 0; x < i.width; ++x) d[4 * x + 3] = m && ((m[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;
  }
  return R::ok(std::move(img));
}

}  // namespace kelvora::imaging

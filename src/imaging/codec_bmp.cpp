// BMP: header, uncompressed and run-length encoded pixels read by our own
// few checked lines. (No OpenCV codec: its library brings a hundred more
// shared libraries into every program that decodes pictures, the 3D text
// worker program among them, and costs each start of one a third of a second.)
#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"

#include <opencv2/imgproc.hpp>

#include <bit>
#include <climits>
#include <cstdlib>

namespace kelvora::imaging::detail {
namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

struct BmpInfo {
  uint32_t data_offset = 0;
  uint32_t dib_size = 0;
  int width = 0, height = 0;
  bool top_down = false;
  int bpp = 0;
  uint32_t compression = kRgb;
  uint32_t palette_offset = 0, palette_count = 0, palette_entry = 4;
  uint32_t masks[4] = {0, 0, 0, 0};  // R, G, B, A
};

Result<BmpInfo> parse(Bytes b) {
  using R = Result<BmpInfo>;
  if (b.size() < 26) return R::fail("BMP: file is truncated in its header");
  BmpInfo i;
  i.data_offset = le32(&b[10]);
  i.dib_size = le32(&b[14]);
  if (i.dib_size == 12) {
    i.width = le16(&b[18]);
    i.height = le16(&b[20]);
    i.bpp = le16(&b[24]);
    i.palette_entry = 3;
  } else if (i.dib_size >= 40 && i.dib_size <= 124) {
    if (b.size() < 14 + size_t(i.dib_size)) return R::fail("BMP: file is truncated in its header");
    i.width = int32_t(le32(&b[18]));
    const int32_t h = int32_t(le32(&b[22]));
    if (h == INT32_MIN) return R::fail("BMP: invalid height");
    i.top_down = h < 0;
    i.height = std::abs(h);
    i.bpp = le16(&b[28]);
    i.compression = le32(&b[30]);
    i.palette_count = le32(&b[46]);
    if (i.compression == kBitfields || i.compression == kAlphaBitfields) {
      const size_t at = 14 + 40;
      const int n = i.dib_size > 40 ? 4 : (i.compression == kAlphaBitfields ? 4 : 3);
      if (b.size() < at + 4 * size_t(n)) return R::fail("BMP: file is truncated in its header");
      for (int k = 0; k < n; ++k) i.masks[k] = le32(&b[at + 4 * size_t(k)]);
      if (i.dib_size < 56 && i.compression == kBitfields) i.masks[3] = 0;
    }
  } else {
    return R::fail("BMP: unknown header size " + std::to_string(i.dib_size));
  }
  if (i.width <= 0 || i.height <= 0) return R::fail("BMP: header declares an empty image");
  switch (i.bpp) {
    case 1: case 4: case 8: case 16: case 24: case 32: break;
    default: return R::fail("BMP: unsupported bit depth " + std::to_string(i.bpp));
  }
  if (i.bpp <= 8) {
    if (i.palette_count == 0 || i.palette_count > (1u << i.bpp)) i.palette_count = 1u << i.bpp;
    i.palette_offset = 14 + i.dib_size;
    if (i.dib_size == 40 && (i.compression == kBitfields || i.compression == kAlphaBitfields))
      i.palette_offset += i.compression == kAlphaBitfields ? 16 : 12;
  }
  if (i.compression == kRgb && i.bpp == 16) i.masks[0] = 0x7C00, i.masks[1] = 0x03E0, i.masks[2] = 0x001F;
  if (i.compression == kRgb && i.bpp == 32) i.masks[0] = 0xFF0000, i.masks[1] = 0xFF00, i.masks[2] = 0xFF;
  return R::ok(i);
}

bool grey_palette(Bytes b, const BmpInfo& i) {
  for (uint32_t k = 0; k < i.palette_count; ++k) {
    const uint8_t* e = &b[i.palette_offset + k * i.palette_entry];
    if (e[0] != e[1] || e[1] != e[2]) return false;
  }
  return true;
}

Mode mode_of(Bytes b, const BmpInfo& i) {
  if (i.bpp <= 8) {
    const size_t end = size_t(i.palette_offset) + size_t(i.palette_count) * i.palette_entry;
    return end <= b.size() && grey_palette(b, i) ? Mode::L : Mode::P;
  }
  if ((i.bpp == 32 || i.bpp == 16) && i.masks[3] != 0) return Mode::RGBA;
  return Mode::RGB;
}

// A bitfield channel scaled to 0..255.
struct Field {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;
  explicit Field(uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  uint8_t get(uint32_t px) const {
    if (!mask) return 255;
    return uint8_t((((px & mask) >> shift) * 255 + max / 2) / max);
  }
};

// The file's palette (BGR entries of 3 or 4 bytes) as the image's RGB triples.
void read_palette(Bytes bytes, const BmpInfo& i, Image& img) {
  for (uint32_t k = 0; k < i.palette_count; ++k) {
    const uint8_t* e = &bytes[i.palette_offset + k * i.palette_entry];
    img.palette.insert(img.palette.end(), {e[2], e[1], e[0]});
  }
}

// Run-length encoded palette indices (8 or 4 bits) into `indices` (one
// byte per pixel, rows top first). Pixels the data skips (a delta, an early
// end of line or of the picture) keep index 0; runs past the row's end are
// cut off. Fails when the data ends before the picture's end marker while
// rows are still missing.
Status rle_indices(Bytes bytes, const BmpInfo& i, cv::Mat& indices) {
  const Status truncated = Status::failure("BMP: invalid or truncated run-length data");
  if (i.data_offset < 14 + i.dib_size || i.data_offset > bytes.size()) return truncated;
  indices = cv::Mat(i.height, i.width, CV_8UC1, cv::Scalar(0));
  const bool four = i.compression == kRle4;
  size_t at = i.data_offset;
  int x = 0, y = 0;  // y counts rows in file order
  auto put = [&](uint8_t index) {
    if (x < i.width && y < i.height) indices.ptr<uint8_t>(i.top_down ? y : i.height - 1 - y)[x] = index;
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

}  // namespace

Result<ImageHeader> bmp_header(Bytes bytes) {
  auto info = parse(bytes);
  if (!info) return Result<ImageHeader>::fail(info.error());
  ImageHeader h;
  h.format = ImageFormat::BMP;
  h.width = info->width;
  h.height = info->height;
  h.bit_depth = info->bpp <= 8 ? info->bpp : 8;
  h.mode = mode_of(bytes, *info);
  h.has_alpha = h.mode == Mode::RGBA;
  return Result<ImageHeader>::ok(h);
}

Result<Image> bmp_decode(Bytes bytes, const ImageHeader& h) {
  using R = Result<Image>;
  auto parsed = parse(bytes);
  if (!parsed) return R::fail(parsed.error());
  const BmpInfo& i = *parsed;
  const bool rle = (i.compression == kRle8 && i.bpp == 8) || (i.compression == kRle4 && i.bpp == 4);
  if (i.compression == kRle8 || i.compression == kRle4) {
    if (!rle) return R::fail("BMP: run-length data needs 8 or 4 bits");
    if (size_t(i.palette_offset) + size_t(i.palette_count) * i.palette_entry > bytes.size())
      return R::fail("BMP: file is truncated (palette missing)");
    cv::Mat indices;
    if (auto s = rle_indices(bytes, i, indices); !s) return R::fail(s.message);
    Image img = Image::create(h.mode, i.width, i.height);
    for (int row = 0; row < i.height; ++row) {
      const uint8_t* s = indices.ptr<uint8_t>(row);
      uint8_t* d = img.mat.ptr<uint8_t>(row);
      for (int x = 0; x < i.width; ++x) {
        const uint32_t idx = s[x] < i.palette_count ? s[x] : 0;
        d[x] = h.mode == Mode::L ? bytes[i.palette_offset + idx * i.palette_entry] : uint8_t(idx);
      }
    }
    if (h.mode == Mode::P) read_palette(bytes, i, img);
    return R::ok(std::move(img));
  }
  if (i.compression != kRgb && i.compression != kBitfields && i.compression != kAlphaBitfields)
    return R::fail("BMP: unsupported compression " + std::to_string(i.compression));
  if ((i.compression != kRgb) && i.bpp != 16 && i.bpp != 32) return R::fail("BMP: bitfields need 16 or 32 bits");

  const uint64_t stride = (uint64_t(i.width) * uint64_t(i.bpp) + 31) / 32 * 4;
  const uint64_t need = uint64_t(i.data_offset) + stride * uint64_t(i.height);
  if (i.data_offset < 14 + i.dib_size || need > bytes.size()) return R::fail("BMP: file is truncated (pixel data missing)");
  if (i.bpp <= 8 && size_t(i.palette_offset) + size_t(i.palette_count) * i.palette_entry > bytes.size())
    return R::fail("BMP: file is truncated (palette missing)");

  Image img = Image::create(h.mode, i.width, i.height);
  if (h.mode == Mode::P) read_palette(bytes, i, img);
  const Field fr(i.masks[0]), fg(i.masks[1]), fb(i.masks[2]), fa(i.masks[3]);
  for (int row = 0; row < i.height; ++row) {
    const uint8_t* s = bytes.data() + i.data_offset + stride * uint64_t(row);
    uint8_t* d = img.mat.ptr<uint8_t>(i.top_down ? row : i.height - 1 - row);
    for (int x = 0; x < i.width; ++x) {
      if (i.bpp <= 8) {
        const int per_byte = 8 / i.bpp;
        const int shift = 8 - i.bpp * (x % per_byte + 1);
        uint32_t idx = (s[x / per_byte] >> shift) & ((1u << i.bpp) - 1);
        if (idx >= i.palette_count) idx = 0;
        if (h.mode == Mode::L) d[x] = bytes[i.palette_offset + idx * i.palette_entry];
        else d[x] = uint8_t(idx);
      } else if (i.bpp == 24) {
        const uint8_t* p = s + 3 * x;
        d[3 * x] = p[2], d[3 * x + 1] = p[1], d[3 * x + 2] = p[0];
      } else {
        const uint32_t px = i.bpp == 16 ? le16(s + 2 * x) : le32(s + 4 * x);
        const int ch = channels_of(h.mode);
        d[ch * x] = fr.get(px), d[ch * x + 1] = fg.get(px), d[ch * x + 2] = fb.get(px);
        if (ch == 4) d[4 * x + 3] = fa.get(px);
      }
    }
  }
  return R::ok(std::move(img));
}

namespace {
void put16(Buffer& b, uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void put32(Buffer& b, uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
}
}  // namespace

Result<Buffer> bmp_encode(const Image& image, const EncodeOptions&) {
  using R = Result<Buffer>;
  Image img = image;
  if (img.mode == Mode::LA) img = convert(image, Mode::RGBA);
  const int w = img.width(), h = img.height();
  const bool alpha = img.mode == Mode::RGBA;
  const int bpp = img.mode == Mode::L || img.mode == Mode::P ? 8 : (alpha ? 32 : 24);
  const uint64_t stride = (uint64_t(w) * uint64_t(bpp) + 31) / 32 * 4;
  const uint32_t dib = alpha ? 108 : 40;
  std::vector<uint8_t> pal;  // RGB triples
  if (img.mode == Mode::L) {
    for (int k = 0; k < 256; ++k) pal.insert(pal.end(), {uint8_t(k), uint8_t(k), uint8_t(k)});
  } else if (img.mode == Mode::P) {
    pal = img.palette;
    double mx = 0;
    cv::minMaxLoc(img.mat, nullptr, &mx);
    pal.resize(std::max(pal.size(), size_t(mx + 1) * 3), 0);
    pal.resize(std::min<size_t>(pal.size(), 768));
  }
  const uint64_t offset = 14 + dib + pal.size() / 3 * 4;
  const uint64_t total = offset + stride * uint64_t(h);
  if (total > 0xFFFFFFFFu) return R::fail("BMP: image too large for the format");
  Buffer b;
  b.reserve(size_t(total));
  b.push_back('B'), b.push_back('M');
  put32(b, uint32_t(total));
  put32(b, 0);
  put32(b, uint32_t(offset));
  put32(b, dib);
  put32(b, uint32_t(w));
  put32(b, uint32_t(h));  // bottom-up, as most readers expect
  put16(b, 1);
  put16(b, uint16_t(bpp));
  put32(b, alpha ? kBitfields : kRgb);
  put32(b, uint32_t(stride * uint64_t(h)));
  put32(b, 2835), put32(b, 2835);  // 72 dpi
  put32(b, uint32_t(pal.size() / 3));
  put32(b, 0);
  if (alpha) {
    put32(b, 0x00FF0000), put32(b, 0x0000FF00), put32(b, 0x000000FF), put32(b, 0xFF000000);
    put32(b, 0x57696E20);  // colour space "Win "
    for (int k = 0; k < 12; ++k) put32(b, 0);  // endpoints and gamma, unused
  }
  for (size_t k = 0; k < pal.size() / 3; ++k) b.insert(b.end(), {pal[3 * k + 2], pal[3 * k + 1], pal[3 * k], 0});
  for (int row = h - 1; row >= 0; --row) {
    const uint8_t* s = img.mat.ptr<uint8_t>(row);
    const size_t start = b.size();
    if (bpp == 8) {
      b.insert(b.end(), s, s + w);
    } else if (bpp == 24) {
      for (int x = 0; x < w; ++x) b.insert(b.end(), {s[3 * x + 2], s[3 * x + 1], s[3 * x]});
    } else {
      for (int x = 0; x < w; ++x) b.insert(b.end(), {s[4 * x + 2], s[4 * x + 1], s[4 * x], s[4 * x + 3]});
    }
    b.resize(start + size_t(stride), 0);
  }
  return R::ok(std::move(b));
}

}  // namespace kelvora::imaging::detail

// BMP: the 14-byte file header, then the device-independent bitmap after it,
// read by the one DIB reader (imaging/dib_reader.hpp) that icons use too.
#include "imaging/codec_internal.hpp"
#include "imaging/convert.hpp"
#include "imaging/dib_reader.hpp"

#include <opencv2/imgproc.hpp>

namespace kelvora::imaging::detail {
namespace {

constexpr uint32_t kRgb = 0, kBitfields = 3;
constexpr size_t kFileHeader = 14;

struct Dib {
  Bytes bytes;
  DibOptions options;
};

// The bitmap after the file header, and where the file header says its
// pixels start (bfOffBits, counted from the bitmap's first byte; an offset
// inside the file header becomes 0, which the reader refuses as lying inside
// the bitmap's own header).
Result<Dib> file_dib(Bytes b) {
  if (b.size() < kFileHeader) return Result<Dib>::fail("BMP: file is truncated in its header");
  const uint32_t data_offset = le32(&b[10]);
  Dib d;
  d.bytes = b.subspan(kFileHeader);
  d.options.pixel_offset = data_offset >= kFileHeader ? data_offset - kFileHeader : 0;
  return Result<Dib>::ok(d);
}

}  // namespace

Result<ImageHeader> bmp_header(Bytes bytes) {
  auto dib = file_dib(bytes);
  if (!dib) return Result<ImageHeader>::fail(dib.error());
  auto info = read_dib_header(dib->bytes, dib->options);
  if (!info) return Result<ImageHeader>::fail(info.error());
  ImageHeader h;
  h.format = ImageFormat::BMP;
  h.width = info->width;
  h.height = info->height;
  h.bit_depth = info->sample_bits();
  h.mode = info->mode;
  h.has_alpha = h.mode == Mode::RGBA;
  return Result<ImageHeader>::ok(h);
}

Result<Image> bmp_decode(Bytes bytes, const ImageHeader&) {
  auto dib = file_dib(bytes);
  if (!dib) return Result<Image>::fail(dib.error());
  return decode_dib(dib->bytes, dib->options);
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

// The one DIB reader behind the BMP codec and the icon reader: every bit
// depth, compression and row order it reads, the icon options (doubled
// height, AND mask, alpha in 32-bit BI_RGB), and truncated or hostile
// headers, each of which must give an error and never a read outside the
// bytes.
#include "imaging/dib_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "imaging/convert.hpp"
#include "support/dib_builder.hpp"

namespace kelvora::imaging {
namespace {

using testing::dib::Buf;
using testing::dib::Bitmap;
using testing::dib::build;

// Values of the header's compression field. The bitfield kinds take their colour layout from
// masks: three for kBitfields, with a fourth for alpha in the longer headers, and four for
// kAlphaBitfields.
constexpr uint32_t kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;
constexpr std::array<uint8_t, 3> K{0, 0, 0}, W{255, 255, 255}, R{255, 0, 0}, G{0, 255, 0}, B{0, 0, 255},
    grey{128, 128, 128};

// One letter per RGBA pixel in the expected pictures.
const std::map<char, cv::Vec4b>& legend() {
  // The values must stay distinct, since letters() looks a pixel up by value and would otherwise
  // pick one of two letters by key order. Clear pixels get letters by the colour beneath, so '.'
  // (clear black) and 'r' (clear red) tell apart whether that colour was kept.
  static const std::map<char, cv::Vec4b> m = {
      {'K', {0, 0, 0, 255}},       {'W', {255, 255, 255, 255}}, {'R', {255, 0, 0, 255}},
      {'G', {0, 255, 0, 255}},     {'B', {0, 0, 255, 255}},     {'Y', {255, 255, 0, 255}},
      {'C', {0, 255, 255, 255}},   {'g', {128, 128, 128, 255}}, {'m', {128, 0, 0, 255}},
      {'h', {0, 255, 0, 128}},     {'q', {255, 0, 0, 128}},     {'.', {0, 0, 0, 0}},
      {'r', {255, 0, 0, 0}},       {'x', {0, 255, 0, 0}},       {'b', {0, 0, 255, 0}},
      {'w', {255, 255, 255, 0}},
  };
  return m;
}

// The picture as rows of legend letters, top row first ('?' for a pixel not in the legend).
std::vector<std::string> letters(const Image& img) {
  // Going through RGBA lets one legend serve palette, grey and colour pictures. It also means that
  // palette pictures are compared by the colours shown, not by their indices.
  const Image rgba = img.mode == Mode::RGBA ? img : convert(img, Mode::RGBA);
  std::vector<std::string> rows;
  for (int y = 0; y < rgba.height(); ++y) {
    std::string row;
    for (int x = 0; x < rgba.width(); ++x) {
      char c = '?';
      for (const auto& [k, v] : legend())
        if (v == rgba.mat.at<cv::Vec4b>(y, x)) c = k;
      row += c;
    }
    rows.push_back(row);
  }
  return rows;
}

// Describes one bitmap for the builder and the picture it must decode to. Cases that leave out the
// width or height rely on the builder's defaults, which the expected rows show to be 2.
struct Case {
  const char* name;
  Bitmap bitmap;
  Mode mode;
  std::vector<std::string> rows;  // top row first
};

// 32-bit pixels for the alpha cases, rows bottom-up: B G R A bytes.
const Buf kBgra = {0, 0, 255, 0, 0, 255, 0, 128, /* top */ 255, 0, 0, 255, 255, 255, 255, 255};

// Pixel bytes are in file order: bottom row first unless the height is negative, with uncompressed
// rows padded to four bytes. In the 1-bit case 0xA0 is 101 in its top bits, giving the bottom row
// RKR, and 0x40 is 010, giving KRK above it. With 4-4-4-4 masks the pixel bytes 00 FF form 0xFF00,
// alpha 15 and red 15, which scale to 255 each and show as R. With a red mask 32 bits wide,
// 0x80000000 is half of the range and gives 128, the letter m. The cut test below needs bitmaps
// without spare bytes at the end.
const std::vector<Case>& plain_cases() {
  static const std::vector<Case> cases = {
      {"1 bit, palette, padded rows",
       {.width = 3, .bits = 1, .palette = {K, R}, .pixels = {0xA0, 0, 0, 0, 0x40, 0, 0, 0}},
       Mode::P, {"KRK", "RKR"}},
      {"4 bits, palette of 4",
       {.width = 3, .bits = 4, .colours_used = 4, .palette = {K, R, G, B}, .pixels = {0x12, 0x30, 0, 0, 0x30, 0x20, 0, 0}},
       Mode::P, {"BKG", "RGB"}},
      {"8 bits, grey palette: L",
       {.width = 3, .bits = 8, .colours_used = 3, .palette = {K, grey, W}, .pixels = {2, 1, 0, 0, 0, 0, 2, 0}},
       Mode::L, {"KKW", "WgK"}},
      {"8 bits, an index past the palette shows its first colour",
       {.width = 3, .bits = 8, .colours_used = 2, .palette = {R, G}, .pixels = {0, 1, 5, 0, 1, 1, 1, 0}},
       Mode::P, {"GGG", "RGR"}},
      {"16 bits, BI_RGB 5-5-5",
       {.width = 3, .bits = 16, .pixels = {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0, 0, 0xFF, 0x7F, 0, 0, 0x00, 0x7C, 0, 0}},
       Mode::RGB, {"WKR", "RGB"}},
      {"16 bits, BI_BITFIELDS 5-6-5",
       {.width = 3, .bits = 16, .compression = kBitfields, .masks = {0xF800, 0x07E0, 0x001F},
        .pixels = {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0, 0, 0x1F, 0x00, 0xE0, 0x07, 0x00, 0xF8, 0, 0}},
       Mode::RGB, {"BGR", "RGB"}},
      {"16 bits, BI_ALPHABITFIELDS 4-4-4-4",
       {.width = 3, .bits = 16, .compression = kAlphaBitfields, .masks = {0x0F00, 0x00F0, 0x000F, 0xF000},
        .pixels = {0x00, 0xFF, 0, 0, 0x00, 0x0F, 0, 0, 0xF0, 0xF0, 0x0F, 0xF0, 0xFF, 0xFF, 0, 0}},
       Mode::RGBA, {"GBW", "R.r"}},
      {"24 bits, bottom-up",
       {.width = 3, .bits = 24, .pixels = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0,
                                           255, 255, 255, 0, 0, 0, 0, 255, 255, 0, 0, 0}},
       Mode::RGB, {"WKY", "RGB"}},
      {"24 bits, top-down",
       {.width = 3, .height = -2, .bits = 24, .pixels = {0, 0, 255, 0, 255, 0, 255, 0, 0, 0, 0, 0,
                                                         255, 255, 255, 0, 0, 0, 0, 255, 255, 0, 0, 0}},
       Mode::RGB, {"RGB", "WKY"}},
      {"24 bits, 124-byte header", {.header = 124, .width = 1, .height = 1, .bits = 24, .pixels = {0, 255, 255, 0}},
       Mode::RGB, {"Y"}},
      {"32 bits, BI_RGB: the fourth byte is unused", {.bits = 32, .pixels = kBgra}, Mode::RGB, {"BW", "RG"}},
      {"32 bits, BI_BITFIELDS in a 108-byte header, with alpha",
       {.header = 108, .bits = 32, .compression = kBitfields, .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .pixels = kBgra},
       Mode::RGBA, {"BW", "rh"}},
      {"32 bits, BI_BITFIELDS after a 40-byte header, masks in another order",
       {.bits = 32, .compression = kBitfields, .masks = {0xFF, 0xFF00, 0xFF0000}, .pixels = kBgra},
       Mode::RGB, {"RW", "BG"}},
      {"32 bits, BI_ALPHABITFIELDS after a 40-byte header",
       {.bits = 32, .compression = kAlphaBitfields, .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .pixels = kBgra},
       Mode::RGBA, {"BW", "rh"}},
      {"32 bits, a colour without a mask is 0",
       {.bits = 32, .compression = kBitfields, .masks = {0, 0xFF00, 0xFF}, .pixels = kBgra}, Mode::RGB, {"BC", "KG"}},
      {"32 bits, a mask 32 bits wide",
       {.width = 2, .height = 1, .bits = 32, .compression = kBitfields, .masks = {0xFFFFFFFF, 0, 0},
        .pixels = {0, 0, 0, 0x80, 0xFF, 0xFF, 0xFF, 0xFF}},
       Mode::RGB, {"mR"}},
      {"32 bits, 52-byte header: the masks inside it, no alpha",
       {.header = 52, .width = 2, .height = 1, .bits = 32, .compression = kBitfields,
        .masks = {0xFF0000, 0xFF00, 0xFF}, .pixels = {0, 0, 255, 128, 255, 0, 0, 0}},
       Mode::RGB, {"RB"}},
      {"32 bits, 56-byte header: the alpha mask inside it",
       {.header = 56, .width = 2, .height = 1, .bits = 32, .compression = kBitfields,
        .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .pixels = {0, 0, 255, 128, 255, 0, 0, 0}},
       Mode::RGBA, {"qb"}},
      {"12-byte core header, 4 bits, 3-byte palette entries",
       {.header = 12, .width = 3, .bits = 4,
        .palette = {R, G, B, K, K, K, K, K, K, K, K, K, K, K, K, K}, .pixels = {0x01, 0x20, 0, 0, 0x22, 0x30, 0, 0}},
       Mode::P, {"BBK", "RGB"}},
      {"BI_RLE8: run, literal, end of picture",
       {.width = 3, .bits = 8, .compression = kRle8, .colours_used = 3, .palette = {K, R, G},
        .pixels = {3, 1, 0, 0, 0, 3, 2, 0, 2, 0, 0, 1}},
       Mode::P, {"GKG", "RRR"}},
      {"BI_RLE4: alternating run, run, end of picture",
       {.width = 3, .bits = 4, .compression = kRle4, .colours_used = 3, .palette = {K, R, G},
        .pixels = {3, 0x12, 0, 0, 3, 0x22, 0, 1}},
       Mode::P, {"GGG", "RGR"}},
  };
  // The list is static, so the reference handed to both tests stays valid and the bitmaps are set
  // up once.
  return cases;
}

// Reads each bitmap in three ways: header alone, whole with default options, and whole with the
// pixel position given. The header must already announce the size and mode that decoding then
// delivers.
TEST(DibReader, EveryDepthCompressionAndRowOrder) {
  for (const Case& c : plain_cases()) {
    SCOPED_TRACE(c.name);
    const Buf bytes = build(c.bitmap);
    auto info = read_dib_header(bytes);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->width, c.bitmap.width);
    // A negative stored height marks top-down rows; the reader reports the row count without the
    // sign.
    EXPECT_EQ(info->height, std::abs(c.bitmap.height));
    EXPECT_EQ(info->mode, c.mode);
    auto img = decode_dib(bytes);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->mode, c.mode);
    EXPECT_EQ(letters(*img), c.rows);
    // The same bitmap in a BMP file, its pixels where the file header says.
    const uint32_t pixels_at = uint32_t(bytes.size() - c.bitmap.pixels.size());
    // The pixels are the last bytes of the built bitmap, so its size less theirs is where they
    // start: 64 - 24 = 40 for the bottom-up 24-bit case. Giving that position outright must not
    // change the picture.
    DibOptions at;
    at.pixel_offset = pixels_at;
    auto placed = decode_dib(bytes, at);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(letters(*placed), c.rows);
  }
}

// Works because the last byte of each plain bitmap is required, even when it is row padding or
// part of the run-length end marker. A new plain case with unneeded trailing bytes would fail
// here.
TEST(DibReader, EveryCutOfAGoodBitmapIsRefused) {
  for (const Case& c : plain_cases()) {
    SCOPED_TRACE(c.name);
    const Buf bytes = build(c.bitmap);
    for (size_t n = 0; n < bytes.size(); ++n) {
      // A separate copy of exactly n bytes means that a read past the cut also leaves the buffer,
      // where a memory checker can see it.
      const Buf cut(bytes.begin(), bytes.begin() + long(n));
      auto img = decode_dib(cut);
      EXPECT_FALSE(img) << "cut to " << n << " of " << bytes.size() << " bytes";
      if (!img) {
        // rfind with position 0 can match just at the start, so this is a prefix test: plain
        // bitmaps report their errors under "BMP: ".
        EXPECT_EQ(img.error().rfind("BMP: ", 0), 0u) << img.error();
      }
    }
  }
}

// 2x2 icon bitmaps: the stored height doubled, an AND mask after the colour rows.
const std::vector<Case>& icon_cases() {
  // Appends the AND mask to a copy of the colour rows. The mask holds one bit per pixel, leftmost
  // pixel in the top bit, with its rows padded to four bytes and in the same order as the colour
  // rows; a set bit makes the pixel clear. In the 1-bit case the top row's 0x80 clears its first
  // pixel, so KW becomes .W, while the bottom row's 0 leaves WK alone.
  auto with_mask = [](Buf pixels, std::initializer_list<uint8_t> mask) {
    pixels.insert(pixels.end(), mask);
    return pixels;
  };
  static const std::vector<Case> cases = {
      {"32 bits with alpha: the mask is not used",
       {.height = 4, .bits = 32, .pixels = with_mask({255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255, 0, 255, 0, 128},
                                                     {0xFF, 0, 0, 0, 0xFF, 0, 0, 0})},
       Mode::RGBA, {"Rh", "B."}},
      {"32 bits, every alpha 0: the mask gives the transparency",
       {.height = 4, .bits = 32, .pixels = with_mask({255, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 255, 0},
                                                     {0x40, 0, 0, 0, 0x80, 0, 0, 0})},
       Mode::RGBA, {"rW", "Bx"}},
      {"24 bits with a mask",
       {.height = 4, .bits = 24, .pixels = with_mask({0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0},
                                                     {0x80, 0, 0, 0, 0x40, 0, 0, 0})},
       Mode::RGBA, {"Bw", "rG"}},
      {"1 bit with a mask",
       {.height = 4, .bits = 1, .palette = {K, W}, .pixels = with_mask({0x80, 0, 0, 0, 0x40, 0, 0, 0},
                                                                       {0, 0, 0, 0, 0x80, 0, 0, 0})},
       Mode::RGBA, {".W", "WK"}},
      {"8 bits, an index past the palette shows its first colour",
       {.height = 4, .bits = 8, .colours_used = 2, .palette = {R, G},
        .pixels = with_mask({9, 1, 0, 0, 1, 1, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0})},
       Mode::RGBA, {"GG", "RG"}},
      {"no mask after the colour rows: every pixel shown",
       {.height = 4, .bits = 24, .pixels = {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0}},
       Mode::RGBA, {"BW", "RG"}},
      {"top-down rows, the mask's too",
       {.height = -4, .bits = 24, .pixels = with_mask({0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0},
                                                      {0x80, 0, 0, 0, 0, 0, 0, 0})},
       Mode::RGBA, {"rG", "BW"}},
      {"16 bits with a mask",
       {.width = 2, .height = 2, .bits = 16, .pixels = with_mask({0x00, 0x7C, 0xE0, 0x03}, {0x40, 0, 0, 0})},
       Mode::RGBA, {"Rx"}},
      {"32 bits, BI_BITFIELDS in a 108-byte header, with alpha",
       {.header = 108, .width = 2, .height = 2, .bits = 32, .compression = kBitfields,
        .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
        .pixels = with_mask({0, 0, 255, 255, 0, 255, 0, 128}, {0xC0, 0, 0, 0})},
       Mode::RGBA, {"Rh"}},
  };
  return cases;
}

// Checks that icon bitmaps give RGBA at half the stored height, with transparency taken from alpha
// or from the mask, and that losing part of the colour rows is an error.
TEST(DibReader, IconOptions) {
  const DibOptions icon = DibOptions::icon();
  for (const Case& c : icon_cases()) {
    SCOPED_TRACE(c.name);
    const Buf bytes = build(c.bitmap);
    auto info = read_dib_header(bytes, icon);
    ASSERT_TRUE(info) << info.error();
    // The stored height counts colour rows and mask rows together, so 4 stands for a picture 2
    // high; the sign again tells the row order alone.
    EXPECT_EQ(info->height, std::abs(c.bitmap.height) / 2);
    // The header reader answers RGBA at each depth, and even where no mask follows, so a caller
    // can rely on an alpha channel before decoding.
    EXPECT_EQ(info->mode, Mode::RGBA);
    auto img = decode_dib(bytes, icon);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->mode, c.mode);
    EXPECT_EQ(letters(*img), c.rows);
    // Cut inside the colour rows: refused.
    const uint64_t stride = (uint64_t(c.bitmap.width) * uint64_t(c.bitmap.bits) + 31) / 32 * 4;
    // The end of the colour rows, with the stride rounded up to whole 32-bit words. Two pixels of
    // 24 bits are 48 bits, so (48 + 31) / 32 * 4 = 8 bytes a row, and two rows after a 40-byte
    // header end at 56.
    const size_t colour_end = size_t(info->pixels_at + stride * uint64_t(info->height));
    // Keeps the cuts below inside the buffer, should the header report a wrong pixel position.
    ASSERT_LE(colour_end, bytes.size());
    // The cuts stop at the last colour byte and leave the mask out, because a bitmap with no mask
    // at all is a valid case above.
    for (size_t n = 0; n < colour_end; ++n)
      EXPECT_FALSE(decode_dib(Buf(bytes.begin(), bytes.begin() + long(n)), icon)) << "cut to " << n;
  }
}

// Most cases change one good bitmap in a few fields, so that the refusal can be traced to that
// change.
TEST(DibReader, HostileHeadersAreRefused) {
  // Three pixels of 24 bits take 9 bytes, padded to 12, and two rows make 24; with the 40-byte
  // header the bitmap is 64 bytes long.
  const Bitmap good = {.width = 3, .bits = 24, .pixels = Buf(24, 0)};
  // The base has to decode, or the refusals below would prove nothing about the changed fields.
  ASSERT_TRUE(decode_dib(build(good)));
  // Applies the change to a fresh copy and rebuilds it, so cases can't affect one another and
  // their order doesn't matter.
  auto with = [&](auto change) {
    Bitmap s = good;
    change(s);
    return build(s);
  };
  // Makes options that put the pixels at a chosen byte, counted from the start of the DIB. The
  // largest values test the bounds check itself: adding a length to 2^64-1 wraps around to a small
  // number.
  auto placed = [](uint64_t at) {
    DibOptions o;
    o.pixel_offset = at;
    return o;
  };
  // Cases that name no options are read as plain bitmaps.
  struct Hostile {
    const char* name;
    Buf bytes;
    DibOptions options = {};
  };
  // Sizes are chosen to break careless arithmetic: INT32_MIN has no positive counterpart in 32
  // bits, and 65536 * 65536 pixels wrap to 0 there. "One row short" needs 3 * 12 = 36 bytes and
  // has 24; pixels a row too late start at 52 and would end at 76 of 64. The icons 257 wide or
  // high carry 4096 pixel bytes, more than their rows need, so it is the side that is refused and
  // not missing data. "Colour rows cut" holds 20 of 24 bytes.
  const Hostile cases[] = {
      {"empty", {}},
      {"header size 0", with([](Bitmap& s) { s.header = 0; })},
      {"header size 13", with([](Bitmap& s) { s.header = 13; })},
      {"header size 39", with([](Bitmap& s) { s.header = 39; })},
      {"header size 125", with([](Bitmap& s) { s.header = 125; })},
      {"header size past the bytes", [&] {
         Buf b = build(good);  // 64 bytes
         // Changes the low byte of the little-endian header size from 40 to 124. That size is
         // accepted in a longer bitmap, so the missing bytes must cause the refusal.
         b[0] = 124;
         return b;
       }()},
      {"header size 4 GB", [&] {
         Buf b = build(good);
         // A size of 0xFFFFFFFF would wrap if a 32-bit sum added to it, and could then look small
         // enough to fit.
         b[0] = b[1] = b[2] = b[3] = 0xFF;
         return b;
       }()},
      {"width 0", with([](Bitmap& s) { s.width = 0; })},
      {"negative width", with([](Bitmap& s) { s.width = -3; })},
      {"height 0", with([](Bitmap& s) { s.height = 0; })},
      {"height INT32_MIN", with([](Bitmap& s) { s.height = INT32_MIN; })},
      {"0 bits", with([](Bitmap& s) { s.bits = 0; })},
      {"2 bits", with([](Bitmap& s) { s.bits = 2; })},
      {"7 bits", with([](Bitmap& s) { s.bits = 7; })},
      {"64 bits", with([](Bitmap& s) { s.bits = 64; })},
      {"BI_JPEG", with([](Bitmap& s) { s.compression = 4; })},
      {"BI_PNG", with([](Bitmap& s) { s.compression = 5; })},
      {"compression 0xFFFFFFFF", with([](Bitmap& s) { s.compression = 0xFFFFFFFF; })},
      {"BI_RLE8 at 24 bits", with([](Bitmap& s) { s.compression = kRle8; })},
      {"BI_RLE8 at 4 bits", with([](Bitmap& s) { s.compression = kRle8, s.bits = 4; })},
      {"BI_RLE4 at 8 bits", with([](Bitmap& s) { s.compression = kRle4, s.bits = 8; })},
      {"bitfields at 24 bits", with([](Bitmap& s) { s.compression = kBitfields, s.masks = {1, 2, 4}; })},
      {"bitfields at 8 bits", with([](Bitmap& s) { s.compression = kBitfields, s.bits = 8, s.masks = {1, 2, 4}; })},
      {"bitfield masks cut", with([](Bitmap& s) { s.compression = kBitfields, s.bits = 32, s.pixels.clear(); })},
      {"alpha mask cut", with([](Bitmap& s) {
         // Three masks are given where this compression needs four. Clearing the pixels matters,
         // since their bytes would otherwise be taken for the alpha mask.
         s.compression = kAlphaBitfields, s.bits = 32, s.masks = {1, 2, 4}, s.pixels.clear();
       })},
      {"2^31-1 a side, no pixels", with([](Bitmap& s) { s.width = s.height = INT32_MAX, s.bits = 32; })},
      {"65536 a side at 1 bit, a few pixels", with([](Bitmap& s) { s.width = s.height = 65536, s.bits = 1, s.palette = {K, W}; })},
      {"one row short", with([](Bitmap& s) { s.height = 3; })},
      {"palette of 256 declared, 2 present",
       with([](Bitmap& s) { s.bits = 8, s.colours_used = 0xFFFFFFFF, s.palette = {K, W}, s.pixels = Buf(8, 0); })},
      {"core header palette cut", with([](Bitmap& s) { s.header = 12, s.bits = 8, s.palette = {K, W}; })},
      {"pixels inside the header", build(good), placed(8)},
      {"pixels past the end", build(good), placed(1000)},
      {"pixels at 2^40", build(good), placed(uint64_t(1) << 40)},
      {"pixels at 2^64-1", build(good), placed(UINT64_MAX)},
      {"pixels a row too late", build(good), placed(40 + 12)},
      {"run-length data inside the header",
       with([](Bitmap& s) { s.bits = 8, s.compression = kRle8, s.colours_used = 1, s.palette = {K}, s.pixels = {0, 1}; }), placed(4)},
      {"run-length data past the end",
       with([](Bitmap& s) { s.bits = 8, s.compression = kRle8, s.colours_used = 1, s.palette = {K}, s.pixels = {0, 1}; }), placed(UINT64_MAX)},
      {"run-length data cut in a delta",
       with([](Bitmap& s) { s.bits = 8, s.compression = kRle8, s.colours_used = 1, s.palette = {K}, s.pixels = {0, 2, 1}; })},
      {"icon: odd stored height", with([](Bitmap& s) { s.height = 3; }), DibOptions::icon()},
      {"icon: odd top-down stored height", with([](Bitmap& s) { s.height = -3; }), DibOptions::icon()},
      {"icon: stored height 1", with([](Bitmap& s) { s.height = 1; }), DibOptions::icon()},
      {"icon: 257 wide", with([](Bitmap& s) { s.width = 257, s.height = 2, s.pixels = Buf(4096, 0); }), DibOptions::icon()},
      {"icon: 257 high", with([](Bitmap& s) { s.width = 1, s.height = 514, s.pixels = Buf(4096, 0); }), DibOptions::icon()},
      {"icon: run-length data",
       with([](Bitmap& s) { s.bits = 8, s.compression = kRle8, s.height = 4, s.palette = {K}, s.pixels = {0, 1}; }),
       DibOptions::icon()},
      {"icon: colour rows cut", with([](Bitmap& s) { s.height = 4, s.pixels.resize(20); }), DibOptions::icon()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_dib(c.bytes, c.options);
    EXPECT_FALSE(img);
    EXPECT_FALSE(img.error().empty());
  }
}

// Pins down what the header reader promises without touching the pixels, and where it is more
// lenient than decoding.
TEST(DibReader, HeaderAloneSaysWhatDecodingGives) {
  // A header whose palette lies past the bytes still reads (as a palette
  // picture); decoding then refuses.
  const Buf cut = build({.width = 3, .bits = 8, .colours_used = 2, .palette = {K}});
  // Two palette entries are declared but one is present. Telling grey from colour needs the
  // entries themselves, so without them the answer falls back to Mode::P.
  auto info = read_dib_header(cut);
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(info->mode, Mode::P);
  EXPECT_FALSE(decode_dib(cut));
  // Pixels counted from the DIB's first byte, or packed after the palette.
  const Buf packed = build({.width = 3, .bits = 8, .colours_used = 2, .palette = {K, W}, .pixels = Buf(8, 0)});
  auto p = read_dib_header(packed);
  ASSERT_TRUE(p);
  // Without a given offset the pixels follow the palette directly: a 40-byte header and two
  // entries of four bytes put them at 48.
  EXPECT_EQ(p->pixels_at, 40u + 2 * 4);
  EXPECT_EQ(p->palette_at, 40u);
  DibOptions at;
  at.pixel_offset = 100;
  // Offset 100 lies past the end of this 56-byte bitmap. The header reader passes it on unchecked,
  // so a caller must not take pixels_at as proof that pixels exist there.
  auto q = read_dib_header(packed, at);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->pixels_at, 100u);
  // An icon's label names it in the message.
  auto icon = decode_dib(Buf{1, 2, 3}, DibOptions::icon());
  // Three bytes can't hold even the four-byte header size, so this fails at the first field and
  // still has to carry the icon prefix.
  ASSERT_FALSE(icon);
  EXPECT_EQ(icon.error().rfind("icon bitmap: ", 0), 0u) << icon.error();
}

}  // namespace
}  // namespace kelvora::imaging

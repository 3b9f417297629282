#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "support/dib_builder.hpp"
#include "support/exif_jpeg.hpp"
#include "support/read_only_folder.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "imaging/fixtures.hpp"

namespace kelvora::imaging {
namespace {

using testing::max_diff;
using testing::mean_diff;
using testing::pattern;
using Bytes = std::vector<uint8_t>;

Bytes encode_or_die(const Image& img, ImageFormat f, EncodeOptions o = {}) {
  auto r = encode_image(img, f, o);
  EXPECT_TRUE(r) << format_name(f) << ": " << r.error();
  return r ? *r : Bytes{};
}

// ---- PNG chunks written by hand, for headers that lie or declare huge sizes.
void put_be32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}
void put_chunk(Bytes& b, const char* type, const Bytes& data) {
  put_be32(b, uint32_t(data.size()));
  const size_t start = b.size();
  b.insert(b.end(), type, type + 4);
  b.insert(b.end(), data.begin(), data.end());
  put_be32(b, uint32_t(crc32(0, b.data() + start, uInt(b.size() - start))));
}
Bytes zlib_of(const Bytes& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  Bytes out(n);
  compress(out.data(), &n, raw.data(), uLong(raw.size()));
  out.resize(n);
  return out;
}
// An RGB PNG whose IHDR declares w x h but whose IDAT holds only `rows` rows.
Bytes handmade_png(uint32_t w, uint32_t h, uint32_t rows) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Bytes ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  put_chunk(b, "IHDR", ihdr);
  Bytes raw;
  for (uint32_t y = 0; y < rows; ++y) {
    raw.push_back(0);  // filter: none
    for (uint32_t x = 0; x < w * 3; ++x) raw.push_back(uint8_t(x + y));
  }
  put_chunk(b, "IDAT", zlib_of(raw));
  put_chunk(b, "IEND", {});
  return b;
}

TEST(ImageFormat, DetectedByMagicBytesNotByName) {
  struct Case {
    Bytes head;
    ImageFormat want;
  } cases[] = {
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, ImageFormat::PNG},
      {{0xFF, 0xD8, 0xFF, 0xE0}, ImageFormat::JPEG},
      {{'G', 'I', 'F', '8', '9', 'a'}, ImageFormat::GIF},
      {{'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::GIF},
      {{'B', 'M', 0, 0}, ImageFormat::BMP},
      {{'I', 'I', 42, 0}, ImageFormat::TIFF},
      {{'M', 'M', 0, 42}, ImageFormat::TIFF},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'}, ImageFormat::WebP},
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, ImageFormat::Unknown},
      {{0x89, 'P', 'N', 'G'}, ImageFormat::Unknown},  // cut short
      {{'G', 'I', 'F', '9', '0', 'a'}, ImageFormat::Unknown},
      {{}, ImageFormat::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_format(c.head), c.want) << format_name(c.want);
}

TEST(ImageHeader, HandmadePngDeclaringThirtyThousandSquareIsAnsweredFromTheHeader) {
  const Bytes png = handmade_png(30000, 30000, 1);
  ASSERT_LT(png.size(), 200000u);
  auto h = read_image_header(png);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->format, ImageFormat::PNG);
  EXPECT_EQ(h->width, 30000);
  EXPECT_EQ(h->height, 30000);
  EXPECT_EQ(h->pixel_count(), 900000000u);
  EXPECT_EQ(h->mode, Mode::RGB);

  // Decoding under limits refuses before any pixel is allocated.
  DecodeOptions limits;
  limits.max_pixels = 120000000;
  limits.max_side = 20000;
  auto img = decode_image(png, limits);
  ASSERT_FALSE(img);
  EXPECT_NE(img.error().find("too large"), std::string::npos) << img.error();
}

// Peak resident memory of this process so far, in KB.
long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(ImageHeader, PngTextChunkClaimingTwoGigabytesIsRefusedWithoutAllocatingIt) {
  for (const char* type : {"tEXt", "zTXt", "iTXt"}) {
    SCOPED_TRACE(type);
    // Signature, a 1x1 grey IHDR, then a text chunk claiming 2^31-1 bytes
    // of which the file holds 26: 67 bytes in all.
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    put_chunk(png, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
    put_be32(png, 0x7FFFFFFF);
    png.insert(png.end(), type, type + 4);
    const std::string body = "Comment";
    png.insert(png.end(), body.begin(), body.end());
    png.resize(67, 'x');

    const long rss_before = peak_rss_kb();
    const auto start = std::chrono::steady_clock::now();
    auto header = read_image_header(png);
    auto image = decode_image(png);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(header);
    EXPECT_FALSE(image);
    EXPECT_NE(header.error().find("claims"), std::string::npos) << header.error();
    EXPECT_LT(peak_rss_kb() - rss_before, 64 * 1024) << "the claimed length was allocated";
    // A ceiling for a hang, far above the microseconds a refusal takes.
    EXPECT_LT(elapsed, std::chrono::seconds(2));
  }
}

TEST(ImageHeader, PngTextChunksInsideTheFileAreSkippedAndTheImageDecodes) {
  const Bytes good = encode_or_die(pattern(Mode::RGB, 8, 4), ImageFormat::PNG);
  // Text chunks right after IHDR, one of them over libpng's chunk memory limit.
  Bytes png(good.begin(), good.begin() + 33);
  put_chunk(png, "tEXt", {'T', 'i', 't', 'l', 'e', 0, 'h', 'i'});
  Bytes big = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  big.resize(9'000'000, 'x');
  put_chunk(png, "tEXt", big);
  png.insert(png.end(), good.begin() + 33, good.end());

  auto image = decode_image(png);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(max_diff(*image, *decode_image(good)), 0);
}

TEST(ImageHeader, TinyFixturesOfEachFormat) {
  struct Case {
    ImageFormat format;
    Mode mode;
    Mode want_mode;
    bool want_alpha;
  } cases[] = {
      {ImageFormat::PNG, Mode::LA, Mode::LA, true},
      {ImageFormat::PNG, Mode::P, Mode::P, true},
      {ImageFormat::PNG, Mode::RGB, Mode::RGB, false},
      {ImageFormat::JPEG, Mode::L, Mode::L, false},
      {ImageFormat::JPEG, Mode::RGB, Mode::RGB, false},
      {ImageFormat::BMP, Mode::L, Mode::L, false},
      {ImageFormat::BMP, Mode::P, Mode::P, false},
      {ImageFormat::BMP, Mode::RGB, Mode::RGB, false},
      {ImageFormat::BMP, Mode::RGBA, Mode::RGBA, true},
      {ImageFormat::GIF, Mode::P, Mode::P, true},
      {ImageFormat::GIF, Mode::RGB, Mode::P, false},
      {ImageFormat::TIFF, Mode::LA, Mode::LA, true},
      {ImageFormat::TIFF, Mode::RGB, Mode::RGB, false},
      {ImageFormat::TIFF, Mode::P, Mode::P, false},
      {ImageFormat::WebP, Mode::RGB, Mode::RGB, false},
      {ImageFormat::WebP, Mode::RGBA, Mode::RGBA, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(format_name(c.format)) + " " + mode_name(c.mode));
    const Bytes data = encode_or_die(pattern(c.mode, 13, 7), c.format);
    auto h = read_image_header(data);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->format, c.format);
    EXPECT_EQ(h->width, 13);
    EXPECT_EQ(h->height, 7);
    EXPECT_EQ(h->mode, c.want_mode);
    EXPECT_EQ(h->has_alpha, c.want_alpha);
  }
}

struct RoundTrip {
  ImageFormat format;
  Mode mode;
  Mode want_mode;
  double max_mean_error;  // 0: exact
  bool keeps_transparency = true;  // P: the transparent index survives
};

TEST(ImageCodec, RoundTripsKeepModeAndPixels) {
  const RoundTrip cases[] = {
      {ImageFormat::PNG, Mode::L, Mode::L, 0},       {ImageFormat::PNG, Mode::LA, Mode::LA, 0},
      {ImageFormat::PNG, Mode::RGB, Mode::RGB, 0},   {ImageFormat::PNG, Mode::RGBA, Mode::RGBA, 0},
      {ImageFormat::PNG, Mode::P, Mode::P, 0},       {ImageFormat::JPEG, Mode::L, Mode::L, 2.0},
      {ImageFormat::JPEG, Mode::RGB, Mode::RGB, 3.0},
      {ImageFormat::BMP, Mode::L, Mode::L, 0},       {ImageFormat::BMP, Mode::RGB, Mode::RGB, 0},
      {ImageFormat::BMP, Mode::RGBA, Mode::RGBA, 0}, {ImageFormat::BMP, Mode::P, Mode::P, 0, false},
      {ImageFormat::GIF, Mode::P, Mode::P, 0},       {ImageFormat::GIF, Mode::L, Mode::P, 0},
      {ImageFormat::TIFF, Mode::L, Mode::L, 0},      {ImageFormat::TIFF, Mode::LA, Mode::LA, 0},
      {ImageFormat::TIFF, Mode::RGB, Mode::RGB, 0},  {ImageFormat::TIFF, Mode::RGBA, Mode::RGBA, 0},
      {ImageFormat::TIFF, Mode::P, Mode::P, 0, false},
      {ImageFormat::WebP, Mode::RGB, Mode::RGB, 0},  {ImageFormat::WebP, Mode::RGBA, Mode::RGBA, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(format_name(c.format)) + " " + mode_name(c.mode));
    const Image src = pattern(c.mode, 40, 24);
    EncodeOptions o;
    o.quality = 95;
    o.lossless = true;
    const Bytes data = encode_or_die(src, c.format, o);
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(detect_format(data), c.format);
    auto back = decode_image(data);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->mode, c.want_mode);
    ASSERT_EQ(back->width(), 40);
    ASSERT_EQ(back->height(), 24);
    const Image want = c.want_mode == c.mode ? src : convert(src, c.want_mode);
    if (c.want_mode == Mode::P) {
      // Palettes may be padded; compare the colours they give.
      const Mode as = c.keeps_transparency ? Mode::RGBA : Mode::RGB;
      EXPECT_EQ(max_diff(convert(*back, as), convert(want, as)), 0);
      if (c.keeps_transparency) {
        EXPECT_EQ(back->transparency, want.transparency);
      }
    } else if (c.max_mean_error == 0) {
      EXPECT_EQ(max_diff(*back, want), 0);
    } else {
      EXPECT_LE(mean_diff(*back, want), c.max_mean_error);
    }
  }
}

TEST(ImageCodec, LosslessFormatsKeepColourUnderClearPixels) {
  Image img = pattern(Mode::RGBA, 8, 8);
  img.mat.at<cv::Vec4b>(2, 3) = cv::Vec4b(200, 100, 50, 0);
  for (ImageFormat f : {ImageFormat::PNG, ImageFormat::TIFF, ImageFormat::WebP, ImageFormat::BMP}) {
    SCOPED_TRACE(format_name(f));
    auto back = decode_image(encode_or_die(img, f, {.lossless = true}));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->mat.at<cv::Vec4b>(2, 3), cv::Vec4b(200, 100, 50, 0));
  }
}

TEST(ImageCodec, FileWrappersWriteByExtensionAndReadBack) {
  kelvora::testing::TempDir dir;
  const Image src = pattern(Mode::RGBA, 9, 5);
  ASSERT_TRUE(write_image_file(src, dir / "a.PNG"));
  auto back = decode_image_file(dir / "a.PNG");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(max_diff(*back, src), 0);
  EXPECT_FALSE(write_image_file(src, dir / "a.xyz"));
  EXPECT_FALSE(decode_image_file(dir / "missing.png"));
  auto h = read_image_header_file(dir / "a.PNG");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 9);
}

// The chosen format wins over the name: the bytes on disk are what was asked
// for; a failed write leaves an existing file whole and no stray file beside it.
TEST(ImageCodec, WriteInAChosenFormatWhateverTheNameSays) {
  kelvora::testing::TempDir dir;
  const Image src = pattern(Mode::RGBA, 40, 30);
  struct Case {
    const char* name;
    ImageFormat format;
  };
  for (const Case& c : {Case{"looks_like.jpg", ImageFormat::PNG}, Case{"looks_like.png", ImageFormat::JPEG},
                        Case{"no_extension", ImageFormat::WebP}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_image_file(src, dir / c.name, c.format, EncodeOptions{.quality = 90}));
    auto bytes = read_file_bytes(dir / c.name);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(detect_format(*bytes), c.format);
  }
  EXPECT_FALSE(write_image_file(src, dir / "x.png", ImageFormat::Unknown));

  // A folder we cannot write into: the old file stays byte for byte.
  const auto locked = dir / "locked";
  std::filesystem::create_directory(locked);
  ASSERT_TRUE(write_image_file(src, locked / "keep.png", ImageFormat::PNG));
  const std::string before = kelvora::testing::read_file_text(locked / "keep.png");
  Status failed;
  {
    kelvora::testing::ReadOnlyFolder read_only(locked);
    ASSERT_TRUE(read_only.enforced());
    failed = write_image_file(pattern(Mode::RGB, 8, 8), locked / "keep.png", ImageFormat::PNG);
  }
  EXPECT_FALSE(failed);
  EXPECT_EQ(kelvora::testing::read_file_text(locked / "keep.png"), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(locked), std::filesystem::directory_iterator()), 1);
}

// Two threads saving to one file at once (two exports of one name): the file
// left is one whole picture of one of them, and no temporary file remains.
TEST(ImageCodec, TwoThreadsWritingOneFileLeaveOneWholePicture) {
  kelvora::testing::TempDir dir;
  const auto target = dir / "shared.png";
  const Image pictures[2] = {pattern(Mode::RGB, 320, 200), pattern(Mode::RGBA, 200, 320)};
  std::atomic<int> failures{0};
  auto writer = [&](int which) {
    for (int i = 0; i < 60; ++i)
      if (!write_image_file(pictures[which], target, EncodeOptions{.png_compression = 1})) ++failures;
  };
  std::thread first(writer, 0), second(writer, 1);
  first.join();
  second.join();
  EXPECT_EQ(failures.load(), 0);
  auto back = decode_image_file(target);
  ASSERT_TRUE(back) << back.error();
  const Image& expected = back->width() == 320 ? pictures[0] : pictures[1];
  ASSERT_EQ(back->mode, expected.mode);
  EXPECT_EQ(max_diff(*back, expected), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// Optimised JPEG coding and the WebP effort change the size, never the pixels
// beyond what the lossy coder does anyway.
TEST(ImageCodec, JpegOptimiseAndWebpMethodKeepThePicture) {
  const Image src = pattern(Mode::RGB, 256, 192);
  const Bytes plain = encode_or_die(src, ImageFormat::JPEG, {.quality = 85});
  const Bytes optimised = encode_or_die(src, ImageFormat::JPEG, {.quality = 85, .jpeg_optimize = true});
  EXPECT_LT(optimised.size(), plain.size());
  auto a = decode_image(plain), b = decode_image(optimised);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(max_diff(*a, *b), 0);  // Huffman tables only: the same coefficients

  const Bytes fast = encode_or_die(src, ImageFormat::WebP, {.quality = 80, .webp_method = 0});
  const Bytes best = encode_or_die(src, ImageFormat::WebP, {.quality = 80, .webp_method = 6});
  EXPECT_NE(fast, best);
  auto f = decode_image(fast), w = decode_image(best);
  ASSERT_TRUE(f && w);
  EXPECT_LT(mean_diff(*w, src), 3.0);
  EXPECT_LT(mean_diff(*f, src), 3.0);
}

// Damaged files of every format: each must give an error, never a crash and
// never an image.
TEST(ImageCodec, TruncatedCorruptAndLyingFilesGiveErrors) {
  struct Damage {
    std::string name;
    Bytes data;
  };
  std::vector<Damage> cases;
  const ImageFormat formats[] = {ImageFormat::PNG, ImageFormat::JPEG, ImageFormat::BMP,
                                 ImageFormat::GIF, ImageFormat::TIFF, ImageFormat::WebP};
  for (ImageFormat f : formats) {
    const Bytes good = encode_or_die(pattern(Mode::RGB, 64, 48), f);
    ASSERT_TRUE(decode_image(good)) << format_name(f);
    const std::string n = format_name(f);
    for (double frac : {0.5, 0.8, 0.95}) {
      cases.push_back({n + " cut to " + std::to_string(frac), Bytes(good.begin(), good.begin() + long(good.size() * frac))});
    }
    cases.push_back({n + " magic only", Bytes(good.begin(), good.begin() + 8)});
    cases.push_back({n + " cut in header", Bytes(good.begin(), good.begin() + 20)});
  }
  {
    Bytes png = encode_or_die(pattern(Mode::RGB, 64, 48), ImageFormat::PNG);
    png[png.size() / 2] ^= 0x5A;  // breaks the IDAT checksum
    cases.push_back({"PNG with a flipped data byte", png});
  }
  cases.push_back({"PNG declaring 100 rows, holding 10", handmade_png(20, 100, 10)});
  cases.push_back({"PNG declaring 0 x 5", handmade_png(0, 5, 0)});
  {
    // A JPEG whose frame header claims four times the rows its data holds.
    Bytes jpg = encode_or_die(pattern(Mode::RGB, 32, 16), ImageFormat::JPEG);
    for (size_t i = 2; i + 9 < jpg.size(); ++i) {
      if (jpg[i] == 0xFF && jpg[i + 1] == 0xC0) {
        jpg[i + 5] = 0;
        jpg[i + 6] = 64;
        break;
      }
    }
    auto h = read_image_header(jpg);
    ASSERT_TRUE(h);
    ASSERT_EQ(h->height, 64);
    cases.push_back({"JPEG declaring 64 rows, holding 16", jpg});
  }
  {
    // A TIFF whose directory is intact but whose one strip runs past the end.
    Bytes tif = encode_or_die(pattern(Mode::RGB, 16, 8), ImageFormat::TIFF);
    ASSERT_EQ(tif[0], 'I');
    const uint32_t ifd = tif[4] | tif[5] << 8 | tif[6] << 16 | uint32_t(tif[7]) << 24;
    const int count = tif[ifd] | tif[ifd + 1] << 8;
    bool patched = false;
    for (int k = 0; k < count; ++k) {
      uint8_t* e = &tif[ifd + 2 + 12 * size_t(k)];
      if ((e[0] | e[1] << 8) == 273 && e[4] == 1) {  // StripOffsets, one value
        const uint32_t at = uint32_t(tif.size() - 4);
        for (int b = 0; b < 4; ++b) e[8 + b] = uint8_t(at >> (8 * b));
        patched = true;
      }
    }
    ASSERT_TRUE(patched);
    ASSERT_TRUE(read_image_header(tif));
    cases.push_back({"TIFF strip past the end", tif});
  }
  {
    // A BMP whose header claims more rows than the file holds.
    Bytes bmp = encode_or_die(pattern(Mode::RGB, 16, 8), ImageFormat::BMP);
    bmp[22] = 200;
    cases.push_back({"BMP declaring 200 rows, holding 8", bmp});
  }
  cases.push_back({"unknown bytes", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}});
  cases.push_back({"empty", Bytes{}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode_image(c.data);
    EXPECT_FALSE(img);
    EXPECT_FALSE(img.error().empty());
  }
}

// A run-length encoded BMP written by hand: 40-byte header, a palette of
// `colours` BGR0 entries, then `data` (bottom-up rows).
Bytes rle_bmp(int w, int h, int bpp, const std::vector<std::array<uint8_t, 3>>& colours, const Bytes& data) {
  Bytes b;
  auto put16 = [&](uint32_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); };
  auto put32 = [&](uint32_t v) {
    for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
  };
  const uint32_t offset = uint32_t(14 + 40 + 4 * colours.size());
  b.push_back('B'), b.push_back('M');
  put32(uint32_t(offset + data.size())), put32(0), put32(offset);
  put32(40), put32(uint32_t(w)), put32(uint32_t(h)), put16(1), put16(uint16_t(bpp));
  put32(bpp == 8 ? 1 : 2), put32(uint32_t(data.size())), put32(2835), put32(2835);
  put32(uint32_t(colours.size())), put32(0);
  for (const auto& c : colours) b.insert(b.end(), {c[2], c[1], c[0], 0});
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

TEST(ImageCodec, RunLengthEncodedBmpIsDecodedByIndex) {
  const std::vector<std::array<uint8_t, 3>> colours = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  struct Case {
    const char* name;
    int bpp;
    Bytes data;
    std::vector<std::string> rows;  // top row first; one digit per pixel's index
  };
  const Case cases[] = {
      // Bottom row: a run of two 1s, a literal 2 3 1 (padded), end of line;
      // middle row: a move of two to the right, a run of one 3, end of
      // line; then the end of the picture before the top row.
      {"8 bits: run, literal, delta, early end", 8,
       {2, 1, 0, 3, 2, 3, 1, 0, 0, 0, 0, 2, 2, 0, 1, 3, 0, 0, 0, 1},
       {"00000", "00300", "11231"}},
      // Nibbles: a run of five alternating 1 and 2, end of line; a literal
      // of three (3 1 2, padded to two bytes), end of line; a run of one 3.
      {"4 bits: alternating run and literal", 4,
       {5, 0x12, 0, 0, 0, 3, 0x31, 0x20, 0, 0, 1, 0x30, 0, 1},
       {"30000", "31200", "12121"}},
      // A run longer than the row is cut at its end.
      {"8 bits: a run past the row's end", 8, {9, 2, 0, 1}, {"00000", "00000", "22222"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = rle_bmp(5, 3, c.bpp, colours, c.data);
    auto img = decode_image(file);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->mode, Mode::P);
    ASSERT_EQ(img->width(), 5);
    ASSERT_EQ(img->height(), 3);
    EXPECT_EQ(img->palette, (std::vector<uint8_t>{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
    for (int y = 0; y < 3; ++y) {
      std::string row;
      for (int x = 0; x < 5; ++x) row += char('0' + img->mat.at<uint8_t>(y, x));
      EXPECT_EQ(row, c.rows[size_t(y)]) << "row " << y;
    }
  }
  // Data that ends while rows are missing, or inside a literal, is refused.
  for (const Bytes& data : {Bytes{3, 1, 0, 0}, Bytes{0, 5, 1, 2}}) {
    auto img = decode_image(rle_bmp(5, 3, 8, colours, data));
    EXPECT_FALSE(img);
  }
}

// Bitfield masks (BI_BITFIELDS): a colour channel the file gives no mask is
// 0, and a mask wider than 24 bits scales without overflowing. (The BMP
// reader before the shared DIB reader showed a missing mask as 255 and
// scaled the 31-bit value 0x80000000 of a 32-bit mask to 1.)
TEST(ImageCodec, BmpBitfieldMasksOfAnyWidth) {
  using namespace kelvora::testing::dib;
  struct Case {
    const char* name;
    std::vector<uint32_t> masks;  // R, G, B
    Bytes pixel;                  // one 32-bit pixel, little-endian
    cv::Vec3b rgb;
  } cases[] = {
      {"no red mask", {0, 0xFF00, 0xFF}, {0x10, 0x20, 0x30, 0x40}, {0, 0x20, 0x10}},
      {"a red mask 32 bits wide", {0xFFFFFFFF, 0xFF00, 0xFF}, {0, 0, 0, 0x80}, {128, 0, 0}},
      {"a red mask 32 bits wide, every bit set", {0xFFFFFFFF, 0xFF00, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {255, 255, 255}},
      {"10-bit masks", {0x3FF00000, 0x000FFC00, 0x000003FF}, {0xFF, 0x03, 0xF0, 0x3F}, {255, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = bmp_file(Bitmap{.width = 1, .height = 1, .bits = 32, .compression = 3, .masks = c.masks, .pixels = c.pixel});
    auto img = decode_image(file);
    ASSERT_TRUE(img) << img.error();
    ASSERT_EQ(img->mode, Mode::RGB);
    EXPECT_EQ(img->mat.at<cv::Vec3b>(0, 0), c.rgb);
  }
}

TEST(ImageCodec, ExifOrientationIsReadAndAppliedOnRequest) {
  // 32x16: left half red, right half blue.
  Image src = Image::create(Mode::RGB, 32, 16, cv::Scalar(255, 0, 0));
  src.mat(cv::Rect(16, 0, 16, 16)).setTo(cv::Scalar(0, 0, 255));
  const Bytes plain = encode_or_die(src, ImageFormat::JPEG, {.quality = 95});
  struct Case {
    uint16_t tag;
    int w, h;
    cv::Point red_at, blue_at;
  } cases[] = {
      {1, 32, 16, {2, 8}, {30, 8}},
      {3, 32, 16, {30, 8}, {2, 8}},   // rotated 180
      {6, 16, 32, {8, 2}, {8, 30}},   // rotated 90 clockwise: left goes to the top
      {8, 16, 32, {8, 30}, {8, 2}},   // rotated 90 counter-clockwise
      {2, 32, 16, {30, 8}, {2, 8}},   // mirrored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Bytes tagged = kelvora::testing::with_exif_orientation(plain, c.tag);
    auto h = read_image_header(tagged);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->orientation, c.tag);
    EXPECT_EQ(read_exif_orientation(tagged), c.tag);
    auto stored = decode_image(tagged);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->width(), 32);  // not turned unless asked
    auto upright = decode_image(tagged, {.apply_exif_orientation = true});
    ASSERT_TRUE(upright) << upright.error();
    ASSERT_EQ(upright->width(), c.w);
    ASSERT_EQ(upright->height(), c.h);
    const auto red = upright->mat.at<cv::Vec3b>(c.red_at);
    const auto blue = upright->mat.at<cv::Vec3b>(c.blue_at);
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[2], 60);
    EXPECT_GT(blue[2], 200);
    EXPECT_LT(blue[0], 60);
  }
}

}  // namespace
}  // namespace kelvora::imaging

#include "imaging/ico_reader.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "imaging/codec.hpp"
#include "support/ico_builder.hpp"

using namespace kelvora;
using namespace kelvora::imaging;
using namespace kelvora::testing::ico;
using kelvora::imaging::Image;
using kelvora::imaging::Mode;

TEST(IcoReader, PngEntry) {
  Image src = Image::create(Mode::RGBA, 32, 32, cv::Scalar(16, 185, 129, 200));
  Buf ico = make_ico({{32, 32, 32, png_of(src)}});
  auto dir = imaging::read_ico_directory(ico);
  ASSERT_TRUE(dir) << dir.error();
  ASSERT_EQ(dir->size(), 1u);
  EXPECT_TRUE((*dir)[0].png);
  auto img = imaging::decode_ico(ico);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->mode, Mode::RGBA);
  EXPECT_EQ(img->width(), 32);
  EXPECT_EQ(at(*img, 5, 5), cv::Vec4b(16, 185, 129, 200));
}

TEST(IcoReader, BmpEntries) {
  auto img = imaging::decode_ico(make_ico({{2, 2, 32, dib32()}}));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(at(*img, 0, 0), cv::Vec4b(255, 0, 0, 255));  // top row first in the image
  EXPECT_EQ(at(*img, 1, 0), cv::Vec4b(0, 255, 0, 128));
  EXPECT_EQ(at(*img, 0, 1), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(at(*img, 1, 1)[3], 0);

  auto pal = imaging::decode_ico(make_ico({{3, 2, 8, dib8()}}));
  ASSERT_TRUE(pal) << pal.error();
  EXPECT_EQ(at(*pal, 0, 0), cv::Vec4b(0, 0, 0, 0));  // masked
  EXPECT_EQ(at(*pal, 1, 0), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(at(*pal, 2, 1), cv::Vec4b(255, 255, 255, 255));
}

// Bitmap entries the shared DIB reader reads beyond what the icon reader's own
// decoder read: top-down rows (the mask's too), 16 bits, and BI_BITFIELDS in
// the 108-byte header our BMP encoder writes.
TEST(IcoReader, BmpEntriesOfEveryDepthAndRowOrder) {
  Buf top_down = dib_header(2, -2, 24);
  for (uint8_t v : {0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0}) top_down.push_back(v);  // R G / B W
  for (uint8_t v : {0x80, 0, 0, 0, 0, 0, 0, 0}) top_down.push_back(v);  // the top-left pixel clear
  auto td = imaging::decode_ico(make_ico({{2, 2, 24, top_down}}));
  ASSERT_TRUE(td) << td.error();
  EXPECT_EQ(at(*td, 0, 0), cv::Vec4b(255, 0, 0, 0));
  EXPECT_EQ(at(*td, 1, 0), cv::Vec4b(0, 255, 0, 255));
  EXPECT_EQ(at(*td, 0, 1), cv::Vec4b(0, 0, 255, 255));

  Buf sixteen = dib_header(2, 1, 16);
  for (uint8_t v : {0x00, 0x7C, 0xE0, 0x03, 0x40, 0, 0, 0}) sixteen.push_back(v);  // red, green (clear)
  auto s16 = imaging::decode_ico(make_ico({{2, 1, 16, sixteen}}));
  ASSERT_TRUE(s16) << s16.error();
  EXPECT_EQ(at(*s16, 0, 0), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(at(*s16, 1, 0), cv::Vec4b(0, 255, 0, 0));

  Image src = Image::create(Mode::RGBA, 3, 2, cv::Scalar(10, 20, 30, 40));
  src.mat.at<cv::Vec4b>(1, 2) = cv::Vec4b(200, 100, 50, 255);
  auto bmp = imaging::encode_image(src, imaging::ImageFormat::BMP);
  ASSERT_TRUE(bmp) << bmp.error();
  Buf bitfields(bmp->begin() + 14, bmp->end());
  ASSERT_EQ(bitfields[0], 108);
  bitfields[8] = 4;                         // height 2 -> 4 (picture and mask)
  bitfields.insert(bitfields.end(), 8, 0);  // the mask, unused beside alpha
  auto bf = imaging::decode_ico(make_ico({{3, 2, 32, bitfields}}));
  ASSERT_TRUE(bf) << bf.error();
  EXPECT_EQ(at(*bf, 0, 0), cv::Vec4b(10, 20, 30, 40));
  EXPECT_EQ(at(*bf, 2, 1), cv::Vec4b(200, 100, 50, 255));
}

// A palette index past the colours an entry declares shows the palette's
// first colour, as in BMP files (the icon reader's own decoder refused the
// entry).
TEST(IcoReader, PaletteIndexPastThePaletteShowsItsFirstColour) {
  Buf d = dib_header(2, 1, 8, 2);
  for (uint8_t v : {0, 0, 255, 0, 0, 255, 0, 0}) d.push_back(v);  // red, green
  for (uint8_t v : {1, 9, 0, 0, 0, 0, 0, 0}) d.push_back(v);        // green, index 9; mask clear
  auto img = imaging::decode_ico(make_ico({{2, 1, 8, d}}));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(at(*img, 0, 0), cv::Vec4b(0, 255, 0, 255));
  EXPECT_EQ(at(*img, 1, 0), cv::Vec4b(255, 0, 0, 255));
}

// Bitmap entries are held to the decode limits like PNG entries (the limits
// may be lowered below an icon's 256 through the environment).
TEST(IcoReader, BmpEntriesAreHeldToTheDecodeLimits) {
  const char* old = std::getenv("KLVR_MAX_IMAGE_SIDE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("KLVR_MAX_IMAGE_SIDE", "1", 1);
  auto img = imaging::decode_ico(make_ico({{2, 2, 32, dib32()}}));
  if (saved) ::setenv("KLVR_MAX_IMAGE_SIDE", saved->c_str(), 1);
  else ::unsetenv("KLVR_MAX_IMAGE_SIDE");
  EXPECT_FALSE(img);
  EXPECT_TRUE(imaging::decode_ico(make_ico({{2, 2, 32, dib32()}})));
}

TEST(IcoReader, LargestEntryWins) {
  Image big = Image::create(Mode::RGB, 48, 48, cv::Scalar(1, 2, 3));
  auto img = imaging::decode_ico(make_ico({{2, 2, 32, dib32()}, {48, 48, 24, png_of(big)}}));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width(), 48);
  EXPECT_EQ(at(*img, 0, 0), cv::Vec4b(1, 2, 3, 255));
  // A broken best entry gives way to the next one.
  Buf broken_png = png_of(big);
  broken_png.resize(40);
  auto fallback = imaging::decode_ico(make_ico({{48, 48, 32, broken_png}, {2, 2, 32, dib32()}}));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->width(), 2);
}

TEST(IcoReader, TruncatedAndHostileFiles) {
  const Buf good = make_ico({{2, 2, 32, dib32()}});
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Buf b = good;
    size_t i = at;
    for (uint8_t v : bytes) b[i++] = v;
    return b;
  };
  Buf dib_short = dib32();
  dib_short.resize(50);
  Buf bad_bits = dib32();
  bad_bits[14] = 7;
  Buf huge_dib = dib32();
  huge_dib[5] = 0x10;  // width 4098
  Buf palette_short = dib_header(3, 2, 8, 200);
  struct Case {
    const char* name;
    Buf bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"header only", Buf(good.begin(), good.begin() + 6)},
      {"directory cut", Buf(good.begin(), good.begin() + 15)},
      {"data cut", Buf(good.begin(), good.end() - 10)},
      {"not an icon", with(2, {2, 0})},
      {"no images", with(4, {0, 0})},
      {"count beyond the file", with(4, {0xff, 0xff})},
      {"offset beyond the file", with(18, {0xff, 0xff, 0xff, 0x7f})},
      {"size wraps around", with(14, {0xff, 0xff, 0xff, 0xff})},
      {"offset inside the directory", with(18, {2, 0, 0, 0})},
      {"bitmap cut", make_ico({{2, 2, 32, dib_short}})},
      {"bitmap depth", make_ico({{2, 2, 32, bad_bits}})},
      {"bitmap too large", make_ico({{2, 2, 32, huge_dib}})},
      {"palette cut", make_ico({{3, 2, 8, palette_short}})},
      {"png cut", make_ico({{32, 32, 32, Buf{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0}}})},
  };
  for (const auto& c : cases) {
    auto r = imaging::decode_ico(c.bytes);
    EXPECT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
}

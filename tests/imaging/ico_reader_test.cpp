#include "imaging/ico_reader.hpp"

#include <gtest/gtest.h>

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

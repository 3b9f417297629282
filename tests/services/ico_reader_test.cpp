#include "services/ico_reader.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "imaging/codec.hpp"
#include "services/icon_files.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
using kelvora::imaging::Image;
using kelvora::imaging::Mode;
namespace fs = std::filesystem;

namespace {

using Buf = std::vector<uint8_t>;

void le16(Buf& b, uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back((v >> 8) & 0xff);
}
// Low half first, so the four bytes come out in little-endian order, as icon and bitmap files
// need.
void le32(Buf& b, uint32_t v) {
  le16(b, v & 0xffff);
  le16(b, v >> 16);
}

// What the directory will claim about an image. The payload carries its own size and depth, and
// the two need not agree.
struct Entry {
  int w, h, bits;
  Buf data;
};

Buf make_ico(const std::vector<Entry>& entries) {
  Buf b;
  le16(b, 0);
  le16(b, 1);
  le16(b, static_cast<uint32_t>(entries.size()));
  // Payloads start after the 6-byte header and one 16-byte record per image: with two entries the
  // first lies at 38, and each next one follows the sizes before it.
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(entries.size());
  for (const auto& e : entries) {
    // The field is one byte wide, so 256 does not fit and the format writes it as 0.
    b.push_back(static_cast<uint8_t>(e.w == 256 ? 0 : e.w));
    b.push_back(static_cast<uint8_t>(e.h == 256 ? 0 : e.h));
    b.push_back(0);
    b.push_back(0);
    le16(b, 1);
    le16(b, static_cast<uint32_t>(e.bits));
    le32(b, static_cast<uint32_t>(e.data.size()));
    le32(b, offset);
    offset += static_cast<uint32_t>(e.data.size());
  }
  for (const auto& e : entries) b.insert(b.end(), e.data.begin(), e.data.end());
  return b;
}

Buf dib_header(int w, int h, int bits, uint32_t colors = 0) {
  Buf b;
  le32(b, 40);
  le32(b, static_cast<uint32_t>(w));
  // An icon's bitmap states twice its height, because the colour rows are followed by a mask of as
  // many rows: a 2x2 image says 4.
  le32(b, static_cast<uint32_t>(h * 2));
  le16(b, 1);
  le16(b, static_cast<uint32_t>(bits));
  le32(b, 0);
  le32(b, 0);
  le32(b, 0);
  le32(b, 0);
  le32(b, colors);
  le32(b, 0);
  return b;
}

// 2x2, 32-bit BGRA, rows bottom-up: bottom row blue (opaque) + clear; top row red + half green.
Buf dib32() {
  Buf b = dib_header(2, 2, 32);
  for (uint8_t v : {255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 255, 255, 0, 255, 0, 128}) b.push_back(v);
  // Mask rows hold one bit per pixel and are padded to 4 bytes, so two rows take 8.
  for (int i = 0; i < 8; ++i) b.push_back(0);  // AND mask (unused with alpha)
  return b;
}

// 3x2, 8-bit palette (2 colours), mask makes the top-left pixel transparent.
Buf dib8() {
  Buf b = dib_header(3, 2, 8, 2);
  // A palette colour takes four bytes: blue, green, red and an unused one.
  for (uint8_t v : {0, 0, 0, 0, 255, 255, 255, 0}) b.push_back(v);  // black, white
  for (uint8_t v : {1, 1, 1, 0, 0, 0, 0, 0}) b.push_back(v);          // bottom row white, top row black (stride 4)
  for (uint8_t v : {0, 0, 0, 0, 0x80, 0, 0, 0}) b.push_back(v);       // mask: bottom row clear; top row pixel 0 set
  return b;
}

// On an encoding error the test is marked as failed and an empty buffer returned, so the caller
// can go on without reading a missing result.
Buf png_of(const Image& img) {
  auto r = kelvora::imaging::encode_image(img, kelvora::imaging::ImageFormat::PNG);
  EXPECT_TRUE(r) << r.error();
  return r ? *r : Buf{};
}

// Takes x before y, while OpenCV wants the row first.
cv::Vec4b at(const Image& img, int x, int y) { return img.mat.at<cv::Vec4b>(y, x); }

}  // namespace

TEST(IcoReader, PngEntry) {
  Image src = Image::create(Mode::RGBA, 32, 32, cv::Scalar(16, 185, 129, 200));
  Buf ico = make_ico({{32, 32, 32, png_of(src)}});
  auto dir = read_ico_directory(ico);
  ASSERT_TRUE(dir) << dir.error();
  ASSERT_EQ(dir->size(), 1u);
  EXPECT_TRUE((*dir)[0].png);
  auto img = decode_ico(ico);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->mode, Mode::RGBA);
  EXPECT_EQ(img->width(), 32);
  EXPECT_EQ(at(*img, 5, 5), cv::Vec4b(16, 185, 129, 200));
}

TEST(IcoReader, BmpEntries) {
  auto img = decode_ico(make_ico({{2, 2, 32, dib32()}}));
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(at(*img, 0, 0), cv::Vec4b(255, 0, 0, 255));  // top row first in the image
  EXPECT_EQ(at(*img, 1, 0), cv::Vec4b(0, 255, 0, 128));
  EXPECT_EQ(at(*img, 0, 1), cv::Vec4b(0, 0, 255, 255));
  // Only the alpha is compared, since the colour of a fully clear pixel is not seen.
  EXPECT_EQ(at(*img, 1, 1)[3], 0);

  auto pal = decode_ico(make_ico({{3, 2, 8, dib8()}}));
  ASSERT_TRUE(pal) << pal.error();
  EXPECT_EQ(at(*pal, 0, 0), cv::Vec4b(0, 0, 0, 0));  // masked
  EXPECT_EQ(at(*pal, 1, 0), cv::Vec4b(0, 0, 0, 255));
  EXPECT_EQ(at(*pal, 2, 1), cv::Vec4b(255, 255, 255, 255));
}

TEST(IcoReader, LargestEntryWins) {
  Image big = Image::create(Mode::RGB, 48, 48, cv::Scalar(1, 2, 3));
  auto img = decode_ico(make_ico({{2, 2, 32, dib32()}, {48, 48, 24, png_of(big)}}));
  ASSERT_TRUE(img) << img.error();
  // The larger image wins although it comes second and claims fewer bits than the small one, so
  // size counts before depth.
  EXPECT_EQ(img->width(), 48);
  EXPECT_EQ(at(*img, 0, 0), cv::Vec4b(1, 2, 3, 255));
  // A broken best entry gives way to the next one.
  Buf broken_png = png_of(big);
  // Keeps the 8-byte signature and the 25-byte header chunk, so the entry still looks like a PNG
  // and fails only when its pixels are decoded.
  broken_png.resize(40);
  auto fallback = decode_ico(make_ico({{48, 48, 32, broken_png}, {2, 2, 32, dib32()}}));
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->width(), 2);
}

TEST(IcoReader, TruncatedAndHostileFiles) {
  const Buf good = make_ico({{2, 2, 32, dib32()}});
  // Changes bytes in a copy of the valid 86-byte file. The positions are 2 for the type, 4 for the
  // count, and 14 and 18 for the first record's data size and offset.
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Buf b = good;
    size_t i = at;
    for (uint8_t v : bytes) b[i++] = v;
    return b;
  };
  Buf dib_short = dib32();
  // The header takes 40 bytes, so only 10 of the 16 pixel bytes remain.
  dib_short.resize(50);
  Buf bad_bits = dib32();
  bad_bits[14] = 7;
  Buf huge_dib = dib32();
  // Byte 5 is the second byte of the width, so 2 becomes 0x1002, which is 4098.
  huge_dib[5] = 0x10;  // width 4098
  Buf palette_short = dib_header(3, 2, 8, 200);
  struct Case {
    const char* name;
    Buf bytes;
  };
  // Two cases need more than a plain length check. A size of 0xffffffff added to offset 22 gives
  // 21 in 32 bits, which would seem to fit. An offset of 2 with 64 bytes ends at 66, inside the
  // file, but overlaps the directory.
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
    auto r = decode_ico(c.bytes);
    EXPECT_FALSE(r) << c.name;
    EXPECT_FALSE(r.error().empty()) << c.name;
  }
}

TEST(IconFiles, SearchOrder) {
  kelvora::testing::TempDir tmp;
  const fs::path work = tmp / "work", root = tmp / "root", unpack = tmp / "unpack";
  auto touch = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  };
  // Files are added from the lowest priority to the highest and never removed, so each changed
  // answer shows that the new place comes before all the earlier ones.
  IconSearch where{work, false, unpack, root};
  fs::create_directories(work);
  EXPECT_EQ(find_icon_file(where).path, std::nullopt);
  EXPECT_EQ(find_icon_file(where).note, "[icon] icon file not found");

  touch(root / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).path, root / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).note, "[icon] found icon file (relative): " + (root / "ziyuan_wenjian" / "favicon.ico").string());

  touch(unpack / "assets" / "tubiao.ico");
  // The unpack folder is ignored until `packaged` is set; then it comes before the root folder.
  EXPECT_EQ(find_icon_file(where).path, root / "ziyuan_wenjian" / "favicon.ico");  // not packaged
  where.packaged = true;
  EXPECT_EQ(find_icon_file(where).path, unpack / "assets" / "tubiao.ico");
  EXPECT_EQ(find_icon_file(where).note.rfind("[icon] found icon file (packaged): ", 0), 0u);

  touch(work / "tubiao.ico");  // the working folder comes first
  EXPECT_EQ(find_icon_file(where).path, work / "tubiao.ico");
  EXPECT_EQ(find_icon_file(where).note, "[icon] found icon file: " + (work / "tubiao.ico").string());
  touch(work / "assets" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).path, work / "tubiao.ico");  // the plain folder before assets/
  touch(work / "ziyuan_wenjian" / "tubiao.ico");
  EXPECT_EQ(find_icon_file(where).path, work / "ziyuan_wenjian" / "tubiao.ico");
  touch(work / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_EQ(find_icon_file(where).path, work / "ziyuan_wenjian" / "favicon.ico");
}

TEST(IconFiles, ManagerLoadsThroughTheReader) {
  kelvora::testing::TempDir tmp;
  const fs::path work = tmp / "work";
  fs::create_directories(work / "ziyuan_wenjian");
  IconManager none(IconSearch{work, false, {}, {}});
  EXPECT_FALSE(none.is_icon_available());
  EXPECT_FALSE(none.icon_image(24, 24));

  Buf ico = make_ico({{2, 2, 32, dib32()}});
  std::ofstream(work / "ziyuan_wenjian" / "favicon.ico", std::ios::binary)
      .write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  IconManager m(IconSearch{work, false, {}, {}});
  ASSERT_TRUE(m.is_icon_available());
  auto img = m.icon_image(24, 24);
  ASSERT_TRUE(img);
  // The stored image is 2x2, so it was scaled to the size asked for.
  EXPECT_EQ(img->width(), 24);
  EXPECT_EQ(img->mode, Mode::RGBA);

  // A PNG renamed to .ico is not an icon: refused by the reader, no image.
  Buf png = png_of(Image::create(Mode::RGB, 8, 8));
  std::ofstream(work / "ziyuan_wenjian" / "favicon.ico", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  // Availability depends on finding the file, not on its content. The same manager then gives no
  // image, so the good one loaded before is not reused.
  EXPECT_TRUE(m.is_icon_available());
  EXPECT_FALSE(m.icon_image(24, 24));
  fs::remove(work / "ziyuan_wenjian" / "favicon.ico");
  EXPECT_FALSE(m.is_icon_available());
}

TEST(IconFiles, ShippedIconDecodes) {
  const fs::path shipped = kelvora::testing::source_dir() / "ziyuan_wenjian" / "favicon.ico";
  auto img = load_icon_image(shipped);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width(), 256);
  EXPECT_EQ(img->mode, Mode::RGBA);
  EXPECT_EQ(at(*img, 0, 0)[3], 0);          // rounded corner: clear
  EXPECT_EQ(at(*img, 128, 20)[3], 255);     // inside: opaque
  (void)kelvora::imaging::write_image_file(*img, kelvora::testing::artifacts_dir() / "favicon_256.png");
}

// The one PNG writer: every mode and shape reads back exactly in libpng and in
// OpenCV at every level and strip count; a single strip is what libpng itself
// writes; strips cost at most half a per cent over one-thread deflate; the
// thread count never changes the file at the levels where strips are used.
#include "imaging/png_writer.hpp"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "imaging/codec.hpp"
#include "imaging/fixtures.hpp"
#include "support/temp_dir.hpp"

namespace kelvora::imaging {
namespace {

using Bytes = std::vector<uint8_t>;

// Grain over smooth fields (seeded), so that every filter type gets chosen
// somewhere and the data neither collapses nor stays incompressible.
Image grainy(Mode mode, int w, int h, int seed) {
  Image img = testing::pattern(mode, w, h);
  cv::RNG rng{uint64_t(seed)};
  if (mode == Mode::P) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (rng.uniform(0, 4) == 0) img.mat.at<uint8_t>(y, x) = uint8_t(rng.uniform(0, 16));
    return img;
  }
  cv::Mat noise(h, w, img.mat.type());
  rng.fill(noise, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(12));
  img.mat += noise;
  return img;
}

// Photo-like: smooth colour fields with a little grain, as a real save holds.
Image photo_like(int w, int h, Mode mode, int seed) {
  cv::RNG rng{uint64_t(seed) * 7919u + 1};
  cv::Mat coarse(std::max(2, h / 40), std::max(2, w / 40), CV_8UC(channels_of(mode)));
  rng.fill(coarse, cv::RNG::UNIFORM, cv::Scalar::all(20), cv::Scalar::all(235));
  cv::Mat m;
  cv::resize(coarse, m, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  cv::Mat grain(h, w, m.type());
  rng.fill(grain, cv::RNG::NORMAL, cv::Scalar::all(0), cv::Scalar::all(3));
  m += grain;
  return Image::wrap(mode, m);
}

// A photo shown four times enlarged, as a collage's layers are: rows that
// repeat with small changes, where a deeper match search pays.
Image enlarged_photo(int w, int h, Mode mode, int seed, int times = 4) {
  const Image small = photo_like(std::max(2, w / times), std::max(2, h / times), mode, seed);
  cv::Mat m;
  cv::resize(small.mat, m, cv::Size(w, h), 0, 0, cv::INTER_CUBIC);
  return Image::wrap(mode, m);
}

// The pixels as OpenCV reads the file, turned into the image's own mode (a
// palette image compared through its colours).
Image opencv_read(const Bytes& png, const Image& like) {
  cv::Mat m = cv::imdecode(png, cv::IMREAD_UNCHANGED);
  Image out;
  out.mode = like.mode;
  switch (like.mode) {
    case Mode::L: out.mat = m; break;
    case Mode::LA: {
      // OpenCV reads grey plus alpha as BGRA.
      cv::Mat ch[4];
      cv::split(m, ch);
      cv::merge(std::vector<cv::Mat>{ch[0], ch[3]}, out.mat);
      break;
    }
    case Mode::RGB: cv::cvtColor(m, out.mat, cv::COLOR_BGR2RGB); break;
    case Mode::RGBA: cv::cvtColor(m, out.mat, cv::COLOR_BGRA2RGBA); break;
    case Mode::P:
      out.mode = Mode::RGB;
      cv::cvtColor(m, out.mat, m.channels() == 4 ? cv::COLOR_BGRA2RGB : cv::COLOR_BGR2RGB);
      break;
  }
  return out;
}

Image palette_to_rgb(const Image& p) {
  Image out = Image::create(Mode::RGB, p.width(), p.height());
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x) {
      const size_t i = p.mat.at<uint8_t>(y, x);
      for (int c = 0; c < 3; ++c) out.mat.at<cv::Vec3b>(y, x)[c] = i * 3 + 2 < p.palette.size() ? p.palette[i * 3 + c] : 0;
    }
  return out;
}

struct Chunk {
  std::string type;
  Bytes data;
};

std::vector<Chunk> chunks_of(const Bytes& png) {
  std::vector<Chunk> out;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const uint32_t len = (uint32_t(png[pos]) << 24) | (uint32_t(png[pos + 1]) << 16) | (uint32_t(png[pos + 2]) << 8) | png[pos + 3];
    Chunk c{std::string(reinterpret_cast<const char*>(&png[pos + 4]), 4), {}};
    c.data.assign(png.begin() + long(pos + 8), png.begin() + long(pos + 8 + len));
    const uint32_t crc = uint32_t(crc32(0, &png[pos + 4], len + 4));
    const size_t at = pos + 8 + len;
    EXPECT_EQ(crc, (uint32_t(png[at]) << 24) | (uint32_t(png[at + 1]) << 16) | (uint32_t(png[at + 2]) << 8) | png[at + 3])
        << c.type;
    out.push_back(std::move(c));
    pos = at + 4;
  }
  return out;
}

Bytes zlib_stream_of(const Bytes& png) {
  Bytes z;
  for (const Chunk& c : chunks_of(png))
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  return z;
}

// ---- libpng's own writer with its defaults, as the system wrote before.
struct LibpngOut {
  Bytes bytes;
};
void lp_write(png_structp png, png_bytep data, size_t n) {
  auto* o = static_cast<LibpngOut*>(png_get_io_ptr(png));
  o->bytes.insert(o->bytes.end(), data, data + n);
}
void lp_flush(png_structp) {}

bool libpng_write(const Image& img, int level, LibpngOut& out, png_structp png, png_infop info, png_bytepp rows,
                  std::vector<png_color>& pal, std::vector<png_byte>& trans) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, lp_write, lp_flush);
  png_set_compression_level(png, level);
  const int ct = img.mode == Mode::L ? PNG_COLOR_TYPE_GRAY
                 : img.mode == Mode::LA ? PNG_COLOR_TYPE_GRAY_ALPHA
                 : img.mode == Mode::RGB ? PNG_COLOR_TYPE_RGB
                 : img.mode == Mode::RGBA ? PNG_COLOR_TYPE_RGB_ALPHA
                                          : PNG_COLOR_TYPE_PALETTE;
  png_set_IHDR(png, info, png_uint_32(img.width()), png_uint_32(img.height()), 8, ct, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (img.mode == Mode::P) {
    png_set_PLTE(png, info, pal.data(), int(pal.size()));
    if (!trans.empty()) png_set_tRNS(png, info, trans.data(), int(trans.size()), nullptr);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

Bytes libpng_encode(const Image& img, int level) {
  LibpngOut out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows(size_t(img.height()));
  for (int y = 0; y < img.height(); ++y) rows[size_t(y)] = const_cast<png_bytep>(img.mat.ptr<uint8_t>(y));
  std::vector<png_color> pal;
  std::vector<png_byte> trans;
  if (img.mode == Mode::P) {
    for (size_t i = 0; i + 2 < img.palette.size(); i += 3) pal.push_back({img.palette[i], img.palette[i + 1], img.palette[i + 2]});
    if (img.transparency >= 0) trans.assign(size_t(img.transparency) + 1, 255), trans.back() = 0;
  }
  const bool ok = libpng_write(img, level, out, png, info, rows.data(), pal, trans);
  png_destroy_write_struct(&png, &info);
  EXPECT_TRUE(ok);
  return out.bytes;
}

// ---- the table: every mode, awkward shapes, every level, strips 1..many.
struct Case {
  Mode mode;
  int width, height;
  int level;
  size_t strip_bytes;  // 0: the writer's own choice
  int threads;
};

class PngWriterCase : public ::testing::TestWithParam<Case> {};

// The file reads back exactly in libpng and in OpenCV, and its stream
// inflates to exactly the filtered rows' length with its checksum holding.
void expect_reads_back_exactly(const Bytes& png, const Image& src) {
  auto back = decode_image(png);  // libpng
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->mode, src.mode);
  EXPECT_EQ(testing::max_diff(*back, src), 0);
  if (src.mode == Mode::P) {
    EXPECT_EQ(std::vector<uint8_t>(back->palette.begin(), back->palette.end()), src.palette);
    EXPECT_EQ(back->transparency, src.transparency);
  }

  const Image cv_back = opencv_read(png, src);
  ASSERT_FALSE(cv_back.empty());
  EXPECT_EQ(testing::max_diff(cv_back, src.mode == Mode::P ? palette_to_rgb(src) : src), 0);

  const Bytes z = zlib_stream_of(png);
  const size_t row_bytes = size_t(src.width()) * size_t(src.channels()) + 1;
  Bytes raw(row_bytes * size_t(src.height()) + 1);
  uLongf raw_len = uLongf(raw.size());
  ASSERT_EQ(uncompress(raw.data(), &raw_len, z.data(), uLong(z.size())), Z_OK);
  EXPECT_EQ(raw_len, row_bytes * size_t(src.height()));
}

TEST_P(PngWriterCase, ReadsBackExactlyInLibpngAndOpenCv) {
  const Case c = GetParam();
  const Image src = grainy(c.mode, c.width, c.height, c.width * 31 + c.height);
  PngWriteOptions o;
  o.level = c.level;
  o.strip_bytes = c.strip_bytes;
  o.threads = c.threads;
  auto png = encode_png(src, o);
  ASSERT_TRUE(png) << png.error();
  expect_reads_back_exactly(*png, src);
}

std::vector<Case> table() {
  std::vector<Case> out;
  const Mode modes[] = {Mode::L, Mode::LA, Mode::RGB, Mode::RGBA, Mode::P};
  struct Shape {
    int w, h;
  };
  const Shape shapes[] = {{1, 1}, {1, 57}, {61, 1}, {33, 17}, {257, 129}};
  for (Mode m : modes)
    for (Shape s : shapes)
      for (int level : {0, 1, 6, 9})
        for (size_t strip : {size_t(0), size_t(1), size_t(100), size_t(4096)})
          if (strip != 1 || s.w * s.h < 5000) out.push_back({m, s.w, s.h, level, strip, 4});
  // One thread at the fast levels: the whole stream from libdeflate.
  for (Mode m : modes)
    for (Shape s : shapes)
      for (int level : {1, 3}) out.push_back({m, s.w, s.h, level, 0, 1});
  // Every level, many strips, one and several threads.
  for (int level = 0; level <= 9; ++level) {
    out.push_back({Mode::RGBA, 301, 203, level, 3000, 1});
    out.push_back({Mode::RGB, 301, 203, level, 3000, 8});
  }
  // Large: the writer's own strips over many threads.
  out.push_back({Mode::RGBA, 1500, 1100, 6, 0, 8});
  out.push_back({Mode::L, 2001, 999, 9, 0, 3});
  out.push_back({Mode::P, 1999, 1201, 9, 0, 8});
  return out;
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  const Case& c = info.param;
  return std::string(mode_name(c.mode)) + "_" + std::to_string(c.width) + "x" + std::to_string(c.height) + "_level" +
         std::to_string(c.level) + "_strip" + std::to_string(c.strip_bytes) + "_threads" + std::to_string(c.threads);
}

INSTANTIATE_TEST_SUITE_P(Table, PngWriterCase, ::testing::ValuesIn(table()), case_name);

// With a single strip the writer makes the very file libpng makes (apart
// from where the IDAT chunks are cut): the same chunks, the same filters, the
// same deflate stream. (Level 0 is left out: zlib cuts stored blocks by the
// room its caller gives it, which differs between libpng and the writer.)
TEST(PngWriter, OneStripIsWhatLibpngWrites) {
  struct Row {
    Mode mode;
    int w, h, level;
  };
  for (const Row r : {Row{Mode::L, 1, 1, 6}, Row{Mode::LA, 45, 30, 9}, Row{Mode::RGB, 300, 200, 1},
                      Row{Mode::RGBA, 257, 190, 6}, Row{Mode::RGBA, 120, 80, 2}, Row{Mode::P, 99, 70, 9},
                      Row{Mode::RGB, 64, 3, 3}}) {
    SCOPED_TRACE(std::string(mode_name(r.mode)) + " " + std::to_string(r.w) + "x" + std::to_string(r.h) + " level " +
                 std::to_string(r.level));
    const Image src = grainy(r.mode, r.w, r.h, r.level);
    PngWriteOptions o;
    o.level = r.level;
    o.strip_bytes = size_t(1) << 40;
    auto ours = encode_png(src, o);
    ASSERT_TRUE(ours);
    const Bytes theirs = libpng_encode(src, r.level);
    EXPECT_EQ(zlib_stream_of(*ours), zlib_stream_of(theirs));
    std::vector<std::string> our_types, their_types;
    for (const Chunk& c : chunks_of(*ours))
      if (c.type != "IDAT") our_types.push_back(c.type + std::string(c.data.begin(), c.data.end()));
    for (const Chunk& c : chunks_of(theirs))
      if (c.type != "IDAT") their_types.push_back(c.type + std::string(c.data.begin(), c.data.end()));
    EXPECT_EQ(our_types, their_types);
  }
}

// Strips cost at most half a per cent over the one-thread stream at the same
// level, on what the system saves: photos, collages, flat areas.
TEST(PngWriter, StripsStayWithinHalfAPercentOfOneThreadDeflate) {
  struct Row {
    const char* what;
    Image image;
    int level;
  };
  Image flat_with_photo = photo_like(1600, 1200, Mode::RGBA, 5);
  flat_with_photo.mat(cv::Rect(0, 0, 1600, 700)).setTo(cv::Scalar(240, 240, 250, 255));
  Image stripes = Image::create(Mode::RGB, 1600, 1200);
  for (int y = 0; y < 1200; ++y)
    for (int x = 0; x < 1600; ++x) stripes.mat.at<cv::Vec3b>(y, x) = ((x + 2 * y) / 9) % 2 ? cv::Vec3b(200, 30, 60) : cv::Vec3b(20, 220, 90);
  const Row rows[] = {
      {"photo RGB level 9", photo_like(1600, 1200, Mode::RGB, 1), 9},
      {"photo RGBA level 6", photo_like(1600, 1200, Mode::RGBA, 2), 6},
      {"photo RGB level 1", photo_like(1600, 1200, Mode::RGB, 3), 1},
      {"photo RGB level 3", photo_like(1200, 800, Mode::RGB, 4), 3},
      {"half flat RGBA level 9", flat_with_photo, 9},
      {"flat RGBA level 9", Image::create(Mode::RGBA, 2000, 1500, cv::Scalar(240, 240, 250, 255)), 9},
      {"stripes RGB level 6", stripes, 6},
      {"stripes RGB level 9", stripes, 9},
      {"grain RGBA level 9", grainy(Mode::RGBA, 1600, 1200, 6), 9},
      {"enlarged photo RGBA level 9", enlarged_photo(1600, 1200, Mode::RGBA, 7), 9},
      {"enlarged photo RGB level 6", enlarged_photo(1600, 1200, Mode::RGB, 8), 6},
      // Enlarged eight times: Huffman coding alone would be 12 % over here,
      // only a deep match search reaches the one-thread stream.
      {"photo enlarged 8x RGB level 9", enlarged_photo(1200, 900, Mode::RGB, 4, 8), 9},
  };
  for (const Row& r : rows) {
    PngWriteOptions strips;
    strips.level = r.level;
    strips.threads = 8;
    PngWriteOptions one = strips;
    one.strip_bytes = size_t(1) << 40;
    one.threads = 1;
    auto a = encode_png(r.image, strips);
    auto b = encode_png(r.image, one);
    ASSERT_TRUE(a && b);
    const double many = double(zlib_stream_of(*a).size()), single = double(zlib_stream_of(*b).size());
    EXPECT_LE(many, single * 1.005) << r.what << ": " << many << " against " << single;
    std::printf("%s: strips %.0f bytes, one thread %.0f bytes (%+.3f %%)\n", r.what, many, single,
                (many / single - 1) * 100);
    auto back = decode_image(*a);
    ASSERT_TRUE(back) << r.what << ": " << back.error();
    EXPECT_EQ(testing::max_diff(*back, r.image), 0) << r.what;
  }
}

// An enlarged picture over a flat band and grain: strips of every kind in
// one stream (zlib's, and libdeflate's made to run on into the next strip)
// read back exactly in libpng and OpenCV.
Image mixed_picture(Mode mode, int w, int h) {
  Image src = enlarged_photo(w, h, mode, w);
  src.mat(cv::Rect(0, h / 3, w, h / 6)).setTo(cv::Scalar::all(200));
  const Image grain = grainy(mode, w, h / 4, h);
  grain.mat.copyTo(src.mat(cv::Rect(0, h - h / 4, w, h / 4)));
  return src;
}

TEST(PngWriter, MixedStripsReadBackExactly) {
  struct Row {
    Mode mode;
    int w, h, level;
  };
  for (const Row r : {Row{Mode::RGBA, 1203, 901, 9}, Row{Mode::RGB, 999, 1301, 9}, Row{Mode::L, 2001, 803, 6},
                      Row{Mode::LA, 777, 1111, 7}}) {
    SCOPED_TRACE(std::string(mode_name(r.mode)) + " " + std::to_string(r.w) + "x" + std::to_string(r.h));
    const Image src = mixed_picture(r.mode, r.w, r.h);
    PngWriteOptions o;
    o.level = r.level;
    o.threads = 8;
    auto png = encode_png(src, o);
    ASSERT_TRUE(png) << png.error();
    expect_reads_back_exactly(*png, src);
  }
}

// On one thread at the fast levels the stream comes whole from libdeflate,
// which is smaller there than zlib's.
TEST(PngWriter, OneThreadAtTheFastLevelsIsNoLargerThanZlib) {
  const Image src = photo_like(800, 600, Mode::RGB, 9);
  for (int level : {1, 2, 3}) {
    PngWriteOptions fast;
    fast.level = level;
    fast.threads = 1;
    PngWriteOptions zlib_one = fast;
    zlib_one.strip_bytes = size_t(1) << 40;
    auto a = encode_png(src, fast);
    auto b = encode_png(src, zlib_one);
    ASSERT_TRUE(a && b);
    EXPECT_NE(zlib_stream_of(*a), zlib_stream_of(*b)) << "level " << level << ": not libdeflate's stream";
    EXPECT_LE(a->size(), b->size()) << "level " << level;
    auto back = decode_image(*a);
    ASSERT_TRUE(back);
    EXPECT_EQ(testing::max_diff(*back, src), 0);
  }
}

TEST(PngWriter, TheThreadCountNeverChangesTheFile) {
  struct Row {
    const char* what;
    Image image;
    int level;
  };
  const Row rows[] = {{"photo level 6", photo_like(1000, 800, Mode::RGBA, 7), 6},
                      {"mixed strips level 9", mixed_picture(Mode::RGB, 1100, 900), 9}};
  for (const Row& r : rows) {
    PngWriteOptions o;
    o.level = r.level;
    o.threads = 1;
    auto one = encode_png(r.image, o);
    o.threads = 8;
    auto eight = encode_png(r.image, o);
    ASSERT_TRUE(one && eight);
    EXPECT_EQ(*one, *eight) << r.what;
  }
}

TEST(PngWriter, ASubMatrixIsWrittenRowByRow) {
  const Image big = grainy(Mode::RGB, 120, 90, 3);
  const Image part = Image::wrap(Mode::RGB, big.mat(cv::Rect(7, 5, 61, 40)));
  ASSERT_FALSE(part.mat.isContinuous());
  auto png = encode_png(part);
  ASSERT_TRUE(png);
  auto back = decode_image(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(testing::max_diff(*back, part), 0);
}

TEST(PngWriter, ASrgbChunkWhenAsked) {
  PngWriteOptions o;
  o.srgb = true;
  auto png = encode_png(testing::pattern(Mode::RGB, 9, 9), o);
  ASSERT_TRUE(png);
  const auto chunks = chunks_of(*png);
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks[1].type, "sRGB");
  EXPECT_EQ(chunks[1].data, Bytes{0});
}

// A write that fails (here: nothing to encode) leaves the file that was there whole.
TEST(PngWriter, AFailedWriteLeavesTheOldFileWhole) {
  kelvora::testing::TempDir dir;
  const auto file = dir / "keep.png";
  ASSERT_TRUE(write_png_file(testing::pattern(Mode::RGB, 8, 8), file));
  std::ifstream in(file, std::ios::binary);
  const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(write_png_file(Image{}, file));
  std::ifstream again(file, std::ios::binary);
  const std::string after((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(before, after);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

}  // namespace
}  // namespace kelvora::imaging

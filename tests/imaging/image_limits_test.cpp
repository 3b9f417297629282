/*
 * Checks the size limits applied to pictures, first as plain arithmetic on widths and heights,
 * then on real files opened from disk. The helpers build PNG files byte by byte, so a picture of
 * hundreds of millions of pixels can be made without holding its pixels in memory. Each such file
 * goes through a temporary directory into safe_open_image, whose result is judged by its picture,
 * failure kind, user reason and log detail. The limits are read from process-wide environment
 * variables, so tests that depend on exact limits set or clear them through a scoped guard that
 * puts the old values back.
 */
#include "imaging/image_limits.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>

#include "imaging/codec.hpp"
#include "support/exif_jpeg.hpp"
#include "support/temp_dir.hpp"


using namespace kelvora;
using namespace kelvora::imaging;
namespace fs = std::filesystem;
using kelvora::imaging::Image;
using kelvora::imaging::Mode;

namespace {

// Sets an environment variable for one scope (tests of this area run one at a time).
class EnvVar {
 public:
  // A null value means the variable is unset for the scope, which is how a test gets the built-in
  // limits whatever the caller's environment holds.
  EnvVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes. An unset variable leaves old_ empty, which the destructor
    // tells apart from one set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Held as a bare pointer and used again in the destructor, so the name must outlive the object;
  // the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Appends the value with its highest byte first, as PNG stores its integers: 300 is 0x0000012C and
// becomes 00 00 01 2C.
void put_u32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Appends one PNG chunk. The length counts the data alone, while the checksum covers the four type
// bytes as well, so type and data are joined before crc32 runs.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A one-colour 1-bit grey PNG of any size, compressed row by row (a decode
// bomb in a few hundred kilobytes). `complete` false cuts the pixel data short.
std::string one_colour_png(uint32_t w, uint32_t h, bool complete = true) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, w);
  put_u32(ihdr, h);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, grey, deflate, no filter, no interlace
  put_chunk(out, "IHDR", ihdr);
  std::string idat;
  if (complete) {
    z_stream z{};
    deflateInit(&z, 9);
    // One filter byte, then the pixels packed eight to a byte and rounded up: a width of 300 gives
    // 1 + 307 / 8 = 39 bytes. All zeros means filter type None and black pixels, so the same row
    // serves for the whole picture.
    const std::string row(1 + (w + 7) / 8, '\0');
    std::vector<unsigned char> buf(1 << 16);
    // Runs h + 1 times: the extra pass feeds no input and asks deflate to finish the stream.
    // Without it the end of the compressed data would be missing.
    for (uint32_t y = 0; y <= h; ++y) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
      z.avail_in = y < h ? static_cast<uInt>(row.size()) : 0;
      const int flush = y < h ? Z_NO_FLUSH : Z_FINISH;
      // A full output buffer may mean that deflate holds more, so it is called again until it
      // leaves room.
      do {
        z.next_out = buf.data();
        z.avail_out = static_cast<uInt>(buf.size());
        deflate(&z, flush);
        idat.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
      } while (z.avail_out == 0);
    }
    deflateEnd(&z);
  } else {
    // A zlib header and the first byte of a stored block, with no pixels after it. The length is
    // given because the last byte is a NUL, which would otherwise end the string. The chunks
    // around it stay well formed, so just the pixel data is at fault.
    idat = std::string("\x78\x9c\x00", 3);
  }
  put_chunk(out, "IDAT", idat);
  put_chunk(out, "IEND", "");
  return out;
}

// The stream is a temporary, closed at the end of its statement, so the bytes are on file before a
// caller opens the returned path.
fs::path write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
  return p;
}

const std::string kSide21000 = "图像单边尺寸过大（21000×21000，单边上限 20000 像素）";
const std::string kBomb = "suspected decompression bomb refused";

}  // namespace

TEST(ImageLimits, ValidateImageSize) {
  EnvVar p("KLVR_MAX_IMAGE_PIXELS", nullptr), s("KLVR_MAX_IMAGE_SIDE", nullptr);
  struct Case {
    int64_t w, h;
    bool ok;
    std::string message;
  };
  // Both limits are inclusive: 20000×6000 is exactly 120 million pixels with a side of exactly
  // 20000, and passes.
  const Case cases[] = {
      {20000, 6000, true, ""},
      {1, 1, true, ""},
      {20001, 10, false, "图像单边尺寸过大（20001×10，单边上限 20000 像素）"},
      {10, 20001, false, "图像单边尺寸过大（10×20001，单边上限 20000 像素）"},
      {12000, 11000, false, "图像像素总量过大（12000×11000 = 132.0 百万像素，上限 120 百万像素）"},
      {21000, 21000, false, kSide21000},  // the side test comes first
      {0, 100, false, "图像尺寸无效"},
      {100, -1, false, "图像尺寸无效"},
  };
  for (const auto& c : cases) {
    imaging::SizeCheck r = validate_image_size(c.w, c.h);
    EXPECT_EQ(r.ok, c.ok) << c.w << "x" << c.h;
    EXPECT_EQ(r.message, c.message) << c.w << "x" << c.h;
    // The expected kind follows from the numbers: a refused size with a side of zero or less is
    // Damaged, and the other refused sizes are TooLarge.
    EXPECT_EQ(r.failure, c.ok ? imaging::PictureFailure::None
                              : (c.w <= 0 || c.h <= 0 ? imaging::PictureFailure::Damaged
                                                      : imaging::PictureFailure::TooLarge))
        << c.w << "x" << c.h;
  }
  using nlohmann::json;
  // Values that are not numbers get their own message, distinct from numbers that make no valid
  // size.
  EXPECT_EQ(imaging::validate_image_size(json("abc"), json(10)).message, "图像尺寸无法识别");
  EXPECT_EQ(imaging::validate_image_size(json(nullptr), json(10)).message, "图像尺寸无法识别");
  EXPECT_TRUE(imaging::validate_image_size(json(" 640 "), json(480.9)).ok);
  EXPECT_EQ(imaging::validate_image_size(json(20000.7), json(6000)).ok, true);  // truncated to 20000
  // Truncation comes before the range check, so 0.5 becomes 0 and is refused as an invalid size.
  EXPECT_EQ(imaging::validate_image_size(json(0.5), json(6000)).message, "图像尺寸无效");
}

TEST(ImageLimits, EnvironmentCanOnlyLowerTheLimits) {
  struct Case {
    const char* text;
    uint64_t pixels;
  };
  // The whole text must be a finite number, blanks around it aside, and is cut to an integer: 7.9
  // gives 7, but 0.5 gives 0 and falls back to the default like the other unusable values. A
  // number above the default, such as 300000000, has no effect.
  const Case cases[] = {
      {nullptr, 120'000'000}, {"", 120'000'000},          {"abc", 120'000'000},      {"0", 120'000'000},
      {"-5", 120'000'000},    {"120000000", 120'000'000}, {"300000000", 120'000'000}, {"5e7", 50'000'000},
      {" 1e6 ", 1'000'000},   {"7.9", 7},                 {"0.5", 120'000'000},      {"inf", 120'000'000},
      {"nan", 120'000'000},   {"12abc", 120'000'000},
  };
  for (const auto& c : cases) {
    EnvVar v("KLVR_MAX_IMAGE_PIXELS", c.text);
    EXPECT_EQ(imaging::pixels_threshold_for_validation(), c.pixels) << (c.text ? c.text : "(unset)");
  }
  {
    // 60 million pixels would pass the default limit, so the refusal and the 50 in its message
    // both come from the variable.
    EnvVar v("KLVR_MAX_IMAGE_PIXELS", "5e7");
    EXPECT_EQ(imaging::validate_image_size(10000, 6000).message,
              "图像像素总量过大（10000×6000 = 60.0 百万像素，上限 50 百万像素）");
  }
  {
    EnvVar v("KLVR_MAX_IMAGE_SIDE", "8000");
    EXPECT_EQ(imaging::validate_image_size(9000, 100).message, "图像单边尺寸过大（9000×100，单边上限 8000 像素）");
  }
  for (const char* no_effect : {"50000", "abc"}) {
    EnvVar v("KLVR_MAX_IMAGE_SIDE", no_effect);
    EXPECT_TRUE(imaging::validate_image_size(9000, 100).ok) << no_effect;
    EXPECT_EQ(imaging::side_threshold_for_validation(), 20000);
  }
}

TEST(ImageLimits, OversizedFilesAreRefusedFromTheirHeader) {
  EnvVar p("KLVR_MAX_IMAGE_PIXELS", nullptr), s("KLVR_MAX_IMAGE_SIDE", nullptr);
  kelvora::testing::TempDir tmp;
  struct Case {
    const char* name;
    uint32_t w, h;
    std::string message;
  };
  // The bomb test comes before the side test: 22000 also breaks the side limit of 20000, yet is
  // reported as a bomb, while 21000 gets the side message.
  const Case cases[] = {
      {"side", 21000, 21000, kSide21000},              // 441 M pixels: below the bomb bound
      {"bomb", 22000, 22000, kBomb},                   // 484 M pixels: above twice the guard
      {"big bomb", 30000, 30000, kBomb},
      {"pixels", 12000, 11000, "图像像素总量过大（12000×11000 = 132.0 百万像素，上限 120 百万像素）"},
      {"wide strip", 25000, 100, "图像单边尺寸过大（25000×100，单边上限 20000 像素）"},
  };
  for (const auto& c : cases) {
    // A real, complete file and one whose pixel data is cut short give the
    // same answer: the pixels were never decoded.
    for (bool complete : {true, false}) {
      fs::path f = write(tmp / (std::string(c.name) + ".png"), one_colour_png(c.w, c.h, complete));
      imaging::SafeOpenResult r = safe_open_image(f, true);
      EXPECT_FALSE(r.image) << c.name;
      // A size refusal carries the user's reason; a bomb only its kind and, for
      // the log, the name of the guard's failure.
      const bool bomb = c.message == kBomb;
      if (bomb) {
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // detail begins with kBomb; the rest of the text is free.
        EXPECT_EQ(r.detail.rfind(kBomb, 0), 0u) << r.detail;
        EXPECT_NE(r.detail.find("DecompressionBombError"), std::string::npos) << r.detail;
      }
      EXPECT_EQ(r.size_reason, bomb ? "" : c.message) << c.name << " complete=" << complete;
      EXPECT_EQ(r.failure, bomb ? imaging::PictureFailure::DecompressionBomb : imaging::PictureFailure::TooLarge)
          << c.name;
    }
  }
  EXPECT_TRUE(imaging::decode_limits_configured());
  // 240 million is twice the default pixel limit. The comparison is of text, so the spelling must
  // match as well.
  EXPECT_STREQ(std::getenv("OPENCV_IO_MAX_IMAGE_PIXELS"), "240000000");
}

TEST(ImageLimits, GoodImagesOpen) {
  kelvora::testing::TempDir tmp;
  Image rgb = Image::create(Mode::RGB, 64, 48, cv::Scalar(200, 30, 10));
  auto jpeg = kelvora::imaging::encode_image(rgb, kelvora::imaging::ImageFormat::JPEG);
  ASSERT_TRUE(jpeg) << jpeg.error();
  fs::path jp = tmp / "photo.jpg";
  std::ofstream(jp, std::ios::binary).write(reinterpret_cast<const char*>(jpeg->data()), jpeg->size());
  imaging::SafeOpenResult r = safe_open_image(jp);
  ASSERT_TRUE(r.image) << r.detail;
  EXPECT_EQ(r.detail, "");
  EXPECT_EQ(r.failure, imaging::PictureFailure::None);
  EXPECT_EQ(r.image->width(), 64);
  EXPECT_EQ(r.image->height(), 48);

  // The same size with its pixel data cut short is refused as Damaged in FilesThatAreNotImages, so
  // this shows that the generator's complete form really decodes.
  imaging::SafeOpenResult small = safe_open_image(write(tmp / "small.png", one_colour_png(300, 200)));
  ASSERT_TRUE(small.image) << small.detail;
  EXPECT_EQ(small.image->width(), 300);
}

// A camera photo stored sideways: opened upright its sides swap and its top
// row is the stored left column; opened as stored nothing turns. The size
// check after decoding must judge the turned picture by the turned header.
TEST(ImageLimits, UprightOpeningTurnsByTheOrientationTag) {
  kelvora::testing::TempDir tmp;
  Image src = Image::create(Mode::RGB, 40, 20, cv::Scalar(0, 0, 255));
  src.mat(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar(255, 0, 0));  // left half red
  auto jpeg = kelvora::imaging::encode_image(src, kelvora::imaging::ImageFormat::JPEG, {.quality = 95});
  ASSERT_TRUE(jpeg) << jpeg.error();
  const auto tagged = kelvora::testing::with_exif_orientation(*jpeg, 6);
  const fs::path file = tmp / "sideways.jpg";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(tagged.data()), tagged.size());

  imaging::SafeOpenResult stored = safe_open_image(file);
  ASSERT_TRUE(stored.image) << stored.detail;
  EXPECT_EQ(stored.image->width(), 40);

  imaging::SafeOpenResult upright = safe_open_image(file, false, ImageOrientation::Upright);
  ASSERT_TRUE(upright.image) << upright.detail;
  EXPECT_EQ(upright.image->width(), 20);
  EXPECT_EQ(upright.image->height(), 40);
  // Row 2 of the turned picture is stored column 2, which is red, and row 37 is stored column 37,
  // which is blue. A turn the other way would also give 20×40, so the colours are what prove the
  // direction. The bounds are 200 rather than 255 because JPEG is lossy.
  EXPECT_GT(upright.image->mat.at<cv::Vec3b>(2, 10)[0], 200);   // top: the red half
  EXPECT_GT(upright.image->mat.at<cv::Vec3b>(37, 10)[2], 200);  // bottom: the blue half
}

TEST(ImageLimits, GifOpens) {
  kelvora::testing::TempDir tmp;
  // A 2x1 GIF: red and blue from a 2-colour global palette.
  const std::string gif("GIF89a\x02\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\xff"
                        ",\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\x44\x0a\x00;",
                        36);
  imaging::SafeOpenResult g = safe_open_image(write(tmp / "anim.gif", gif));
  ASSERT_TRUE(g.image) << g.detail;
  EXPECT_EQ(g.image->width(), 2);
  EXPECT_EQ(g.image->height(), 1);
}

TEST(ImageLimits, FilesThatAreNotImages) {
  kelvora::testing::TempDir tmp;
  // Each refusal comes with its kind (the user's words are made from it
  // above this layer) and a technical detail for the log.
  struct Case {
    const char* name;
    std::string content;
    imaging::PictureFailure failure;
  };
  // The content decides, not the name: text called text.jpg is NotAPicture. Twenty bytes of a PNG
  // hold the signature, the chunk length and type and the width, but not the height, so that file
  // counts as a damaged picture.
  const Case cases[] = {
      {"notes.txt", "just text", imaging::PictureFailure::NotAPicture},
      {"text.jpg", "this is a text file named like a photo", imaging::PictureFailure::NotAPicture},
      {"empty.png", "", imaging::PictureFailure::Empty},
      {"cut.png", one_colour_png(10, 10).substr(0, 20), imaging::PictureFailure::Damaged},
      {"cut_pixels.png", one_colour_png(300, 200, false), imaging::PictureFailure::Damaged},
  };
  for (const auto& c : cases) {
    imaging::SafeOpenResult r = safe_open_image(write(tmp / c.name, c.content));
    EXPECT_FALSE(r.image) << c.name;
    EXPECT_EQ(r.failure, c.failure) << c.name << ": " << r.detail;
    EXPECT_FALSE(r.detail.empty()) << c.name;
  }
  imaging::SafeOpenResult missing = safe_open_image(tmp / "missing.png");
  EXPECT_EQ(missing.failure, imaging::PictureFailure::NotFound) << missing.detail;
  // A folder exists but is no file to read, and gets the same kind as a missing path.
  imaging::SafeOpenResult folder = safe_open_image(tmp.path());
  EXPECT_EQ(folder.failure, imaging::PictureFailure::NotFound) << folder.detail;
}

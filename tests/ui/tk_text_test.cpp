// Text and pixel conversions at the Tcl boundary (no display needed).
#include <gtest/gtest.h>

#include "ui/tk/photo.hpp"
#include "ui/tk/utf.hpp"

namespace kelvora::ui::tk {
namespace {

// One text in both encodings: utf8 is the standard form, tcl the form used at the Tcl boundary,
// where a character above U+FFFF is a surrogate pair of three bytes per half. U+1F600, for
// example, becomes D83D DE00, so four bytes turn into six.
struct UtfCase {
  const char* name;
  std::string utf8;
  std::string tcl;
};

TEST(TclText, ConvertsBothWays) {
  // The explicit length keeps the embedded NUL; built from the literal alone, the string would end
  // after "a".
  const std::string nul("a\0b", 3);
  // In the last row the literal is split before "b", which is a hex digit and would otherwise
  // extend the \x80 escape.
  const UtfCase cases[] = {
      {"ascii", "plain [exit 3] $x {", "plain [exit 3] $x {"},
      {"chinese", "图像创作", "图像创作"},
      {"emoji", "\xF0\x9F\x98\x80", "\xED\xA0\xBD\xED\xB8\x80"},
      {"mixed", "a\xF0\x9F\x8E\xA8图", "a\xED\xA0\xBC\xED\xBE\xA8图"},
      {"last plane", "\xF4\x8F\xBF\xBF", "\xED\xAF\xBF\xED\xBF\xBF"},
      {"nul", nul, "a\xC0\x80" "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_tcl(c.utf8), c.tcl) << c.name;
    EXPECT_EQ(from_tcl(c.tcl), c.utf8) << c.name;
  }
}

TEST(TclText, RepairsWhatIsNotValid) {
  // A lone surrogate half becomes U+FFFD; stray bytes pass through untouched.
  EXPECT_EQ(from_tcl("x\xED\xA0\xBDy"), "x\xEF\xBF\xBDy");
  EXPECT_EQ(from_tcl("\xED\xB8\x80"), "\xEF\xBF\xBD");
  // F0 9F opens a four-byte sequence that the string ends too early to complete.
  EXPECT_EQ(to_tcl("\xFF\xF0\x9F"), "\xFF\xF0\x9F");
  // Standard 4-byte sequences from Tcl are kept as they are.
  EXPECT_EQ(from_tcl("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

TEST(OpaquePixels, CompositesEveryModeOntoTheBackground) {
  using imaging::Image;
  using imaging::Mode;
  const Rgb bg{0, 0, 255};
  struct Case {
    const char* name;
    Image img;
    uint8_t r, g, b;
  };
  // Index 1 picks the second palette triple, 10, 20, 30; index 0 would give black.
  Image pal = Image::create(Mode::P, 1, 1, cv::Scalar(1));
  pal.palette = {0, 0, 0, 10, 20, 30};
  // Expected values are colour * a/255 + background * (1 - a/255). With alpha 128, red is 200 *
  // 128/255, about 100, and blue is 255 * 127/255 = 127.
  const Case cases[] = {
      {"rgba half", Image::create(Mode::RGBA, 1, 1, cv::Scalar(200, 100, 0, 128)), 100, 50, 127},
      {"rgba clear", Image::create(Mode::RGBA, 1, 1, cv::Scalar(200, 100, 0, 0)), 0, 0, 255},
      {"rgba opaque", Image::create(Mode::RGBA, 1, 1, cv::Scalar(200, 100, 0, 255)), 200, 100, 0},
      {"la", Image::create(Mode::LA, 1, 1, cv::Scalar(255, 51)), 51, 51, 255},
      {"l", Image::create(Mode::L, 1, 1, cv::Scalar(77)), 77, 77, 77},
      {"p", pal, 10, 20, 30},
  };
  for (const auto& c : cases) {
    Image out = flatten_opaque(c.img, bg);
    // Fatal, because the reads below rely on three bytes per pixel.
    ASSERT_EQ(out.mode, Mode::RGB) << c.name;
    const uint8_t* p = out.mat.ptr<uint8_t>(0);
    EXPECT_EQ(p[0], c.r) << c.name;
    EXPECT_EQ(p[1], c.g) << c.name;
    EXPECT_EQ(p[2], c.b) << c.name;
  }
}

TEST(OpaquePixels, ParsesHexColours) {
  EXPECT_EQ(parse_hex_colour("#2FA572").value(), (Rgb{0x2f, 0xa5, 0x72}));
  EXPECT_EQ(parse_hex_colour("#fff").value(), (Rgb{255, 255, 255}));
  for (const char* bad : {"", "2FA572", "#2FA57", "#GGGGGG", "green"})
    EXPECT_FALSE(parse_hex_colour(bad)) << bad;
  // Single-digit values are zero-padded, and the output is lower case although parsing also takes
  // upper case.
  EXPECT_EQ(hex_colour({1, 2, 254}), "#0102fe");
}

}  // namespace
}  // namespace kelvora::ui::tk

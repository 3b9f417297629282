#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/dual_layer/core/qr_decoder.hpp"
#include "tools/dual_layer/core/qr_encoder.hpp"

using namespace kelvora;
using dual_layer::QrErrorLevel;

namespace {

struct SizeCase {
  std::string content;
  QrErrorLevel level;
  int modules;
};

// Smallest versions by the standard's capacity tables (byte mode: version 1
// holds 17 bytes at L and 7 at H; 8 digits fit version 1 even at H).
const SizeCase kSizes[] = {
    {"hello world", QrErrorLevel::L, 21},
    {"hello world", QrErrorLevel::H, 25},
    {"12345678", QrErrorLevel::H, 21},
    {std::string(17, 'x'), QrErrorLevel::L, 21},
    {std::string(18, 'x'), QrErrorLevel::L, 25},
    {std::string(2953, 'x'), QrErrorLevel::L, 177},
};

}  // namespace

TEST(QrEncoder, ChoosesTheSmallestVersionAndDrawsOnlyBlackAndWhite) {
  const auto& enc = dual_layer::qr_encoder();
  for (const auto& c : kSizes) {
    SCOPED_TRACE(c.content.substr(0, 20) + " " + dual_layer::qr_level_letter(c.level));
    auto count = enc.module_count(c.content, c.level);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, c.modules);
    auto code = enc.encode(c.content, c.level, 3, 4);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(code->modules, c.modules);
    EXPECT_EQ(code->version, (c.modules - 17) / 4);
    ASSERT_EQ(code->image.mode, imaging::Mode::L);
    EXPECT_EQ(code->image.width(), (c.modules + 8) * 3);
    EXPECT_EQ(code->image.height(), code->image.width());
    const int dark = cv::countNonZero(code->image.mat == 0);
    const int light = cv::countNonZero(code->image.mat == 255);
    EXPECT_EQ(dark + light, code->image.width() * code->image.height());
    // The quiet zone is white; the finder pattern's corner module is dark.
    EXPECT_EQ(cv::countNonZero(code->image.mat.rowRange(0, 12) != 255), 0);
    EXPECT_EQ(code->image.mat.at<uint8_t>(12, 12), 0);
  }
}

TEST(QrEncoder, ACodeReadsBackToItsContent) {
  const std::string content = "Kelvora 双层视觉图 🎭 https://example.com/?a=1";
  auto code = dual_layer::qr_encoder().encode(content, QrErrorLevel::Q, 6, 4);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(dual_layer::read_qr_code(code->image.mat), content);
  // Light modules on a dark ground are not read (the scan pre-check tries an
  // inverted copy itself); a picture that is not 8-bit grey gives nothing.
  cv::Mat inverted = 255 - code->image.mat;
  EXPECT_EQ(dual_layer::read_qr_code(inverted), "");
  cv::Mat colour;
  cv::merge(std::vector<cv::Mat>{code->image.mat, code->image.mat, code->image.mat}, colour);
  EXPECT_EQ(dual_layer::read_qr_code(colour), "");
  EXPECT_EQ(dual_layer::read_qr_code(cv::Mat()), "");
  // A region of a larger picture (a row stride wider than the picture) reads too.
  cv::Mat page(code->image.height() + 40, code->image.width() + 60, CV_8UC1, cv::Scalar(255));
  code->image.mat.copyTo(page(cv::Rect(30, 20, code->image.width(), code->image.height())));
  EXPECT_EQ(dual_layer::read_qr_code(page(cv::Rect(10, 10, code->image.width() + 40, code->image.height() + 20))),
            content);
}

TEST(QrEncoder, RefusesWhatItCannotEncodeWithAMessage) {
  const auto& enc = dual_layer::qr_encoder();
  auto too_long = enc.encode(std::string(1300, 'x'), QrErrorLevel::H, 10, 4);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "内容过长：1300 字节超出H级纠错的二维码容量");
  auto count = enc.module_count(std::string(2954, 'x'), QrErrorLevel::L);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error(), "内容过长：2954 字节超出L级纠错的二维码容量");
  EXPECT_FALSE(enc.encode("", QrErrorLevel::M, 10, 4));
  // A NUL would cut the text short without a word: refused instead.
  EXPECT_FALSE(enc.encode(std::string("ab\0cd", 5), QrErrorLevel::M, 10, 4));
  EXPECT_FALSE(enc.encode("ok", QrErrorLevel::M, 0, 4));
  EXPECT_FALSE(enc.encode("ok", QrErrorLevel::M, 10, -1));
}

TEST(QrEncoder, LevelLetters) {
  EXPECT_STREQ(dual_layer::qr_level_letter(QrErrorLevel::L), "L");
  EXPECT_STREQ(dual_layer::qr_level_letter(QrErrorLevel::M), "M");
  EXPECT_STREQ(dual_layer::qr_level_letter(QrErrorLevel::Q), "Q");
  EXPECT_STREQ(dual_layer::qr_level_letter(QrErrorLevel::H), "H");
}

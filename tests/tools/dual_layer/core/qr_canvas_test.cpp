/*
 * Checks the path from text to a scannable code on a background-sized white canvas, and the
 * messages that judge it. build_scan_safe_qr_image turns menu texts into a clamped spec and a
 * picture, compose_qr_canvas_for_background centres that picture on the canvas, and
 * scan_size_message and build_scan_precheck_message report on the outcome. QrSourceInfo travels
 * beside the picture and decides whether a message can rely on known content and module counts or
 * must work from the pixels alone.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "imaging/resample.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/qr_canvas.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using imaging::Image;
using imaging::Mode;
using dual_layer::QrErrorLevel;

namespace {

// Content whose code has 25 modules (version 2) at H.
const std::string kVersion2AtH = "Kelvora QR";

// Every pixel outside `where` is 255.
bool white_outside(const Image& canvas, const cv::Rect& where) {
  cv::Mat rest = canvas.mat.clone();
  // The rectangle is cut to the canvas first, since OpenCV throws on a region that reaches outside
  // the matrix.
  rest(where & cv::Rect(0, 0, canvas.width(), canvas.height())).setTo(255);
  return cv::countNonZero(rest != 255) == 0;
}

}  // namespace

TEST(QrCanvas, LevelTextsAndClampedNumbers) {
  EXPECT_EQ(qr_level_from_menu_text("中 (M)"), QrErrorLevel::M);
  EXPECT_EQ(qr_level_from_menu_text("低 (L)"), QrErrorLevel::L);
  EXPECT_EQ(qr_level_from_menu_text("高 (Q)"), QrErrorLevel::Q);
  // Text without a bracketed letter falls back to H.
  EXPECT_EQ(qr_level_from_menu_text("最高"), QrErrorLevel::H);
  EXPECT_EQ(qr_level_from_menu_text("(H) or (L)"), QrErrorLevel::L);

  struct Case {
    std::string text;
    int fallback, minimum, maximum, expected;
  };
  // Finite numbers are cut toward zero and then clamped, so "-3.7" gives -3 and even "1e300" gives
  // the maximum. Text that is no finite number gives the fallback, which is why "inf" yields 12
  // and not 20.
  const Case cases[] = {
      {"7", 12, 8, 20, 8},      {"25", 12, 8, 20, 20},  {"abc", 12, 8, 20, 12}, {"", 12, 8, 20, 12},
      {"12.9", 12, 8, 20, 12},  {" 16 ", 12, 8, 20, 16}, {"+10", 12, 8, 20, 10}, {"1e300", 12, 8, 20, 20},
      {"inf", 12, 8, 20, 12},   {"nan", 12, 8, 20, 12}, {"3", 4, 4, 8, 4},      {"9", 4, 4, 8, 8},
      {"-3.7", 4, -10, 10, -3}, {"12px", 12, 8, 20, 12},
  };
  for (const auto& c : cases)
    EXPECT_EQ(safe_int(c.text, c.fallback, c.minimum, c.maximum), c.expected) << "\"" << c.text << "\"";
  EXPECT_EQ(safe_int(std::numeric_limits<double>::quiet_NaN(), 12, 8, 20), 12);
  EXPECT_EQ(safe_int(19.99, 12, 8, 20), 19);
}

TEST(QrCanvas, ScanSafeCodeHoldsOnlyBlackAndWhite) {
  auto qr = build_scan_safe_qr_image(dual_layer::qr_encoder(), kVersion2AtH, "最高 (H)", "12", "4");
  ASSERT_TRUE(qr) << qr.error();
  EXPECT_EQ(qr->spec, (QrSpec{QrErrorLevel::H, 12, 4, 25}));
  ASSERT_EQ(qr->image.mode, Mode::L);
  // 25 modules plus a border of 4 on both sides make 33, and 33 x 12 = 396.
  EXPECT_EQ(qr->image.width(), 396);
  EXPECT_EQ(cv::countNonZero((qr->image.mat != 0) & (qr->image.mat != 255)), 0);
  // Out-of-range menu values are clamped into the record.
  auto clamped = build_scan_safe_qr_image(dual_layer::qr_encoder(), kVersion2AtH, "中 (M)", "25", "3");
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->spec.box_size, 20);
  EXPECT_EQ(clamped->spec.border, 4);
  EXPECT_EQ(clamped->spec.level, QrErrorLevel::M);
  // The encoder's refusal comes back as it is.
  auto too_long = build_scan_safe_qr_image(dual_layer::qr_encoder(), std::string(1300, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "内容过长：1300 字节超出H级纠错的二维码容量");
}

TEST(QrCanvas, CodeGetsSeventyEightPercentOfTheShorterSide) {
  EXPECT_EQ(qr_canvas_target_side(1000, 600), 468);
  // 78 % of 20 and 10 would be 15 and 7. The expected 12 and 2 fit a second limit, the side less
  // 8, and a side of 1 shows that the result does not drop below 1.
  EXPECT_EQ(qr_canvas_target_side(20, 20), 12);
  EXPECT_EQ(qr_canvas_target_side(10, 10), 2);
  EXPECT_EQ(qr_canvas_target_side(1, 1), 1);

  auto qr = build_scan_safe_qr_image(dual_layer::qr_encoder(), kVersion2AtH);
  ASSERT_TRUE(qr);
  const Image canvas = compose_qr_canvas_for_background(qr->image, 1000, 600);
  ASSERT_EQ(canvas.mode, Mode::L);
  ASSERT_EQ(canvas.width(), 1000);
  ASSERT_EQ(canvas.height(), 600);
  // The offsets are (1000 - 468) / 2 = 266 and (600 - 468) / 2 = 66.
  const cv::Rect where(266, 66, 468, 468);
  const Image expected = imaging::resize(qr->image, 468, 468, imaging::Filter::Nearest);
  EXPECT_EQ(cv::norm(canvas.mat(where), expected.mat, cv::NORM_INF), 0);
  EXPECT_TRUE(white_outside(canvas, where));
  EXPECT_TRUE(compose_qr_canvas_for_background(Image(), 1000, 600).empty());
}

TEST(QrCanvas, UploadedPicturesAreStretchedAndThresholded) {
  // A washed-out photo of a code: values 100 (dark) and 150 (light) with a grey edge.
  auto qr = build_scan_safe_qr_image(dual_layer::qr_encoder(), kVersion2AtH, "最高 (H)", "8", "4");
  ASSERT_TRUE(qr);
  cv::Mat washed;
  // Black 0 becomes 100 and white 255 becomes 150. Both lie below the threshold of 160, so without
  // the stretch the whole code would come out black.
  qr->image.mat.convertTo(washed, CV_8U, 50.0 / 255.0, 100.0);
  washed.at<uint8_t>(0, 0) = 126;  // a grey edge pixel: stretched to 130, below 160, black
  const Image canvas =
      compose_qr_canvas_for_background(Image::wrap(Mode::L, washed), qr->image.width(), qr->image.height() + 20);
  const int target = qr_canvas_target_side(qr->image.width(), qr->image.height() + 20);
  EXPECT_EQ(cv::countNonZero((canvas.mat != 0) & (canvas.mat != 255)), 0);
  const int x = (qr->image.width() - target) / 2, y = (qr->image.height() + 20 - target) / 2;
  Image clean = qr->image.clone();
  // This corner belongs to the white quiet zone, but the grey pixel put there ends up black, so
  // the expected picture needs the same change.
  clean.mat.at<uint8_t>(0, 0) = 0;
  const Image expected = imaging::resize(clean, target, target, imaging::Filter::Nearest);
  EXPECT_EQ(cv::norm(canvas.mat(cv::Rect(x, y, target, target)), expected.mat, cv::NORM_INF), 0);

  struct Uniform {
    int value;
    bool square_shown;
  };
  // A single value leaves no range to stretch, so the threshold applies to it directly: 160 is the
  // lowest value that turns white and 159 the highest that turns black.
  for (const Uniform u : {Uniform{200, false}, Uniform{160, false}, Uniform{159, true}, Uniform{50, true}}) {
    SCOPED_TRACE(u.value);
    const Image flat = Image::create(Mode::L, 40, 40, cv::Scalar(u.value));
    const Image c = compose_qr_canvas_for_background(flat, 300, 200);
    const int side = qr_canvas_target_side(300, 200);
    const cv::Rect square((300 - side) / 2, (200 - side) / 2, side, side);
    EXPECT_TRUE(white_outside(c, square));
    EXPECT_EQ(cv::countNonZero(c.mat(square)), u.square_shown ? 0 : side * side);
    // A light picture leaves the canvas white: no box, no size line.
    if (!u.square_shown) {
      EXPECT_EQ(scan_size_message(c, QrSourceInfo{}), "");
    }
  }
}

TEST(QrCanvas, SizeLines) {
  auto qr = build_scan_safe_qr_image(dual_layer::qr_encoder(), kVersion2AtH);
  ASSERT_TRUE(qr);
  const QrSourceInfo generated{true, kVersion2AtH, qr->spec};
  // 468 px for 33 modules with the quiet zone: about 14.2 px a module.
  const Image roomy = compose_qr_canvas_for_background(qr->image, 1000, 600);
  EXPECT_EQ(scan_size_message(roomy, generated), "扫码尺寸检查通过：每个模块约 14.2 像素");
  // The same code on a 60 x 60 background: 46 px for 33 modules, with level advice.
  const Image cramped = compose_qr_canvas_for_background(qr->image, 60, 60);
  const std::string line = scan_size_message(cramped, generated);
  // rfind with position 0 matches only at the start, so this is a prefix test. The 1.4 is 46 / 33,
  // rounded.
  EXPECT_EQ(line.rfind("⚠️ 可能扫不出：当前每个模块仅 1.4 像素（建议 ≥3 像素）；", 0), 0u) << line;
  EXPECT_NE(line.find("这个尺寸下任何容错等级都不到安全线"), std::string::npos) << line;
  EXPECT_NE(line.find(kCanvasTailHint), std::string::npos);
  // An uploaded picture: the run-length estimate, no level named, the 78 % note last.
  const std::string upload = scan_size_message(cramped, QrSourceInfo{});
  // At about 1.4 pixels a module, nearest-neighbour scaling draws modules 1 or 2 pixels wide, so
  // an estimate from runs can come out lower than the 1.4 reported for a known spec.
  EXPECT_EQ(upload.rfind("⚠️ 可能扫不出：当前每个模块仅 1.0 像素（建议 ≥3 像素）；", 0), 0u) << upload;
  EXPECT_EQ(upload.find("容错等级"), std::string::npos);
  EXPECT_EQ(upload.substr(upload.size() - std::string(kCanvasTailHint).size()), kCanvasTailHint);
  EXPECT_EQ(scan_size_message(roomy, QrSourceInfo{}).rfind("扫码尺寸检查通过：每个模块约 14", 0), 0u);
}

TEST(QrCanvas, PrecheckLines) {
  const Image picture = Image::create(Mode::L, 80, 80, cv::Scalar(127));
  // Builds a reader that returns the given text whatever picture it gets. The text is captured by
  // value at both levels, so it outlives this call.
  auto reading = [](std::string text) {
    return QrReaderMaker([text] { return QrReadAttempt([text](const cv::Mat&) { return text; }); });
  };
  const QrSourceInfo generated{true, "abc", QrSpec{}};
  const QrSourceInfo uploaded{};
  EXPECT_EQ(build_scan_precheck_message(picture, generated, QrReaderMaker()), "");
  EXPECT_EQ(build_scan_precheck_message(picture, generated, reading("")),
            "扫码预检未通过：建议缩短内容、使用生成器二维码，或换更干净的背景图");
  EXPECT_EQ(build_scan_precheck_message(picture, generated, reading("abc")), "扫码预检通过");
  EXPECT_EQ(build_scan_precheck_message(picture, generated, reading("abd")),
            "扫码预检识别到二维码，但内容与当前输入不一致，请重新生成二维码");
  // An uploaded code has no known content to compare with, so whatever text is read counts as a
  // pass.
  EXPECT_EQ(build_scan_precheck_message(picture, uploaded, reading("anything")), "扫码预检通过");
}

/*
 * Checks the arithmetic and the fallback order behind judging whether a QR code can be scanned, on
 * small pictures drawn in code. Module sizes come either from widths and module counts or from run
 * lengths measured in a picture. Those sizes then go through a judgement that yields a verdict and
 * an exact advice text, with a fake encoder supplying fixed module counts per error level. The
 * decoding tests pass in a reader maker of their own, so they see which prepared copies are tried
 * and when trying stops, without needing a real detector.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/qr_scan_guard.hpp"

using namespace kelvora;
using namespace kelvora::dual_layer;
using imaging::Image;
using imaging::Mode;
using dual_layer::QrErrorLevel;

namespace {
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(QrScanGuard, ModuleSizeFromSizes) {
  // The measured values are computed while the table is being built, so a row holds a finished
  // result and the loop below merely compares.
  struct Case {
    const char* name;
    double value, expected;
  };
  // The border counts on both sides: 25 modules with border 4 span 25 + 2 * 4 = 33. In the
  // negative row, 21 - 2 * 20 = -19 must give 0.0 rather than a negative size. Fractions are cut,
  // not rounded: 25.9 and 4.7 count as 25 and 4.
  const Case cases[] = {
      {"300 / (25 + 8)", module_px_from_size(300, 25, 4), 300.0 / 33},
      {"no modules", module_px_from_size(300, 0), 0.0},
      {"negative span", module_px_from_size(300, 21, -20), 0.0},
      {"truncated counts", module_px_from_size(300, 25.9, 4.7), 300.0 / 33},
      {"width not a number", module_px_from_size(kNaN, 25, 4), 0.0},
      {"modules not finite", module_px_from_size(300, kInf, 4), 0.0},
      {"data width", module_px_from_data_width(250, 25), 10.0},
      {"data width, no modules", module_px_from_data_width(250, 0), 0.0},
      {"data width not a number", module_px_from_data_width(kNaN, 25), 0.0},
      {"data width, modules not a number", module_px_from_data_width(250, kNaN), 0.0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(c.value, c.expected) << c.name;
}

TEST(QrScanGuard, BoxAndRunLengthEstimate) {
  Image white = Image::create(Mode::L, 40, 30, cv::Scalar(255));
  EXPECT_FALSE(qr_bbox(white));
  // Zero stands for "nothing measured", both for an all-white picture and for an empty one.
  EXPECT_EQ(estimate_module_px(white), 0.0);
  EXPECT_FALSE(qr_bbox(Image()));
  EXPECT_EQ(estimate_module_px(Image()), 0.0);

  Image dot = white.clone();
  dot.mat.at<uint8_t>(3, 7) = 250;  // not dark enough
  EXPECT_FALSE(qr_bbox(dot));
  dot.mat.at<uint8_t>(3, 7) = 249;
  // Box corners are x before y and both ends are inclusive, so one pixel gives equal corners,
  // while at() takes the row first.
  EXPECT_EQ(qr_bbox(dot), (QrBox{7, 3, 7, 3}));
  // A colour picture is judged by its grey values.
  Image rgb = Image::create(Mode::RGB, 40, 30, cv::Scalar(255, 255, 255));
  // Lowering green alone by 15 takes the grey value down by about 0.587 * 15 = 8.8, to 246, which
  // is under the 250 limit.
  rgb.mat.at<cv::Vec3b>(5, 9) = cv::Vec3b(255, 240, 255);
  EXPECT_EQ(qr_bbox(rgb), (QrBox{9, 5, 9, 5}));

  // Dark and light stripes 4 pixels wide, dark at both ends, on white.
  Image stripes = Image::create(Mode::L, 60, 50, cv::Scalar(255));
  // Dark stripes start at x = 10, 18, 26, 34 and 42, so the last one ends at 45, the right edge
  // expected below.
  for (int s = 0; s < 9; s += 2) stripes.mat(cv::Rect(10 + 4 * s, 5, 4, 40)).setTo(0);
  EXPECT_EQ(qr_bbox(stripes), (QrBox{10, 5, 45, 44}));
  EXPECT_EQ(estimate_module_px(stripes), 4.0);
  // The 10th percentile, not the minimum: a few one-pixel specks do not count.
  for (int y = 5; y < 45; y += 10) stripes.mat.at<uint8_t>(y, 16) = 0;
  // A speck at x = 16 splits the light stripe 14..17 into runs of 2, 1 and 1. Over the 40 rows
  // that makes 12 short runs out of 368, about 3 percent, well under a tenth.
  EXPECT_EQ(estimate_module_px(stripes), 4.0);
  // A box given by the caller is used as it is; one outside the picture gives 0.0.
  EXPECT_EQ(estimate_module_px(stripes, QrBox{26, 5, 45, 44}), 4.0);
  EXPECT_EQ(estimate_module_px(stripes, QrBox{100, 100, 120, 120}), 0.0);
}

TEST(QrScanGuard, JudgementAndAdvice) {
  dual_layer::testing::FakeQrEncoder encoder;
  // At 300 px with border 4: H 93 modules -> 2.97, Q 69 -> 3.9, M 49 -> 5.3, L 41 -> 6.1.
  encoder.modules = {{QrErrorLevel::H, 93}, {QrErrorLevel::Q, 69}, {QrErrorLevel::M, 49}, {QrErrorLevel::L, 41}};
  struct Case {
    const char* name;
    double px;
    ScanAdviceInput input;
    bool safe;
    std::string advice;
  };
  // The encoder is captured by reference, so the cases share one table of module counts, which
  // must stay unchanged until the loop has run.
  auto with = [&](size_t length, std::string content, double width, std::string tail, double min_px = 3.0) {
    ScanAdviceInput in;
    in.content_length = length;
    in.content = std::move(content);
    in.available_qr_width = width;
    in.tail_hint = std::move(tail);
    in.min_px = min_px;
    in.encoder = &encoder;
    return in;
  };
  const std::string first = "当前每个模块仅 3.0 像素（建议 ≥3 像素）";
  // The verdict uses the unrounded size: 2.96 fails although the text prints it as 3.0. Content
  // counts as long from 61 characters. A level is suggested where content and a width are given,
  // taking the strongest that reaches the minimum: at 300 pixels Q is named for 3.9, though M and
  // L give more. At 100 pixels even L reaches just 100 / 49 = 2.04. The limit is printed without
  // decimals, so 2.5 shows as 2.
  const Case cases[] = {
      {"on the line", 3.0, with(0, "", 0, ""), true, ""},
      {"just below", 2.96, with(0, "", 0, ""), false, first + "；也可以缩短内容或换更大的背景图"},
      {"61 characters", 2.96, with(61, "", 0, ""), false,
       first + "；内容偏长（模块数多），建议缩短内容；也可以缩短内容或换更大的背景图"},
      {"60 characters", 2.96, with(60, "", 0, ""), false, first + "；也可以缩短内容或换更大的背景图"},
      {"the tool's tail", 2.96, with(61, "", 0, "换个背景"), false, first + "；内容偏长（模块数多），建议缩短内容；换个背景"},
      {"a weaker level reaches it", 2.0, with(5, "hello", 300, ""), false,
       "当前每个模块仅 2.0 像素（建议 ≥3 像素）；把容错等级降到 Q 级即可达到 3.9 像素；也可以缩短内容或换更大的背景图"},
      {"the strongest level reaches it", 2.0, with(5, "hello", 300, "", 2.5), false,
       "当前每个模块仅 2.0 像素（建议 ≥2 像素）；当前容错等级已是最优，需要换更大的背景图；也可以缩短内容或换更大的背景图"},
      {"no level reaches it", 2.0, with(5, "hello", 100, ""), false,
       "当前每个模块仅 2.0 像素（建议 ≥3 像素）；这个尺寸下任何容错等级都不到安全线，请缩短内容或换更大的背景图；"
       "也可以缩短内容或换更大的背景图"},
      {"not a number", kNaN, with(0, "", 0, ""), false,
       "当前每个模块仅 0.0 像素（建议 ≥3 像素）；也可以缩短内容或换更大的背景图"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto report = evaluate_module_px(c.px, c.input);
    EXPECT_EQ(report.safe, c.safe);
    EXPECT_EQ(report.advice, c.advice);
    // A NaN size is reported as 0.0; comparing with c.px itself would fail, since NaN equals
    // nothing.
    EXPECT_DOUBLE_EQ(report.module_px, std::isfinite(c.px) ? c.px : 0.0);
  }
  // The suggestion itself: a level the encoder cannot hold the content at is passed over.
  encoder.modules.erase(QrErrorLevel::Q);
  // With Q gone the search moves on from H at 2.97 to M at 300 / (49 + 8) = 5.26.
  auto s = suggest_level(&encoder, "hello", 300, 4, 3.0);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->level, QrErrorLevel::M);
  EXPECT_NEAR(s->module_px, 300.0 / 57, 1e-12);
  EXPECT_FALSE(suggest_level(nullptr, "hello", 300));
}

TEST(QrScanGuard, AttemptOrderFollowsTheSize) {
  struct Expected {
    int w, h;
    const char* kind;  // "grey": the picture itself, "blur", "otsu", "double", "invert", "reduced"
  };
  struct Case {
    int w, h;
    std::vector<Expected> attempts;
  };
  // A long side above 1280 is first shrunk to 1280 in proportion: 720x1600 becomes 576x1280. The
  // expected lists also pin down which steps are left out: no doubling at 2000x1000, no inversion
  // at 60x60.
  const Case cases[] = {
      {2000, 1000, {{1280, 640, "reduced"}, {1280, 640, "blur"}, {2000, 1000, "grey"}, {2000, 1000, "otsu"},
                    {2000, 1000, "invert"}}},
      {720, 1600, {{576, 1280, "reduced"}, {720, 1600, "blur"}, {720, 1600, "grey"}, {720, 1600, "otsu"},
                   {1440, 3200, "double"}, {720, 1600, "invert"}}},
      {800, 600, {{800, 600, "grey"}, {800, 600, "blur"}, {800, 600, "otsu"}, {1600, 1200, "double"},
                  {800, 600, "invert"}}},
      {60, 60, {{60, 60, "grey"}, {60, 60, "blur"}, {60, 60, "otsu"}, {120, 120, "double"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    // Grey values 40..215 in a gradient, so each prepared copy can be told apart.
    Image picture = Image::create(Mode::L, c.w, c.h);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) picture.mat.at<uint8_t>(y, x) = static_cast<uint8_t>(40 + (x * 175) / c.w);
    dual_layer::testing::RecordingReader reader;
    // The reader must find nothing here, because a reading would end the attempts early and
    // shorten the recorded list.
    EXPECT_EQ(decode_qr(picture, reader.maker()), std::string());
    // Must stop the test on a mismatch, as the loop indexes the recorded copies by the expected
    // count.
    ASSERT_EQ(reader.seen.size(), c.attempts.size());
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      const auto& e = c.attempts[i];
      const cv::Mat& m = reader.seen[i];
      SCOPED_TRACE(std::string("attempt ") + std::to_string(i) + " " + e.kind);
      ASSERT_EQ(m.type(), CV_8UC1);
      EXPECT_EQ(m.cols, e.w);
      EXPECT_EQ(m.rows, e.h);
      const std::string kind = e.kind;
      if (kind == "grey") {
        EXPECT_EQ(cv::norm(m, picture.mat, cv::NORM_INF), 0);
      } else if (kind == "invert") {
        EXPECT_EQ(cv::norm(m, 255 - picture.mat, cv::NORM_INF), 0);
      } else if (kind == "otsu") {
        EXPECT_EQ(cv::countNonZero((m != 0) & (m != 255)), 0);
        EXPECT_GT(cv::countNonZero(m), 0);
      } else if (kind == "double") {
        // The last column of the doubled copy must match the last source column, for example 119
        // against 59 at width 60. A copy that was shifted or padded would differ.
        EXPECT_EQ(m.at<uint8_t>(1, 2 * (c.w - 1) + 1), picture.mat.at<uint8_t>(0, c.w - 1));
      } else {
        // Smooth copies of the gradient: close to it, but made anew.
        cv::Mat small;
        // For a blurred copy of unchanged size this resize leaves the picture as it is, so one
        // comparison serves both kinds, with 6 grey levels allowed for smoothing.
        cv::resize(picture.mat, small, m.size(), 0, 0, cv::INTER_AREA);
        EXPECT_LE(cv::norm(m, small, cv::NORM_INF), 6);
      }
    }
  }
}

TEST(QrScanGuard, DecodeStopsAtTheFirstReadingAndSurvivesFailures) {
  Image picture = Image::create(Mode::L, 100, 100, cv::Scalar(128));
  dual_layer::testing::RecordingReader reader;
  reader.succeed_at = 2;
  reader.answer = "found";
  EXPECT_EQ(decode_qr(picture, reader.maker()), std::string("found"));
  // succeed_at counts from zero, so success at 2 means three copies were seen and no further one
  // was asked for.
  EXPECT_EQ(reader.seen.size(), 3u);

  // A throwing attempt counts as nothing read; the next copy is tried.
  int calls = 0;
  // The counter lives outside both lambdas, so it keeps counting across attempts even if the maker
  // is called more than once.
  QrReaderMaker throwing = [&] {
    return QrReadAttempt([&](const cv::Mat&) -> std::string {
      if (++calls == 1) throw std::runtime_error("detector failed");
      return "second";
    });
  };
  EXPECT_EQ(decode_qr(picture, throwing), std::string("second"));

  // No reader: no answer at all; no picture: the empty text.
  EXPECT_EQ(decode_qr(picture, QrReaderMaker()), std::nullopt);
  // The empty picture is settled before the missing reader, otherwise this would give no answer
  // instead of the empty text.
  EXPECT_EQ(decode_qr(Image(), QrReaderMaker()), std::string());
  EXPECT_EQ(decode_qr(Image(), reader.maker()), std::string());
}

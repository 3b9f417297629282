#include "imaging/resample.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <zlib.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "imaging/fixtures.hpp"

namespace kelvora::imaging {
namespace {

Image row_of(std::initializer_list<int> values) {
  Image img = Image::create(Mode::L, int(values.size()), 1);
  int i = 0;
  for (int v : values) img.mat.at<uint8_t>(0, i++) = uint8_t(v);
  return img;
}

std::vector<int> row_values(const Image& img) {
  std::vector<int> out;
  for (int x = 0; x < img.width(); ++x) out.push_back(img.mat.at<uint8_t>(0, x));
  return out;
}

Image checkerboard(int size) {
  Image img = Image::create(Mode::L, size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) img.mat.at<uint8_t>(y, x) = ((x + y) & 1) ? 255 : 0;
  return img;
}

int spread(const cv::Mat& m) {
  double mn = 0, mx = 0;
  cv::minMaxLoc(m.reshape(1), &mn, &mx);
  return int(mx - mn);
}

TEST(Resample, KnownValuesOnSmallRows) {
  struct Case {
    const char* name;
    Image src;
    int width;
    Filter filter;
    std::vector<int> want;
  } cases[] = {
      {"bilinear 2 -> 4", row_of({0, 255}), 4, Filter::Bilinear, {0, 64, 191, 255}},
      {"box 4 -> 2", row_of({10, 20, 30, 40}), 2, Filter::Box, {15, 35}},
      {"box 3 -> 1", row_of({0, 90, 255}), 1, Filter::Box, {115}},
      {"bilinear 4 -> 2 (support widened to 2 px)", row_of({0, 0, 255, 255}), 2, Filter::Bilinear, {36, 219}},
      {"nearest 4 -> 2 takes the pixel under each centre", row_of({1, 2, 3, 4}), 2, Filter::Nearest, {2, 4}},
      {"nearest 2 -> 5", row_of({7, 9}), 5, Filter::Nearest, {7, 7, 9, 9, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Image out = resize(c.src, c.width, 1, c.filter);
    EXPECT_EQ(row_values(out), c.want);
  }
}

TEST(Resample, ConstantImagesStayConstantForEveryFilterAndSize) {
  const Filter filters[] = {Filter::Nearest, Filter::Box, Filter::Bilinear, Filter::Hamming, Filter::Bicubic,
                            Filter::Lanczos};
  const cv::Size sizes[] = {{10, 50}, {1, 1}, {111, 7}, {36, 24}, {300, 200}};
  const Image src = Image::create(Mode::RGB, 37, 23, cv::Scalar(77, 140, 3));
  for (Filter f : filters) {
    for (cv::Size s : sizes) {
      SCOPED_TRACE(std::string(filter_name(f)) + " to " + std::to_string(s.width) + "x" + std::to_string(s.height));
      const Image out = resize(src, s.width, s.height, f);
      ASSERT_EQ(out.width(), s.width);
      ASSERT_EQ(out.height(), s.height);
      EXPECT_EQ(spread(out.mat.reshape(1, int(out.mat.total())).col(0)), 0);
      EXPECT_EQ(out.mat.at<cv::Vec3b>(out.height() / 2, out.width() / 2), cv::Vec3b(77, 140, 3));
    }
  }
}

TEST(Resample, LanczosShrinkFollowsARamp) {
  Image ramp = Image::create(Mode::L, 100, 1);
  for (int x = 0; x < 100; ++x) ramp.mat.at<uint8_t>(0, x) = uint8_t(2 * x);
  const Image out = resize(ramp, 25, 1, Filter::Lanczos);
  // Away from the edges each output is the ramp's value at its centre, 4 * x + 1.5.
  for (int x = 3; x < 22; ++x) EXPECT_NEAR(out.mat.at<uint8_t>(0, x), 2 * (4 * x + 1.5), 1.0) << x;
}

// A one-pixel checkerboard shrunk must come out as flat grey: the widened
// support averages whole periods. OpenCV's plain resize samples a fixed 2x2
// neighbourhood and aliases as soon as the sample points fall on pixel centres.
TEST(Resample, ShrunkCheckerboardIsFlatGreyUnlikeOpenCvResize) {
  const Image board = checkerboard(64);
  for (Filter f : {Filter::Lanczos, Filter::Bilinear, Filter::Bicubic}) {
    for (int out : {16, 21, 15}) {  // by 4, by about 3, by 4.27
      SCOPED_TRACE(std::string(filter_name(f)) + " to " + std::to_string(out));
      const Image small = resize(board, out, out, f);
      // Only the outermost ring may differ (the filter is cut at the border).
      const cv::Mat inner = small.mat(cv::Rect(1, 1, out - 2, out - 2));
      double mn = 0, mx = 0;
      cv::minMaxLoc(inner, &mn, &mx);
      EXPECT_GE(mn, 124) << "darkest";
      EXPECT_LE(mx, 131) << "lightest";
    }
  }
  // OpenCV, same input: shrinking by 3 or by 4.27 gives full-contrast patterns.
  // At exactly 4 its sample points fall between pixels and average two by two,
  // which happens to give grey on this board but not on lines one in four.
  cv::Mat cv_out;
  cv::resize(board.mat, cv_out, cv::Size(21, 21), 0, 0, cv::INTER_LINEAR);
  EXPECT_GT(spread(cv_out), 200);
  cv::resize(board.mat, cv_out, cv::Size(15, 15), 0, 0, cv::INTER_LINEAR);
  EXPECT_GT(spread(cv_out), 200);

  Image lines = Image::create(Mode::L, 64, 64);
  for (int x = 0; x < 64; x += 4) lines.mat.col(x).setTo(255);
  cv::resize(lines.mat, cv_out, cv::Size(16, 16), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(spread(cv_out), 0);
  EXPECT_EQ(cv_out.at<uint8_t>(8, 8), 0) << "OpenCV drops every line";
  const Image ours = resize(lines, 16, 16, Filter::Bilinear);
  EXPECT_NEAR(ours.mat.at<uint8_t>(8, 8), 64, 2) << "a quarter of the pixels are white";
}

TEST(Resample, AlphaIsPremultipliedSoClearPixelsLendNoColour) {
  // Left half opaque red, right half fully clear green.
  Image img = Image::create(Mode::RGBA, 8, 4, cv::Scalar(255, 0, 0, 255));
  img.mat(cv::Rect(4, 0, 4, 4)).setTo(cv::Scalar(0, 255, 0, 0));
  for (Filter f : {Filter::Bilinear, Filter::Bicubic, Filter::Lanczos}) {
    SCOPED_TRACE(filter_name(f));
    const Image out = resize(img, 3, 2, f);
    for (int x = 0; x < 3; ++x) {
      const auto p = out.mat.at<cv::Vec4b>(0, x);
      if (p[3] == 0) continue;
      EXPECT_GE(p[0], 250) << x;
      EXPECT_LE(p[1], 2) << x << " green leaked from clear pixels";
    }
    EXPECT_GT(out.mat.at<cv::Vec4b>(0, 1)[3], 60);  // the middle column is partly covered
    EXPECT_LT(out.mat.at<cv::Vec4b>(0, 1)[3], 200);
  }
}

// The row gather moves groups of five pixels as one shuffle where it can and
// pixel by pixel elsewhere (reductions, jumps, the row ends): every case must
// give out[x] = in[columns[x]] and write nothing past the output row.
TEST(Resample, RowGathersTakeEachColumnsPixelAndStayInsideTheRow) {
  struct Case {
    const char* name;
    int in_width, out_width;
    bool reversed;  // columns running backwards (never an enlargement's order)
  } cases[] = {
      {"enlarge by two", 600, 1200, false}, {"enlarge by 1.4", 600, 840, false}, {"enlarge 7 -> 16", 7, 16, false},
      {"same width", 33, 33, false},        {"reduce by three", 90, 30, false},  {"one pixel", 1, 9, false},
      {"narrow source", 4, 23, false},      {"backwards", 40, 61, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> columns(static_cast<size_t>(c.out_width));
    for (int x = 0; x < c.out_width; ++x) {
      const int col = std::min(c.in_width - 1, int((x + 0.5) * c.in_width / c.out_width));
      columns[size_t(x)] = c.reversed ? c.in_width - 1 - col : col;
    }
    std::vector<uint8_t> in(size_t(c.in_width) * 3);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t(i * 7 + 3);
    // Guard bytes after the output row catch a store that runs over.
    std::vector<uint8_t> out(size_t(c.out_width) * 3 + 16, 0xEE);
    const RgbRowGather gather(columns.data(), c.out_width, c.in_width);
    gather(in.data(), out.data());
    for (int x = 0; x < c.out_width; ++x)
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(out[size_t(x) * 3 + k], in[size_t(columns[size_t(x)]) * 3 + k]) << "pixel " << x << " byte " << k;
    for (size_t i = size_t(c.out_width) * 3; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i;
    // The same into opaque 4-byte pixels.
    std::vector<uint8_t> out4(size_t(c.out_width) * 4 + 16, 0xEE);
    const RgbxRowGather gather4(columns.data(), c.out_width, c.in_width);
    gather4(in.data(), out4.data());
    for (int x = 0; x < c.out_width; ++x) {
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(out4[size_t(x) * 4 + k], in[size_t(columns[size_t(x)]) * 3 + k]) << "pixel " << x << " byte " << k;
      ASSERT_EQ(out4[size_t(x) * 4 + 3], 255) << "pixel " << x;
    }
    for (size_t i = size_t(c.out_width) * 4; i < out4.size(); ++i) ASSERT_EQ(out4[i], 0xEE) << "byte " << i;
  }
}

TEST(Resample, PaletteImagesUseNearestAndKeepThePalette) {
  Image p = testing::pattern(Mode::P, 16, 16);
  const Image out = resize(p, 8, 8, Filter::Lanczos);
  EXPECT_EQ(out.mode, Mode::P);
  EXPECT_EQ(out.palette, p.palette);
  EXPECT_EQ(out.transparency, p.transparency);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out.mat.at<uint8_t>(y, x), p.mat.at<uint8_t>(2 * y + 1, 2 * x + 1));
}

TEST(Resample, ThumbnailKeepsAspectWithinTheBox) {
  const Image src = Image::create(Mode::RGB, 400, 300);
  struct Case {
    int bw, bh, w, h;
  } cases[] = {{100, 100, 100, 75}, {100, 30, 40, 30}, {1000, 1000, 400, 300}, {1, 1, 1, 1}};
  for (const auto& c : cases) {
    const Image t = thumbnail(src, c.bw, c.bh);
    EXPECT_EQ(t.width(), c.w);
    EXPECT_EQ(t.height(), c.h);
  }
}

}  // namespace
}  // namespace kelvora::imaging

namespace kelvora::imaging {
namespace {

// Every filter's output pinned byte for byte (CRC-32 of all results), taken
// from the plain tap-by-tap fixed-point loops: a faster pass that rounds one
// sample differently fails here. Noise in every channel, alpha included, on
// odd sizes, reduced, enlarged and stretched along one axis.
TEST(Resample, EveryFilterGivesTheSameBytesAsBefore) {
  std::vector<Image> sources;
  cv::RNG rng(5);
  for (auto [mode, w, h] : {std::tuple{Mode::RGB, 803, 611}, std::tuple{Mode::RGBA, 403, 311},
                            std::tuple{Mode::L, 403, 311}, std::tuple{Mode::LA, 97, 61}}) {
    Image img = Image::create(mode, w, h);
    rng.fill(img.mat, cv::RNG::UNIFORM, 0, 256);
    sources.push_back(img);
  }
  sources.push_back(testing::pattern(Mode::RGBA, 300, 200));
  const std::pair<int, int> sizes[] = {{240, 183}, {1600, 1222}, {803, 300}, {100, 611}, {1, 1}, {7, 977}};
  struct Row {
    Filter filter;
    uint32_t expected;
  };
  const Row rows[] = {
      {Filter::Nearest, 3446036860u}, {Filter::Box, 3024456032u},     {Filter::Bilinear, 4202181420u},
      {Filter::Hamming, 3922767036u},  {Filter::Bicubic, 201055564u}, {Filter::Lanczos, 3114467944u},
  };
  for (const Row& r : rows) {
    uLong crc = 0;
    for (const Image& src : sources) {
      for (auto [w, h] : sizes) {
        const Image out = resize(src, w, h, r.filter);
        const cv::Mat m = out.mat.isContinuous() ? out.mat : out.mat.clone();
        const int shape[3] = {m.rows, m.cols, m.type()};
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(shape), sizeof shape);
        crc = ::crc32(crc, m.data, static_cast<uInt>(m.total() * m.elemSize()));
      }
    }
    EXPECT_EQ(uint32_t(crc), r.expected) << filter_name(r.filter);
  }
}

}  // namespace
}  // namespace kelvora::imaging

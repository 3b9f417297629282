/*
 * Builds tiny pictures with known pixels, runs them through colour mode conversion, layer
 * compositing and Exif turning, and compares the results with values worked out by hand or with
 * the source picture. Conversions are mostly checked as round trips, so a wrong step in either
 * direction shows up as a pixel difference. The tests share no state, but inside the palette test
 * the picture decoded first is the input of the step back to a palette. Expected sizes are
 * asserted before pixels are compared where a wrong size would lead to reads outside the source.
 */
#include "imaging/convert.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "imaging/fixtures.hpp"

namespace kelvora::imaging {
namespace {

using testing::max_diff;

Image rgb_pixel(uint8_t r, uint8_t g, uint8_t b) { return Image::create(Mode::RGB, 1, 1, cv::Scalar(r, g, b)); }

// Rounding is down, so the weights 0.299, 0.587 and 0.114 must add up to one exactly: a sum
// slightly below it would turn white into 254 and (1, 1, 1) into 0. Pure red gives 76.245, stored
// as 76.
TEST(Convert, GreyIsTheTruncatedBt601Luma) {
  struct Case {
    uint8_t r, g, b, want;
  } cases[] = {
      {255, 255, 255, 255}, {0, 0, 0, 0},  {255, 0, 0, 76},      {0, 255, 0, 149},  // 149.685, not 150
      {0, 0, 255, 29},      {1, 1, 1, 1},  {100, 150, 200, 140},  // 140.75, not 141
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
    EXPECT_EQ(convert(rgb_pixel(c.r, c.g, c.b), Mode::L).mat.at<uint8_t>(0, 0), c.want);
    // Alpha 77 is neither clear nor opaque and equals none of the expected greys, so mixing alpha
    // into the luma or resetting it would fail the checks below.
    Image rgba = Image::create(Mode::RGBA, 1, 1, cv::Scalar(c.r, c.g, c.b, 77));
    const Image la = convert(rgba, Mode::LA);
    EXPECT_EQ(la.mat.at<cv::Vec2b>(0, 0), cv::Vec2b(c.want, 77));
    EXPECT_EQ(convert(rgba, Mode::L).mat.at<uint8_t>(0, 0), c.want);
    EXPECT_EQ(convert(la, Mode::L).mat.at<uint8_t>(0, 0), c.want);
  }
  // The direct grey paths give what the general path (through RGBA) gives.
  const Image rgb = testing::pattern(Mode::RGB, 37, 11), rgba = testing::pattern(Mode::RGBA, 37, 11);
  cv::Mat grey_of_la;
  cv::extractChannel(convert(rgb, Mode::LA).mat, grey_of_la, 0);
  // NORM_INF is the largest absolute difference of two pixels, so 0 means that the two routes
  // agree on the whole picture.
  EXPECT_EQ(cv::norm(convert(rgb, Mode::L).mat, grey_of_la, cv::NORM_INF), 0);
  cv::extractChannel(convert(rgba, Mode::LA).mat, grey_of_la, 0);
  EXPECT_EQ(cv::norm(convert(rgba, Mode::L).mat, grey_of_la, cv::NORM_INF), 0);
}

// Grey spread over three equal channels must come back unchanged, which holds because the luma of
// (v, v, v) is v.
TEST(Convert, ChannelsAreAddedAndDroppedWithoutTouchingColour) {
  const Image l = testing::pattern(Mode::L, 9, 4);
  EXPECT_EQ(max_diff(convert(convert(l, Mode::RGB), Mode::L), l), 0);
  EXPECT_EQ(max_diff(convert(convert(l, Mode::LA), Mode::L), l), 0);
  const Image la = convert(l, Mode::LA);
  // A source without alpha becomes opaque, not clear.
  EXPECT_EQ(la.mat.at<cv::Vec2b>(2, 3)[1], 255);

  const Image rgba = testing::pattern(Mode::RGBA, 9, 4);
  const Image rgb = convert(rgba, Mode::RGB);  // alpha dropped, not composited
  EXPECT_EQ(rgb.mat.at<cv::Vec3b>(1, 8), cv::Vec3b(rgba.mat.at<cv::Vec4b>(1, 8)[0], rgba.mat.at<cv::Vec4b>(1, 8)[1],
                                                  rgba.mat.at<cv::Vec4b>(1, 8)[2]));
  EXPECT_EQ(convert(rgb, Mode::RGBA).mat.at<cv::Vec4b>(1, 8)[3], 255);
}

TEST(Convert, PaletteBothWays) {
  // P -> RGBA through the palette, the transparent index clear.
  const Image p = testing::pattern(Mode::P, 16, 8);
  const Image rgba = convert(p, Mode::RGBA);
  // The palette is a flat list of R, G, B bytes, so entry i starts at 3 * i; index 5, for example,
  // would start at byte 15. This pixel must not hold the transparent index 3, since alpha 255 is
  // expected.
  const uint8_t i = p.mat.at<uint8_t>(0, 5);
  EXPECT_EQ(rgba.mat.at<cv::Vec4b>(0, 5), cv::Vec4b(p.palette[3 * i], p.palette[3 * i + 1], p.palette[3 * i + 2], 255));
  int clear = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      if (p.mat.at<uint8_t>(y, x) == 3) {
        EXPECT_EQ(rgba.mat.at<cv::Vec4b>(y, x)[3], 0);
        ++clear;
      }
  // Guards the loop above: a pattern without index 3 would let it pass with nothing checked.
  ASSERT_GT(clear, 0);

  // RGBA with at most 256 colours -> P keeps every colour and the clear pixels.
  const Image again = convert(rgba, Mode::P);
  EXPECT_EQ(again.mode, Mode::P);
  EXPECT_GE(again.transparency, 0);
  // The clone is needed because copies of a cv::Mat share their pixels, and the loop below writes
  // into this one.
  Image want = rgba.clone();  // a clear pixel's colour is not kept, only its clearness
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x)
      if (want.mat.at<cv::Vec4b>(y, x)[3] == 0) want.mat.at<cv::Vec4b>(y, x) = cv::Vec4b(0, 0, 0, 0);
  EXPECT_EQ(max_diff(convert(again, Mode::RGBA), want), 0);

  // Grey -> P uses the grey ramp, so nothing is lost.
  const Image l = testing::pattern(Mode::L, 20, 3);
  EXPECT_EQ(max_diff(convert(convert(l, Mode::P), Mode::L), l), 0);

  // Many colours -> an adaptive palette of at most 256 entries, close to the source.
  const Image many = testing::pattern(Mode::RGB, 128, 128);
  // The palette limits below count bytes, three to a colour: 768 for 256 entries and 48 for 16.
  const Image q = convert(many, Mode::P);
  EXPECT_LE(q.palette.size(), 768u);
  EXPECT_LT(testing::mean_diff(convert(q, Mode::RGB), many), 4.0);
  const Image q16 = quantize(many, 16);
  EXPECT_LE(q16.palette.size(), 48u);
}

// Results stay unpremultiplied: over a clear backdrop, (10, 20, 30, 40) keeps its colour instead
// of being scaled by its alpha. For half red over white, green is 255 * (255 - 128) / 255 = 127.
TEST(Composite, OverWithStraightAlpha) {
  struct Case {
    const char* name;
    cv::Vec4b dst, src, want;
  } cases[] = {
      {"half red over white", {255, 255, 255, 255}, {255, 0, 0, 128}, {255, 127, 127, 255}},
      {"anything over clear is itself", {0, 0, 0, 0}, {10, 20, 30, 40}, {10, 20, 30, 40}},
      {"clear over anything changes nothing", {1, 2, 3, 4}, {200, 200, 200, 0}, {1, 2, 3, 4}},
      {"opaque over anything replaces it", {1, 2, 3, 100}, {9, 8, 7, 255}, {9, 8, 7, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image d = Image::create(Mode::RGBA, 1, 1, cv::Scalar(c.dst[0], c.dst[1], c.dst[2], c.dst[3]));
    Image s = Image::create(Mode::RGBA, 1, 1, cv::Scalar(c.src[0], c.src[1], c.src[2], c.src[3]));
    EXPECT_EQ(alpha_composite(d, s).mat.at<cv::Vec4b>(0, 0), c.want);
  }
}

TEST(Composite, PlacedLayersAreClippedAtTheEdges) {
  Image dst = Image::create(Mode::RGBA, 4, 4, cv::Scalar(0, 0, 0, 255));
  const Image src = Image::create(Mode::RGB, 4, 4, cv::Scalar(255, 255, 255));
  // The 4x4 layer covers columns and rows -2 to 1, so just the 2x2 corner at the top left turns
  // white. It has no alpha channel and counts as opaque.
  alpha_composite_at(dst, src, -2, -2);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.mat.at<cv::Vec4b>(y, x)[0], (x < 2 && y < 2) ? 255 : 0) << x << "," << y;
  alpha_composite_at(dst, src, 10, 10);  // wholly outside: nothing happens, nothing breaks
  EXPECT_EQ(dst.mat.at<cv::Vec4b>(3, 3)[0], 0);

  const Image la = Image::create(Mode::LA, 1, 1, cv::Scalar(100, 0));
  EXPECT_EQ(flatten(la, {10, 20, 30}).mat.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));
}

TEST(Orientation, EveryExifValueTurnsPixelsUpright) {
  // Unequal sides reveal a missing swap of width and height. Both must stay compile-time
  // constants, as the lambdas below use them without capturing them.
  const int W = 3, H = 2;
  // The values 0, 1, 2 and 10, 11, 12 differ, so a misplaced pixel can't match by chance.
  Image src = Image::create(Mode::L, W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) src.mat.at<uint8_t>(y, x) = uint8_t(10 * y + x);
  using Map = std::function<cv::Point(int, int)>;  // new (x, y) -> old (x, y)
  // The maps run from the turned picture back to the source. For tag 6, new (0, 0) comes from old
  // (0, 1), value 10, and the rows read 10 0, 11 1, 12 2. Tag 0 lies outside the Exif range 1 to 8
  // and must leave the picture as it is.
  struct Case {
    int tag;
    bool swaps;
    Map from;
  } cases[] = {
      {1, false, [](int x, int y) { return cv::Point(x, y); }},
      {2, false, [](int x, int y) { return cv::Point(W - 1 - x, y); }},
      {3, false, [](int x, int y) { return cv::Point(W - 1 - x, H - 1 - y); }},
      {4, false, [](int x, int y) { return cv::Point(x, H - 1 - y); }},
      {5, true, [](int x, int y) { return cv::Point(y, x); }},
      {6, true, [](int x, int y) { return cv::Point(y, H - 1 - x); }},
      {7, true, [](int x, int y) { return cv::Point(W - 1 - y, H - 1 - x); }},
      {8, true, [](int x, int y) { return cv::Point(W - 1 - y, x); }},
      {0, false, [](int x, int y) { return cv::Point(x, y); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tag);
    const Image out = apply_orientation(src, c.tag);
    // A wrong size has to stop the test here, because the map would otherwise point outside the
    // source.
    ASSERT_EQ(out.width(), c.swaps ? H : W);
    ASSERT_EQ(out.height(), c.swaps ? W : H);
    for (int y = 0; y < out.height(); ++y)
      for (int x = 0; x < out.width(); ++x) EXPECT_EQ(out.mat.at<uint8_t>(y, x), src.mat.at<uint8_t>(c.from(x, y)));
  }
}

}  // namespace
}  // namespace kelvora::imaging

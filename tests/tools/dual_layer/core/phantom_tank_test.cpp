/*
 * Checks how two grey pictures are merged into one grey-and-alpha picture that shows the first
 * over a white page and the second over a black one. The inputs pass through light_process and
 * dark_process, which move them into 128..255 and 0..127, and then through generate_phantom_tank.
 * Expected pixels come partly from a fixed table and partly from laying the result back over a
 * page with seen_over. The remaining tests cover unequal sizes, colour and empty inputs, and the
 * white padding of make_same_size.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/random.hpp"
#include "imaging/convert.hpp"
#include "tools/dual_layer/core/dual_layer_fixtures.hpp"
#include "tools/dual_layer/core/phantom_tank.hpp"

using namespace kelvora;
using dual_layer::PhantomTankCore;
using imaging::Image;
using imaging::Mode;

namespace {

Image grey_pixel(int value) { return Image::create(Mode::L, 1, 1, cv::Scalar(value)); }

// What a viewer sees of an LA pixel laid over a page of grey `page`.
int seen_over(const cv::Vec2b& la, int page) {
  // Adding 127 before the division rounds to the nearest grey instead of down. For grey 144 and
  // alpha 177, a white page gives (25488 + 19890 + 127) / 255 = 178 and a black one (25488 + 127)
  // / 255 = 100.
  return (la[0] * la[1] + page * (255 - la[1]) + 127) / 255;
}

}  // namespace

TEST(PhantomTank, GreyAndAlphaOfSourcePairs) {
  struct Case {
    int white_page, black_page, grey, alpha;
  };
  // The numbers fit alpha = 255 - (light - dark) and grey = dark * 255 / alpha, cut to an integer.
  // For 100 and 200 the processed greys are 178 and 100, so alpha is 177 and grey 144. At 255 and
  // 0 alpha is 0, which leaves nothing to divide by, and grey is expected as 0.
  const Case cases[] = {
      {255, 0, 0, 0}, {0, 255, 127, 254}, {100, 200, 144, 177}, {255, 255, 255, 127},
      {0, 0, 0, 127}, {128, 128, 128, 127}, {200, 100, 165, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.white_page) + "/" + std::to_string(c.black_page));
    const Image out = PhantomTankCore::generate_phantom_tank(PhantomTankCore::light_process(grey_pixel(c.white_page)),
                                                             PhantomTankCore::dark_process(grey_pixel(c.black_page)));
    ASSERT_EQ(out.mode, Mode::LA);
    EXPECT_EQ(out.mat.at<cv::Vec2b>(0, 0)[0], c.grey);
    EXPECT_EQ(out.mat.at<cv::Vec2b>(0, 0)[1], c.alpha);
  }
}

TEST(PhantomTank, ShowsTheLightPictureOnWhiteAndTheDarkOneOnBlack) {
  Random rng(2024);
  Image white_page = Image::create(Mode::L, 64, 48), black_page = Image::create(Mode::L, 64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      white_page.mat.at<uint8_t>(y, x) = static_cast<uint8_t>(rng.randint(0, 256));
      black_page.mat.at<uint8_t>(y, x) = static_cast<uint8_t>(rng.randint(0, 256));
    }
  const Image light = PhantomTankCore::light_process(white_page);
  const Image dark = PhantomTankCore::dark_process(black_page);
  const Image out = PhantomTankCore::generate_phantom_tank(light, dark);
  int worst = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      const auto la = out.mat.at<cv::Vec2b>(y, x);
      worst = std::max(worst, std::abs(seen_over(la, 255) - light.mat.at<uint8_t>(y, x)));
      worst = std::max(worst, std::abs(seen_over(la, 0) - dark.mat.at<uint8_t>(y, x)));
      EXPECT_GE(light.mat.at<uint8_t>(y, x), 128);
      EXPECT_LE(dark.mat.at<uint8_t>(y, x), 127);
    }
  // One level of slack is needed because the stored grey is cut to an integer, which can darken
  // the composite by just under 1 before seen_over rounds it.
  EXPECT_LE(worst, 1);
  // The inputs are left as they were.
  EXPECT_EQ(light.mode, Mode::L);
  EXPECT_EQ(cv::countNonZero(light.mat < 128), 0);
}

TEST(PhantomTank, DifferentSizesFailWithTheFourLineMessage) {
  const Image a = Image::create(Mode::L, 200, 100, cv::Scalar(200));
  const Image b = Image::create(Mode::L, 200, 101, cv::Scalar(10));
  try {
    PhantomTankCore::generate_phantom_tank(a, b);
    FAIL() << "no error";
  } catch (const dual_layer::PhantomTankSizeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "双背景图像合成失败：两张图片尺寸必须完全一致！\n亮色图尺寸: (200, 100)\n暗色图尺寸: (200, 101)\n"
              "请确保上传的图片尺寸相同，或启用自动调整尺寸功能。");
  }
}

TEST(PhantomTank, ColourInputsAreTakenAsGreyAndNothingGivesNothing) {
  const Image photo = dual_layer::testing::make_photo(40, 30);
  const Image rgba = imaging::convert(photo, Mode::RGBA);
  // Neither input has been through light_process or dark_process, and their modes differ, so this
  // passes only if generate_phantom_tank turns each into grey itself.
  const Image out = PhantomTankCore::generate_phantom_tank(photo, rgba);
  ASSERT_EQ(out.mode, Mode::LA);
  EXPECT_EQ(out.width(), 40);
  const Image grey = imaging::convert(photo, Mode::L);
  const Image from_grey = PhantomTankCore::generate_phantom_tank(grey, grey);
  EXPECT_EQ(cv::norm(out.mat, from_grey.mat, cv::NORM_INF), 0);

  EXPECT_TRUE(PhantomTankCore::light_process(Image()).empty());
  EXPECT_TRUE(PhantomTankCore::dark_process(Image()).empty());
  EXPECT_TRUE(PhantomTankCore::generate_phantom_tank(Image(), grey).empty());
  EXPECT_TRUE(PhantomTankCore::generate_phantom_tank(grey, Image()).empty());
  // One empty picture empties both results, even though the other is usable.
  auto [x, y] = PhantomTankCore::make_same_size(grey, Image());
  EXPECT_TRUE(x.empty());
  EXPECT_TRUE(y.empty());
}

TEST(PhantomTank, MakeSameSizeCentresEachPictureOnWhite) {
  struct Placement {
    Image picture;
    Mode mode;     // of the result
    int x, y;      // where the picture sits in the result
  };
  struct Case {
    const char* name;
    Image first, second;
    int width, height;
    Placement a, b;
  };
  const Image wide = dual_layer::testing::make_ramp(100, 50), tall = dual_layer::testing::make_ramp(50, 100);
  const Image colour = dual_layer::testing::make_photo(200, 100), square = dual_layer::testing::make_ramp(100, 100);
  // The common size takes the larger width and the larger height, and offsets are half the spare
  // room: 100x50 in 100x100 sits at y = (100 - 50) / 2 = 25.
  const Case cases[] = {
      {"100x50 and 50x100", wide, tall, 100, 100, {wide, Mode::L, 0, 25}, {tall, Mode::L, 25, 0}},
      {"colour 200x100 and 100x100", colour, square, 200, 100, {colour, Mode::RGB, 0, 0}, {square, Mode::L, 50, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first, second] = PhantomTankCore::make_same_size(c.first, c.second);
    const std::pair<const Image*, const Placement*> results[] = {{&first, &c.a}, {&second, &c.b}};
    for (auto [result, place] : results) {
      ASSERT_EQ(result->width(), c.width);
      ASSERT_EQ(result->height(), c.height);
      ASSERT_EQ(result->mode, place->mode);
      // The picture itself (a Lanczos pass at its own size leaves it as it is) ...
      const cv::Rect where(place->x, place->y, place->picture.width(), place->picture.height());
      EXPECT_EQ(cv::norm(result->mat(where), place->picture.mat, cv::NORM_INF), 0);
      // ... and white everywhere else.
      cv::Mat rest = result->mat.clone();
      rest(where).setTo(cv::Scalar::all(255));
      // countNonZero takes a single channel, so reshape(1) lays the RGB values side by side first.
      EXPECT_EQ(cv::countNonZero(rest.reshape(1) != 255), 0);
    }
  }
  // Pictures of one size come back as they are, in their own modes.
  auto [p, q] = PhantomTankCore::make_same_size(colour, colour);
  EXPECT_EQ(p.mode, Mode::RGB);
  // Equal data pointers show that no pixels were copied.
  EXPECT_EQ(p.mat.data, colour.mat.data);
}

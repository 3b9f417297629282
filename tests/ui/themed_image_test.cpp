// A themed image shown at another size than its picture's own: the photo Tk
// shows is the image core's Lanczos resampling, made opaque on the widget's fill.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "themed_fixture.hpp"
#include "ui/themed/image.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;
using kelvora::ui::themed::ThemedImage;

namespace {

// Checks that the photo handed to Tk is, byte for byte, what the image core gives for the same
// source, size and fill. Each case sets scaling and appearance, creates a ThemedImage from
// generated pictures and reads its photo back. The expected picture is computed separately by
// resizing and then flattening.
class ThemedImageSizes : public kelvora::testing::ThemedTest {
 protected:
  void TearDown() override {
    // The 1.5 case changes a setting shared by the process. The base class restores the appearance
    // but not the scaling.
    ui::themed::set_widget_scaling(1.0);
    ThemedTest::TearDown();
  }
};

// One-pixel stripes (the pattern a resampler without a widened support
// aliases), half of them transparent.
imaging::Image stripes(int w, int h) {
  auto img = imaging::Image::create(imaging::Mode::RGBA, w, h, cv::Scalar(0, 0, 0, 255));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.mat.ptr<uint8_t>(y) + 4 * x;
      if (x % 2 == 0) p[0] = p[1] = p[2] = 255;
      // Clears only the alpha of rows 0, 4, 8 and so on; the stripe colours stay in the hidden
      // pixels.
      if (y % 4 == 0) p[3] = 0;
    }
  return img;
}

imaging::Image gradient(int w, int h) {
  auto img = imaging::Image::create(imaging::Mode::RGB, w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = img.mat.ptr<uint8_t>(y) + 3 * x;
      // Runs from 0 in the first column to 255 in the last. The lower bound of 1 avoids a division
      // by zero for a picture one pixel wide.
      p[0] = uint8_t(x * 255 / std::max(1, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1, h - 1));
      // Wraps around for hard edges: in row 0, x 36 gives 252 and x 37 gives 259 % 256 = 3.
      p[2] = uint8_t((x * 7 + y * 13) % 256);
    }
  return img;
}

}  // namespace

TEST_F(ThemedImageSizes, ThePhotoIsTheImageCoresLanczosOnTheFill) {
  struct Case {
    const char* name;
    imaging::Image light, dark;
    int width, height;  // asked for, before scaling
    double scaling;
    bool dark_appearance;
    // The size after scaling, for example 24 * 1.5 = 36.
    int shown_w, shown_h;
  };
  const Case cases[] = {
      {"shrunk by three", stripes(60, 60), {}, 20, 20, 1.0, false, 20, 20},
      {"shrunk by an odd factor", gradient(50, 30), {}, 21, 13, 1.0, false, 21, 13},
      {"enlarged", gradient(10, 10), {}, 25, 25, 1.0, false, 25, 25},
      {"scaled by the widget scaling", stripes(24, 24), {}, 24, 24, 1.5, false, 36, 36},
      {"dark variant", gradient(40, 40), stripes(40, 40), 16, 16, 1.0, true, 16, 16},
  };
  const std::string background = "#336699";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scaling and appearance come before the image is used, since they decide its shown size and
    // which variant is drawn.
    ui::themed::set_widget_scaling(c.scaling);
    ui::themed::set_appearance_mode(c.dark_appearance ? "dark" : "light");
    auto image = ThemedImage::create(c.light, c.dark, c.width, c.height);
    ASSERT_EQ(image->width(), c.shown_w);
    ASSERT_EQ(image->height(), c.shown_h);
    const std::string photo = image->photo(tk(), background);
    auto shown = ui::tk::read_photo(tk(), photo);
    ASSERT_TRUE(shown) << shown.error();
    const imaging::Image& source = c.dark_appearance ? c.dark : c.light;
    // The fill is the same colour as the background text, #336699, written as bytes.
    const imaging::Image expected = ui::tk::flatten_opaque(
        imaging::resize(source, c.shown_w, c.shown_h, imaging::Filter::Lanczos), ui::tk::Rgb{0x33, 0x66, 0x99});
    const imaging::Image got = imaging::convert(*shown, imaging::Mode::RGB);
    ASSERT_EQ(got.width(), c.shown_w);
    ASSERT_EQ(got.height(), c.shown_h);
    // The infinity norm is the largest difference in any channel, so 0 demands identical pixels.
    EXPECT_EQ(cv::norm(got.mat, expected.mat, cv::NORM_INF), 0.0);
  }
}

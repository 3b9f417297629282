// Screen capture against the real X server: a Tk window of known colours is
// read back through both ways of grabbing, and a rectangle off the screen is
// refused without disturbing Tk.
#include "platform/screen_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/memory.hpp"
#include "ui/tk/tk.hpp"
#include "support/x_threads.hpp"

using namespace kelvora;
using platform::ScreenRect;

namespace {

// Gives each test its own Tk, whose root window "." is what the grabs read back from the screen.
class ScreenCaptureTest : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp makes GoogleTest skip the test body, so tk() is not reached with an
  // empty pointer.
  void SetUp() override {
    auto r = ui::tk::Tk::create();
    ASSERT_TRUE(r) << r.error();
    tk_ = std::move(r).value();
  }
  ui::tk::Tk& tk() { return *tk_; }

  // Tk maps and draws its window only while it handles events, so update() runs before each check;
  // sleeping instead would leave the screen unchanged. With seconds at zero or below, done is not
  // called and the result is false.
  bool pump_until(const std::function<bool()>& done, double seconds = 10) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      tk().update();
      if (done()) return true;
    }
    return false;
  }

  std::unique_ptr<ui::tk::Tk> tk_;
};

// Exact match without tolerance on three bytes per pixel, in the order red, green, blue. An image
// without pixels also gives true, so the caller has to check the size separately.
bool all_pixels(const imaging::Image& img, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = 0; y < img.height(); ++y) {
    const uint8_t* p = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < img.width(); ++x, p += 3)
      if (p[0] != r || p[1] != g || p[2] != b) return false;
  }
  return true;
}

}  // namespace

TEST_F(ScreenCaptureTest, ReadsKnownColoursBackExactlyByEitherMethod) {
  // A borderless window at a known place: left half red, right half sky blue.
  tk().run({"wm", "overrideredirect", ".", 1});
  // With no window manager frame the content starts exactly at (150,120) and covers x 150 to 349
  // and y 120 to 219. The two colours meet at x 250.
  tk().run({"wm", "geometry", ".", "200x100+150+120"});
  tk().run({"frame", ".red", "-background", "#ff0000", "-width", 100, "-height", 100, "-highlightthickness", 0});
  tk().run({"frame", ".blue", "-background", "#0080ff", "-width", 100, "-height", 100, "-highlightthickness", 0});
  tk().run({"place", ".red", "-x", 0, "-y", 0});
  tk().run({"place", ".blue", "-x", 100, "-y", 0});
  // A grab reads what the screen shows, so a window lying on top would spoil the colours.
  tk().run({"raise", "."});

  auto screen = platform::virtual_screen();
  ASSERT_TRUE(screen) << screen.error();
  EXPECT_EQ(screen->x, 0);
  EXPECT_EQ(screen->width, std::stoi(tk().run({"winfo", "screenwidth", "."})));
  EXPECT_EQ(screen->height, std::stoi(tk().run({"winfo", "screenheight", "."})));

  struct Case {
    const char* name;
    platform::CaptureMethod method;
    const char* expected_method;
  };
  // Auto has to report XShm here, so a display without shared memory fails the test even when the
  // pixels are right.
  const Case cases[] = {{"shared memory", platform::CaptureMethod::Auto, "XShm"},
                        {"plain request", platform::CaptureMethod::PlainRequest, "XGetImage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = platform::system_screen_source(c.method)->open_session();
    ASSERT_TRUE(session) << session.error();
    // Both rectangles stay 10 pixels inside their colour: red spans x 160 to 239, blue x 260 to
    // 339, both y 130 to 209.
    const ScreenRect red{160, 130, 80, 80}, blue{260, 130, 80, 80};
    // The window is drawn once the server has mapped it; wait for the colours.
    imaging::Image red_pixels, blue_pixels;
    // A failed grab counts as "not yet" and is tried again. Blue's middle byte 0x80 is the 128
    // compared here.
    ASSERT_TRUE(pump_until([&] {
      auto a = (*session)->grab(red);
      auto b = (*session)->grab(blue);
      if (!a || !b) return false;
      red_pixels = std::move(a).value();
      blue_pixels = std::move(b).value();
      return all_pixels(red_pixels, 255, 0, 0) && all_pixels(blue_pixels, 0, 128, 255);
    })) << "the grabbed pixels never showed the window's colours";
    EXPECT_EQ(red_pixels.mode, imaging::Mode::RGB);
    EXPECT_EQ(red_pixels.width(), 80);
    EXPECT_EQ(red_pixels.height(), 80);
    EXPECT_EQ((*session)->method(), c.expected_method);
    // A rectangle of another size after the first (the shared image is remade).
    auto both = (*session)->grab({150, 120, 200, 100});
    ASSERT_TRUE(both) << both.error();
    // Cutting the full window grab exactly at column 100 shows a shift of even one pixel, which
    // the inset rectangles above cannot.
    EXPECT_TRUE(all_pixels(imaging::Image::wrap(imaging::Mode::RGB, both->mat(cv::Rect(0, 0, 100, 100)).clone()),
                           255, 0, 0));
    EXPECT_TRUE(all_pixels(imaging::Image::wrap(imaging::Mode::RGB, both->mat(cv::Rect(100, 0, 100, 100)).clone()),
                           0, 128, 255));
  }
}

TEST_F(ScreenCaptureTest, RefusesRectanglesNotWhollyOnTheScreenAndTkGoesOn) {
  auto screen = platform::virtual_screen();
  ASSERT_TRUE(screen);
  const int w = screen->width, h = screen->height;
  // Covers negative origins, an overhang (w - 5 + 10 ends 5 past the edge), zero and negative
  // sizes, and an origin just past the last pixel.
  const ScreenRect refused[] = {
      {-1, 0, 10, 10}, {0, -5, 10, 10}, {w - 5, 0, 10, 10}, {0, h - 1, 1, 2}, {0, 0, 0, 10}, {0, 0, 10, 0},
      {10, 10, -4, 4}, {w, h, 1, 1},    {0, 0, w + 1, h},
  };
  for (auto method : {platform::CaptureMethod::Auto, platform::CaptureMethod::PlainRequest}) {
    auto session = platform::system_screen_source(method)->open_session();
    ASSERT_TRUE(session);
    for (const auto& r : refused) {
      auto got = (*session)->grab(r);
      EXPECT_FALSE(got) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
    // The whole screen and its last pixel are fine.
    EXPECT_TRUE((*session)->grab({0, 0, w, h}));
    // Here x + width equals w exactly, so the limit itself is allowed. The session is the one that
    // has just refused every rectangle above.
    EXPECT_TRUE((*session)->grab({w - 1, h - 1, 1, 1}));
  }
  // Tk's own connection saw no error.
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "exists", "."}), "1");
}

TEST(AvailableMemory, ReportsAPlausibleAmount) {
  const auto bytes = platform::available_memory();
  ASSERT_TRUE(bytes.has_value());
  // The lower bound catches a wrong unit: 8 GiB reported in KiB would be 8388608, below the
  // 16777216 required.
  EXPECT_GT(*bytes, 16ull << 20);
  EXPECT_LT(*bytes, 1ull << 50);
}

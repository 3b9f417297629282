// What the designer's canvas shows while a slider moves, in the whole
// application under Xvfb: the quick picture (rendered at half size) reaches
// the canvas's photo as its half-size source enlarged nearest-neighbour to the
// shown size and made opaque, pixel for pixel, frame after frame; the full
// picture that follows is the picture fitted as before; and the screen shows
// the photo's new pixels, not the frame before.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "shell/designer_app_fixture.hpp"
#include "tools/designer/core/compositor/compositor.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "ui/tk/capture.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;

namespace {

class DesignerQuickPictureTest : public kelvora::testing::DesignerAppTest {
 protected:
  std::string photo_name() {
    const std::string id = designer_->canvas_main_image_id;
    if (id.empty()) return "";
    return tk().run({designer_->canvas, "itemcget", id, "-image"});
  }

  ui::tk::Rgb canvas_bg() {
    auto rgb = ui::tk::parse_hex_colour(tk().run({designer_->canvas, "cget", "-background"}));
    return rgb ? rgb.value() : ui::tk::Rgb{255, 255, 255};
  }

  // Pixels of `a` (RGBA, the photo) that differ from `b` (RGB) in colour.
  static long differing(const imaging::Image& a, const imaging::Image& b) {
    if (a.width() != b.width() || a.height() != b.height()) return -1;
    long n = 0;
    for (int y = 0; y < a.height(); ++y) {
      const uint8_t* p = a.mat.ptr<uint8_t>(y);
      const uint8_t* q = b.mat.ptr<uint8_t>(y);
      for (int x = 0; x < a.width(); ++x)
        if (p[4 * x] != q[3 * x] || p[4 * x + 1] != q[3 * x + 1] || p[4 * x + 2] != q[3 * x + 2] || p[4 * x + 3] != 255)
          ++n;
    }
    return n;
  }

  // Share of the photo's pixels inside the canvas window that the screen shows
  // as they are in the photo (sampled every 3rd pixel). The read handles no
  // event, so the picture a worker delivers next cannot replace the photo
  // while it is compared.
  double shown_on_screen(const imaging::Image& photo) {
    const std::string c = designer_->canvas;
    auto shot = ui::tk::capture_window_as_drawn(tk(), c);
    if (!shot) return 0.0;
    const std::string coords = tk().run({c, "coords", designer_->canvas_main_image_id});
    double ix = 0, iy = 0;
    if (std::sscanf(coords.c_str(), "%lf %lf", &ix, &iy) != 2) return 0.0;
    const double x0 = std::stod(tk().run({c, "canvasx", 0})), y0 = std::stod(tk().run({c, "canvasy", 0}));
    const int inset = std::stoi(tk().run({c, "cget", "-highlightthickness"})) +
                      std::stoi(tk().run({c, "cget", "-borderwidth"}));
    long seen = 0, same = 0;
    const auto& s = shot.value();
    for (int wy = inset; wy < s.height() - inset; wy += 3) {
      for (int wx = inset; wx < s.width() - inset; wx += 3) {
        const int px = static_cast<int>(wx + x0 - ix), py = static_cast<int>(wy + y0 - iy);
        if (px < 0 || py < 0 || px >= photo.width() || py >= photo.height()) continue;
        const uint8_t* p = photo.mat.ptr<uint8_t>(py) + 4 * px;
        const uint8_t* q = s.mat.ptr<uint8_t>(wy) + s.mat.channels() * wx;
        ++seen;
        if (p[0] == q[0] && p[1] == q[1] && p[2] == q[2]) ++same;
      }
    }
    return seen > 1000 ? double(same) / double(seen) : 0.0;
  }

  // Reads until the screen shows the photo, for 10 s at most (the photo
  // itself cannot change meanwhile: no events are handled).
  bool screen_shows(const imaging::Image& photo) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      if (shown_on_screen(photo) > 0.99) return true;
      std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  // The quick picture now on the canvas against its source enlarged as the
  // imaging library does it, made opaque as the photo bridge does.
  void expect_quick_picture_shown(const char* what) {
    SCOPED_TRACE(what);
    const auto image = designer_->current_image;
    ASSERT_NE(image, nullptr);
    const imaging::Image* source = designer::picture_source(image);
    ASSERT_NE(source, nullptr);
    const std::string name = photo_name();
    ASSERT_FALSE(name.empty());
    auto photo = ui::tk::read_photo(tk(), name);
    ASSERT_TRUE(photo);
    const auto& got = photo.value();
    ASSERT_GT(got.width(), source->width());  // enlarged, to the canvas's fit
    ASSERT_LT(got.width(), image->width());
    const imaging::Image expected = ui::tk::flatten_opaque(
        imaging::resize(*source, got.width(), got.height(), imaging::Filter::Nearest), canvas_bg());
    EXPECT_EQ(differing(got, expected), 0);
    EXPECT_TRUE(screen_shows(got)) << shown_on_screen(got) << " of the sampled pixels on the screen";
  }
};

}  // namespace

TEST_F(DesignerQuickPictureTest, SliderMoveShowsTheQuickPicturePixelForPixel) {
  start();
  ASSERT_TRUE(pump_until([&] { return designer_->current_image != nullptr; }, 30.0));
  ASSERT_TRUE(wait_for_settled_preview(0));

  // The grid pattern, whose density slider shows.
  {
    kelvora::ui::themed::Button* grid = nullptr;
    for (auto* b : w().pattern_buttons)
      if (text_of(b) == "网格") grid = b;
    ASSERT_NE(grid, nullptr);
    const int frames = designer_->frames_presented();
    click(grid);
    ASSERT_TRUE(wait_for_settled_preview(frames));
  }
  // Once before the slider moves: the window is then read from storage of
  // its own (whatever covers it), and the reads during the moves need not
  // withdraw and show it again, which would handle events.
  ASSERT_TRUE(ui::tk::capture_window(tk(), designer_->canvas));
  auto* s = w().pattern_density.slider;
  tk().update();
  const std::string p = s->path();
  const int width = std::stoi(tk().run({"winfo", "width", p}));
  ASSERT_GT(width, 40);
  tk().run({"event", "generate", p, "<Enter>", "-x", width / 4, "-y", 5});
  tk().run({"event", "generate", p, "<ButtonPress-1>", "-x", width / 4, "-y", 5});
  // Quick pictures while the slider moves: each one shown is checked, the
  // first (after a full picture of the same size) and those after it.
  int quick_seen = 0;
  const imaging::Image* last_source = nullptr;
  for (int i = 1; i <= 24 && quick_seen < 3; ++i) {
    const int frames = designer_->frames_presented();
    tk().run({"event", "generate", p, "<B1-Motion>", "-x", width / 4 + i * width / 48, "-y", 5});
    const bool quick = pump_until(
        [&] {
          const auto img = designer_->current_image;
          const imaging::Image* src = img ? designer::picture_source(img) : nullptr;
          return designer_->frames_presented() > frames && src && src != last_source;
        },
        5.0);
    if (!quick) continue;
    last_source = designer::picture_source(designer_->current_image);
    // No event from here to the end of the check: the next picture, asked
    // for by the move or already made, waits in the queue.
    tk().run({"update", "idletasks"});
    expect_quick_picture_shown(("quick picture " + std::to_string(quick_seen + 1)).c_str());
    ++quick_seen;
  }
  EXPECT_GE(quick_seen, 2);
  const int frames = designer_->frames_presented();
  tk().run({"event", "generate", p, "<ButtonRelease-1>", "-x", 3 * width / 4, "-y", 5});
  // A quick picture asked for before the release may still come first on a
  // slow machine: the wait is for the full one.
  ASSERT_TRUE(wait_for_settled_preview(frames, 40.0, [&] {
    const auto img = designer_->current_image;
    return img && designer::picture_source(img) == nullptr;
  }));

  // The full picture afterwards: the whole picture fitted to the same size,
  // and the screen shows it.
  const auto image = designer_->current_image;
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(designer::picture_source(image), nullptr);
  auto photo = ui::tk::read_photo(tk(), photo_name());
  ASSERT_TRUE(photo);
  const auto& got = photo.value();
  ASSERT_LT(got.width(), image->width());
  tk().update();
  EXPECT_TRUE(screen_shows(got)) << shown_on_screen(got) << " of the sampled pixels on the screen";
}

// A layout pass or a zoom reset shows the same picture again at the same
// size: the picture already fitted is shown, not resampled once more on the
// UI thread; another picture, or another size, is fitted afresh.
TEST_F(DesignerQuickPictureTest, ARedisplayAtAnUnchangedSizeShowsThePictureAlreadyFitted) {
  start();
  ASSERT_TRUE(wait_for_settled_preview(0));
  const auto [cw, ch] = designer_->canvas_size();
  // Larger than the canvas either way, so it is fitted down.
  const auto picture =
      std::make_shared<const imaging::Image>(kelvora::testing::make_photo(std::max(cw, ch) * 2, std::max(cw, ch) * 2));
  const int fits = designer_->ui_thread_fits();
  designer_->display_image(picture);
  ASSERT_EQ(designer_->ui_thread_fits(), fits + 1);
  auto first = ui::tk::read_photo(tk(), photo_name());
  ASSERT_TRUE(first);

  const int frames = designer_->frames_presented();
  designer_->display_image(picture);
  designer_->reset_zoom();  // the zoom is already 1: the same size
  EXPECT_EQ(designer_->ui_thread_fits(), fits + 1);
  EXPECT_EQ(designer_->frames_presented(), frames + 2) << "each redisplay still reaches the canvas";
  auto again = ui::tk::read_photo(tk(), photo_name());
  ASSERT_TRUE(again);
  EXPECT_EQ(cv::norm(first.value().mat, again.value().mat, cv::NORM_INF), 0);

  const auto other =
      std::make_shared<const imaging::Image>(kelvora::testing::make_photo(std::max(cw, ch) * 2, std::max(cw, ch) * 2));
  designer_->display_image(other);
  EXPECT_EQ(designer_->ui_thread_fits(), fits + 2) << "another picture of the same size is fitted afresh";
  designer_->zoom_factor = 0.5;
  designer_->display_image(other);
  EXPECT_EQ(designer_->ui_thread_fits(), fits + 3) << "another size is fitted afresh";
}

// The preview card and the base's display, placeholders and export under
// Xvfb: drawn geometry read back from the canvas, zoom through real events,
// placeholder pixels, the pattern test, and single export with a scripted
// save dialog.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <fstream>

#include "imaging/codec.hpp"
#include "support/tk_click.hpp"
#include "tools/framework/framework_fakes.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;
using namespace kelvora::tools;
using kelvora::testing::FlatTool;
using kelvora::testing::FrameworkTest;
namespace fs = std::filesystem;

namespace {

// The image is handed out as a pointer to const, as display_image takes it. The default colour has
// a fourth component of 255, so an RGBA picture comes out opaque, while a three-channel one
// ignores it.
ImagePtr flat(int w, int h, imaging::Mode mode = imaging::Mode::RGB, cv::Scalar c = cv::Scalar(40, 90, 160, 255)) {
  return std::make_shared<const imaging::Image>(imaging::Image::create(mode, w, h, c));
}

// The parity of column cell plus row cell picks the colour, so the top left cell is black. With 8
// px cells, x 8 and y 0 give 1 and white, x 8 and y 8 give 2 and black.
ImagePtr checkerboard(int size, int cell) {
  auto img = imaging::Image::create(imaging::Mode::RGB, size, size);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      const uint8_t v = ((x / cell + y / cell) % 2) ? 255 : 0;
      auto* p = img.mat.ptr<uint8_t>(y) + 3 * x;
      p[0] = p[1] = p[2] = v;
    }
  return std::make_shared<const imaging::Image>(std::move(img));
}

// Reads the first three bytes of the pixel as red, green and blue, so the image needs at least
// three 8-bit channels. An alpha byte is stepped over by channels() but not printed.
std::string rgb_hex(const imaging::Image& img, int x, int y) {
  const uint8_t* p = img.mat.ptr<uint8_t>(y) + x * img.channels();
  // Seven characters, "#" and six digits, plus the terminating zero.
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02X%02X%02X", p[0], p[1], p[2]);
  return buf;
}

// Reads geometry back from Tk itself rather than from the card's own numbers, so the tests compare
// what is really on the canvas with the expected layout.
class FrameworkDisplay : public FrameworkTest {
 protected:
  // Gives the preview canvas an exact size.
  void size_canvas(const std::shared_ptr<FlatTool>& tool, int w, int h) {
    const std::string c = tool->canvas;
    // The canvas has to leave the grid first, or the grid would go on deciding its size. After
    // place has set width and height, update lets the resize events run before a test draws, since
    // the fit depends on the canvas size.
    tk().run({"grid", "forget", c});
    tk().run({"place", c, "-x", 0, "-y", 0, "-width", w, "-height", h});
    tk().update();
  }
  // Returns the position of the image item's anchor. The tests compare it with the x and y of
  // compute_fit_geometry, which are the picture's top left corner, so the item must stay anchored
  // there.
  std::pair<int, int> item_coords(const std::shared_ptr<FlatTool>& tool) {
    auto r = tk().call({tool->canvas, "coords", tool->simple_preview->image_item()});
    EXPECT_TRUE(r);
    double x = 0, y = 0;
    // Canvas coordinates are floating point and may be printed as "4.0 3.0", so they are read as
    // doubles and then cut to whole pixels.
    std::sscanf(r.value().c_str(), "%lf %lf", &x, &y);
    return {static_cast<int>(x), static_cast<int>(y)};
  }
  // Measures the scaled photo, not the source image: a 4000x3000 picture fitted into 800x600
  // reports 792x594.
  std::pair<int, int> photo_size(const std::shared_ptr<FlatTool>& tool) {
    const std::string p = tool->simple_preview->photo_name();
    return {std::atoi(tk().run({"image", "width", p}).c_str()), std::atoi(tk().run({"image", "height", p}).c_str())};
  }
  // Sends the events straight to the widget, so the real pointer does not matter. Enter comes
  // first because Tk's button bindings accept a press just for the widget the pointer has entered.
  // The closing update runs redraws that the click left pending.
  void click(ui::themed::Widget* w) {
    tk().run({"event", "generate", w->path(), "<Enter>", "-x", 5, "-y", 5});
    tk().run({"event", "generate", w->path(), "<ButtonPress-1>", "-x", 5, "-y", 5});
    tk().run({"event", "generate", w->path(), "<ButtonRelease-1>", "-x", 5, "-y", 5});
    tk().update();
  }
};

// The fit scale is the smaller of (canvas - 6) / image over both axes, times the zoom, with the
// product capped at 8. Sizes are cut to whole pixels and the picture is centred, so one larger
// than the canvas gets negative offsets.
TEST(FrameworkGeometry, FitTableOfThePreviewCard) {
  struct Case {
    int cw, ch, iw, ih;
    double zoom;
    int w, h, x, y;
  };
  // Row one: 794/4000 is 0.1985 and 594/3000 is 0.198, so 0.198 wins and gives 792x594 at (4, 3).
  // Row four shows that the cap comes after the zoom: 59.4 times 0.1 is 5.94, hence 59 px, where
  // capping first would give 8 px. In row five 794/1200 times 8 is about 5.293, so 800 rows become
  // 4234.67, cut to 4234.
  const Case cases[] = {
      {800, 600, 4000, 3000, 1.0, 792, 594, 4, 3},
      {800, 600, 4000, 3000, 1.0 / 0.198, 4000, 3000, -1600, -1200},
      {800, 600, 10, 10, 1.0, 80, 80, 360, 260},
      {800, 600, 10, 10, 0.1, 59, 59, 370, 270},
      {800, 600, 1200, 800, 8.0, 6352, 4234, -2776, -1817},
      {800, 600, 20, 10, 2.0, 160, 80, 320, 260},
  };
  for (const auto& c : cases) {
    auto g = compute_fit_geometry(c.cw, c.ch, c.iw, c.ih, c.zoom);
    EXPECT_EQ(g.width, c.w) << c.iw << " zoom " << c.zoom;
    EXPECT_EQ(g.height, c.h);
    EXPECT_EQ(g.x, c.x);
    EXPECT_EQ(g.y, c.y);
  }
  EXPECT_EQ(zoom_hint_text(1.0), "滚轮缩放 · 双击复位");
  // A zoom within a small tolerance of 1 still counts as fitted and shows the wheel hint instead
  // of a percentage.
  EXPECT_EQ(zoom_hint_text(1.005), "滚轮缩放 · 双击复位");
  EXPECT_EQ(zoom_hint_text(1.25), "125% · 双击复位");
  EXPECT_EQ(zoom_hint_text(1.0 / 0.198), "505% · 双击复位");
  EXPECT_EQ(zoom_hint_text(0.125), "12% · 双击复位");  // 12.5 to the even neighbour
}

// The verdict depends on sharp edges that survive averaging, not on contrast alone: the 1 px board
// and the gradient both span black to white and are still refused.
TEST(FrameworkPattern, VerdictsOnCheckerboardsAndPlainImages) {
  struct Case {
    ImagePtr image;
    bool pattern;
    const char* what;
  };
  auto gradient = imaging::Image::create(imaging::Mode::RGB, 256, 256);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      auto* p = gradient.mat.ptr<uint8_t>(y) + 3 * x;
      // Neighbouring columns differ by a single grey level, so the picture covers the full range
      // from 0 to 255 without one hard edge.
      p[0] = p[1] = p[2] = static_cast<uint8_t>(x);
    }
  const Case cases[] = {
      {checkerboard(512, 8), true, "8 px cells"},
      {checkerboard(256, 4), true, "4 px cells"},
      {checkerboard(512, 1), false, "1 px cells average to grey"},
      {checkerboard(512, 128), false, "four big squares have few edges"},
      {flat(300, 200), false, "flat"},
      {std::make_shared<const imaging::Image>(gradient), false, "smooth gradient"},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_pattern(*c.image), c.pattern) << c.what;
}

// The expected positions are worked out from the same fractions of width and height as the layout,
// so changing a fraction there means changing it here too.
TEST(FrameworkPlaceholder, PixelFactsOfTheLayout) {
  PlaceholderPalette pal;  // the fixed palette
  // Text drawn in the background colour leaves no trace, not even in its smoothed edges, so the
  // exact colour comparisons below cannot hit a glyph.
  pal.title = pal.subtitle = pal.note = pal.background;  // texts invisible: only shapes remain
  struct Case {
    int w, h;
    int steps;
    bool note;
    int divider_y;  // -1: no divider
  };
  // The divider needs both steps and a note: the second case has a note but no steps, the third
  // has steps but no note, and neither draws one.
  const Case cases[] = {{1200, 760, 3, true, 486}, {760, 480, 0, true, -1}, {1200, 760, 2, false, -1}};
  for (const auto& c : cases) {
    PlaceholderText t{"标题", "副标题", {}, c.note ? "说明" : ""};
    for (int i = 0; i < c.steps; ++i) t.steps.push_back("步骤");
    auto img = render_placeholder_image(t, c.w, c.h, pal);
    ASSERT_EQ(img.width(), c.w);
    ASSERT_EQ(img.height(), c.h);
    EXPECT_EQ(img.mode, imaging::Mode::RGB);
    EXPECT_EQ(rgb_hex(img, 2, 2), "#1C1D1F");
    // For 1200x760 this gives left 204, badge 33 and a first y of 296. Steps are 61 px apart (1.85
    // times 33, cut), so the badges are probed at rows 312, 373 and 434. Each product is cut to a
    // whole number before it is added, and rounding it differently would let the rows drift.
    const int left = static_cast<int>(0.17 * c.w);
    const int badge = static_cast<int>(0.028 * c.w);
    int y = static_cast<int>(0.39 * c.h);
    for (int i = 0; i < c.steps; ++i) {
      // Badge circle centre, left of its number.
      EXPECT_EQ(rgb_hex(img, left + 3, y + badge / 2), "#059669") << "step " << i;
      y += static_cast<int>(1.85 * badge);
    }
    // Scans the whole middle column, which proves that the line is exactly one pixel thick and
    // that no second one is drawn elsewhere in that column.
    int divider_rows = 0;
    for (int r = 0; r < c.h; ++r)
      if (rgb_hex(img, c.w / 2, r) == "#34373B") ++divider_rows;
    if (c.divider_y >= 0) {
      EXPECT_EQ(rgb_hex(img, c.w / 2, c.divider_y), "#34373B");
      EXPECT_EQ(divider_rows, 1);
    } else {
      EXPECT_EQ(divider_rows, 0);
    }
  }
}

// The placeholder pictures' colours are "#RRGGBB", black for anything else.
// Until they read through core/colour they read with sscanf("%02x"), which
// took a bad last digit ("#12345G" gave 18, 52, 5), signs, "0x" and blanks
// after the "#", and left the rest black after a bad digit ("#12zzzz").
TEST(FrameworkPlaceholder, ColoursAreSixDigitsOrBlack) {
  // Channels are in red, green, blue order: "#059669" is 5, 150, 105. Upper and lower case digits
  // may be mixed, as in "#1C1d1F". Short forms and a missing "#" count as malformed.
  const std::pair<const char*, cv::Scalar> cases[] = {
      {"#059669", cv::Scalar(5, 150, 105)}, {"#1C1d1F", cv::Scalar(28, 29, 31)}, {"#12345G", cv::Scalar(0, 0, 0)},
      {"#12zzzz", cv::Scalar(0, 0, 0)},     {"#+1+2+3", cv::Scalar(0, 0, 0)},    {"#-1-1-1", cv::Scalar(0, 0, 0)},
      {"# 12345", cv::Scalar(0, 0, 0)},     {"#0x1234", cv::Scalar(0, 0, 0)},    {"#fff", cv::Scalar(0, 0, 0)},
      {"059669", cv::Scalar(0, 0, 0)},      {"", cv::Scalar(0, 0, 0)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rgb_of(text), want) << text;
}

// The colours are taken when the picture is built, so the appearance is set before each call. Both
// backgrounds differ from the fixed palette's #1C1D1F.
TEST_F(FrameworkDisplay, PlaceholderFollowsTheAppearance) {
  auto tool = make_tool();
  ui::themed::set_appearance_mode("light");
  auto light = tool->build_placeholder_image("标题");
  EXPECT_EQ(rgb_hex(light, 1, 1), "#ECEFF3");
  ui::themed::set_appearance_mode("dark");
  auto dark = tool->build_placeholder_image("标题", "", {}, "", {300, 200});
  EXPECT_EQ(rgb_hex(dark, 1, 1), "#17181A");
  EXPECT_EQ(dark.width(), 300);
}

// Follows one zoom state through the buttons, the wheel and the direct calls. Each step starts
// from the zoom the previous one left, so the order of the steps matters.
TEST_F(FrameworkDisplay, CardDrawsFittedAndZoomsThroughItsButtonsAndWheel) {
  auto tool = make_tool();
  tool->show();
  tk().update();
  size_canvas(tool, 800, 600);
  tool->display_image(flat(4000, 3000));
  tk().update();
  EXPECT_EQ(item_coords(tool), std::make_pair(4, 3));
  EXPECT_EQ(photo_size(tool), std::make_pair(792, 594));

  // Actual size means one image pixel per screen pixel. With a fit scale of 0.198 the zoom becomes
  // 1 / 0.198, about 5.05, which the hint shows as 505%.
  click(tool->simple_preview->actual_zoom_button);
  EXPECT_EQ(tool->simple_preview->zoom_hint_label->cget("text").text(), "505% · 双击复位");
  EXPECT_EQ(item_coords(tool), std::make_pair(-1600, -1200));
  EXPECT_EQ(photo_size(tool), std::make_pair(4000, 3000));

  click(tool->simple_preview->fit_zoom_button);
  EXPECT_EQ(tool->simple_preview->zoom_hint_label->cget("text").text(), "滚轮缩放 · 双击复位");
  EXPECT_EQ(item_coords(tool), std::make_pair(4, 3));

  // The X11 wheel buttons (MouseWheel events follow the keyboard focus, which
  // parallel GUI tests on one display take from each other).
  tk().run({"event", "generate", tool->canvas, "<ButtonPress-4>", "-x", 10, "-y", 10});
  tk().update();
  EXPECT_EQ(tool->simple_preview->zoom_hint_label->cget("text").text(), "125% · 双击复位");
  tk().run({"event", "generate", tool->canvas, "<ButtonPress-5>", "-x", 10, "-y", 10});
  tk().update();
  EXPECT_EQ(tool->simple_preview->zoom_hint_label->cget("text").text(), "滚轮缩放 · 双击复位");
  // The bounds, on a small picture (a huge photo at 8x would only cost time).
  tool->display_image(flat(40, 30));
  // At the wheel's factor of 1.25, ten steps from 1 would reach about 9.3, so twelve are enough to
  // hit the bound of 8. From there about twenty steps down pass 0.1, so thirty leave room. The
  // exact comparison holds because the zoom is set to the bound itself.
  for (int i = 0; i < 12; ++i) tool->simple_preview->zoom_in();
  EXPECT_DOUBLE_EQ(tool->simple_preview->zoom_factor, 8.0);
  for (int i = 0; i < 30; ++i) tool->simple_preview->zoom_out();
  EXPECT_DOUBLE_EQ(tool->simple_preview->zoom_factor, 0.1);
}

// The card's canvas takes the colour of each appearance, and a picture with
// clear pixels is composited again onto it; the tool's hook hears of it.
TEST_F(FrameworkDisplay, CanvasAndClearPixelsFollowTheAppearance) {
  // Set before the tool exists, so the first change to dark below is a real change of colour and
  // counts as one.
  ui::themed::set_appearance_mode("light");
  auto tool = make_tool();
  tool->show();
  tk().update();
  size_canvas(tool, 400, 300);
  int heard = 0;
  tool->simple_preview->on_canvas_background_changed = [&] { ++heard; };
  // The left half clear, the right half opaque blue.
  auto img = imaging::Image::create(imaging::Mode::RGBA, 200, 100, cv::Scalar(0, 0, 0, 0));
  img.mat(cv::Rect(100, 0, 100, 100)).setTo(cv::Scalar(0, 0, 255, 255));
  tool->display_image(std::make_shared<const imaging::Image>(std::move(img)));
  tk().update();
  // Taken after the first draw and compared at the end, so a rescale in any of the rounds would
  // show.
  const int scaled = tool->simple_preview->scale_count();
  struct Look {
    const char* appearance;
    const char* canvas;
    const char* clear_pixel;
    int heard;
  };
  // The counts add up over the rounds. Setting dark a second time does not change the colour, so
  // the hook stays at 1, and going back to light makes it 2.
  const Look looks[] = {{"dark", "#0F1011", "15 16 17", 1}, {"dark", "#0F1011", "15 16 17", 1},
                        {"light", "#FFFFFF", "255 255 255", 2}};
  for (const auto& look : looks) {
    SCOPED_TRACE(look.appearance);
    ui::themed::set_appearance_mode(look.appearance);
    tk().update();
    EXPECT_EQ(tk().run({tool->canvas, "cget", "-background"}), look.canvas);
    EXPECT_EQ(tool->simple_preview->canvas_background(), look.canvas);
    // The photo name is asked for again in each round, because compositing anew may put a
    // different photo on the item.
    const std::string photo = tk().run({tool->canvas, "itemcget", tool->simple_preview->image_item(), "-image"});
    const int w = std::atoi(tk().run({"image", "width", photo}).c_str());
    // The 200x100 picture is fitted to about 394x197, so its clear half ends near column 197.
    // Columns 2 and w - 3 lie far from that edge, where the scaling filter mixes nothing in, and
    // exact colours can be expected. #0F1011 is 15 16 17 in decimal.
    EXPECT_EQ(tk().run({photo, "get", 2, 2}), look.clear_pixel);
    EXPECT_EQ(tk().run({photo, "get", w - 3, 2}), "0 0 255");
    EXPECT_EQ(heard, look.heard);
  }
  // Only the compositing was redone: the picture was not scaled again.
  EXPECT_EQ(tool->simple_preview->scale_count(), scaled);
}

// The cached scaling belongs to the image object and not to its pixels: showing the same pointer
// again reuses it, while a clone with equal pixels is scaled anew.
TEST_F(FrameworkDisplay, SmallImageIsClampedAndSameImageIsScaledOnce) {
  auto tool = make_tool();
  tool->show();
  tk().update();
  size_canvas(tool, 800, 600);
  auto img = flat(10, 10);
  tool->display_image(img);
  EXPECT_EQ(photo_size(tool), std::make_pair(80, 80));
  // Actual size would need a zoom of 1 / 59.4, about 0.017, but the zoom stops at 0.1. The scale
  // is then 5.94 and the picture 59 px wide instead of 10.
  click(tool->simple_preview->actual_zoom_button);
  EXPECT_EQ(photo_size(tool), std::make_pair(59, 59));
  click(tool->simple_preview->fit_zoom_button);
  // Counted after returning to the fitted zoom, since a change of zoom needs a scaling of its own.
  const int scaled = tool->simple_preview->scale_count();
  tool->display_image(img);
  tool->display_image(img);
  EXPECT_EQ(tool->simple_preview->scale_count(), scaled);
  EXPECT_FALSE(tool->simple_preview->last_draw()->scaled);
  tool->display_image(std::make_shared<const imaging::Image>(img->clone()));
  EXPECT_EQ(tool->simple_preview->scale_count(), scaled + 1);
}

// Nearest keeps the hard edges of a pattern that a smoothing filter would turn grey. The filter is
// read from the record of the last draw, so each check must directly follow its display_image.
TEST_F(FrameworkDisplay, PatternImagesAreDrawnNearestAndOthersLanczos) {
  auto tool = make_tool();
  tool->show();
  tk().update();
  size_canvas(tool, 400, 300);
  tool->display_image(checkerboard(512, 8));
  EXPECT_EQ(tool->simple_preview->last_draw()->filter, imaging::Filter::Nearest);
  tool->display_image(flat(512, 512));
  EXPECT_EQ(tool->simple_preview->last_draw()->filter, imaging::Filter::Lanczos);
  auto forced = flat(512, 512);
  // A flat picture would get Lanczos by its content, as the step before shows, so Nearest here can
  // come just from the mark. The mark is set before the picture is displayed, since the filter is
  // chosen during the draw.
  mark_force_pattern_preview(forced);
  tool->display_image(forced);
  EXPECT_EQ(tool->simple_preview->last_draw()->filter, imaging::Filter::Nearest);
  // Fast resampling replaces Lanczos by Bilinear for a picture that is not a pattern. It is
  // switched on last because it would change the earlier Lanczos check.
  tool->set_preview_fast_resample(true);
  tool->display_image(flat(300, 300));
  EXPECT_EQ(tool->simple_preview->last_draw()->filter, imaging::Filter::Bilinear);
}

TEST_F(FrameworkDisplay, CardRemovesTheToolsOwnStaleImageItem) {
  auto tool = make_tool();
  tool->show();
  tk().update();
  // A plain rectangle plays the leftover item. Its id is copied before the draw because
  // display_image empties the member, and the canvas then has to be asked by the old id.
  tool->canvas_main_image_id = tk().run({tool->canvas, "create", "rectangle", 0, 0, 5, 5});
  const std::string stale = tool->canvas_main_image_id;
  tool->display_image(flat(100, 100));
  EXPECT_TRUE(tool->canvas_main_image_id.empty());
  EXPECT_EQ(tk().run({tool->canvas, "find", "withtag", stale}), "");
}

// Calls the fallback directly after a normal render. Its 760x480 placeholder becomes the tool's
// current_image and not merely something drawn on the canvas.
TEST_F(FrameworkDisplay, ErrorPlaceholderIsShownWhenAPassFails) {
  auto tool = make_tool();
  show_and_render(tool);
  tool->fallback_preview_update();
  ASSERT_TRUE(tool->current_image);
  EXPECT_EQ(tool->current_image->width(), 760);
  EXPECT_EQ(tool->current_image->height(), 480);
}

TEST_F(FrameworkDisplay, DetachedViewOpensOnceFollowsTheCardAndClosesOnEscape) {
  // The dialog service is shared by the whole program, so the previous one is kept and put back at
  // the end. The scripted one records the message instead of opening a box that would wait for a
  // user.
  auto scripted = std::make_shared<ui::ScriptedDialogService>();
  auto old = ui::set_dialog_service(scripted);
  auto tool = make_tool();
  tool->show();
  tk().update();
  // Borrowed from the tool, so it is valid just as long as the tool keeps its card.
  auto* card = tool->simple_preview.get();
  click(card->detach_zoom_button);
  ASSERT_EQ(scripted->messages().size(), 1u);
  EXPECT_EQ(scripted->messages()[0].message.title, "提示");
  EXPECT_EQ(scripted->messages()[0].message.message, "还没有可预览的内容");
  EXPECT_FALSE(card->detached_open());

  tool->display_image(checkerboard(256, 8));
  click(card->detach_zoom_button);
  ASSERT_TRUE(card->detached_open());
  const std::string win = card->detached_window_path();
  EXPECT_EQ(tk().run({"wm", "title", win}), "测试工具 - 脱离窗口");
  click(card->detach_zoom_button);
  EXPECT_EQ(card->detached_window_path(), win) << "pressed again: the same window";
  tk().update();
  // The detached canvas shows the picture (nearest-neighbour, so pure black and white).
  const std::string photo = tk().run({card->detached_canvas(), "itemcget", "1", "-image"});
  ASSERT_FALSE(photo.empty());
  auto shown = ui::tk::read_photo(tk(), photo);
  ASSERT_TRUE(shown);
  // Every seventh pixel in both directions is enough: a smoothing filter would leave grey along
  // the cell edges, and a step of 7 drifts across the 8 px cells instead of hitting the same spot
  // in each. One channel will do because the board has equal channels; the photo is read with four
  // bytes per pixel.
  int grey = 0;
  for (int y = 0; y < shown.value().height(); y += 7)
    for (int x = 0; x < shown.value().width(); x += 7) {
      const uint8_t v = shown.value().mat.ptr<uint8_t>(y)[4 * x];
      grey += v != 0 && v != 255;
    }
  EXPECT_EQ(grey, 0);
  // Escape is bound; key events depend on the focus, which parallel GUI tests
  // on the same display take from each other, so the close runs through the
  // window manager's close request instead.
  EXPECT_FALSE(tk().run({"bind", win, "<Escape>"}).empty());
  // Asking for the protocol without a command returns the handler that was registered. Running it
  // takes the same path as the window's close button.
  const std::string close_cmd = tk().run({"wm", "protocol", win, "WM_DELETE_WINDOW"});
  ASSERT_FALSE(close_cmd.empty());
  tk().run({close_cmd});
  tk().update();
  EXPECT_FALSE(card->detached_open());
  EXPECT_EQ(tk().run({"winfo", "exists", win}), "0");
  ui::set_dialog_service(old);
}

TEST_F(FrameworkDisplay, QuickFitDrawsAtOnceAndRefinesLater) {
  auto tool = make_tool();
  tool->show();
  tk().update();
  size_canvas(tool, 420, 320);
  auto* card = tool->simple_preview.get();
  // Set directly, without display_image, so that the quick draw is the first one to show this
  // picture.
  card->current_image = flat(800, 400);
  card->quick_fit_display();
  // The quick fit leaves 20 px in all: (420 - 20) / 800 is 0.5, giving 400x200 at (10, 60). It is
  // checked without running the event loop, which proves that the draw does not wait for a timer.
  EXPECT_EQ(photo_size(tool), std::make_pair(400, 200));
  EXPECT_EQ(item_coords(tool), std::make_pair(10, 60));
  // The full draw (220 ms later) replaces it (6 px margin).
  const auto g = compute_fit_geometry(420, 320, 800, 400, 1.0);
  // The full fit uses 414 / 800, about 0.5175, so the width grows from 400 to about 414. That
  // difference in size is how the wait recognises the later draw.
  EXPECT_TRUE(kelvora::testing::event_loop_until(tk(), [&] { return photo_size(tool) != std::make_pair(400, 200); }));
  EXPECT_EQ(photo_size(tool), std::make_pair(g.width, g.height));
  EXPECT_GT(g.width, 410);
}

// Produces a picture for people to look at. The one thing checked is that a draw took place, so a
// wrong look does not fail the test.
TEST_F(FrameworkDisplay, ScreenshotOfAToolInItsCard) {
  auto tool = make_tool();
  show_and_render(tool);
  tool->display_image(checkerboard(640, 16));
  tk().update();
  keep(capture("."), "framework_preview_card.png");
  ASSERT_TRUE(tool->simple_preview->last_draw());
}

// ---------------------------------------------------------------------------
// Export

class FrameworkExport : public FrameworkDisplay {
 protected:
  std::string state_of(ui::themed::Button* b) { return b->cget("state").text(); }
};

// A cancelled dialog must leave nothing behind: no job in the pool and an export button that can
// be pressed again.
TEST_F(FrameworkExport, DialogOffersTypesByModeAndATimeStampedName) {
  struct Case {
    imaging::Mode mode;
    std::string first_label;
  };
  // LA has an alpha channel too but gets the plain label; of these three modes just RGBA is
  // advertised with transparency.
  const Case cases[] = {{imaging::Mode::RGBA, "PNG 图像 (支持透明)"},
                        {imaging::Mode::RGB, "PNG 图像"},
                        {imaging::Mode::LA, "PNG 图像"}};
  for (const auto& c : cases) {
    auto tool = make_tool(true, c.mode);
    show_and_render(tool);
    // Drops earlier records so that the count of one below belongs to this export alone.
    window_->scripted.records.clear();
    tool->export_image();  // cancelled: no answer scripted
    ASSERT_EQ(window_->scripted.records.size(), 1u);
    const auto& req = window_->scripted.records[0].file;
    EXPECT_EQ(req.title, "保存图像");
    EXPECT_EQ(req.filetypes, export_file_types(c.mode));
    EXPECT_EQ(req.filetypes[0].label, c.first_label);
    EXPECT_EQ(req.filetypes[2], (ui::FileType{"所有文件", {"*.*"}}));
    EXPECT_EQ(req.default_extension, ".png");
    EXPECT_TRUE(std::regex_match(req.initial_file, std::regex("Kelvora_[0-9]{4}_[0-9]{6}\\.png"))) << req.initial_file;
    // The name comes from the test's clock, which does not move between the export and this line,
    // so the seconds match exactly.
    EXPECT_EQ(req.initial_file, auto_filename_at(clock_->wall_time()) + ".png");
    EXPECT_EQ(pool_->waiting(), 0u);
    EXPECT_EQ(state_of(tool->export_button), "normal");
  }
  // 09:05:07 on 2 March, local time.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 2 is March. The -1 lets mktime decide on
  // daylight saving, and the result reads 09:05:07 again in whatever time zone the test runs.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 2;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  EXPECT_EQ(auto_filename_at(static_cast<double>(std::mktime(&tm))), "Kelvora_0302_090507");
}

TEST_F(FrameworkExport, RgbaToJpegGetsWhiteWhereItWasClear) {
  kelvora::testing::TempDir dir;
  auto img = imaging::Image::create(imaging::Mode::RGBA, 40, 20, cv::Scalar(200, 10, 10, 255));
  // The clear half is black beneath its zero alpha. Simply dropping the alpha would therefore give
  // black in the JPEG, and white proves that the picture was laid over a white ground.
  img.mat(cv::Rect(0, 0, 20, 20)).setTo(cv::Scalar(0, 0, 0, 0));
  ASSERT_TRUE(save_export_image(img, (dir / "out.jpg").string()));
  auto back = imaging::decode_image_file(dir / "out.jpg");
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().mode, imaging::Mode::RGB);
  // JPEG is lossy, so the colours are checked as ranges. Columns 5 and 35 also stay outside the 16
  // px block from 16 to 31 that holds the edge at column 20, where compression would smear the two
  // halves together.
  const uint8_t* p = back.value().mat.ptr<uint8_t>(10) + 3 * 5;
  EXPECT_GT(p[0], 245);
  EXPECT_GT(p[1], 245);
  EXPECT_GT(p[2], 245);
  const uint8_t* q = back.value().mat.ptr<uint8_t>(10) + 3 * 35;
  EXPECT_GT(q[0], 180);
  EXPECT_LT(q[1], 40);
  // The same image as PNG keeps its transparency.
  ASSERT_TRUE(save_export_image(img, (dir / "out.png").string()));
  auto png = imaging::decode_image_file(dir / "out.png");
  ASSERT_TRUE(png);
  EXPECT_EQ(png.value().mode, imaging::Mode::RGBA);
  // Byte 3 of the pixel in column 5 is its alpha.
  EXPECT_EQ(png.value().mat.ptr<uint8_t>(10)[4 * 5 + 3], 0);
  // An extension no codec knows fails.
  EXPECT_FALSE(save_export_image(img, (dir / "out.xyz").string()));
}

// The pool runs jobs just when told to, which lets the test look at the moment between the click
// and the write: the button is already disabled and the file does not exist yet.
TEST_F(FrameworkExport, SaveRunsOnAWorkerAndReportsBackWithTheButtonReenabled) {
  kelvora::testing::TempDir dir;
  auto tool = make_tool();
  show_and_render(tool);
  const std::string file = (dir / "saved.png").string();
  window_->scripted.save_answers.push_back(file);
  click(tool->export_button);
  EXPECT_EQ(state_of(tool->export_button), "disabled");
  EXPECT_FALSE(fs::exists(file));
  // run_all does the writing, and advance(0) then lets the result reach the tool without moving
  // the clock. The message and the enabled button appear after this second step.
  pool_->run_all();
  advance(0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(state_of(tool->export_button), "normal");
  auto boxes = window_->box_list();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "成功");
  EXPECT_EQ(boxes[0].text, "图像已保存到:\n" + file);
  EXPECT_EQ(boxes[0].icon, "info");
}

TEST_F(FrameworkExport, UnwritableTargetReportsTheFailureAndReenablesTheButton) {
  kelvora::testing::TempDir dir;
  std::ofstream(dir / "plain_file") << "x";
  auto tool = make_tool();
  show_and_render(tool);
  // A folder that is a file, and a folder that does not exist.
  const std::string targets[] = {(dir / "plain_file" / "a.png").string(), (dir / "missing" / "b.png").string()};
  // The same tool is used for both targets, so the first failure must leave it able to export
  // again.
  for (const auto& target : targets) {
    window_->scripted.save_answers.push_back(target);
    tool->export_image();
    pool_->run_all();
    advance(0);
  }
  auto boxes = window_->box_list();
  ASSERT_EQ(boxes.size(), 2u);
  for (const auto& b : boxes) {
    EXPECT_EQ(b.title, "错误");
    EXPECT_EQ(b.icon, "error");
    // rfind with position 0 tests whether the text starts with this prefix. The length check after
    // it makes sure that some reason follows.
    EXPECT_EQ(b.text.rfind("保存失败:\n", 0), 0u) << b.text;
    EXPECT_GT(b.text.size(), std::string("保存失败:\n").size());
  }
  EXPECT_EQ(state_of(tool->export_button), "normal");
}

TEST_F(FrameworkExport, TwoSavesFromTwoModulesBothLand) {
  kelvora::testing::TempDir dir;
  auto a = make_tool();
  show_and_render(a);
  // The first tool is hidden before its save starts, so this also shows that a hidden tool's
  // export is carried out and reported.
  a->hide_for_switch();
  auto b = make_tool();
  show_and_render(b);
  // The answers are used up in order, so the exports below must run in the same order for each
  // tool to get its own file name.
  window_->scripted.save_answers.push_back((dir / "a.png").string());
  window_->scripted.save_answers.push_back((dir / "b.jpg").string());
  a->export_image();
  b->export_image();
  EXPECT_EQ(pool_->waiting(), 2u) << "neither save supersedes the other";
  pool_->run_all();
  advance(0);
  EXPECT_TRUE(fs::exists(dir / "a.png"));
  EXPECT_TRUE(fs::exists(dir / "b.jpg"));
  auto boxes = window_->box_list();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].title, "成功");
  EXPECT_EQ(boxes[1].title, "成功");
  EXPECT_EQ(a->saves_in_flight() + b->saves_in_flight(), 0);
}

TEST_F(FrameworkExport, NothingToExportWarnsAndPreviewOnlyToolsNeverRender) {
  auto tool = make_tool();
  tool->return_nothing = true;
  tool->show();
  tool->export_image();
  auto boxes = window_->box_list();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "警告");
  EXPECT_EQ(boxes[0].text, "没有可导出的图像\n\n请先调整参数生成图像");
  EXPECT_EQ(boxes[0].icon, "warning");

  auto preview_only = make_tool();
  preview_only->export_preview_only = true;
  preview_only->show();
  // Compared after the export to show that a preview-only tool warns at once instead of generating
  // a picture for the occasion.
  const int before = preview_only->generated;
  preview_only->export_image();
  boxes = window_->box_list();
  // The window collects the boxes of both tools, so the second warning is at index 1. Its text
  // points to the render button rather than to the parameters.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].text, "没有可导出的图像\n\n请先点击右侧“渲染预览”生成图像");
  EXPECT_EQ(preview_only->generated, before);
}

TEST_F(FrameworkExport, ThePictureOnTheCardIsExportedWhenTheToolHasNone) {
  kelvora::testing::TempDir dir;
  auto tool = make_tool();
  tool->show();
  tk().update();
  auto shown = flat(30, 20);
  // Goes to the card directly and not through the tool, so the tool's current_image stays null and
  // the export has to fall back on the card.
  tool->simple_preview->display_image(shown);
  ASSERT_EQ(tool->current_image, nullptr);
  window_->scripted.save_answers.push_back((dir / "card.png").string());
  click(tool->export_button);
  // The tool takes over the very same image object at the click, before the save job has run. The
  // generated count of 0 below confirms that nothing was rendered for it.
  EXPECT_EQ(tool->current_image, shown);
  pool_->run_all();
  advance(0);
  auto back = imaging::decode_image_file(dir / "card.png");
  ASSERT_TRUE(back);
  EXPECT_EQ(back.value().width(), 30);
  EXPECT_EQ(tool->generated, 0);
}

// Permission is asked before the file dialog, so a refusal ends the export with no dialog and no
// message box.
TEST_F(FrameworkExport, RefusedPermissionWritesNothing) {
  struct Refusing : FlatTool {
    using FlatTool::FlatTool;
    bool check_export_permission() override { return false; }
  };
  auto tool = make_tool<Refusing>();
  show_and_render(tool);
  tool->export_image();
  EXPECT_TRUE(window_->scripted.records.empty());
  EXPECT_TRUE(window_->box_list().empty());
}

}  // namespace

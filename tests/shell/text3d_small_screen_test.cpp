// The 3D text tool on a laptop screen of 1366 x 768 and on a screen of
// 1920 x 1080 (an X server of that size, the window at the size the
// application picks for it, then maximised):
//  - the header of its settings card holds its title and the "恢复默认"
//    button side by side; the title gives way (it ends in "…") and never
//    runs into the button, which keeps its whole width;
//  - the intro the card shows before the first render, at the size it is
//    shown there, keeps the rule across its middle at 3:1 against its
//    background, in the appearance chosen and again after a switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "services/threads/async_processor.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/own_display.hpp"
#include "tools/framework/simple_preview.hpp"
#include "tools/text_3d/text_3d_module.hpp"
#include "ui/themed/color.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;

namespace {

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // right and bottom edges excluded
  bool meets(const Box& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  std::string text() const {
    return "(" + std::to_string(x0) + "," + std::to_string(y0) + ")-(" + std::to_string(x1) + "," +
           std::to_string(y1) + ")";
  }
};

class Text3DSmallScreenTest : public kelvora::testing::AppRoadTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelvora::testing::start_display_with_screen(screen_));
    AppRoadTest::SetUp();
  }
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  void settle() {
    pump_until([] { return services::async_processor().get_stats().pending_tasks == 0; }, 20.0);
    tk().update();
  }

  int number(const std::string& path, const char* what) { return std::stoi(tk().run({"winfo", what, path})); }

  Box widget_box(const std::string& path) {
    const int x = number(path, "rootx"), y = number(path, "rooty");
    return {x, y, x + number(path, "width"), y + number(path, "height")};
  }

  // What a themed widget (a canvas) draws of its text, on the screen.
  Box text_box(const std::string& canvas) {
    auto box = tk().split_list(tk().run({canvas, "bbox", "content_text"}));
    EXPECT_TRUE(box && box->size() == 4) << canvas;
    if (!box || box->size() != 4) return {};
    const int x = number(canvas, "rootx"), y = number(canvas, "rooty");
    // Tk's text bbox holds a pixel of padding around the glyphs.
    return {x + std::stoi((*box)[0]) + 1, y + std::stoi((*box)[1]) + 1, x + std::stoi((*box)[2]) - 1,
            y + std::stoi((*box)[3]) - 1};
  }

  void expect_header_apart(const std::string& where) {
    const auto& w = tool_->widgets();
    ASSERT_NE(w.title_label, nullptr);
    ASSERT_NE(w.reset_button, nullptr);
    const std::string title = w.title_label->path(), button = w.reset_button->path();
    ASSERT_EQ(tk().run({"winfo", "viewable", title}), "1") << where;
    const Box title_area = widget_box(title), title_text = text_box(title), button_area = widget_box(button);
    EXPECT_FALSE(title_area.meets(button_area))
        << where << ": title " << title_area.text() << " and button " << button_area.text() << " overlap";
    // A little air between them too: the text does not touch the button.
    const Box near_button{button_area.x0 - 4, button_area.y0, button_area.x1, button_area.y1};
    EXPECT_FALSE(title_text.meets(near_button))
        << where << ": title text " << title_text.text() << " runs into the button " << button_area.text();
    // The title's text lies inside the title, the button's inside the button
    // at its full width.
    EXPECT_GE(title_text.x0, title_area.x0 - 1) << where;
    EXPECT_LE(title_text.x1, title_area.x1 + 1) << where << ": " << title_text.text() << " in " << title_area.text();
    EXPECT_GE(number(button, "width"), number(button, "reqwidth")) << where;
    const Box button_text = text_box(button);
    EXPECT_TRUE(button_text.x0 >= button_area.x0 && button_text.x1 <= button_area.x1)
        << where << ": " << button_text.text() << " in " << button_area.text();
    // The whole title where there is room, else its start and "…" (the
    // emoji is a picture of its own, left of the text).
    std::string shown = tk().run({title, "itemcget", "content_text", "-text"});
    shown.erase(std::remove(shown.begin(), shown.end(), '\n'), shown.end());  // the lines it is broken into
    EXPECT_TRUE(shown.ends_with("3D文字 - 专业操作") || (shown.size() > 3 && shown.ends_with("…")))
        << where << ": " << shown;
  }

  void open_on_screen() {
    start([](shell::MainWindowOptions& o) { o.screen_size = nullptr; });
    ASSERT_EQ(tk().run({"winfo", "screenwidth", "."}), std::string(screen_).substr(0, std::string(screen_).find('x')));
    auto [w, h] = window_->compute_initial_window_size();
    tk().run({"wm", "geometry", ".", std::to_string(w) + "x" + std::to_string(h) + "+0+0"});
    settle();
    click(nav_button("text_3d_renderer"));
    ASSERT_TRUE(pump_until([&] { return (tool_ = shown_tool<text_3d::Text3DRendererModule>()) != nullptr; }, 60.0));
    settle();
  }

  ui::tk::Rgb photo_pixel(const std::string& photo, int x, int y) {
    int r = 0, g = 0, b = 0;
    std::sscanf(tk().run({photo, "get", x, y}).c_str(), "%d %d %d", &r, &g, &b);
    return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b)};
  }

  // The strongest contrast against the picture's background down the middle
  // column of the shown intro, between its steps and its compliance section
  // (where the rule lies, at two thirds of its height).
  double shown_rule_contrast() {
    auto card = tool_->simple_preview;
    EXPECT_TRUE(card && !card->image_item().empty());
    if (!card || card->image_item().empty()) return 0;
    const std::string photo = tk().run({card->canvas(), "itemcget", card->image_item(), "-image"});
    const int w = std::stoi(tk().run({"image", "width", photo})), h = std::stoi(tk().run({"image", "height", photo}));
    EXPECT_LT(w, 1200) << "the intro is shown smaller than drawn on this screen";
    const ui::tk::Rgb bg = photo_pixel(photo, 2, 2);
    double best = 1.0;
    for (int y = h * 62 / 100; y < h * 70 / 100; ++y)
      best = std::max(best, th::contrast_ratio(photo_pixel(photo, w / 2, y), bg));
    std::printf("intro shown at %dx%d, background %s, rule %.2f:1\n", w, h, ui::tk::hex_colour(bg).c_str(), best);
    return best;
  }

  std::shared_ptr<text_3d::Text3DRendererModule> tool_;
  const char* screen_ = "1366x768x24";
};

// The same on the screen most desktops have.
class Text3DFullHdScreenTest : public Text3DSmallScreenTest {
 protected:
  Text3DFullHdScreenTest() { screen_ = "1920x1080x24"; }
};

TEST_F(Text3DSmallScreenTest, CardTitleNeverRunsIntoTheResetButton) {
  ASSERT_NO_FATAL_FAILURE(open_on_screen());
  for (const char* appearance : {"浅色", "深色"}) {
    window_->change_appearance_mode_event(appearance);
    settle();
    expect_header_apart(std::string("default size, ") + appearance);
  }
  tk().run({"wm", "geometry", ".", std::string(screen_).substr(0, std::string(screen_).rfind('x')) + "+0+0"});
  settle();
  expect_header_apart("maximised");
  // A rebuilt panel ("恢复默认") keeps it so.
  click(tool_->widgets().reset_button);
  settle();
  expect_header_apart("after a reset");
  window_->change_appearance_mode_event("浅色");
  settle();
}

TEST_F(Text3DFullHdScreenTest, CardTitleNeverRunsIntoTheResetButton) {
  ASSERT_NO_FATAL_FAILURE(open_on_screen());
  for (const char* appearance : {"浅色", "深色"}) {
    window_->change_appearance_mode_event(appearance);
    settle();
    expect_header_apart(std::string("default size, ") + appearance);
  }
  tk().run({"wm", "geometry", ".", "1920x1080+0+0"});
  settle();
  expect_header_apart("maximised");
  window_->change_appearance_mode_event("浅色");
  settle();
}

TEST_F(Text3DSmallScreenTest, IntroRuleStandsOutInBothAppearances) {
  ASSERT_NO_FATAL_FAILURE(open_on_screen());
  for (const char* appearance : {"深色", "浅色", "深色"}) {
    window_->change_appearance_mode_event(appearance);
    settle();
    // The intro of this appearance, fitted to the card as laid out now.
    const bool dark = std::string(appearance) == "深色";
    const ui::tk::Rgb bg = th::to_rgb(text_3d::intro_palette_for(dark ? "dark" : "light").bg).value();
    ASSERT_TRUE(pump_until([&] {
      auto card = tool_->simple_preview;
      if (!card || card->image_item().empty()) return false;
      tk().update();
      const std::string photo = tk().run({card->canvas(), "itemcget", card->image_item(), "-image"});
      const auto fit = tools::compute_fit_geometry(std::stoi(tk().run({"winfo", "width", card->canvas()})),
                                                   std::stoi(tk().run({"winfo", "height", card->canvas()})), 1200,
                                                   760, 1.0);
      return std::stoi(tk().run({"image", "width", photo})) == fit.width && photo_pixel(photo, 2, 2) == bg;
    })) << appearance;
    const double ratio = shown_rule_contrast();
    EXPECT_GE(ratio, 3.0) << appearance << ": the rule shows at " << ratio << ":1";
  }
  window_->change_appearance_mode_event("浅色");
  settle();
}

}  // namespace

// Every themed control drawn enabled, disabled and enabled again, read back
// from the screen in both appearances and with both colour themes (the
// built-in one and the application's file): disabled differs, shows the
// theme's disabled colour, and enabled again is the same picture as before.
#include <gtest/gtest.h>

#include <functional>

#include "themed_fixture.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::testing {
namespace {

using namespace ui::themed;

// Compares screenshots of one widget in three states: enabled, disabled, enabled again. Each case
// makes its widget in a fresh holder after the colour theme is set, then takes it through light
// and dark mode, so the same widget also lives through an appearance switch. Captures read the
// screen, so every state change is followed by update(), and the window's size and the pointer's
// place are fixed beforehand. The colour theme outlives a test, so TearDown puts the built-in one
// back.
class ThemedDisabled : public ThemedTest {
 protected:
  void SetUp() override {
    ThemedTest::SetUp();
    // Large enough for the holder below: 400 x 260 with 10 px of padding on each side takes 420 x
    // 280.
    tk().run({"wm", "geometry", ".", "420x300+0+0"});
    // The pointer away from the widgets: a hover would change the picture.
    tk().run({"event", "generate", ".", "<Motion>", "-warp", 1, "-x", 1000, "-y", 900});
  }
  void TearDown() override {
    // Without this a test that runs later would start with the colours of the application's file.
    set_default_color_theme("green");
    ThemedTest::TearDown();
  }
};

// Images of different sizes count as differing in every pixel of the first, so a widget that
// changes its size when disabled does not come back as equal.
int differing_pixels(const imaging::Image& a, const imaging::Image& b) {
  if (a.width() != b.width() || a.height() != b.height()) return a.width() * a.height();
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (pixel_hex(a, x, y) != pixel_hex(b, x, y)) ++n;
  return n;
}

// Compares exact strings, so hex must be written as pixel_hex writes it, in lower case; blended
// edge pixels do not count.
int pixels_of(const imaging::Image& img, const std::string& hex) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (pixel_hex(img, x, y) == hex) ++n;
  return n;
}

std::string lower(std::string s) {
  // The cast matters: std::tolower is undefined for negative values, which a plain char can hold.
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

TEST_F(ThemedDisabled, EveryControlLooksDisabledAndBackWhenEnabled) {
  using Values = std::vector<std::string>;
  struct Case {
    const char* kind;
    // Makes the widget inside the given holder and puts it in the state to be compared; destroying
    // the holder later removes it.
    std::function<Widget*(Widget&)> make;
    const char* disabled_option;  // a colour the disabled control shows (nullptr: its text only)
  };
  const Case cases[] = {
      {"button", [](Widget& p) { return p.add<Button>({{"text", "保存"}}); }, "fg_color_disabled"},
      {"button without text", [](Widget& p) { return p.add<Button>({{"text", ""}, {"width", 60}}); },
       "fg_color_disabled"},
      {"slider", [](Widget& p) {
         auto* s = p.add<Slider>({{"from_", 0}, {"to", 100}, {"width", 200}});
         s->set(60);
         return s;
       }, "button_color_disabled"},
      {"switch on, no text", [](Widget& p) {
         auto* s = p.add<Switch>({{"text", ""}});
         // The progress colour is what a switch shows when on, so it is selected first; the case
         // that stays off looks for the button's colour instead.
         s->select();
         return s;
       }, "progress_color_disabled"},
      {"switch off, no text", [](Widget& p) { return p.add<Switch>({{"text", ""}}); }, "button_color_disabled"},
      {"check box", [](Widget& p) {
         auto* c = p.add<CheckBox>({{"text", "添加水印"}});
         c->select();
         return c;
       }, "fg_color_disabled"},
      {"check box off", [](Widget& p) { return p.add<CheckBox>({{"text", ""}}); }, "border_color_disabled"},
      {"radio button", [](Widget& p) { return p.add<RadioButton>({{"text", "PNG"}, {"value", "a"}}); },
       "border_color_disabled"},
      {"option menu", [](Widget& p) { return p.add<OptionMenu>({{"values", Value(Values{"Lanczos", "双线性"})}}); },
       "fg_color_disabled"},
      {"combo box", [](Widget& p) { return p.add<ComboBox>({{"values", Value(Values{"宋体", "黑体"})}}); },
       "fg_color_disabled"},
      {"entry with text", [](Widget& p) {
         auto* e = p.add<Entry>({{"width", 200}});
         e->insert(0, "abc 文字");
         return e;
       }, "fg_color_disabled"},
      {"empty entry", [](Widget& p) { return p.add<Entry>({{"width", 200}}); }, "fg_color_disabled"},
      {"text box", [](Widget& p) {
         auto* t = p.add<TextBox>({{"width", 240}, {"height", 80}});
         t->insert("1.0", "小字内容\nsecond line");
         return t;
       }, "fg_color_disabled"},
      {"label", [](Widget& p) { return p.add<Label>({{"text", "映射强度:"}}); }, nullptr},
  };
  // The theme is the outer loop so that every widget is created after its theme is in force and
  // takes no colours from the one before.
  for (const char* theme : {"green", "app"}) {
    if (std::string(theme) == "app")
      ASSERT_TRUE(load_color_theme_file(source_dir() / "ziyuan_wenjian" / "kelvora_green_theme.json"));
    else
      set_default_color_theme("green");
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(theme) + " theme, " + c.kind);
      auto* holder = root().add<Frame>({{"width", 400}, {"height", 260}});
      holder->pack({"-padx", 10, "-pady", 10});
      // The holder keeps its 400 x 260 whatever the widget inside requests, so the placing is the
      // same for every case.
      holder->propagate(false);
      Widget* w = c.make(*holder);
      w->place({"-x", 20, "-y", 20});
      for (const char* mode : {"light", "dark"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(set_appearance_mode(mode));
        tk().update();
        const auto enabled = capture(w->path());
        w->configure({{"state", "disabled"}});
        tk().update();
        const auto disabled = capture(w->path());
        w->configure({{"state", "normal"}});
        tk().update();
        const auto again = capture(w->path());
        // More than 20 pixels must change, so a stray pixel or two does not pass for a disabled
        // look. The way back allows no difference at all.
        EXPECT_GT(differing_pixels(enabled, disabled), 20);
        EXPECT_EQ(differing_pixels(enabled, again), 0);
        if (c.disabled_option) {
          const Color theirs = w->cget(c.disabled_option).color();
          // Stops here because a transparent colour has no hex value of its own to look for in the
          // picture.
          ASSERT_FALSE(theirs.is_transparent()) << "the theme has no " << c.disabled_option;
          // No case sets this option itself, so the widget's value has to be the theme's.
          EXPECT_EQ(theirs, theme_color(w->kind(), c.disabled_option));
          // A colour can be a light and dark pair; resolve() gives the one for the current mode.
          // One pixel is enough, since some parts, such as borders, are thin.
          EXPECT_GT(pixels_of(disabled, lower(resolve(theirs))), 0) << resolve(theirs);
        }
        if (std::string(c.kind) == "text box")
          keep(disabled, std::string("themed_disabled_textbox_") + theme + "_" + mode + ".png");
      }
      holder->destroy();
      // The old holder has to be gone before the next is packed: two of them need 560 px of height
      // and the window has 300.
      tk().update();
    }
  }
}

}  // namespace
}  // namespace kelvora::testing

// Frames, labels and buttons drawn for real: pixels, hover, appearance, redraw counts.
#include <gtest/gtest.h>

#include "themed_fixture.hpp"
#include "ui/themed/draw.hpp"

namespace kelvora::testing {
namespace {

using namespace ui::themed;

// Draws boxes and widgets and checks what comes out. The RoundedBox test hands a BoxStyle straight
// to render_box and reads the returned image, while the ThemedBasic tests build widgets under the
// fixture's root, lay them out with pack or place, and check them through captured pixels, Tk
// queries or redraw counters. Fill, border and backdrop mostly get plainly different colours, so a
// single sampled pixel tells which layer is showing there. Appearance mode and widget scaling are
// set through free functions rather than on a widget, so they are not confined to the widget under
// test.
class ThemedBasic : public ThemedTest {};

TEST(RoundedBox, CornersShowWhatIsBehindAndEdgesBlend) {
  struct Case {
    int radius, border;
  };
  // The last two cases are the awkward shapes: a border of 5 wider than its radius of 2, and a
  // radius of 30 on a box only 40 high, more than half its height.
  for (Case c : {Case{10, 0}, Case{10, 3}, Case{2, 5}, Case{30, 2}}) {
    BoxStyle s;
    s.w = 60;
    s.h = 40;
    s.radius = c.radius;
    s.border = c.border;
    s.fill = {255, 0, 0};
    s.border_color = {0, 255, 0};
    s.behind = {0, 0, 255};
    auto img = render_box(s);
    SCOPED_TRACE(::testing::Message() << "radius " << c.radius << " border " << c.border);
    EXPECT_EQ(pixel_hex(img, 30, 20), "#ff0000");
    // Below radius 4 the arc still touches the corner pixel. At radius 4 that pixel's inner corner
    // (1,1) lies 4.24 from the arc's centre (4,4), so it is wholly outside; at radius 2 it lies
    // 1.41 from (2,2), so the pixel is a blend.
    if (c.radius >= 4) {
      EXPECT_EQ(pixel_hex(img, 0, 0), "#0000ff");
      EXPECT_EQ(pixel_hex(img, 59, 39), "#0000ff");
    }
    if (c.border > 0) {
      EXPECT_EQ(pixel_hex(img, 30, 0), "#00ff00");
    }
    // Symmetric corners.
    EXPECT_EQ(pixel_hex(img, 1, 1), pixel_hex(img, 58, 38));
    EXPECT_EQ(pixel_hex(img, 1, 1), pixel_hex(img, 58, 1));
  }
  // Anti-aliased: along a radius-10 arc there are blended pixels.
  BoxStyle s;
  s.w = s.h = 40;
  s.radius = 10;
  s.fill = {255, 255, 255};
  s.behind = {0, 0, 0};
  auto img = render_box(s);
  int blended = 0;
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x) {
      // White on black makes the three channels equal, so one of them is enough to measure the
      // blend.
      uint8_t v = img.mat.at<cv::Vec3b>(y, x)[0];
      if (v > 10 && v < 245) ++blended;
    }
  EXPECT_GE(blended, 8);
}

TEST_F(ThemedBasic, FrameCornerHasParentColourAndCentreTheFill) {
  // Blue is not among the frame's own colours, so the blue expected at its corners can only come
  // from the parent.
  auto* f = root().add<Frame>({{"fg_color", "#ff0000"}, {"corner_radius", 12}, {"width", 100}, {"height", 60},
                               {"border_width", 2}, {"border_color", "#00ff00"}});
  f->pack({"-padx", 10, "-pady", 10});
  auto shot = capture(f->path());
  ASSERT_EQ(shot.width(), 100);
  ASSERT_EQ(shot.height(), 60);
  EXPECT_EQ(pixel_hex(shot, 0, 0), "#0000ff");
  EXPECT_EQ(pixel_hex(shot, 99, 59), "#0000ff");
  EXPECT_EQ(pixel_hex(shot, 50, 30), "#ff0000");
  EXPECT_EQ(pixel_hex(shot, 50, 0), "#00ff00");
  EXPECT_EQ(pixel_hex(shot, 0, 30), "#00ff00");
}

TEST_F(ThemedBasic, NestedFramesShowTheirParentBehindTheCorners) {
  auto* outer = root().add<Frame>({{"fg_color", "#ffffff"}, {"width", 200}, {"height", 120}});
  outer->pack();
  outer->propagate(false);
  auto* inner = outer->add<Frame>({{"fg_color", "#000000"}, {"corner_radius", 8}, {"width", 80}, {"height", 40}});
  inner->place({"-x", 20, "-y", 20});
  auto shot = capture(inner->path());
  EXPECT_EQ(pixel_hex(shot, 0, 0), "#ffffff");
  EXPECT_EQ(pixel_hex(shot, 40, 20), "#000000");
  // A transparent frame shows its parent's fill everywhere.
  auto* clear = outer->add<Frame>({{"fg_color", "transparent"}, {"width", 30}, {"height", 30}});
  clear->place({"-x", 150, "-y", 10});
  auto c = capture(clear->path());
  EXPECT_EQ(pixel_hex(c, 15, 15), "#ffffff");
  EXPECT_EQ(pixel_hex(c, 0, 0), "#ffffff");
}

TEST_F(ThemedBasic, ButtonHoverChangesFillAndBack) {
  int clicks = 0;
  // The empty text keeps glyphs away from the sampled pixel; x = 70 is the middle of the default
  // width of 140.
  auto* b = root().add<Button>({{"text", ""}, {"fg_color", "#ff0000"}, {"hover_color", "#00ff00"},
                                {"command", [&] { ++clicks; }}});
  b->pack({"-padx", 20, "-pady", 20});
  EXPECT_EQ(pixel_hex(capture(b->path()), 70, 14), "#ff0000");
  // Without -when, event generate handles the event before it returns, so the hover state can be
  // read on the next line.
  tk().run({"event", "generate", b->path(), "<Enter>", "-x", 5, "-y", 5});
  EXPECT_TRUE(b->hovered());
  EXPECT_EQ(pixel_hex(capture(b->path()), 70, 14), "#00ff00");
  tk().run({"event", "generate", b->path(), "<Leave>"});
  EXPECT_EQ(pixel_hex(capture(b->path()), 70, 14), "#ff0000");
  tk().run({"event", "generate", b->path(), "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_EQ(clicks, 1);

  b->configure({{"state", "disabled"}});
  tk().run({"event", "generate", b->path(), "<Enter>", "-x", 5, "-y", 5});
  tk().run({"event", "generate", b->path(), "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_EQ(clicks, 1);
  // Disabled: the theme's disabled fill, never the hover colour.
  EXPECT_EQ(pixel_hex(capture(b->path()), 70, 14), "#c5cbd2");
  // Ties the literal above to the theme; pixel_hex gives lower case where resolve keeps the
  // theme's capitals.
  EXPECT_EQ(resolve(theme_color("Button", "fg_color_disabled")), "#C5CBD2");
}

TEST_F(ThemedBasic, DarkAppearanceRecoloursInPlace) {
  auto* f = root().add<Frame>({{"fg_color", {"#eeeeee", "#111111"}}, {"width", 80}, {"height", 50}});
  f->pack();
  tk().run({"label", ".plain"});
  tk().run({"pack", ".plain"});
  // A plain Tk widget has no themed object to recolour it, so it is registered with its light and
  // dark colours to follow the mode.
  register_plain_color(tk(), ".plain", "-background", Color("#abcdef", "#123456"));
  EXPECT_EQ(pixel_hex(capture(f->path()), 40, 25), "#eeeeee");
  // The window id would change if the widget were destroyed and built again, even under the same
  // path.
  const std::string id = tk().run({"winfo", "id", f->path()});
  ASSERT_TRUE(set_appearance_mode("Dark"));
  EXPECT_EQ(get_appearance_mode(), "Dark");
  EXPECT_EQ(pixel_hex(capture(f->path()), 40, 25), "#111111");
  EXPECT_EQ(tk().run({"winfo", "id", f->path()}), id);  // the same window, recoloured
  EXPECT_EQ(tk().run({".plain", "cget", "-background"}), "#123456");
  // An unknown mode is refused and the current one stays; case and surrounding blanks do not
  // matter, as " LIGHT " shows below.
  EXPECT_FALSE(set_appearance_mode("sepia"));
  EXPECT_EQ(get_appearance_mode(), "Dark");
  ASSERT_TRUE(set_appearance_mode(" LIGHT "));
  EXPECT_EQ(pixel_hex(capture(f->path()), 40, 25), "#eeeeee");
  EXPECT_EQ(tk().run({".plain", "cget", "-background"}), "#abcdef");
}

TEST_F(ThemedBasic, ConfigureThatChangesNothingDoesNotRedraw) {
  auto* b = root().add<Button>({{"text", "保存"}, {"fg_color", {"#10B981", "#059669"}}});
  auto* l = root().add<Label>({{"text", "x"}});
  b->pack();
  l->pack();
  tk().update();
  // Counted after update, so that redraws caused by the first layout are not charged to the
  // configure calls.
  const int b0 = b->redraw_count(), l0 = l->redraw_count();
  // State and width were not given at creation: "normal" and 140 are the defaults, and naming a
  // default must count as no change.
  b->configure({{"text", "保存"}, {"fg_color", {"#10B981", "#059669"}}, {"state", "normal"}, {"width", 140}});
  l->configure({{"text", "x"}, {"text_color", theme_color("Label", "text_color")}});
  b->configure({{"command", [] {}}});  // not drawn
  tk().update();
  EXPECT_EQ(b->redraw_count(), b0);
  EXPECT_EQ(l->redraw_count(), l0);
  // Two changed options in one call cost one redraw, and it has happened by the time configure
  // returns, as no update follows.
  b->configure({{"text", "另存为"}, {"state", "disabled"}});
  EXPECT_EQ(b->redraw_count(), b0 + 1);
  EXPECT_EQ(b->cget("text").text(), "另存为");
  EXPECT_EQ(b->cget("fg_color").color(), Color("#10B981", "#059669"));
}

TEST_F(ThemedBasic, LabelShowsTextVerbatim) {
  // Each of the first five means something to Tcl: command, variable, open brace, escape,
  // separator. Text pasted into a script unquoted would be run or changed.
  const std::vector<std::string> texts = {"[exit 3]", "$x", "{", "\\", ";", "图像 \xF0\x9F\x98\x80"};
  auto* l = root().add<Label>({{"text", ""}});
  l->pack();
  for (const auto& t : texts) {
    l->configure({{"text", t}});
    EXPECT_EQ(l->cget("text").text(), t);
    EXPECT_EQ(tk().run({l->path(), "itemcget", "content_text", "-text"}), t);
  }
  // Had "[exit 3]" been evaluated as a command, an exit code would be set here.
  EXPECT_FALSE(tk().exit_code());
}

TEST_F(ThemedBasic, ScalingAppliesToSizes) {
  // Set before the button is made, so its first layout is already scaled: 100 * 1.5 = 150 and 30 *
  // 1.5 = 45.
  set_widget_scaling(1.5);
  auto* b = root().add<Button>({{"text", "ok"}, {"width", 100}, {"height", 30}});
  b->pack();
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "reqwidth", b->path()}), "150");
  EXPECT_EQ(tk().run({"winfo", "reqheight", b->path()}), "45");
}

TEST_F(ThemedBasic, DestroyRemovesWindowAndCallbacks) {
  auto* f = root().add<Frame>({});
  auto* b = f->add<Button>({{"command", [] {}}});
  // The paths are copied first because neither pointer is used once the frame, and the button
  // inside it, are destroyed.
  const std::string fp = f->path(), bp = b->path();
  f->pack();
  b->pack();
  f->destroy();
  EXPECT_EQ(tk().run({"winfo", "exists", fp}), "0");
  EXPECT_EQ(tk().run({"winfo", "exists", bp}), "0");
  EXPECT_TRUE(root().children().empty());
  // A Tk-side destroy is noticed too.
  auto* g = root().add<Frame>({});
  // Destroyed by a Tcl command rather than through the object, so the parent's child list must be
  // updated from Tk's side.
  tk().run({"destroy", g->path()});
  EXPECT_TRUE(root().children().empty());
  set_appearance_mode("dark");  // no live listener may touch the dead widgets
}

}  // namespace
}  // namespace kelvora::testing

// Behaviour of the interactive themed widgets, driven by generated events.
#include <gtest/gtest.h>

#include <cmath>

#include "support/tk_click.hpp"
#include "themed_fixture.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::testing {
namespace {

using namespace ui::themed;

// Drives real widgets through Tk and checks what users and callers would notice: values, command
// calls, scroll positions, pixels. The usual order is to create a widget, pack it, run update() so
// that it has a size and is on screen, generate events on it, then read its state. Besides the
// widget's own getters, many checks ask Tk directly, so a getter that disagrees with the screen
// shows up. Commands write into locals captured by reference, and counts taken before a step show
// whether that step called anything.
class ThemedBehaviour : public ThemedTest {
 protected:
  // Builds "event generate path ev" and appends the option pairs, such as -x 8 -y 8. Tk handles a
  // generated event before the command returns, so the effects of a binding can be checked without
  // an update() in between.
  void gen(const std::string& path, const std::string& ev, std::initializer_list<ui::tk::Word> extra = {}) {
    ui::tk::Words w{"event", "generate", path, ev};
    w.insert(w.end(), extra.begin(), extra.end());
    tk().run(w);
  }
};

TEST_F(ThemedBehaviour, SliderWithStepsYieldsOnlyStepValues) {
  std::vector<double> calls;
  auto* s = root().add<Slider>({{"from_", 0}, {"to", 100}, {"number_of_steps", 10}, {"width", 216},
                                {"height", 16}, {"command", [&](double v) { calls.push_back(v); }}});
  s->pack({"-padx", 10, "-pady", 10});
  tk().update();
  // Track from x=8 to x=208: 2 px per unit.
  gen(s->path(), "<Button-1>", {"-x", 8, "-y", 8});
  // Moves 7 px at a time while a step is 20 px wide (10 units at 2 px), so no step is jumped over.
  // The last position is x=198.
  for (int x = 9; x <= 200; x += 7) gen(s->path(), "<B1-Motion>", {"-x", x, "-y", 8});
  // The exact number of calls during the drag is left open; this count is the baseline for the
  // later checks.
  const size_t while_dragging = calls.size();
  EXPECT_GE(while_dragging, 8u);  // each step passed on the way
  gen(s->path(), "<ButtonRelease-1>", {"-x", 200, "-y", 8});
  ASSERT_EQ(calls.size(), while_dragging + 1);  // once more on release
  for (double v : calls) EXPECT_EQ(std::fmod(v, 10.0), 0.0) << v;
  EXPECT_EQ(calls.back(), 100.0);  // x=200 is 96% of the track: the nearest step
  EXPECT_EQ(s->get(), calls.back());
  // Values outside the range are clamped, set() snaps and calls nothing.
  s->set(47);
  // 47 / 10 is 4.7, which rounds to step 5, so 50. Rounding down would give 40.
  EXPECT_EQ(s->get(), 50);
  s->set(-5);
  EXPECT_EQ(s->get(), 0);
  EXPECT_EQ(calls.size(), while_dragging + 1);
  s->configure({{"state", "disabled"}});
  // On an enabled slider x=100 means (100 - 8) / 2 = 46, which snaps to 50 and differs from the
  // current 0, so a press that got through would be noticed.
  gen(s->path(), "<Button-1>", {"-x", 100, "-y", 8});
  EXPECT_EQ(calls.size(), while_dragging + 1);
}

TEST_F(ThemedBehaviour, SwitchAndCheckBoxToggleAndCallTheirCommand) {
  // Separate counters, so that a click on one control that ran the other's command would be seen.
  int sw_calls = 0, cb_calls = 0;
  auto* sw = root().add<Switch>({{"text", "自动预览"}, {"command", [&] { ++sw_calls; }}});
  auto* cb = root().add<CheckBox>({{"text", "水印"}, {"command", [&] { ++cb_calls; }}, {"onvalue", "yes"},
                                   {"offvalue", "no"}});
  sw->pack();
  cb->pack();
  tk().update();
  // Without onvalue and offvalue a switch reports "1" and "0"; the check box below replaces both
  // with its own words.
  EXPECT_EQ(sw->get(), "0");
  gen(sw->path(), "<Button-1>", {"-x", 5, "-y", 5});
  EXPECT_TRUE(sw->is_on());
  EXPECT_EQ(sw->get(), "1");
  EXPECT_EQ(sw_calls, 1);
  gen(sw->path(), "<Button-1>", {"-x", 5, "-y", 5});
  EXPECT_FALSE(sw->is_on());
  EXPECT_EQ(sw_calls, 2);
  sw->select();  // quietly
  EXPECT_TRUE(sw->is_on());
  EXPECT_EQ(sw_calls, 2);

  gen(cb->path(), "<Button-1>", {"-x", 5, "-y", 5});
  EXPECT_EQ(cb->get(), "yes");
  EXPECT_EQ(cb_calls, 1);
  cb->configure({{"state", "disabled"}});
  gen(cb->path(), "<Button-1>", {"-x", 5, "-y", 5});
  // Value and count are both checked: a disabled box must neither toggle nor call its command.
  EXPECT_EQ(cb->get(), "yes");
  EXPECT_EQ(cb_calls, 1);
}

TEST_F(ThemedBehaviour, RadioButtonsShareTheirVariable) {
  std::string chosen;
  std::vector<RadioButton*> rb;
  // Each command captures v by value, because the loop variable is gone by the time a button is
  // clicked. The common variable name is what makes the three buttons a group.
  for (const char* v : {"png", "jpg", "webp"})
    rb.push_back(root().add<RadioButton>(
        {{"text", v}, {"value", v}, {"variable", "kv_format"}, {"command", [&chosen, v] { chosen = v; }}}));
  for (auto* r : rb) r->pack();
  tk().update();
  gen(rb[1]->path(), "<Button-1>", {"-x", 3, "-y", 3});
  EXPECT_EQ(chosen, "jpg");
  EXPECT_EQ(tk().get_var("kv_format").value(), "jpg");
  EXPECT_FALSE(rb[0]->is_selected());
  EXPECT_TRUE(rb[1]->is_selected());
  // There is no update() between this count and the check after set_var(), so the redraw has to be
  // triggered by the write to the variable itself.
  const int before = rb[2]->redraw_count();
  tk().set_var("kv_format", "webp");  // code changing the variable redraws the group
  EXPECT_TRUE(rb[2]->is_selected());
  EXPECT_GT(rb[2]->redraw_count(), before);
  rb[0]->destroy();
  EXPECT_TRUE(tk().set_var("kv_format", "png"));  // no trace of the destroyed button is left
}

TEST_F(ThemedBehaviour, OptionMenuPicksFromItsList) {
  std::vector<std::string> picked;
  auto* om = root().add<OptionMenu>({{"values", Value(std::vector<std::string>{"高", "中", "低"})},
                                     {"command", [&](const std::string& v) { picked.push_back(v); }}});
  om->pack({"-padx", 20, "-pady", 20});
  tk().update();
  // With nothing set, the first of the values is the current one.
  EXPECT_EQ(om->get(), "高");
  gen(om->path(), "<Button-1>", {"-x", 10, "-y", 10});
  ASSERT_TRUE(om->dropdown());
  // The path is kept as a string because dropdown() is null once a row is picked, and the window's
  // end is still to be checked.
  const std::string list = om->dropdown()->path();
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "ismapped", list}), "1");
  ASSERT_EQ(om->dropdown()->size(), 3u);
  EXPECT_EQ(tk().run({om->dropdown()->row_path(2), "cget", "-text"}), "低");
  // A row is picked on the button's release, not on its press. Row 2 is the third entry, counted
  // from 0.
  gen(om->dropdown()->row_path(2), "<ButtonRelease-1>");
  EXPECT_EQ(om->get(), "低");
  EXPECT_EQ(picked, (std::vector<std::string>{"低"}));
  EXPECT_FALSE(om->dropdown());
  tk().update();
  // dropdown() is already null right after the pick; that the Tk window is gone is checked only
  // after update().
  EXPECT_EQ(tk().run({"winfo", "exists", list}), "0");
  om->set("中");  // quietly
  EXPECT_EQ(om->get(), "中");
  EXPECT_EQ(picked.size(), 1u);
  // Asks the canvas item itself, so a set() that stored the value without redrawing the text would
  // fail.
  EXPECT_EQ(tk().run({om->path(), "itemcget", "content_text", "-text"}), "中");
}

TEST_F(ThemedBehaviour, ComboBoxOpensPicksAndCloses) {
  std::string picked;
  auto* cb = root().add<ComboBox>({{"values", Value(std::vector<std::string>{"Lanczos", "Bilinear", "Nearest"})},
                                   {"state", "readonly"},
                                   {"command", [&](const std::string& v) { picked = v; }}});
  cb->pack({"-padx", 20, "-pady", 20});
  tk().update();
  EXPECT_EQ(cb->get(), "Lanczos");
  // The press goes to the inner Tk entry: in the readonly state a click in the text opens the list
  // too.
  gen(cb->entry_path(), "<Button-1>", {"-x", 5, "-y", 5});
  ASSERT_TRUE(cb->dropdown());
  const std::string list = cb->dropdown()->path();
  tk().update();  // a list the user can click is on screen
  gen(cb->dropdown()->row_path(1), "<ButtonRelease-1>");
  EXPECT_EQ(picked, "Bilinear");
  EXPECT_EQ(cb->get(), "Bilinear");
  EXPECT_EQ(tk().run({cb->entry_path(), "get"}), "Bilinear");
  EXPECT_FALSE(cb->dropdown());
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "exists", list}), "0");
  // Escape closes without a choice.
  cb->open_dropdown();
  ASSERT_TRUE(cb->dropdown());
  tk().update();
  gen(cb->dropdown()->path(), "<Escape>");
  EXPECT_FALSE(cb->dropdown());
  EXPECT_EQ(picked, "Bilinear");
}

TEST_F(ThemedBehaviour, ScrollableFrameScrollsToAChildAndByWheelNotches) {
  tk().run({"wm", "geometry", ".", "400x300+0+0"});
  auto* sf = root().add<ScrollableFrame>({{"width", 300}, {"height", 200}});
  sf->pack();
  std::vector<Button*> rows;
  for (int i = 0; i < 30; ++i) {
    auto* b = sf->add<Button>({{"text", "row " + std::to_string(i)}});
    b->pack({"-pady", 2});
    rows.push_back(b);
  }
  // Children added to the scrollable frame are made inside its content frame, which is what moves
  // when scrolling.
  EXPECT_EQ(rows[0]->parent(), &sf->content());
  tk().update();
  EXPECT_EQ(sf->view_top(), 0);

  sf->scroll_to(*rows[25]);
  tk().update();
  // Screen coordinates, because the row and the canvas have different parents and their own y
  // values could not be compared.
  const int canvas_top = std::stoi(tk().run({"winfo", "rooty", sf->canvas_path()}));
  const int canvas_h = std::stoi(tk().run({"winfo", "height", sf->canvas_path()}));
  const int row_top = std::stoi(tk().run({"winfo", "rooty", rows[25]->path()}));
  EXPECT_GE(row_top, canvas_top);
  // 28 is the row's height in pixels: its bottom edge must be in view as well as its top.
  EXPECT_LE(row_top + 28, canvas_top + canvas_h);

  sf->scroll_to(*rows[0]);
  tk().update();
  EXPECT_EQ(sf->view_top(), 2);  // the first row's top (below its 2 px padding)

  // One notch down on X11 (Button-5) and on Windows (delta -120): 20 units of 1 px each.
  gen(rows[1]->path(), "<Button-5>", {"-x", 5, "-y", 5});
  tk().update();
  // 2 + 20 units of 1 px = 22. The events go to a row and not to the canvas, so the wheel has to
  // work over children.
  EXPECT_EQ(sf->view_top(), 22);
  gen(rows[1]->path(), "<MouseWheel>", {"-delta", -120, "-x", 5, "-y", 5});
  tk().update();
  EXPECT_EQ(sf->view_top(), 42);
  gen(rows[1]->path(), "<Button-4>", {"-x", 5, "-y", 5});
  tk().update();
  EXPECT_EQ(sf->view_top(), 22);

  // With 3-pixel units one notch is 60 pixels.
  sf->set_wheel_unit_pixels(3);
  // -1000 units of 3 px would be 3000 px upwards; the view stops at 0, which gives the next notch
  // a known start.
  sf->scroll_units(-1000);
  tk().update();
  EXPECT_EQ(sf->view_top(), 0);
  gen(rows[1]->path(), "<MouseWheel>", {"-delta", -120, "-x", 5, "-y", 5});
  tk().update();
  EXPECT_EQ(sf->view_top(), 60);
  EXPECT_EQ(ScrollableFrame::live_count(), 1);
  sf->destroy();
  EXPECT_EQ(ScrollableFrame::live_count(), 0);
  // The wheel binding sits on Tk's "all" tag, outside the frame, so destroying the last frame has
  // to remove it.
  EXPECT_EQ(tk().run({"bind", "all", "<MouseWheel>"}), "");
}

// A unit is 6 of delta with the sign turned round: 120 gives -20, and 13 / 6 = 2.17 gives 2.
// Truncation goes towards zero, so a delta of 5 gives 0, where rounding down would give -1.
TEST(WheelUnits, WindowsDeltasTruncate) {
  EXPECT_EQ(ScrollableFrame::units_for_delta(120), -20);
  EXPECT_EQ(ScrollableFrame::units_for_delta(-120), 20);
  EXPECT_EQ(ScrollableFrame::units_for_delta(-240), 40);
  EXPECT_EQ(ScrollableFrame::units_for_delta(5), 0);
  EXPECT_EQ(ScrollableFrame::units_for_delta(-13), 2);
}

TEST_F(ThemedBehaviour, TextBoxKeepsChineseAndEmojiAndUndoes) {
  auto* tb = root().add<TextBox>({{"width", 300}, {"height", 120}});
  tb->pack();
  int modified = 0;
  tb->on_modified([&] { ++modified; });
  const std::string text = "版权保护 \xF0\x9F\x94\x92 图像创作 \xF0\x9F\x8E\xA8\n第二行";
  tb->insert("1.0", text);
  tk().update();
  EXPECT_EQ(tb->get(), text);
  EXPECT_GE(modified, 1);
  // Ends the undo step here; otherwise the "!" could join the first insertion and one undo would
  // remove the whole text.
  tb->edit_separator();
  tb->insert("end", "!");
  EXPECT_EQ(tb->get(), text + "!");
  EXPECT_TRUE(tb->edit_undo());
  EXPECT_EQ(tb->get(), text);
  tb->delete_text("1.0", "end");
  // Tk's text widget keeps a final newline of its own even when empty; get() must not report it.
  EXPECT_EQ(tb->get(), "");
  tb->configure({{"state", "disabled"}});
  tb->insert("1.0", "程序写入");  // code may still write into a read-only box
  EXPECT_EQ(tb->get(), "程序写入");
}

TEST_F(ThemedBehaviour, EntryPlaceholderIsNeverItsValue) {
  auto* e = root().add<Entry>({{"placeholder_text", "输入水印文字"}});
  auto* pw = root().add<Entry>({{"show", "*"}});
  e->pack();
  pw->pack();
  tk().update();
  EXPECT_TRUE(e->showing_placeholder());
  EXPECT_EQ(e->get(), "");
  // The placeholder really is in the Tk entry, so get() has to tell it from typed text.
  EXPECT_EQ(tk().run({e->entry_path(), "get"}), "输入水印文字");
  e->insert(0, "Kelvora \xF0\x9F\x98\x80");
  EXPECT_FALSE(e->showing_placeholder());
  EXPECT_EQ(e->get(), "Kelvora \xF0\x9F\x98\x80");
  e->delete_text(0, "end");
  EXPECT_EQ(e->get(), "");
  pw->insert(0, "secret");
  EXPECT_EQ(pw->get(), "secret");
  // The masking is Tk's own -show option and changes the display only; get() above returns the
  // real text.
  EXPECT_EQ(tk().run({pw->entry_path(), "cget", "-show"}), "*");
}

TEST_F(ThemedBehaviour, ProgressBarFillsAndAnimates) {
  auto* pb = root().add<ProgressBar>({{"progress_color", "#00ff00"}, {"fg_color", "#ff0000"}, {"corner_radius", 0},
                                      {"width", 200}, {"height", 10}});
  pb->pack({"-padx", 10, "-pady", 10});
  pb->set(0.25);
  auto shot = capture(pb->path());
  // A quarter of 200 px is 50 px of fill, so x=10 lies inside and x=100 outside. With corner
  // radius 0 no rounded edge comes near these points.
  EXPECT_EQ(pixel_hex(shot, 10, 5), "#00ff00");
  EXPECT_EQ(pixel_hex(shot, 100, 5), "#ff0000");
  pb->set(2.0);
  EXPECT_EQ(pb->get(), 1.0);
  pb->start();  // determinate: no animation
  EXPECT_FALSE(pb->running());
  pb->configure({{"mode", "indeterminate"}});
  pb->start();
  EXPECT_TRUE(pb->running());
  const int before = pb->redraw_count();
  // The animation runs on the event loop, so the test has to keep the loop going until a further
  // redraw is counted.
  EXPECT_TRUE(kelvora::testing::event_loop_until(tk(), [&] { return pb->redraw_count() > before; }));
  pb->stop();
  EXPECT_FALSE(pb->running());
}

// A frame with children inside a scrollable frame, laid out before the first
// update, must settle: its own size request and its children's must not keep
// overriding each other.
TEST_F(ThemedBehaviour, FrameWithChildrenInsideAScrollableFrameSettles) {
  auto* sf = root().add<ScrollableFrame>({{"width", 280}, {"height", 200}});
  sf->pack({"-fill", "both", "-expand", 1});
  auto* frame = sf->add<Frame>({{"height", 50}});
  frame->pack({"-fill", "x", "-padx", 5, "-pady", 5});
  auto* label = frame->add<Label>({{"text", "one label"}});
  label->pack({"-padx", 8, "-pady", 8});
  // Bounded: a loop of size requests would keep posting idle work forever.
  int rounds = 0;
  // Tcl_DoOneEvent returns 0 when nothing is ready, which ends the loop early. update() would not
  // do here: it runs until no events are left and would hang on a layout that never settles.
  for (; rounds < 200; ++rounds)
    if (Tcl_DoOneEvent(TCL_DONT_WAIT | TCL_ALL_EVENTS) == 0) break;
  EXPECT_LT(rounds, 200) << "events keep coming: the layout does not settle";
  EXPECT_GT(std::stoi(tk().run({"winfo", "reqheight", frame->path()})), 28);
}

// A wrapping label in a column narrower than its wraplength wraps at the
// width it has: when first shown, and when shown again after a redraw while
// its page was hidden (an appearance switch redraws every widget, shown or
// not), in either appearance.
TEST_F(ThemedBehaviour, AWrappingLabelWrapsAtItsWidthWhenShownAgain) {
  auto* page = root().add<Frame>({{"width", 170}, {"height", 120}, {"fg_color", "transparent"}});
  // Keeps the page at 170 px; otherwise it would take the size its label requests and there would
  // be nothing to wrap at.
  page->propagate(false);
  page->pack();
  auto* label = page->add<Label>(
      {{"text", "一二三四五六七八九十一二三四五六七八九十"}, {"anchor", "w"}, {"justify", "left"}, {"wraplength", 240}});
  label->pack({"-fill", "x"});
  auto wrapped_inside = [&](const std::string& when) {
    SCOPED_TRACE(when);
    tk().update();
    auto box = tk().split_list(tk().run({label->path(), "bbox", "content_text"}));
    ASSERT_TRUE(box && box->size() == 4u);
    // The line height comes from the font the item really uses, so the check holds whichever font
    // is installed.
    const int line = std::stoi(
        tk().run({"font", "metrics", tk().run({label->path(), "itemcget", "content_text", "-font"}), "-linespace"}));
    EXPECT_LE(std::stoi((*box)[2]), std::stoi(tk().run({"winfo", "width", label->path()})));
    // bbox gives left, top, right, bottom. Two lines of 18 px, say, need at least 34 px, which a
    // single line cannot reach.
    EXPECT_GE(std::stoi((*box)[3]) - std::stoi((*box)[1]), 2 * line - 2);
  };
  wrapped_inside("first shown");
  for (const char* appearance : {"dark", "light"}) {
    // Hidden before the switch, with an update() so that Tk has unmapped it, which makes the
    // redraw happen while the page is not shown.
    tk().run({"pack", "forget", page->path()});
    tk().update();
    set_appearance_mode(appearance);
    tk().update();
    tk().run({"pack", page->path()});
    wrapped_inside(std::string("shown again after the switch to ") + appearance);
  }
}

}  // namespace
}  // namespace kelvora::testing

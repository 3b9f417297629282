// The designer's control panel built for real under Xvfb and used through its
// controls: presses and drags are sent with `event generate`, results read
// back from the widgets, the configuration and the fake module.
#include <algorithm>
#include <cmath>

#include "tools/designer/designer_panel_fixture.hpp"
#include "tools/designer/panel/panel_rules.hpp"

using namespace kelvora;
using kelvora::testing::DesignerPanelTest;
namespace th = kelvora::ui::themed;

namespace {

// Finds a quick-row button by its caption. It returns null for a caption that is not on the row,
// and the callers use the result unchecked, so they may only ask for captions the row has.
th::Button* quick(const designer::DesignerPanel::Widgets& w, const std::string& name) {
  for (auto* b : w.pattern_buttons)
    if (b->cget("text").text() == name) return b;
  return nullptr;
}

}  // namespace

// Follows one type through being picked, picked again, edited, left and picked once more. The
// steps build on each other: the value stored near the end is what the last pick has to bring
// back.
TEST_F(DesignerPanelTest, PickingATypeLoadsItsValuesAndTheSameTypeAgainTouchesNothing) {
  build();
  // The default type is the zigzag family: its own sliders are shown.
  EXPECT_TRUE(mapped(w().zigzag_param_container));
  EXPECT_FALSE(mapped(w().pattern_density.row));

  click(quick(w(), "网格"));
  EXPECT_EQ(config_["pattern_type"], "网格");
  // The preset stores the defaults as real numbers, so the labels show one decimal.
  EXPECT_EQ(label(w().pattern_density.value_label), "64.0");
  EXPECT_EQ(label(w().pattern_intensity.value_label), "68.0");
  EXPECT_EQ(label(w().pattern_size.value_label), "34.0");
  // The knob is checked apart from the label, since a label could show the new number while the
  // slider still stood at the old one.
  EXPECT_NEAR(w().pattern_density.slider->get(), 64, 1e-9);
  EXPECT_NEAR(w().pattern_intensity.slider->get(), 68, 1e-9);
  EXPECT_NEAR(w().pattern_size.slider->get(), 34, 1e-9);
  EXPECT_EQ(w().pattern_selector_btn->cget("text").text(), "网格 ▼");
  // This is a key for the family of controls, not the caption: the grid type reports "other", the
  // zigzag type "zigzag_stripes".
  EXPECT_EQ(panel_->current_pattern_type(), "other");
  // The general rows are back in the order density, intensity, size; the zigzag rows are gone.
  EXPECT_FALSE(mapped(w().zigzag_param_container));
  // Stops here if the row is hidden, because the positions compared below mean something only for
  // rows that are laid out.
  ASSERT_TRUE(mapped(w().pattern_density.row));
  const int y1 = std::stoi(tk().run({"winfo", "y", w().pattern_density.row->path()}));
  const int y2 = std::stoi(tk().run({"winfo", "y", w().pattern_intensity.row->path()}));
  const int y3 = std::stoi(tk().run({"winfo", "y", w().pattern_size.row->path()}));
  EXPECT_LT(y1, y2);
  EXPECT_LT(y2, y3);
  // The quick row highlights the chosen type.
  EXPECT_EQ(quick(w(), "网格")->cget("fg_color").color().light(), "#10B981");
  EXPECT_EQ(quick(w(), "条纹")->cget("fg_color").color().light(), "gray65");

  // The same type again: no clean-up, no timer, no preview.
  host_->manual_timers().advance(1000);
  // The second of manual time before this lets the first pick's timers run out, so a change in
  // these three counts can only come from the second press.
  const size_t pending = host_->manual_timers().pending();
  const int cleanups = host_->cleanups;
  const size_t requests = host_->debounce_delays.size();
  click(quick(w(), "网格"));
  EXPECT_EQ(host_->cleanups, cleanups);
  EXPECT_EQ(host_->debounce_delays.size(), requests);
  EXPECT_EQ(host_->manual_timers().pending(), pending);

  // A value the user set stays with its type.
  w().pattern_density.slider->cget("command").number_command()(80.04);
  // 80.04 is rounded to the nearest tenth and stored in the section named after the type, which
  // keeps it apart from the values of other types.
  EXPECT_EQ(config_["网格_config"]["pattern_density"], 80.0);
  click(quick(w(), "锯齿条纹"));
  EXPECT_TRUE(mapped(w().zigzag_param_container));
  EXPECT_FALSE(mapped(w().pattern_density.row));
  EXPECT_EQ(label(w().zigzag_density.value_label), "0.50");
  EXPECT_EQ(label(w().zigzag_height.value_label), "60.0");
  click(quick(w(), "网格"));
  // The stored 80 wins over the preset's 64: defaults fill a type's section on the first pick and
  // must not overwrite it on a later one.
  EXPECT_EQ(label(w().pattern_density.value_label), "80.0");
  EXPECT_NEAR(w().pattern_density.slider->get(), 80, 1e-9);
}

// A height of 0 counts as missing and is replaced by 60, while a width of 12.5 is a real value and
// stays. Both are set before the build, so the pick finds them already there.
TEST_F(DesignerPanelTest, ZigzagGlobalsAreFilledOnlyWhenMissingOrZero) {
  config_["pattern_type"] = "条纹";
  config_["zigzag_height"] = 0;
  config_["zigzag_width"] = 12.5;
  build();
  // The configuration starts on another type because picking the type already in force would
  // change nothing, and the filling would never run.
  click(quick(w(), "锯齿条纹"));
  EXPECT_EQ(config_["zigzag_height"], 60.0);
  EXPECT_EQ(config_["zigzag_width"], 12.5);
  EXPECT_EQ(panel_->current_pattern_type(), "zigzag_stripes");
  // A zigzag move stores the snapped value for the type.
  w().zigzag_density.slider->cget("command").number_command()(0.2345);
  // Density is stored in hundredths, finer than the tenths of the general sliders: 0.2345 becomes
  // 0.23.
  EXPECT_EQ(config_["锯齿条纹_config"]["zigzag_density"], 0.23);
  w().zigzag_height.slider->cget("command").number_command()(4);
  // A height of 4 lies below the lowest allowed value and is raised to 5.
  EXPECT_EQ(config_["锯齿条纹_config"]["zigzag_height"], 5.0);
}

TEST_F(DesignerPanelTest, PopupIsTallAndOpensAboveNearTheScreenBottom) {
  build();
  // Put the column so that the selector's bottom edge is 300 px above the screen's bottom.
  tk().update();
  const std::string sel = w().pattern_selector_btn->path();
  // Both root positions include the window's own place on the screen, so the difference is the
  // selector's offset inside the window and stays valid after the move.
  const int sel_y = std::stoi(tk().run({"winfo", "rooty", sel})) - std::stoi(tk().run({"winfo", "rooty", "."}));
  const int sel_h = std::stoi(tk().run({"winfo", "height", sel}));
  const int screen_h = std::stoi(tk().run({"winfo", "screenheight", "."}));
  // Solves top + sel_y + sel_h = screen_h - 300. With a 1080 px screen, an offset of 120 and a
  // height of 32, top is 628, and 628 + 120 + 32 = 780.
  const int top = screen_h - 300 - sel_h - sel_y;
  tk().run({"wm", "geometry", ".", "+0+" + std::to_string(top)});
  // A window manager may carry out the move some time after the request, so the position is polled
  // up to 50 times with 20 ms between tries, about a second in all.
  for (int i = 0; i < 50; ++i) {
    tk().update();
    if (std::stoi(tk().run({"winfo", "rooty", sel})) + sel_h == screen_h - 300) break;
    tk().run({"after", 20});
  }
  const int sy = std::stoi(tk().run({"winfo", "rooty", sel}));
  // The loop can also end by running out of tries. The placement checks below all rest on this
  // position, so the test stops with a clear message instead of failing there.
  ASSERT_EQ(sy + sel_h, screen_h - 300) << "the window manager did not place the window";

  click(w().pattern_selector_btn);
  ASSERT_TRUE(panel_->pattern_dropdown_visible());
  const std::string pop = panel_->pattern_dropdown_path();
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "height", pop}), "320");
  // The pop-up's lower edge ends 2 px above the selector: its top is the selector's top less the
  // height of 320 and that gap.
  EXPECT_EQ(std::stoi(tk().run({"winfo", "rooty", pop})), sy - 320 - 2);
  EXPECT_EQ(panel_->dropdown_entries().size(), 63u);

  // A wheel turn outside the pop-up leaves its list where it is; inside it scrolls.
  const std::string entry0 = panel_->dropdown_entries().front()->path();
  const std::string before = tk().run({"winfo", "rooty", entry0});
  // Button 5 is a wheel turn downwards under X11. Both turns are sent to the same entry and differ
  // in their pointer coordinates, so the panel has to judge by the pointer's place and not by the
  // widget that got the event.
  tk().run({"event", "generate", entry0, "<Button-5>", "-rootx", 900, "-rooty", 100, "-x", 1, "-y", 1});
  tk().update();
  EXPECT_EQ(tk().run({"winfo", "rooty", entry0}), before);
  // Five pixels in from the entry's corner, in screen coordinates, puts the pointer inside the
  // pop-up for the second turn.
  const int px = std::stoi(tk().run({"winfo", "rootx", entry0})) + 5;
  const int py = std::stoi(tk().run({"winfo", "rooty", entry0})) + 5;
  tk().run({"event", "generate", entry0, "<Button-5>", "-rootx", px, "-rooty", py, "-x", 5, "-y", 5});
  tk().update();
  // One notch moves the list by 60 px; scrolling down carries the first entry upwards, hence the
  // minus.
  EXPECT_EQ(std::stoi(tk().run({"winfo", "rooty", entry0})), std::stoi(before) - 60);

  // Pressing an entry chooses it and closes the pop-up.
  th::Button* chaos = nullptr;
  for (auto* b : panel_->dropdown_entries())
    if (b->cget("text").text() == "问心圆") chaos = b;
  ASSERT_NE(chaos, nullptr);
  // Only the press is sent, with no release, so the choice has to be made on the press itself.
  tk().run({"event", "generate", chaos->path(), "<ButtonPress-1>", "-x", 3, "-y", 3});
  tk().update();
  EXPECT_FALSE(panel_->pattern_dropdown_visible());
  EXPECT_EQ(config_["pattern_type"], "问心圆");
  // Picking a type for the first time creates its own section in the configuration.
  EXPECT_TRUE(config_.contains("问心圆_config"));
  EXPECT_EQ(w().pattern_selector_btn->cget("text").text(), "问心圆 ▼");

  // An outside press closes an open pop-up; pressing the selector again closes it too.
  click(w().pattern_selector_btn);
  ASSERT_TRUE(panel_->pattern_dropdown_visible());
  // Tk's `after` with only a delay sleeps without handling events; the update that follows runs
  // whatever came due in the meantime.
  tk().run({"after", 150});
  tk().update();
  tk().run({"event", "generate", w().canvas_size_subtitle->path(), "<ButtonPress-1>", "-x", 2, "-y", 2});
  tk().update();
  EXPECT_FALSE(panel_->pattern_dropdown_visible());
  click(w().pattern_selector_btn);
  ASSERT_TRUE(panel_->pattern_dropdown_visible());
  // This press also falls outside the pop-up's list. If it closed the pop-up and then opened it
  // again as a fresh selector press, the check below would find it visible.
  click(w().pattern_selector_btn);
  EXPECT_FALSE(panel_->pattern_dropdown_visible());
}

TEST_F(DesignerPanelTest, TenSliderMovesGiveOneFastAndOneFullRender) {
  config_["pattern_type"] = "网格";
  build();
  // Lets the timers started by the build run out, so the renders counted later belong to the drag
  // alone.
  host_->manual_timers().advance(1000);
  host_->renders.clear();
  auto* s = w().pattern_density.slider;
  const std::string p = s->path();
  const int width = std::stoi(tk().run({"winfo", "width", p}));
  // The press is the first of the ten moves; nine motions follow, 7 px and 2 ms apart. The drag
  // takes 18 ms of manual time, less than the 28 ms wait for the fast render, so no render falls
  // due during it.
  tk().run({"event", "generate", p, "<ButtonPress-1>", "-x", width / 4, "-y", 5});
  for (int i = 1; i < 10; ++i) {
    host_->manual_timers().advance(2);
    tk().run({"event", "generate", p, "<B1-Motion>", "-x", width / 4 + i * 7, "-y", 5});
  }
  tk().update();
  // Manual time moves on before each motion and not after it, so this is the moment of the last
  // move, from which both delays are measured.
  const int last = host_->now_ms();
  const double stored = config_["网格_config"]["pattern_density"].get<double>();
  EXPECT_DOUBLE_EQ(stored, designer::quantize_pattern_value(s->get()));
  // 400 ms is past both due times, 28 and 310, so a surplus render left over from an earlier move
  // would show up in the count.
  host_->manual_timers().advance(400);
  ASSERT_EQ(host_->renders.size(), 2u);
  EXPECT_TRUE(host_->renders[0].fast);
  // Each move restarts the wait: counted from the first move, the fast render would have come 18
  // ms sooner.
  EXPECT_EQ(host_->renders[0].at_ms, last + 28);
  EXPECT_FALSE(host_->renders[1].fast);
  EXPECT_EQ(host_->renders[1].at_ms, last + 310);
}

// Embed and outline mode force the strength to 1.0 and remember the user's value; normal mode
// brings it back. The steps share one panel, so each expected value depends on the steps before
// it.
TEST_F(DesignerPanelTest, HideStrengthCoupling) {
  build();
  auto mode = [&](const char* m) { click(w().text_display_mode_cards.at(m), 20, 20); };
  auto hs = [&] { return config_["hide_strength"].get<double>(); };
  // A user's move: the knob goes to the value and the slider reports it.
  auto set_hs = [&](double v) {
    w().hide_strength_slider->set(v);
    w().hide_strength_slider->cget("command").number_command()(v);
  };
  // Default: same-texture text on; the first switch-off with nothing saved gives 0.3.
  EXPECT_EQ(panel_->text_display_mode(), "embed");
  mode("normal");
  // The 1.0 in force at the start was never set by the user, so it is not restored; 0.3 stands in
  // for the missing saved value.
  EXPECT_DOUBLE_EQ(hs(), 0.3);
  EXPECT_EQ(label(w().strength_value_label), "0.3");
  struct Step {
    std::function<void()> act;
    double want;
  };
  // Read in threes: the user sets a value, a forcing mode raises it to 1.0, normal mode returns
  // it. The changing values 0.6, 0.7 and 0.4 would expose a saved value that is not renewed.
  const std::vector<Step> steps = {
      {[&] { set_hs(0.6); }, 0.6},      {[&] { mode("embed"); }, 1.0},  {[&] { mode("normal"); }, 0.6},
      {[&] { set_hs(0.7); }, 0.7},      {[&] { mode("embed"); }, 1.0},  {[&] { mode("normal"); }, 0.7},
      {[&] { set_hs(0.4); }, 0.4},      {[&] { mode("outline"); }, 1.0}, {[&] { mode("normal"); }, 0.4},
      {[&] { panel_->on_outline_switch(); }, 0.4},  // off again with nothing saved: unchanged
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    steps[i].act();
    // The configuration, the label and the knob are compared separately, as each of them has to
    // follow both the user's moves and the forced changes.
    EXPECT_NEAR(hs(), steps[i].want, 1e-9) << "step " << i;
    EXPECT_EQ(label(w().strength_value_label), designer::one_decimal(steps[i].want)) << "step " << i;
    EXPECT_NEAR(w().hide_strength_slider->get(), steps[i].want, 1e-9) << "step " << i;
  }
  // Outline while same-texture is on: the outline group replaces the same-texture group.
  mode("embed");
  mode("outline");
  // Choosing one mode has to clear the other mode's flag as well as set its own, because the two
  // flags are stored independently.
  EXPECT_FALSE(config_["pattern_line_embed_enabled"].get<bool>());
  EXPECT_TRUE(config_["outline_enabled"].get<bool>());
  EXPECT_TRUE(mapped(w().outline_group));
  EXPECT_FALSE(mapped(w().pattern_line_embed_group));
  EXPECT_EQ(w().text_display_mode_cards.at("outline")->cget("border_color").color().light(), "#10B981");
}

TEST_F(DesignerPanelTest, TextBackgroundFollowsTheDisplayMode) {
  build();
  // The advanced card starts collapsed, and widgets inside a collapsed card are not mapped, so the
  // hint could not be checked without opening it.
  toggle_advanced();
  // The panel starts in embed mode, where the text background does not apply: the switch is
  // locked, a hint is shown and the colour row is taken away.
  EXPECT_EQ(w().text_bg_switch->cget("state").text(), "disabled");
  EXPECT_TRUE(mapped(w().text_bg_scope_hint));
  EXPECT_FALSE(packed(w().text_bg_color_container));
  click(w().text_display_mode_cards.at("normal"), 20, 20);
  EXPECT_EQ(w().text_bg_switch->cget("state").text(), "normal");
  EXPECT_FALSE(mapped(w().text_bg_scope_hint));
  EXPECT_TRUE(packed(w().text_bg_color_container));
  // The setting is on although the test never pressed its switch, which is why the colour row
  // appears as soon as the mode allows it.
  EXPECT_TRUE(config_["text_bg_enabled"].get<bool>());
}

TEST_F(DesignerPanelTest, ColoursAreStoredInUpperCase) {
  // The outline button has to be on screen to be pressed. Embed is the default mode and wins when
  // both flags are on, so it is switched off here.
  config_["outline_enabled"] = true;
  config_["pattern_line_embed_enabled"] = false;
  build();
  // The answers are used up in order, one for each colour dialog, so the order of the presses
  // below matters. The fourth dialog finds none left and counts as cancelled.
  host_->color_answers = {"#abcdef", "#12ab9c", "f0a"};
  click(w().outline_color_button, 10, 10);
  EXPECT_EQ(config_["outline_color"], "#ABCDEF");
  ASSERT_FALSE(host_->color_requests.empty());
  // The dialog receives its title and the colour in force before the change.
  EXPECT_EQ(host_->color_requests[0], std::make_pair(std::string("选择描边颜色"), std::string("#FFFFFF")));
  EXPECT_EQ(w().outline_color_preview->cget("fg_color").color().light(), "#ABCDEF");
  click(w().color_buttons.at("图案颜色:"), 10, 10);
  EXPECT_EQ(config_["pattern_color"], "#12AB9C");
  // The pattern colour is written twice, as the general value and in the section of the current
  // type, so that the type keeps it.
  EXPECT_EQ(config_["锯齿条纹_config"]["pattern_color"], "#12AB9C");
  click(w().color_buttons.at("默认背景:"), 10, 10);
  // The answer "f0a" has no hash sign and one digit per channel; each digit is doubled and the
  // sign added, giving #FF00AA.
  EXPECT_EQ(config_["custom_bg_color"], "#FF00AA");
  EXPECT_EQ(config_["bg_color"], "#FF00AA");
  click(w().color_buttons.at("普通文字:"), 10, 10);  // cancelled: nothing changes
  EXPECT_EQ(config_["text_color"], "#000000");
  click(w().preset_buttons.at("灰"), 10, 5);
  // A preset button stores its colour straight away without asking for one.
  EXPECT_EQ(config_["custom_bg_color"], "#808080");
}

TEST_F(DesignerPanelTest, SizeBoundsAndLabels) {
  build();
  // Standalone: the value's fraction is dropped.
  w().width_slider->cget("command").number_command()(1199.7);
  // The fraction is cut, not rounded: 1199.7 gives 1199.
  EXPECT_EQ(config_["canvas_width"], 1199);
  EXPECT_EQ(label(w().width_value_label), "1199");
  // A 1000 x 600 photo in the photo mode.
  host_->photo = std::pair{1000, 600};
  host_->photo_path = "/photos/beach.png";
  config_["use_uploaded_image"] = true;
  panel_->set_canvas_size(600, 360);
  panel_->update_ui_for_upload_state(true);
  // The limits now come from the photo, with a minimum of 8 % of each side: 80 of 1000 and 48 of
  // 600.
  EXPECT_EQ(w().width_slider->cget("from_").number(), 80);
  EXPECT_EQ(w().width_slider->cget("to").number(), 1000);
  EXPECT_EQ(w().height_slider->cget("from_").number(), 48);
  EXPECT_EQ(w().height_slider->cget("to").number(), 600);
  EXPECT_EQ(label(w().width_value_label), "600 (60%)");
  // Only the file name is taken from the path; the folder is dropped.
  EXPECT_EQ(label(w().file_info_label), "📁 beach.png | 📏 1000×600");
  EXPECT_EQ(label(w().upload_status_indicator), "●");
  EXPECT_TRUE(mapped(w().perspective_container));
  // A size move resizes the area and follows with the automatic text size.
  w().height_slider->cget("command").number_command()(480.4);
  // Moving one slider keeps the other side: the width stays 600 while 480.4 becomes 480.
  EXPECT_EQ(host_->rect, std::make_pair(600, 480));
  EXPECT_NEAR(config_["text_size"].get<double>(), designer::auto_text_size_for_pattern(600, 480), 1e-9);
  EXPECT_EQ(label(w().text_size.value_label), designer::one_decimal(designer::auto_text_size_for_pattern(600, 480)));
  // After the user sets the text size, sizes leave it alone.
  w().text_size.slider->cget("command").number_command()(99.0);
  w().height_slider->cget("command").number_command()(300);
  // Moving the text-size slider marks the size as the user's own, which ends the automatic sizing
  // that the height move above still triggered.
  EXPECT_EQ(config_["text_size"], 99.0);
  // Perspective on: a size change renders at once.
  host_->perspective = true;
  const int renders = host_->immediate_renders;
  w().width_slider->cget("command").number_command()(500);
  // Counted as an immediate render, apart from the debounced requests that other changes make.
  EXPECT_EQ(host_->immediate_renders, renders + 1);
}

TEST_F(DesignerPanelTest, SystemDefaultFontStoresTheDefaultFamily) {
  build();
  EXPECT_EQ(w().text_font_menu->get(), "系统默认");
  // Another value is put in first, so that the check proves the menu wrote the family and did not
  // merely find it there.
  config_["text_font"] = "other";
  w().text_font_menu->cget("command").text_command()("系统默认");
  // The menu's wording is never stored; the configuration gets the name of a font family instead.
  EXPECT_EQ(config_["text_font"], "微软雅黑");
}

// The switches form a chain: arc needs perspective, and the bulge needs arc. The test climbs the
// chain, takes the middle link away, and then lets the background cut remove the first.
TEST_F(DesignerPanelTest, TransformSwitchRule) {
  host_->photo = std::pair{800, 600};
  config_["use_uploaded_image"] = true;
  build();
  panel_->update_ui_for_upload_state(true);
  ASSERT_TRUE(mapped(w().perspective_container));
  // Arc without perspective is refused and the switch is disabled.
  click(w().arc_switch, 10, 10);
  EXPECT_FALSE(w().arc_switch->is_on());
  EXPECT_FALSE(host_->arc);
  EXPECT_EQ(w().arc_switch->cget("state").text(), "disabled");
  EXPECT_EQ(label(w().concave_convex_info), "⚠️ 需要先启用透视模式");
  click(w().perspective_switch, 10, 10);
  EXPECT_TRUE(host_->perspective);
  EXPECT_EQ(w().arc_switch->cget("state").text(), "normal");
  EXPECT_EQ(w().concave_convex_switch->cget("state").text(), "disabled");
  // With perspective on, the hint names the next missing step, arc, and the bulge switch stays
  // locked until that is on.
  EXPECT_EQ(label(w().concave_convex_info), "⚠️ 需要先启用弧形变换");
  click(w().arc_switch, 10, 10);
  EXPECT_TRUE(host_->arc);
  EXPECT_EQ(w().concave_convex_switch->cget("state").text(), "normal");
  EXPECT_EQ(label(w().concave_convex_info), "💡 在透视区域内滚动鼠标滚轮控制凹凸");
  click(w().concave_convex_switch, 10, 10);
  EXPECT_TRUE(host_->bulge);
  host_->bulge_strength = 0.4;
  // Arc off while the bulge is on: the bulge goes off and is reset.
  click(w().arc_switch, 10, 10);
  // Switching arc off must clear the bulge and its strength in the host too, not just lock the
  // switch, or the picture would stay bulged with no control left to undo it.
  EXPECT_FALSE(host_->bulge);
  EXPECT_EQ(host_->bulge_strength, 0.0);
  EXPECT_FALSE(w().concave_convex_switch->is_on());
  EXPECT_EQ(w().concave_convex_switch->cget("state").text(), "disabled");
  EXPECT_EQ(label(w().concave_convex_strength_label), "平面 (0%)");
  // Background cut hides the block and switches perspective off; off again shows it.
  click(w().bg_texture_embed_switch, 10, 10);
  EXPECT_FALSE(mapped(w().perspective_container));
  EXPECT_FALSE(host_->perspective);
  // The cut also empties the text and sets the hide strength to 0.2.
  EXPECT_EQ(config_["text"], "");
  EXPECT_DOUBLE_EQ(config_["hide_strength"].get<double>(), 0.2);
  EXPECT_TRUE(mapped(w().bg_cut_brightness_frame));
  click(w().bg_texture_embed_switch, 10, 10);
  EXPECT_TRUE(mapped(w().perspective_container));
  // Switching the cut off shows the block again but restores neither perspective nor the text it
  // had removed.
  EXPECT_FALSE(w().perspective_switch->is_on());
  EXPECT_FALSE(mapped(w().bg_cut_brightness_frame));
  EXPECT_EQ(config_["text"], "");
}

TEST_F(DesignerPanelTest, BackgroundCutNeedsAPhoto) {
  build();
  click(w().bg_texture_embed_switch, 10, 10);
  // The press is taken back in both places, the switch and the configuration, and the user is told
  // why by a single message.
  EXPECT_FALSE(w().bg_texture_embed_switch->is_on());
  EXPECT_FALSE(config_["bg_texture_embed_enabled"].get<bool>());
  auto msgs = host_->scripted_dialogs().messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].message.title, "提示");
  EXPECT_EQ(msgs[0].message.message, "背景图切割需要背景图，请先上传图片后再开启。");
}

TEST_F(DesignerPanelTest, ResetRebuildsWithDefaultsKeepsThePhotoAndAsksForAFrameLater) {
  host_->photo = std::pair{1000, 600};
  host_->photo_path = "/p/a.png";
  config_["use_uploaded_image"] = true;
  build();
  const raster::Config* address = &config_;
  click(quick(w(), "网格"));
  set_text("Hello");
  w().hide_strength_slider->cget("command").number_command()(0.5);
  // Set directly in the host, so the panel's switches are not told. After the reset they can show
  // the right state only by reading it from the host.
  host_->perspective = true;  // the picture stays warped across the reset
  host_->arc = true;
  // Earlier timers run out and the records are cleared, so what is counted below comes from the
  // reset alone.
  host_->manual_timers().advance(1000);
  host_->renders.clear();
  host_->debounce_delays.clear();
  // Kept to compare addresses only: the rebuild replaces the text box, so this pointer must not be
  // used to reach the widget afterwards.
  const auto* old_entry = w().text_entry;

  const int t0 = host_->now_ms();
  click(w().reset_params_button, 10, 10);
  EXPECT_EQ(&config_, address);
  EXPECT_NE(w().text_entry, old_entry);
  EXPECT_EQ(w().text_entry->get(), "Kelvora");
  EXPECT_EQ(config_["text"], "Kelvora");
  EXPECT_EQ(config_["pattern_type"], "锯齿条纹");
  // The sections of the types picked earlier are dropped too, so picking one again starts from its
  // preset.
  EXPECT_FALSE(config_.contains("网格_config"));
  EXPECT_EQ(label(w().strength_value_label), "1.0");
  // The photo mode is carried over the reset, although the other settings checked here return to
  // their defaults.
  EXPECT_TRUE(config_["use_uploaded_image"].get<bool>());
  // After a reset the label gives a general note instead of the file name and size.
  EXPECT_EQ(label(w().file_info_label), "📁 已上传图片");
  EXPECT_EQ(label(w().upload_status_indicator), "●");
  EXPECT_FALSE(w().bg_texture_embed_switch->is_on());
  EXPECT_TRUE(mapped(w().perspective_container));
  EXPECT_TRUE(mapped(w().canvas_size_frame));
  // The switches show the transform state that stayed in force.
  EXPECT_TRUE(w().perspective_switch->is_on());
  EXPECT_TRUE(w().arc_switch->is_on());
  EXPECT_EQ(w().concave_convex_switch->cget("state").text(), "normal");
  // The first frame is asked for 250 ms later with an 80 ms debounce.
  host_->manual_timers().advance(249);
  // One millisecond early nothing may have been requested yet; the next step of 1 ms reaches the
  // full 250.
  EXPECT_TRUE(host_->debounce_delays.empty());
  host_->manual_timers().advance(1);
  ASSERT_EQ(host_->debounce_delays, std::vector<int>{80});
  host_->manual_timers().advance(100);
  ASSERT_EQ(host_->renders.size(), 1u);
  // 250 ms until the request plus its 80 ms debounce make 330 from the press.
  EXPECT_EQ(host_->renders[0].at_ms, t0 + 330);
  // The rebuilt text box is guarded as before.
  set_text("casino poker");
  // The fallback is the default text of the rebuilt box. "Hello" from before the reset must not
  // come back as the last accepted text.
  EXPECT_EQ(w().text_entry->get(), "Kelvora");
}

TEST_F(DesignerPanelTest, BlockedPasteIsUndoneWithOneWarning) {
  build();
  // This accepted text is what the box has to return to when the paste is refused.
  set_text("Hello");
  EXPECT_EQ(config_["text"], "Hello");
  host_->scripted_dialogs().records.clear();
  tk().run({"clipboard", "clear"});
  tk().run({"clipboard", "append", "casino poker"});
  const std::string t = w().text_entry->text_path();
  // Focus is forced because a window under a virtual display may not hold it, and the paste is
  // aimed at the inner text widget.
  tk().run({"focus", "-force", t});
  tk().run({"event", "generate", t, "<<Paste>>"});
  tk().update();
  EXPECT_EQ(w().text_entry->get(), "Hello");
  EXPECT_EQ(config_["text"], "Hello");
  // Undoing the paste changes the box a second time, and that change must not raise a warning of
  // its own.
  EXPECT_EQ(host_->scripted_dialogs().messages().size(), 1u);
  // Clearing the box empties the text and asks for a preview in 100 ms.
  host_->debounce_delays.clear();
  set_text("");
  EXPECT_EQ(config_["text"], "");
  ASSERT_FALSE(host_->debounce_delays.empty());
  EXPECT_EQ(host_->debounce_delays.back(), 100);
}

TEST_F(DesignerPanelTest, ExportGateAuditsTheRenderedText) {
  build();
  set_text("Safe words");
  EXPECT_TRUE(panel_->check_export_permission());
  EXPECT_TRUE(host_->scripted_dialogs().messages().empty());
  // A blocked text in the configuration (the box shows something else).
  config_["text"] = "casino night poker";
  // The gate judges the text in the configuration, which is what gets rendered, not the text the
  // box is showing.
  EXPECT_FALSE(panel_->check_export_permission());
  auto msgs = host_->scripted_dialogs().messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].message.title, "内容违规警告");
  services::ContentFilter& filter = *host_->content_filter();
  // The expected message is built from the same filter's findings, so the test does not depend on
  // which keywords the filter reports.
  EXPECT_EQ(msgs[0].message.message, designer::content_violation_message(filter.check_content("casino night poker").second));
  // The blocked text is gone from the configuration, so a second press passes.
  EXPECT_EQ(config_["text"], "Safe words");
  EXPECT_EQ(w().text_entry->get(), "Safe words");
  EXPECT_TRUE(panel_->check_export_permission());
  // A blank text goes through without moderation.
  config_["text"] = "   \n ";
  EXPECT_TRUE(panel_->check_export_permission());
  // Still the one message from the refusal: neither the second press nor the blank text added
  // another.
  EXPECT_EQ(host_->scripted_dialogs().messages().size(), 1u);
}

TEST_F(DesignerPanelTest, LineRowsFollowTheText) {
  build();
  toggle_advanced();
  click(w().multi_line_sizes_switch, 10, 10);
  ASSERT_TRUE(config_["multi_line_sizes"].get<bool>());
  // Collects the line numbers of the rows that exist now, in the container's order, so a gap or a
  // wrong order fails as well as a wrong count.
  auto rows = [&] {
    std::vector<int> out;
    for (auto& [n, r] : w().line_size_rows) out.push_back(n);
    return out;
  };
  // The cases run on one panel, so the rows shrink and grow in turn: 4, 2, 10, 1, 3. The last step
  // creates rows 2 and 3 anew.
  struct Case {
    std::string text;
    std::vector<int> want;
  } cases[] = {{"a\nb\nc\nd", {1, 2, 3, 4}},
               {"a\nb", {1, 2}},
               {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
               {"", {1}},
               {"top\n\nbottom", {1, 2, 3}}};
  for (const auto& c : cases) {
    set_text(c.text);
    EXPECT_EQ(rows(), c.want) << c.text;
  }
  // Removed rows keep their keys; a new row starts at the text size.
  EXPECT_TRUE(config_.contains("line4_size"));
  EXPECT_TRUE(config_.contains("line10_size"));
  EXPECT_EQ(w().line_size_rows.at(2).row->alive(), true);
  EXPECT_EQ(label(w().line_size_rows.at(2).value_label), "200.0");
  w().line_size_rows.at(2).slider->cget("command").number_command()(123.4);
  EXPECT_EQ(config_["line2_size"], 123.4);
  // The label drops the decimals after a move, while the configuration keeps 123.4.
  EXPECT_EQ(label(w().line_size_rows.at(2).value_label), "123");
  // Moving a single line's size counts as setting the text size by hand.
  EXPECT_TRUE(panel_->text_size_manually_adjusted());
}

TEST_F(DesignerPanelTest, DeformationRowsFollowTheType) {
  build();
  toggle_advanced();
  EXPECT_FALSE(mapped(w().deformation_params_frame));
  click(w().text_deformation_switch, 10, 10);
  EXPECT_TRUE(mapped(w().deformation_params_frame));
  // Each type needs its own set of rows, and the fish-eye type none. It comes last, so its name is
  // the one expected after the switch goes off.
  struct Case {
    const char* type;
    bool direction, wave, rotation;
  } cases[] = {{"旋转", false, false, true}, {"波浪", true, true, false}, {"拱形", true, false, false},
               {"鱼眼", false, false, false}};
  for (const auto& c : cases) {
    w().deformation_type_menu->cget("command").text_command()(c.type);
    EXPECT_EQ(mapped(w().direction_frame), c.direction) << c.type;
    EXPECT_EQ(mapped(w().wave_frame), c.wave) << c.type;
    EXPECT_EQ(mapped(w().rotation_frame), c.rotation) << c.type;
  }
  click(w().text_deformation_switch, 10, 10);
  EXPECT_FALSE(mapped(w().deformation_params_frame));
  // Switching the deformation off hides its rows but keeps the chosen type for the next time.
  EXPECT_EQ(config_["deformation_type"], "鱼眼");
}

TEST_F(DesignerPanelTest, EdgeAndBlendSectionOnlyWithAPhoto) {
  config_["overlay_blend_mode"] = "正片叠底";
  build();
  EXPECT_FALSE(packed(w().visual_effect_frame));
  // The menu shows another name than the one stored: the configured "正片叠底" appears as "干扰融合", and
  // the choice is translated back when it is stored.
  EXPECT_EQ(w().overlay_blend_menu->get(), "干扰融合");
  host_->photo = std::pair{640, 480};
  panel_->update_visual_effect_controls_visibility();
  EXPECT_TRUE(packed(w().visual_effect_frame));
  // A row holds the slider, the value sent, the key it is stored under, the stored value and the
  // label. A corner radius of 250 is cut to 100 and shown without decimals, while the edge fade
  // shows one.
  struct Move {
    const kelvora::designer::CompactSlider* row;
    double value;
    const char* key;
    raster::Config stored;
    const char* shown;
  } moves[] = {{&w().edge_fade, 12, "edge_fade_radius", 12, "12.0"},
               {&w().corner_radius, 37.0, "corner_radius", 37, "37"},
               {&w().corner_radius, 250, "corner_radius", 100, "100"},
               {&w().blend_strength, 0.5, "blend_strength", 0.5, "0.50"}};
  for (const auto& m : moves) {
    m.row->slider->cget("command").number_command()(m.value);
    EXPECT_EQ(config_[m.key], m.stored) << m.key;
    EXPECT_EQ(label(m.row->value_label), m.shown) << m.key;
  }
  // A photo held while the photo mode is off: the edge controls switch it on.
  EXPECT_TRUE(config_["use_uploaded_image"].get<bool>());
  // A lower bound, because several of the moves above could each report the change.
  EXPECT_GE(host_->mode_updates, 1);
  w().overlay_blend_menu->cget("command").text_command()("正常");
  EXPECT_EQ(config_["overlay_blend_mode"], "正常");
  w().overlay_blend_menu->cget("command").text_command()("干扰融合");
  EXPECT_EQ(config_["overlay_blend_mode"], "正片叠底");
  // Removing the photo hides the section and puts its values back.
  host_->photo.reset();
  panel_->hide_visual_effect_controls();
  panel_->reset_visual_effect_parameters();
  EXPECT_FALSE(packed(w().visual_effect_frame));
  EXPECT_EQ(config_["edge_fade_radius"], 0);
  // The corner radius goes back to 1, unlike the edge fade, which goes back to 0.
  EXPECT_EQ(config_["corner_radius"], 1);
  EXPECT_EQ(config_["blend_strength"], 1.0);
  // The reset picks the normal mode, not the mode the configuration held before the build.
  EXPECT_EQ(config_["overlay_blend_mode"], "正常");
  EXPECT_EQ(label(w().edge_fade.value_label), "0");
  EXPECT_EQ(label(w().corner_radius.value_label), "1");
  EXPECT_EQ(label(w().blend_strength.value_label), "1.00");
  EXPECT_EQ(w().overlay_blend_menu->get(), "正常");
}

TEST_F(DesignerPanelTest, BuildRulesAndCollapsing) {
  config_["outline_enabled"] = true;  // both display flags on: the outline gives way
  build();
  EXPECT_FALSE(config_["outline_enabled"].get<bool>());
  EXPECT_EQ(w().text_display_mode_cards.at("embed")->cget("fg_color").color().light(), "#dcfce7");
  EXPECT_EQ(label(w().pattern_line_embed_strength.value_label), "1.00");
  EXPECT_EQ(label(w().pattern_line_embed_darken.value_label), "0.25");
  EXPECT_EQ(label(w().strength_value_label), "1.0");
  EXPECT_FALSE(mapped(w().perspective_container));  // no photo
  // The quick row follows the configured type right after the build.
  EXPECT_EQ(quick(w(), "锯齿条纹")->cget("fg_color").color().light(), "#10B981");
  EXPECT_EQ(quick(w(), "抖动")->cget("fg_color").color().light(), "gray65");
  // The advanced card builds its sub-panels once, however often it is opened.
  const size_t sections = w().advanced_container->children().size();
  // The four sub-panels are counted before the card is first opened, so they already exist while
  // it is collapsed.
  EXPECT_EQ(sections, 4u);
  // Four presses are an even number, so the card ends collapsed as it began.
  for (int i = 0; i < 4; ++i) toggle_advanced();
  EXPECT_EQ(w().advanced_container->children().size(), sections);
  EXPECT_TRUE(panel_->advanced_collapsed());
  click(w().param_collapse_button, 10, 10);
  EXPECT_TRUE(panel_->param_collapsed());
  EXPECT_FALSE(packed(w().param_container));
  EXPECT_EQ(w().param_collapse_button->cget("text").text(), "展开 ▼");
  // Background brightness is kept within 30 to 200 and shown without decimals.
  for (auto [in, want] : {std::pair{250.0, 200.0}, {10.0, 30.0}, {87.6, 87.6}}) {
    // 250 is cut to 200 and 10 raised to 30, while 87.6 lies within the range and is stored with
    // its fraction.
    w().bg_cut_brightness.slider->cget("command").number_command()(in);
    EXPECT_EQ(config_["bg_cut_brightness"], want);
  }
  // The label belongs to the loop's last value: 87.6 is rounded to 88 for display only.
  EXPECT_EQ(label(w().bg_cut_brightness.value_label), "88");
}

// The text fragment tool's fragment and perspective cards and its canvas
// (corner handles, corner and text drags, the release) walked in the whole
// application under Xvfb, and the main road of the tool end to end. Events
// go to the real widgets and the real canvas; results are read back from the
// widgets, the canvas items, the configuration and the files; a picture of
// every step goes to the artifacts folder for a person to look at.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "imaging/codec.hpp"
#include "services/threads/async_processor.hpp"
#include "services/appearance/ui_theme.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "support/temp_dir.hpp"
#include "tools/text_fragment/core/perspective_quad.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace tf = kelvora::text_fragment;

namespace {

class TextFragmentCanvasTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  void open_tool() {
    ASSERT_NO_FATAL_FAILURE(start());
    click(nav_button("text_fragment_mosaic"));
    ASSERT_TRUE(pump_until([&] {
      tool_ = shown_tool<tf::TextFragmentMosaicModule>();
      return tool_ && tool_->current_image && !tool_->canvas.empty();
    }));
    ASSERT_TRUE(settled_after(0));
    ASSERT_TRUE(tool_->perspective_points.has_value());
  }
  bool idle() {
    for (const auto& s : tool_->pending_slots())
      if (s.find("timer") != std::string::npos && s != "handles_timer" && s != "canvas_retry_timer") return false;
    // The framework's own pass counts too: a request that came too soon
    // after the last pass waits for its retry, which is no timer of the tool.
    return services::async_processor().get_stats().pending_tasks == 0 && !tool_->bg_gen_running() &&
           !tool_->preview_work_pending();
  }
  bool settled_after(int adopted, double seconds = 30.0) {
    return pump_until([&] { return tool_->pictures_adopted() > adopted && idle(); }, seconds) && calm();
  }
  // Nothing started for a while: a request made with no delay leaves no timer to see.
  bool calm() {
    for (int round = 0; round < 100; ++round) {
      const int renders = tool_->renders_started();
      if (!pump_until([&] { return idle(); }, 30.0)) return false;
      // Quiet period after idle: a request made with no delay shows up only as a new render.
      pump_for(0.15);
      if (tool_->renders_started() == renders && idle()) return true;
    }
    return false;
  }
  tf::Config cfg() { return tool_->config.snapshot(); }

  // Where an image pixel is shown on the canvas, from the card's own last draw.
  cv::Point2d shown(cv::Point2d p) {
    const auto d = tool_->simple_preview->last_draw();
    const auto [iw, ih] = tf::canvas_size(cfg());
    return {d->x + p.x * d->width / iw, d->y + p.y * d->height / ih};
  }
  // The centres of the four handle discs on the canvas.
  std::vector<cv::Point2d> handle_centres() {
    std::vector<cv::Point2d> out;
    const std::string c = tool_->canvas;
    const std::vector<std::string> items = tk().split_list(tk().run({c, "find", "withtag", "tfm_handles"})).value();
    for (const auto& item : items) {
      if (tk().run({c, "type", item}) != "oval") continue;
      const std::vector<std::string> xy = tk().split_list(tk().run({c, "coords", item})).value();
      out.emplace_back((std::stod(xy[0]) + std::stod(xy[2])) / 2, (std::stod(xy[1]) + std::stod(xy[3])) / 2);
    }
    return out;
  }
  // Where the handle of an image point belongs: the fit of the whole canvas
  // widget, s = min(cw / iw, ch / ih), centred (the card's margin and zoom
  // do not enter).
  cv::Point2d handle_place(cv::Point2d p) {
    const double cw = std::stod(tk().run({"winfo", "width", tool_->canvas}));
    const double ch = std::stod(tk().run({"winfo", "height", tool_->canvas}));
    const auto [iw, ih] = tf::canvas_size(cfg());
    const double s = std::min(cw / iw, ch / ih);
    return {(cw - iw * s) / 2 + p.x * s, (ch - ih * s) / 2 + p.y * s};
  }
  bool handles_at_their_places() {
    const auto centres = handle_centres();
    if (centres.size() != 4) return false;
    for (int i = 0; i < 4; ++i) {
      const cv::Point2d want = handle_place((*tool_->perspective_points)[i]);
      if (std::fabs(centres[i].x - want.x) > 1 || std::fabs(centres[i].y - want.y) > 1) return false;
    }
    return true;
  }
  void press(cv::Point2d p) {
    tk().run({"event", "generate", tool_->canvas, "<ButtonPress-1>", "-x", int(std::lround(p.x)), "-y", int(std::lround(p.y))});
  }
  // The event loop runs between the motions of a drag, as under a user's
  // hand: everything that is due (events, idle work, timers whose time has
  // come) is handled before the next motion.
  void handle_what_is_due() {
    for (int n = 0; n < 10000 && tk().do_one_event(false); ++n) {
    }
  }
  void move(cv::Point2d p) {
    tk().run({"event", "generate", tool_->canvas, "<B1-Motion>", "-x", int(std::lround(p.x)), "-y", int(std::lround(p.y))});
    handle_what_is_due();
  }
  void release(cv::Point2d p) {
    tk().run({"event", "generate", tool_->canvas, "<ButtonRelease-1>", "-x", int(std::lround(p.x)), "-y", int(std::lround(p.y))});
  }
  void hover(cv::Point2d p) {
    tk().run({"event", "generate", tool_->canvas, "<Motion>", "-x", int(std::lround(p.x)), "-y", int(std::lround(p.y))});
  }
  // A whole drag with the event loop running between the motions.
  void drag(cv::Point2d from, cv::Point2d to, int steps = 6) {
    press(from);
    handle_what_is_due();
    for (int i = 1; i <= steps; ++i) move(from + (to - from) * (double(i) / steps));
    release(to);
  }
  bool tagged(const std::string& tag) { return !tk().run({tool_->canvas, "find", "withtag", tag}).empty(); }
  void step_picture(const std::string& step) { screenshot("text_fragment_road_" + step); }

  std::shared_ptr<tf::TextFragmentMosaicModule> tool_;
};

}  // namespace

TEST_F(TextFragmentCanvasTest, FragmentAndPerspectiveCards) {
  open_tool();
  const auto& w = tool_->widgets();
  // Defaults of the fragment card.
  EXPECT_FALSE(tool_->fragment_card.collapsed());
  EXPECT_EQ(w.fragment_type_menu->get(), "随机碎片");
  EXPECT_DOUBLE_EQ(w.fragment_size_slider->get(), 15.0);
  EXPECT_DOUBLE_EQ(w.fragment_spacing_slider->get(), 3.0);
  EXPECT_DOUBLE_EQ(w.fragment_randomness_slider->get(), 0.7);
  EXPECT_FALSE(w.enhance_switch->is_on());
  EXPECT_TRUE(w.fast_preview_switch->is_on());
  EXPECT_EQ(w.texture_mode_menu->get(), "关闭");
  const std::pair<const char*, double> compact[] = {
      {"unified_texture_strength", 0}, {"unified_direction_strength", 0}, {"unified_direction_angle", 15},
      {"unified_break_strength", 0},   {"unified_keep_edge", 0.65},       {"unified_roughness", 0},
      {"unified_chroma", 0}};
  for (const auto& [key, value] : compact) EXPECT_DOUBLE_EQ(w.unified_sliders.at(key)->get(), value) << key;

  // The perspective card starts collapsed, its rows built all the same.
  EXPECT_TRUE(tool_->perspective_card.collapsed());
  EXPECT_EQ(tk().run({"winfo", "ismapped", w.toggle_perspective_btn->path()}), "0");
  click(tool_->perspective_card.button());
  ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "ismapped", w.toggle_perspective_btn->path()}) == "1"; }));
  EXPECT_EQ(w.toggle_perspective_btn->cget("text").text(), "隐藏透视点");
  EXPECT_EQ(w.reset_perspective_btn->cget("text").text(), "重置透视");
  EXPECT_DOUBLE_EQ(w.rotation_z_slider->get(), 0.0);
  ASSERT_EQ(w.preset_buttons.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    const std::string info = tk().run({"grid", "info", w.preset_buttons[i]->path()});
    EXPECT_NE(info.find("-row " + std::to_string(i / 3)), std::string::npos) << info;
    EXPECT_NE(info.find("-column " + std::to_string(i % 3)), std::string::npos) << info;
  }

  // Presets: "旋转" after "重置" turns the quad 45°, "左倾" turns it back and sets the tilt.
  {
    const tf::Quad before = *tool_->perspective_points;
    const auto [iw, ih] = tf::canvas_size(cfg());
    click(w.preset_buttons[5]);
    EXPECT_DOUBLE_EQ(w.rotation_z_slider->get(), 45.0);
    const tf::Quad turned = *tool_->perspective_points;
    const auto expected = tf::rotate_quad(before, 45, iw, ih);
    EXPECT_NEAR(turned[0].x, (*expected)[0].x, 1e-6);
    EXPECT_NEAR(turned[0].y, (*expected)[0].y, 1e-6);
    click(w.preset_buttons[1]);
    EXPECT_NEAR((*tool_->perspective_points)[0].x, before[0].x, 1e-6);
    EXPECT_EQ(cfg()["rotation_y"].get<double>(), -30.0);
    EXPECT_EQ(cfg()["rotation_z"].get<double>(), 0.0);
    // Two resets give one quad.
    click(w.reset_perspective_btn);
    const tf::Quad once = *tool_->perspective_points;
    click(w.reset_perspective_btn);
    EXPECT_EQ(*tool_->perspective_points, once);
    ASSERT_TRUE(pump_until([&] { return idle(); }));
  }

  // Micro-text modes disable the four fragment controls, not the enhancement block.
  {
    const int adopted = tool_->pictures_adopted();
    choose(w.render_mode_menu, 1);
    ASSERT_TRUE(settled_after(adopted));
    for (const th::Widget* x : {static_cast<const th::Widget*>(w.fragment_type_menu),
                                static_cast<const th::Widget*>(w.fragment_size_slider),
                                static_cast<const th::Widget*>(w.fragment_spacing_slider),
                                static_cast<const th::Widget*>(w.fragment_randomness_slider)})
      EXPECT_EQ(state_of(x), "disabled");
    EXPECT_EQ(state_of(w.enhance_switch), "normal");
    EXPECT_EQ(state_of(w.texture_mode_menu), "normal");
    for (const auto& [key, slider] : w.unified_sliders) EXPECT_EQ(state_of(slider), "normal") << key;
  }
}

TEST_F(TextFragmentCanvasTest, HandlesGrabsAndDrags) {
  open_tool();
  // At zoom 1 and 2 the handles keep the fit of the whole canvas.
  ASSERT_TRUE(pump_until([&] { return handles_at_their_places(); }));
  tool_->simple_preview->set_zoom(2.0);
  ASSERT_TRUE(pump_until([&] { return tool_->simple_preview->last_draw()->width > 1200; }));
  hover({5, 5});
  EXPECT_TRUE(pump_until([&] { return handles_at_their_places(); }));
  tool_->simple_preview->set_zoom(1.0);
  ASSERT_TRUE(pump_until([&] { return tool_->simple_preview->last_draw()->width < 1200; }));
  hover({5, 5});
  ASSERT_TRUE(pump_until([&] { return handles_at_their_places(); }));

  // 30 px grabs a corner, 31 does not; where two zones overlap the lower index wins.
  const cv::Point2d c0 = handle_place((*tool_->perspective_points)[0]);
  EXPECT_EQ(tool_->get_perspective_point_at(c0.x + 30, c0.y + 30), 0);
  EXPECT_EQ(tool_->get_perspective_point_at(c0.x + 31, c0.y + 30), -1);
  {
    const tf::Quad kept = *tool_->perspective_points;
    tf::Quad close = kept;
    close[1] = close[0] + cv::Point2d(20, 0);
    tool_->perspective_points = close;
    EXPECT_EQ(tool_->get_perspective_point_at(handle_place(close[1]).x, handle_place(close[1]).y), 0);
    tool_->perspective_points = kept;
  }
  // The hand over a corner, the default elsewhere.
  hover(c0);
  EXPECT_EQ(tk().run({tool_->canvas, "cget", "-cursor"}), "hand2");
  hover(c0 + cv::Point2d(80, 80));
  EXPECT_EQ(tk().run({tool_->canvas, "cget", "-cursor"}), "");

  // With the handles hidden a press on a corner starts a text drag.
  {
    click(tool_->perspective_card.button());
    click(tool_->widgets().toggle_perspective_btn);
    EXPECT_EQ(tool_->widgets().toggle_perspective_btn->cget("text").text(), "显示透视点");
    press(c0);
    EXPECT_TRUE(tool_->dragging);
    EXPECT_FALSE(tool_->perspective_dragging);
    int adopted = tool_->pictures_adopted();
    release(c0);
    ASSERT_TRUE(settled_after(adopted));
    adopted = tool_->pictures_adopted();
    click(tool_->widgets().toggle_perspective_btn);
    ASSERT_TRUE(settled_after(adopted));
  }

  // A corner dragged out of the picture stays there; no render runs during the drag.
  {
    ASSERT_TRUE(calm());
    ASSERT_TRUE(tool_->prewarp_text);
    const cv::Point2d from = handle_place((*tool_->perspective_points)[0]);
    const cv::Point2d outside = handle_place({-40, -30});
    const uint64_t seq = tool_->bg_seq();
    const int renders = tool_->renders_started();
    const auto last_render = tool_->current_image;
    press(from);
    EXPECT_TRUE(tool_->perspective_dragging);
    for (int i = 1; i <= 5; ++i) move(from + (outside - from) * (i / 5.0));
    EXPECT_EQ(tool_->bg_seq(), seq);
    EXPECT_EQ(tool_->renders_started(), renders);
    EXPECT_TRUE(tagged("tfm_warp_overlay"));
    EXPECT_TRUE(tagged("tfm_handles"));
    EXPECT_GT(tool_->drag_frames_drawn(), 0);
    EXPECT_LT((*tool_->perspective_points)[0].x, 0.0);
    EXPECT_NEAR((*tool_->perspective_points)[0].x, -40, 2.0);
    const int adopted_before = tool_->pictures_adopted();
    const int frames_before = tool_->release_frames_shown();
    release(outside);
    // A render at the release and another 400 ms later.
    bool second_timer = false;
    for (const auto& s : tool_->pending_slots()) second_timer |= s == "release_render_timer";
    EXPECT_TRUE(second_timer);
    // The static frame is made on a worker; the drag's overlay stays until it comes.
    EXPECT_TRUE(tool_->release_frame_pending());
    ASSERT_TRUE(pump_until([&] { return !tool_->release_frame_pending(); }));
    // The release frame (shown when no render came first) has the text on the
    // new quad, not the picture as last rendered.
    if (tool_->release_frames_shown() > frames_before && tool_->pictures_adopted() == adopted_before) {
      cv::Mat diff;
      cv::absdiff(tool_->current_image->mat, last_render->mat, diff);
      EXPECT_GT(cv::countNonZero(diff.reshape(1)), 1000);
    }
    EXPECT_FALSE(tagged("tfm_warp_overlay"));
    EXPECT_TRUE(pump_until([&] { return tool_->renders_started() >= renders + 2 && idle(); }, 30.0));
    EXPECT_LT((*tool_->perspective_points)[0].x, 0.0);
  }

  // A text drag stores the pointer as a fraction of the whole canvas widget.
  {
    const auto [iw, ih] = tf::canvas_size(cfg());
    const cv::Point2d from = shown({iw * tool_->text_x, ih * tool_->text_y});
    const cv::Point2d to = shown({iw * 0.3, ih * 0.6});
    press(from);
    for (int i = 1; i <= 5; ++i) move(from + (to - from) * (i / 5.0));
    const double cw = std::stod(tk().run({"winfo", "width", tool_->canvas}));
    const double ch = std::stod(tk().run({"winfo", "height", tool_->canvas}));
    EXPECT_NEAR(tool_->text_x, std::lround(to.x) / cw, 1e-9);
    EXPECT_NEAR(tool_->text_y, std::lround(to.y) / ch, 1e-9);
    release(to);
    ASSERT_TRUE(pump_until([&] { return idle(); }, 30.0));
  }
}

TEST_F(TextFragmentCanvasTest, MainRoadEndToEnd) {
  open_tool();
  step_picture("1_sidebar");
  const auto& w = tool_->widgets();
  // Two lines of text.
  {
    const int adopted = tool_->pictures_adopted();
    const std::string box = w.text_textbox->text_path();
    tk().run({box, "delete", "1.0", "end"});
    tk().run({"clipboard", "clear"});
    tk().run({"clipboard", "append", "--", "Kelvora\n碎片文字"});
    tk().run({"focus", "-force", box});
    tk().run({"event", "generate", box, "<<Paste>>"});
    ASSERT_TRUE(pump_until([&] { return cfg()["text"] == "Kelvora\n碎片文字"; }));
    ASSERT_TRUE(settled_after(adopted));
    step_picture("2_two_lines");
  }
  // "蜂窝碎片".
  {
    const int adopted = tool_->pictures_adopted();
    choose(w.fragment_type_menu, 5);
    EXPECT_EQ(cfg()["fragment_type"], "蜂窝碎片");
    ASSERT_TRUE(settled_after(adopted));
    step_picture("3_hexagons");
  }
  // Enhancement on with "颗粒" at full strength.
  {
    int adopted = tool_->pictures_adopted();
    click(w.enhance_switch);
    EXPECT_EQ(cfg()["enhance_enabled"], true);
    choose(w.texture_mode_menu, 1);
    EXPECT_EQ(cfg()["unified_texture_mode"], "颗粒");
    th::Slider* strength = w.unified_sliders.at("unified_texture_strength");
    const int width = std::atoi(tk().run({"winfo", "width", strength->path()}).c_str());
    click(strength, width - 2, 8);
    EXPECT_GT(cfg()["unified_texture_strength"].get<double>(), 0.9);
    ASSERT_TRUE(settled_after(adopted));
    step_picture("4_grain");
  }
  ASSERT_TRUE(pump_until([&] { return handles_at_their_places() && tool_->prewarp_text; }));
  // A corner drag and a text drag.
  {
    int adopted = tool_->pictures_adopted();
    const cv::Point2d corner = handle_place((*tool_->perspective_points)[2]);
    drag(corner, corner + cv::Point2d(60, 40));
    ASSERT_TRUE(settled_after(adopted));
    step_picture("5_corner_drag");
    adopted = tool_->pictures_adopted();
    const auto [iw, ih] = tf::canvas_size(cfg());
    const cv::Point2d centre = shown({iw * tool_->text_x, ih * tool_->text_y});
    drag(centre, centre + cv::Point2d(-80, 50));
    ASSERT_TRUE(settled_after(adopted));
    EXPECT_LT(tool_->text_x, 0.5);
    step_picture("6_text_drag");
  }
  // Preset "旋转".
  {
    const int adopted = tool_->pictures_adopted();
    click(tool_->perspective_card.button());
    click(w.preset_buttons[5]);
    EXPECT_EQ(cfg()["rotation_z"].get<double>(), 45.0);
    ASSERT_TRUE(settled_after(adopted));
    step_picture("7_preset_rotate");
  }
  // PNG export: no handles in the file; the preview keeps its picture.
  {
    const auto out = dir_.path() / "road.png";
    dialogs_->save_answers = {out.string()};
    const size_t answered = boxes_.size();
    const auto shown = tool_->current_image;
    click(tool_->simple_preview->export_button);
    ASSERT_TRUE(pump_until([&] { return boxes_.size() > answered; }));
    EXPECT_EQ(boxes_.back(), "成功");
    auto saved = imaging::decode_image_file(out);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(imaging::write_image_file(*saved, kelvora::testing::artifacts_dir() / "text_fragment_road_export.png"));
    auto info_in = [](const std::string& appearance) {
      return ui::tk::parse_hex_colour(std::string(services::ui_theme::pick(services::ui_theme::INFO, appearance)))
          .value();
    };
    const auto info = info_in(th::get_appearance_mode());
    // Where the first corner's handle is drawn on the canvas: not in the file.
    const tf::Quad q = *tool_->perspective_points;
    const int hx = int(std::clamp(q[0].x, 0.0, 1199.0)), hy = int(std::clamp(q[0].y, 0.0, 799.0));
    EXPECT_NE(saved->mat.at<cv::Vec4b>(hy, hx), cv::Vec4b(info.r, info.g, info.b, 255));
    EXPECT_EQ(tool_->current_image, shown);
    step_picture("8_export");
    // In the dark appearance the handles' frame on the canvas takes the dark
    // appearance's colour.
    const int adopted = tool_->pictures_adopted();
    window_->change_appearance_mode_event("深色");
    tool_->update_preview();
    ASSERT_TRUE(settled_after(adopted));
    const auto dark_info = info_in("Dark");
    ASSERT_NE(dark_info, info);
    std::vector<ui::tk::Rgb> frames;
    const std::string c = tool_->canvas;
    for (const auto& item : tk().split_list(tk().run({c, "find", "withtag", "tfm_handles"})).value())
      if (tk().run({c, "type", item}) == "line")
        frames.push_back(ui::tk::parse_hex_colour(tk().run({c, "itemcget", item, "-fill"})).value());
    EXPECT_EQ(frames, std::vector<ui::tk::Rgb>{dark_info});
    window_->change_appearance_mode_event("浅色");
    tk().update();
  }
  // "纹理映射".
  {
    const int adopted = tool_->pictures_adopted();
    choose(w.render_mode_menu, 1);
    ASSERT_TRUE(settled_after(adopted));
    step_picture("9_texture_mapping");
  }
  // A generated backdrop, then removed.
  {
    const auto path = dir_.path() / "backdrop.png";
    ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(1000, 700), path));
    dialogs_->file_answers = {{path.string()}};
    int adopted = tool_->pictures_adopted();
    click(w.upload_button);
    ASSERT_TRUE(pump_until([&] { return cfg()["use_uploaded_image"] == true; }));
    ASSERT_TRUE(settled_after(adopted));
    step_picture("10_backdrop");
    adopted = tool_->pictures_adopted();
    click(w.clear_bg_button);
    ASSERT_TRUE(settled_after(adopted));
    EXPECT_EQ(cfg()["use_uploaded_image"], false);
    screenshot_light_and_dark("text_fragment_road_11_backdrop_removed");
  }
}

// The window keeps answering through a corner drag's release: the static
// frame is made on a worker and posted back, so a 100 ms heartbeat goes on.
TEST_F(TextFragmentCanvasTest, TheWindowAnswersThroughADragRelease) {
  open_tool();
  ASSERT_TRUE(calm());
  ASSERT_TRUE(tool_->prewarp_text);
  kelvora::testing::TclHeartbeat heartbeat(tk());
  const cv::Point2d from = handle_place((*tool_->perspective_points)[2]);
  const cv::Point2d to = from + cv::Point2d(-80, -50);
  press(from);
  ASSERT_TRUE(tool_->perspective_dragging);
  for (int i = 1; i <= 5; ++i) move(from + (to - from) * (i / 5.0));
  heartbeat.restart_gap();
  const int ticks_before = heartbeat.ticks();
  const int requested = tool_->release_frames_requested();
  const auto released_at = std::chrono::steady_clock::now();
  release(to);
  const double handler_ms = seconds_since(released_at) * 1000.0;
  EXPECT_EQ(tool_->release_frames_requested(), requested + 1);
  EXPECT_TRUE(tool_->release_frame_pending());  // not made inside the handler
  ASSERT_TRUE(pump_until([&] { return !tool_->release_frame_pending(); }));
  ASSERT_TRUE(calm());
  const int ticks = heartbeat.ticks() - ticks_before;
  std::printf("[ fragment release ] handler %.1f ms; heartbeat: %d ticks until settled, largest gap %d ms\n",
              handler_ms, ticks, heartbeat.largest_gap_ms());
  // The follow-up render 400 ms after the release alone spans several beats.
  EXPECT_GE(ticks, 3);
  EXPECT_FALSE(tagged("tfm_warp_overlay"));
  EXPECT_TRUE(handles_at_their_places());

  // A press before the frame comes makes it stale: it is never shown.
  const cv::Point2d back = handle_place((*tool_->perspective_points)[2]);
  press(back);
  for (int i = 1; i <= 3; ++i) move(back + cv::Point2d(10.0 * i, 5.0 * i));
  const int shown_before = tool_->release_frames_shown();
  release(back + cv::Point2d(30, 15));
  press(back + cv::Point2d(30, 15));
  EXPECT_FALSE(tool_->release_frame_pending());
  ASSERT_TRUE(pump_until([] { return services::async_processor().get_stats().pending_tasks == 0; }));
  // Quiet period after the stale frame's work has ended: it is not shown later either.
  pump_for(0.5);
  EXPECT_EQ(tool_->release_frames_shown(), shown_before);
  release(back + cv::Point2d(30, 15));
  ASSERT_TRUE(pump_until([&] { return !tool_->release_frame_pending(); }));
  ASSERT_TRUE(calm());
}

// On a 1000 x 600 canvas the default 1200 x 800 output is fitted at
// s = min(1000 / 1200, 600 / 800) = 0.75 with (50, 0) as its offset: the
// corner (100, 100) is drawn at (125, 75), and a press within 30 px of that
// place both ways grabs it while one 31 px away starts a text drag.
TEST_F(TextFragmentCanvasTest, OnA1000By600CanvasTheCornerSitsAtTheFitOfTheWholeCanvas) {
  open_tool();
  const auto [iw, ih] = tf::canvas_size(cfg());
  ASSERT_EQ(iw, 1200);
  ASSERT_EQ(ih, 800);
  // The main window sized so that the preview canvas is 1000 x 600.
  auto canvas_is = [&](int w, int h) {
    return std::stoi(tk().run({"winfo", "width", tool_->canvas})) == w &&
           std::stoi(tk().run({"winfo", "height", tool_->canvas})) == h;
  };
  for (int round = 0; round < 6 && !canvas_is(1000, 600); ++round) {
    const int cw = std::stoi(tk().run({"winfo", "width", tool_->canvas}));
    const int ch = std::stoi(tk().run({"winfo", "height", tool_->canvas}));
    const int ww = std::stoi(tk().run({"winfo", "width", "."}));
    const int wh = std::stoi(tk().run({"winfo", "height", "."}));
    tk().run({"wm", "geometry", ".", std::to_string(ww + 1000 - cw) + "x" + std::to_string(wh + 600 - ch)});
    pump_until([&] { return std::stoi(tk().run({"winfo", "width", "."})) == ww + 1000 - cw; }, 5.0);
    tk().update();
  }
  ASSERT_TRUE(canvas_is(1000, 600));
  ASSERT_TRUE(calm());

  tool_->perspective_points =
      tf::Quad{cv::Point2d(100, 100), cv::Point2d(1100, 100), cv::Point2d(1100, 700), cv::Point2d(100, 700)};
  hover({600, 500});  // the pointer's motion redraws the handles
  const auto centres = handle_centres();
  ASSERT_EQ(centres.size(), 4u);
  EXPECT_DOUBLE_EQ(centres[0].x, 125.0);
  EXPECT_DOUBLE_EQ(centres[0].y, 75.0);
  EXPECT_DOUBLE_EQ(centres[2].x, 875.0);
  EXPECT_DOUBLE_EQ(centres[2].y, 525.0);

  // Presses alternate between two corners: two presses a few pixels apart in
  // quick succession would make a double click (the card's zoom reset).
  struct Press {
    int corner;
    double dx, dy;
    bool grabs;
  } presses[] = {{0, 30, 30, true},  {2, -30, -30, true}, {0, 28, 0, true},  {2, 31, 0, false},
                 {0, -31, 0, false}, {2, 0, 31, false},   {0, 0, -31, false}, {2, -31, 0, false},
                 {0, 31, 0, false}};
  const cv::Point2d place[] = {{125, 75}, {}, {875, 525}};
  for (const Press& p : presses) {
    SCOPED_TRACE(std::to_string(p.corner) + ": " + std::to_string(p.dx) + ", " + std::to_string(p.dy));
    const cv::Point2d at = place[p.corner] + cv::Point2d(p.dx, p.dy);
    press(at);
    EXPECT_EQ(tool_->perspective_dragging, p.grabs);
    EXPECT_EQ(tool_->perspective_drag_point_index, p.grabs ? p.corner : -1);
    EXPECT_EQ(tool_->dragging, !p.grabs);
    release(at);
  }
  EXPECT_EQ((*tool_->perspective_points)[0], cv::Point2d(100, 100));
  EXPECT_EQ((*tool_->perspective_points)[2], cv::Point2d(1100, 700));
  ASSERT_TRUE(calm());

  // A corner dragged to (185, 135) on the canvas lands at ((185 - 50) / 0.75, 135 / 0.75).
  drag({125, 75}, {185, 135});
  EXPECT_NEAR((*tool_->perspective_points)[0].x, 180.0, 1e-9);
  EXPECT_NEAR((*tool_->perspective_points)[0].y, 180.0, 1e-9);
  ASSERT_TRUE(calm());
}

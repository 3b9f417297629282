// The recorder window's rules as tables, and the window itself on a fake
// screen: a refused start, and a capture that ends before its first frame;
// in the whole application, the window closed while its boxes are up.
#include "tools/gif_recorder/window/gif_recorder_window.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "shell/app_road_fixture.hpp"
#include "imaging/gif_animation.hpp"
#include "support/message_box_driver.hpp"
#include "support/temp_dir.hpp"
#include "support/x_threads.hpp"
#include "tools/gif_recorder/core/fake_screen.hpp"
#include "tools/gif_recorder/window/gif_recorder_window_rules.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/message_box.hpp"
#include "ui/themed/theme.hpp"

using namespace kelvora;
using namespace kelvora::shell;
using namespace kelvora::gif_recorder;
namespace th = kelvora::ui::themed;

TEST(GifRecorderWindowRules, SizeTextStatusLineButtonsAndLooks) {
  struct Size {
    std::optional<uintmax_t> bytes;
    const char* text;
  };
  for (const Size c : {Size{std::nullopt, ""}, {0, "0 KB"}, {1536, "2 KB"}, {1023 * 1024, "1023 KB"},
                       {1024 * 1024, "1.00 MB"}, {1536 * 1024, "1.50 MB"}})
    EXPECT_EQ(gif_recorder::size_text(c.bytes), c.text);

  struct Status {
    bool deps, area, recording;
    int frames;
    gif_recorder::StatusLine line;
  };
  const Status statuses[] = {
      {false, true, true, 5, {"依赖库未安装", "❌"}},
      {true, false, true, 5, {"请选择录制区域", "⚪"}},
      {true, true, true, 5, {"正在录制...", "🔴"}},
      {true, true, false, 7, {"录制完成，共 7 帧", "✅"}},
      {true, true, false, 0, {"就绪", "✅"}},
  };
  for (const auto& c : statuses) {
    gif_recorder::GifRecorderStatus s;
    s.dependencies_ok = c.deps;
    if (c.area) s.record_area = gif_recorder::RecordArea{0, 0, 10, 10};
    s.recording = c.recording;
    s.frame_count = c.frames;
    EXPECT_EQ(gif_recorder::status_from(s), c.line) << c.line.text;
  }

  EXPECT_EQ(gif_recorder::buttons_for("idle"), (gif_recorder::ButtonStates{true, "🎬 开始", false, false}));
  EXPECT_EQ(gif_recorder::buttons_for("recording"), (gif_recorder::ButtonStates{false, "🎬 开始", true, false}));
  EXPECT_EQ(gif_recorder::buttons_for("stopped"), (gif_recorder::ButtonStates{true, "🎬 重新录制", false, true}));

  struct Look {
    const char* indicator;
    gif_recorder::IndicatorLook look;
  };
  const Look looks[] = {
      {"🔴", {"#DC2626", "#F87171", "🔴 正在录制 - GIF录制"}}, {"💾", {"#7C3AED", "#A78BFA", "💾 正在保存 - GIF录制"}},
      {"✅", {"#16A34A", "#4ADE80", "🎬 GIF录制"}},            {"🎯", {"#059669", "#34D399", "🎬 GIF录制"}},
      {"👁️", {"#0D9488", "#2DD4BF", "🎬 GIF录制"}},           {"❌", {"#DC2626", "#F87171", "🎬 GIF录制"}},
      {"⏹️", {"#64748b", "#94a3b8", "🎬 GIF录制"}},           {"⚪", {"#64748b", "#94a3b8", "🎬 GIF录制"}},
  };
  for (const auto& c : looks) EXPECT_EQ(gif_recorder::look_for(c.indicator), c.look) << c.indicator;

  EXPECT_EQ(gif_recorder::duration_seconds("5 秒"), 5);
  EXPECT_EQ(gif_recorder::duration_seconds("不限"), 0);
  EXPECT_EQ(gif_recorder::duration_seconds("7 秒"), 0);
  EXPECT_EQ(gif_recorder::position_key("正中央"), "center");
  EXPECT_EQ(gif_recorder::position_key("别处"), "bottom_right");
  EXPECT_EQ(gif_recorder::pixels_label(20.0), "20px");
  EXPECT_EQ(gif_recorder::percent_label(0.8), "80%");
  EXPECT_EQ(gif_recorder::percent_label(0.2), "20%");
  EXPECT_EQ(gif_recorder::percent_label(1.0), "100%");
}

TEST(GifRecorderWindowRules, HeightFitsTheWorkAreaAndWidthStaysInBounds) {
  struct Case {
    const char* name;
    double scale;
    std::optional<int> work, screen;
    int req_w, req_h, current_w;
    gif_recorder::WindowFit fit;
  };
  const Case cases[] = {
      {"fits", 1.0, 1040, 1080, 300, 700, 340, {340, 736, 320, 736}},
      {"small work area", 1.0, 600, 1080, 300, 900, 340, {340, 576, 320, 576}},
      {"tiny work area", 1.0, 200, 1080, 300, 900, 340, {340, 340, 320, 340}},
      {"no work area", 1.0, std::nullopt, 700, 300, 900, 340, {340, 640, 320, 640}},
      {"nothing known", 1.0, std::nullopt, std::nullopt, 300, 2000, 340, {340, 900, 320, 900}},
      {"short content", 1.0, 1040, 1080, 300, 100, 340, {340, 300, 320, 300}},
      {"wide content", 1.0, 1040, 1080, 700, 500, 340, {480, 536, 320, 536}},
      {"scale 2", 2.0, 1200, 1200, 800, 1400, 300, {424, 576, 320, 576}},
      {"bad scale", 0.0, 1040, 1080, 300, 700, 100, {324, 736, 320, 736}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gif_recorder::fit_window(c.scale, c.work, c.screen, c.req_w, c.req_h, c.current_w), c.fit) << c.name;
}

namespace {

class GifRecorderWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(kelvora::testing::start_themed_tk(tk_));
    root_ = th::Window::root(*tk_);
    screen_ = std::make_shared<kelvora::testing::FakeScreen>(800, 600);
    GifRecorderWindowOptions o;
    o.screen = screen_;
    o.dialogs = [this]() -> ui::DialogService& { return dialogs_; };
    o.home = home_.path().string();
    o.work_area = [] { return std::optional<platform::WorkArea>(platform::WorkArea{0, 0, 1920, 1040}); };
    window_ = GifRecorderWindow::create(*root_, o);
  }
  void TearDown() override {
    window_.reset();
    root_.reset();
    tk_.reset();
  }
  bool pump_until(const std::function<bool()>& done, double seconds = 20) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      tk_->update();
      if (done()) return true;
    }
    return false;
  }
  void click(th::Widget* w) {
    tk_->run({"event", "generate", w->path(), "<ButtonPress-1>", "-x", 5, "-y", 5});
    tk_->run({"event", "generate", w->path(), "<ButtonRelease-1>", "-x", 5, "-y", 5});
    tk_->update();
  }
  std::vector<std::string> message_texts() {
    std::vector<std::string> out;
    for (const auto& m : dialogs_.messages()) out.push_back(m.message.title + "/" + m.message.message);
    return out;
  }

  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<th::Window> root_;
  kelvora::testing::TempDir home_;
  ui::ScriptedDialogService dialogs_;
  std::shared_ptr<kelvora::testing::FakeScreen> screen_;
  std::shared_ptr<GifRecorderWindow> window_;
};

}  // namespace

TEST_F(GifRecorderWindowTest, StartWithoutAnAreaIsRefusedAndAFailingFirstGrabEndsTheRecording) {
  const auto& c = window_->controls();
  EXPECT_EQ(tk_->run({"wm", "title", window_->path()}), "🎬 GIF录制");
  EXPECT_EQ(window_->status_text(), "请选择录制区域");
  EXPECT_EQ(window_->area_text(), "📏 未选择录制区域");
  EXPECT_EQ(window_->preview_text(), "📷 选择区域后显示预览");

  click(c.start);
  EXPECT_EQ(message_texts(), (std::vector<std::string>{"警告/请先选择录制区域"}));
  EXPECT_EQ(window_->recording_status(), "idle");
  EXPECT_EQ(c.start->cget("state").text(), "normal");
  EXPECT_EQ(c.stop->cget("state").text(), "disabled");
  EXPECT_EQ(c.save->cget("state").text(), "disabled");

  // Whole screen: the area line and the preview of one grab.
  click(c.fullscreen);
  // Wait for the preview's own line under the picture. The status line says "预览已更新" only until the
  // once-a-second status poll writes the idle line over it, and a slow machine can reach that poll
  // within the click, so either line is right here.
  ASSERT_TRUE(pump_until([&] { return window_->preview_info_text() == "区域 0,0 | 800x600"; }))
      << window_->preview_info_text();
  EXPECT_EQ(window_->area_text(), "📏 区域: 0, 0 | 尺寸: 800 x 600");
  EXPECT_TRUE(window_->preview_has_image());
  EXPECT_THAT(window_->status_text(), ::testing::AnyOf("预览已更新 | 800x600", "就绪"));

  // The recording's first grab fails. It waits at the gate until the window
  // has been read, so the failure cannot end the recording first.
  screen_->fail_at = screen_->grabs.load();
  screen_->close_gate();
  click(c.start);
  EXPECT_EQ(window_->recording_status(), "recording");
  EXPECT_EQ(tk_->run({"wm", "title", window_->path()}), "🔴 正在录制 - GIF录制");
  screen_->open_gate();
  ASSERT_TRUE(pump_until([&] { return window_->status_text() == "录制失败，未捕获到画面"; }))
      << window_->status_text();
  EXPECT_EQ(window_->indicator(), "❌");
  EXPECT_EQ(window_->recording_status(), "stopped");
  EXPECT_EQ(c.start->cget("state").text(), "normal");
  EXPECT_EQ(c.start->cget("text").text(), "🎬 重新录制");
  EXPECT_EQ(c.stop->cget("state").text(), "disabled");
  // Nothing to save.
  click(c.save);
  EXPECT_EQ(message_texts().back(), "警告/没有录制内容可保存");
  // The next recording works and its frame counter arrives through the window's own queue.
  click(c.start);
  ASSERT_TRUE(pump_until([&] { return window_->frame_counter_text() != "帧数: 0"; }));
  click(c.stop);
  EXPECT_EQ(window_->recording_status(), "stopped");
  // A slow machine may reach the recording's own end before the stop arrives.
  ASSERT_TRUE(pump_until([&] {
    const std::string s = window_->status_text();
    return s.rfind("录制已停止，共 ", 0) == 0 || s.rfind("录制完成，共 ", 0) == 0;
  })) << window_->status_text();
  EXPECT_EQ(c.save->cget("state").text(), "normal");
}

TEST_F(GifRecorderWindowTest, SettingsOpenTheWatermarkSectionAndFitTheHeight) {
  const auto& c = window_->controls();
  EXPECT_EQ(c.text_size_value->cget("text").text(), "20px");
  EXPECT_EQ(c.text_opacity_value->cget("text").text(), "100%");
  EXPECT_EQ(c.picture_size_value->cget("text").text(), "20%");
  EXPECT_EQ(c.picture_opacity_value->cget("text").text(), "80%");
  EXPECT_EQ(c.text_entry->get(), "Kelvora");
  EXPECT_EQ(c.duration->get(), "不限");
  EXPECT_EQ(c.fps_value->cget("text").text(), "24");
  EXPECT_EQ(tk_->run({"winfo", "ismapped", c.watermark_section->path()}), "0");
  click(c.settings);
  ASSERT_TRUE(pump_until([&] { return tk_->run({"winfo", "ismapped", c.watermark_section->path()}) == "1"; }));
  EXPECT_EQ(c.settings->cget("text").text(), "⚙️ 设置  ▴");
  EXPECT_TRUE(window_->settings_expanded());
  const int height = std::stoi(tk_->run({"winfo", "height", window_->path()}));
  EXPECT_LE(height, 1040 - 24);
  click(c.settings);
  EXPECT_EQ(c.settings->cget("text").text(), "⚙️ 设置  ▾");
}

namespace {

// The recorder opened from the sidebar of the whole application, with the
// real message boxes (nobody answers them but the test) and a GIF writer
// that holds every save until the test lets it go.
class GifRecorderWindowBoxTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    let_saves_finish();  // a failed test must not leave the save thread waiting
    recorder_.reset();
    AppRoadTest::TearDown();
  }
  void open_recorder() {
    window_dialogs_ = std::make_shared<ui::TkDialogService>();
    *boxes_alive_ = false;
    std::shared_future<void> go = saves_go_.get_future().share();
    start([this, go](shell::MainWindowOptions& o) {
      o.recorder_window.home = home_.path().string();
      o.recorder_window.screen = screen_;
      o.recorder_window.gif_writer = [go](std::FILE* f, const std::vector<imaging::ImagePtr>& frames,
                                          const std::vector<int>& delays, int colors, int loop) {
        go.wait();
        return imaging::write_shared_palette_gif(f, frames, delays, {colors, loop});
      };
    });
    click(window_->sidebar_button("btn_gif_recorder_core"));
    recorder_ = window_->gif_recorder();
    ASSERT_TRUE(recorder_);
    ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "viewable", recorder_->path()}) == "1"; }));
  }
  void let_saves_finish() {
    if (!saves_released_) saves_go_.set_value();
    saves_released_ = true;
  }
  // The window manager's close box of the recorder, as a click on it calls it.
  void press_recorder_close_box() {
    const std::string cmd = tk().run({"wm", "protocol", recorder_->path(), "WM_DELETE_WINDOW"});
    ASSERT_FALSE(cmd.empty());
    tk().run({cmd});
  }

  kelvora::testing::TempDir home_;
  std::shared_ptr<kelvora::testing::FakeScreen> screen_ = std::make_shared<kelvora::testing::FakeScreen>(320, 180);
  std::promise<void> saves_go_;
  bool saves_released_ = false;
  std::shared_ptr<GifRecorderWindow> recorder_;
};

}  // namespace

// A click on "保存" while a save runs puts up the "提示" box (the button is
// disabled during a save; a recording started and stopped meanwhile enables
// it again); the save ends meanwhile and its "成功" box comes over it; the
// user closes the recorder through the window manager. Both boxes go with
// the window (they used to stay on the screen over the main window, their
// owner gone), and the main window is free to use again.
TEST_F(GifRecorderWindowBoxTest, ClosingTheRecorderTakesItsOpenBoxesAlong) {
  ASSERT_NO_FATAL_FAILURE(open_recorder());
  const auto& c = recorder_->controls();
  click(c.fullscreen);
  click(c.start);
  ASSERT_TRUE(pump_until([&] { return recorder_->recorder()->get_status().frame_count >= 2; }));
  click(c.stop);
  click(c.save);
  ASSERT_TRUE(recorder_->saving());
  click(c.start);
  click(c.stop);
  ASSERT_EQ(recorder_->recording_status(), "stopped");
  ASSERT_EQ(c.save->cget("state").text(), "normal");
  ASSERT_TRUE(recorder_->saving());

  std::string hint_box, done_box;
  std::vector<std::string> titles, left_after_close;
  bool recorder_gone = false;
  kelvora::testing::MessageBoxDriver hint(tk(), [&](th::MessageBox& box) {
    hint_box = box.path();
    titles.push_back(tk().run({"wm", "title", box.path()}));
    // Inside the box's own wait: the save ends and says so in a box of its own.
    kelvora::testing::MessageBoxDriver done(tk(), [&](th::MessageBox& inner) {
      done_box = inner.path();
      titles.push_back(tk().run({"wm", "title", inner.path()}));
      press_recorder_close_box();
      recorder_gone = tk().run({"winfo", "exists", recorder_->path()}) == "0";
      for (const auto& b : {hint_box, done_box})
        if (tk().run({"winfo", "exists", b}) == "1") left_after_close.push_back(b);
    });
    let_saves_finish();
    pump_until([&] { return done.acted() && !recorder_->saving(); }, 60);
  });
  click(c.save);
  EXPECT_TRUE(hint.acted());
  EXPECT_EQ(titles, (std::vector<std::string>{"提示", "成功"}));
  EXPECT_TRUE(recorder_gone);
  EXPECT_TRUE(left_after_close.empty()) << left_after_close.size() << " box(es) stayed after the close";
  EXPECT_EQ(th::MessageBox::innermost(), nullptr);
  EXPECT_EQ(tk().run({"grab", "current"}), "");
  EXPECT_EQ(tk().run({"winfo", "viewable", "."}), "1");
  // The save itself was not lost.
  EXPECT_TRUE(std::filesystem::exists(recorder_->last_saved_file())) << recorder_->last_saved_file();
}

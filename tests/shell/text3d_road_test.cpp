// The 3D text tool walked as a user walks it in the whole application under
// Xvfb: the sidebar button shows the intro, export before a render says
// there is nothing to save, the typed text renders through the real worker
// program into the picture, an unchanged second press reuses it, the single
// export writes an RGBA PNG, Ctrl+Shift+G writes the turning GIF, and the
// shortcut does nothing while another tool is shown. Pictures of the window
// go to the artifacts folder. A second test runs a preview render and a GIF
// export at once (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "imaging/codec.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "support/gif_reader.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/text_3d/core/gif_export.hpp"
#include "tools/text_3d/text_3d_module.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace fs = std::filesystem;

#ifndef KELVORA_TEXT3D_WORKER
#define KELVORA_TEXT3D_WORKER ""
#endif

namespace {

class Text3DRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    *boxes_alive_ = false;
    if (window_)
      pump_until([&] { return !tool_ || (!tool_->render_running() && !tool_->gif_export_running()); }, 120.0);
    tool_.reset();
    AppRoadTest::TearDown();
  }

  // The tool as the application builds it, its files in the test's folder and
  // its worker the one built beside the tests (none in the sanitizer tree: the
  // render then runs inside the application).
  void start(text_3d::LaunchOrder order = text_3d::LaunchOrder::worker_program_first) {
    fs::create_directories(dir_ / "tmp");
    tools::module_factories()["text_3d_renderer"] = [this, order](const std::string& d, const std::string& f,
                                                                    tools::ModuleHostWindow& win) {
      text_3d::LaunchSettings s;
      s.order = order;
      s.worker_program = std::string(KELVORA_TEXT3D_WORKER).empty() ? dir_ / "no_worker" : held_worker();
      s.temp_dir = dir_ / "tmp";
      auto m = tools::BaseAlgorithmModule::create<text_3d::Text3DRendererModule>(d, f, win, s);
      return std::static_pointer_cast<tools::HostedModule>(m);
    };
    AppRoadTest::start();
  }

  // The worker program behind a gate: while the hold file exists a launch
  // waits for it to go, so a test can watch the window while a job is under
  // way however fast the machine makes it.
  fs::path held_worker() {
    const fs::path script = dir_ / "held_worker.sh";
    std::FILE* f = std::fopen(script.c_str(), "w");
    if (!f) return fs::path(KELVORA_TEXT3D_WORKER);
    std::fprintf(f, "#!/bin/sh\nwhile [ -e '%s' ]; do sleep 0.01; done\nexec '%s' \"$@\"\n", hold_file().c_str(),
                 KELVORA_TEXT3D_WORKER);
    std::fclose(f);
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  fs::path hold_file() const { return dir_ / "hold_worker"; }
  bool worker_held() const { return !std::string(KELVORA_TEXT3D_WORKER).empty(); }

  // The sidebar button of the tool, and the tool it shows.
  void open_tool() {
    tk().run({"event", "generate", nav_button("text_3d_renderer")->path(), "<Button-1>", "-x", 5, "-y", 5});
    ASSERT_TRUE(pump_until([&] {
      tool_ = shown_tool<text_3d::Text3DRendererModule>();
      return tool_ && window_->status_label_text() == "🧊 3D文字渲染已就绪";
    }));
  }
  // Types into the text box over what it held, again when another program on
  // the display took the keys.
  bool type_text(const std::string& text) {
    return type_into(tool_->widgets().text_box->text_path(), text,
                     [this] { return tool_->config.value<std::string>("text", ""); });
  }
  bool wait_render_done(int renders_before, double seconds = 120.0) {
    return pump_until(
        [&] {
          return tool_->renders_started() > renders_before && !tool_->render_running() &&
                 window_->status_label_text() == "✅ 渲染完成";
        },
        seconds);
  }
  // R + G + B of the card picture's top-left pixel, as Tk holds it.
  int card_corner_brightness() {
    const auto& card = tool_->simple_preview;
    if (!card || card->image_item().empty()) return -1;
    const std::string photo = tk().run({card->canvas(), "itemcget", card->image_item(), "-image"});
    int r = 0, g = 0, b = 0;
    std::sscanf(tk().run({photo, "get", 2, 2}).c_str(), "%d %d %d", &r, &g, &b);
    return r + g + b;
  }
  void shortcut_g() {
    tk().run({"focus", "-force", tool_->widgets().text_box->text_path()});
    tk().run({"event", "generate", tool_->widgets().text_box->text_path(), "<Control-Shift-KeyPress-G>"});
  }

  std::shared_ptr<text_3d::Text3DRendererModule> tool_;
};

}  // namespace

TEST_F(Text3DRoadTest, FromTheSidebarToPictureExportAndTurningGif) {
  start();
  open_tool();
  // The intro before the first render: on the card, not the tool's picture.
  EXPECT_TRUE(tool_->intro_preview_active());
  EXPECT_EQ(tool_->current_image, nullptr);
  EXPECT_EQ(tool_->widgets().render_button->cget("text").text(), "▶ 开始渲染3D文字");
  EXPECT_EQ(tool_->widgets().text_box->get(), "Kelvora");
  screenshot("text3d_tool_intro_light");
  // A switch to the dark appearance while the intro is shown draws it again
  // in the dark colours; so does showing the tool again.
  const int light_corner = card_corner_brightness();
  th::set_appearance_mode("dark");
  tk().update();
  EXPECT_LT(card_corner_brightness(), light_corner / 2);
  tk().run({"event", "generate", nav_button("raster_interference")->path(), "<Button-1>", "-x", 5, "-y", 5});
  ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }, 60.0));
  open_tool();
  EXPECT_TRUE(tool_->intro_preview_active());
  EXPECT_LT(card_corner_brightness(), light_corner / 2);
  screenshot("text3d_tool_intro_dark");

  // Nothing of the user's to export yet: a warning, no save dialog.
  click(tool_->export_button);
  ASSERT_TRUE(pump_until([&] { return saw_box("提示"); }));
  for (const auto& r : dialogs_->records) EXPECT_NE(r.kind, "save_file");

  // "文本颜色" asks the main window's dialog service over the main window;
  // a cancel keeps the colour, a choice is stored and shown on the button.
  dialogs_->color_answers = {"", "#E02020"};
  click(tool_->widgets().color_button);
  EXPECT_EQ(tool_->config.value<std::string>("text_color", ""), "#FF4444");
  click(tool_->widgets().color_button);
  ASSERT_EQ(dialogs_->records.back().kind, "color");
  EXPECT_EQ(dialogs_->records.back().color.title, "选择文本颜色");
  EXPECT_EQ(dialogs_->records.back().color.initial_color, "#FF4444");
  EXPECT_EQ(dialogs_->records.back().color.parent, ".");
  EXPECT_EQ(tool_->config.value<std::string>("text_color", ""), "#E02020");

  // Type, render: the picture comes through the worker program.
  ASSERT_TRUE(type_text("Hi3D"));
  const int before = tool_->renders_started();
  click(tool_->widgets().render_button);
  EXPECT_EQ(tool_->widgets().render_button->cget("text").text(), "⏳ 正在渲染中…");
  ASSERT_TRUE(wait_render_done(before)) << window_->status_label_text();
  ASSERT_NE(tool_->current_image, nullptr);
  const auto& picture = *tool_->current_image;
  EXPECT_EQ(picture.mode, imaging::Mode::RGBA);
  EXPECT_GT(picture.width(), 600);
  EXPECT_EQ(picture.mat.at<cv::Vec4b>(0, 0)[3], 0);  // transparent around the text
  int red = 0;
  for (int y = 0; y < picture.height(); y += 4)
    for (int x = 0; x < picture.width(); x += 4) {
      const auto p = picture.mat.at<cv::Vec4b>(y, x);
      if (p[3] == 255 && p[0] > 2 * p[1] && p[0] > 2 * p[2]) ++red;
    }
  EXPECT_GT(red, 50);  // lit faces in the text colour
  EXPECT_FALSE(tool_->intro_preview_active());
  EXPECT_EQ(tool_->widgets().render_button->cget("text").text(), "▶ 开始渲染3D文字");
  screenshot("text3d_tool_rendered_dark");
  th::set_appearance_mode("light");
  kelvora::testing::run_due_events(tk());  // what the switch queued, before the picture
  screenshot("text3d_tool_rendered_light");

  // An unchanged second press shows the same picture without rendering.
  const auto first = tool_->current_image;
  click(tool_->widgets().render_button);
  EXPECT_EQ(window_->status_label_text(), "✅ 参数未变，已直接复用上次渲染结果");
  EXPECT_EQ(tool_->renders_started(), before + 1);
  EXPECT_EQ(tool_->current_image, first);

  // Single export through the save dialog: the picture as an RGBA PNG.
  const fs::path png = dir_ / "text3d.png";
  dialogs_->save_answers.push_back(png.string());
  click(tool_->export_button);
  ASSERT_TRUE(pump_until([&] { return saw_box("成功"); }, 30.0));
  auto saved = imaging::decode_image_file(png);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->mode, imaging::Mode::RGBA);
  EXPECT_EQ(saved->width(), picture.width());

  // Ctrl+Shift+G while typing in the text box: the turning GIF.
  const fs::path gif = kelvora::testing::artifacts_dir() / "text3d_turning.gif";
  fs::remove(gif);
  dialogs_->save_answers.push_back(gif.string());
  {
    // The progress window does not block: the window answers while the GIF
    // is made, and the window closes itself before the completion box.
    kelvora::testing::TclHeartbeat heartbeat(tk());
    // The worker waits until the window has beaten three times with the
    // progress window open: a quick machine would finish in fewer ticks.
    if (worker_held()) std::ofstream(hold_file()).put('\n');
    struct Release {
      fs::path file;
      ~Release() { fs::remove(file); }
    } release{hold_file()};
    shortcut_g();
    const std::string progress = tool_->gif_progress_window();
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(tk().run({"wm", "title", progress}), "正在生成GIF");
    EXPECT_FALSE(saw_box("正在生成GIF"));
    const int ticks_at_start = heartbeat.ticks();
    if (pump_until([&] { return tool_->gif_progress_window().empty() || tk().run({"winfo", "viewable", progress}) == "1"; }) &&
        !tool_->gif_progress_window().empty())
      screenshot("text3d_gif_progress", progress);
    int ticks_while_open = 0;
    ASSERT_TRUE(pump_until(
        [&] {
          if (tool_->gif_progress_window().empty()) return true;
          ticks_while_open = heartbeat.ticks() - ticks_at_start;
          if (ticks_while_open >= 3) fs::remove(release.file);
          return false;
        },
        180.0));
    std::printf("[ 3D text GIF ] heartbeat: %d ticks while the progress window was open, largest gap %d ms\n",
                ticks_while_open, heartbeat.largest_gap_ms());
    EXPECT_GE(ticks_while_open, 3);
    EXPECT_EQ(tk().run({"winfo", "exists", progress}), "0");
    ASSERT_TRUE(pump_until([&] { return saw_box("完成"); }, 30.0)) << window_->status_label_text();
    EXPECT_FALSE(tool_->gif_export_running());
    EXPECT_FALSE(saw_box("正在生成GIF"));
  }
  const auto read = kelvora::testing::read_gif(gif);
  ASSERT_TRUE(read.ok) << read.error;
  ASSERT_EQ(read.frames.size(), 8u);
  EXPECT_EQ(read.loop_count, 0);
  for (const auto& frame : read.frames) EXPECT_EQ(frame.delay_cs, 12);
  EXPECT_NE(window_->status_label_text().find("日志文件: "), std::string::npos) << window_->status_label_text();

  // With another tool shown the shortcut does nothing.
  tk().run({"event", "generate", nav_button("raster_interference")->path(), "<Button-1>", "-x", 5, "-y", 5});
  ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }, 60.0));
  const size_t dialogs_before = dialogs_->records.size();
  tk().run({"event", "generate", ".", "<Control-Shift-KeyPress-G>"});
  // Quiet period: the key's bindings ran inside `event generate`; nothing opens later.
  pump_for(0.3);
  EXPECT_EQ(dialogs_->records.size(), dialogs_before);
}

// A preview render and a GIF export at once, both inside the application
// (the packaged order): each ends with its own result.
TEST_F(Text3DRoadTest, PreviewAndGifExportAtOnce) {
  start(text_3d::LaunchOrder::in_process_first);
  open_tool();
  ASSERT_TRUE(type_text("Ab"));
  const int before = tool_->renders_started();
  click(tool_->widgets().render_button);
  ASSERT_TRUE(tool_->render_running());
  const fs::path gif = dir_ / "both.gif";
  dialogs_->save_answers.push_back(gif.string());
  shortcut_g();
  // Both end; which status comes last depends on which thread finished last.
  ASSERT_TRUE(pump_until([&] { return !tool_->gif_export_running() && !tool_->render_running(); }, 240.0));
  EXPECT_EQ(tool_->renders_started(), before + 1);
  EXPECT_EQ(tool_->widgets().render_button->cget("text").text(), "▶ 开始渲染3D文字");
  ASSERT_TRUE(pump_until([&] { return saw_box("完成"); }, 30.0)) << window_->status_label_text();
  EXPECT_EQ(kelvora::testing::read_gif(gif).frames.size(), 8u);
  ASSERT_NE(tool_->current_image, nullptr);
  EXPECT_EQ(tool_->current_image->mode, imaging::Mode::RGBA);
}

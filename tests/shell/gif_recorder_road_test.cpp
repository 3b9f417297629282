// The screen recorder's road, walked as a user walks it in the whole
// application under Xvfb: open the recorder from the sidebar, drag an area
// over a window that keeps changing colour, record, stop, save, and read the
// GIF back; then record the whole screen for "5 秒", let it stop by itself,
// save, and try to close the window while the save runs. Pictures of the
// window (light and dark) and the recorded GIF go to the artifacts folder.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "shell/app_road_fixture.hpp"
#include "shell/main_window.hpp"
#include "support/gif_reader.hpp"
#include "support/temp_dir.hpp"
#include "support/x_threads.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/theme.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The colours the changing window cycles through.
const std::vector<std::string> kCycle{"#ff0000", "#00c000", "#0000ff", "#ffc000", "#8000ff"};

class GifRecorderRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    painter_.reset();
    AppRoadTest::TearDown();
  }
  void start() {
    AppRoadTest::start([this](shell::MainWindowOptions& o) { o.recorder_window.home = home_.path().string(); });
  }

  // A borderless window at a known place whose colour changes every 60 ms.
  void show_changing_window() {
    tk().run({"toplevel", ".changing", "-background", kCycle[0], "-width", 300, "-height", 200});
    tk().run({"wm", "overrideredirect", ".changing", 1});
    tk().run({"wm", "geometry", ".changing", "300x200+1560+300"});
    tk().run({"wm", "attributes", ".changing", "-topmost", 1});
    tk().run({"frame", ".changing.paint", "-background", kCycle[0], "-highlightthickness", 0});
    tk().run({"place", ".changing.paint", "-x", 0, "-y", 0, "-relwidth", 1, "-relheight", 1});
    painter_ = std::make_unique<ui::tk::Scope>(tk());
    repaint();
    ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "viewable", ".changing"}) == "1"; }));
  }
  void repaint() {
    tk().run({".changing.paint", "configure", "-background", kCycle[size_t(step_++) % kCycle.size()]});
    painter_->after(60, [this] { repaint(); });
  }
  std::vector<ui::ScriptedDialogService::Record> boxes() const { return dialogs_->messages(); }
  // The close box of the window manager, as a click on it calls it.
  void press_close_box(const std::string& path) {
    const std::string cmd = tk().run({"wm", "protocol", path, "WM_DELETE_WINDOW"});
    ASSERT_FALSE(cmd.empty());
    tk().run({cmd});
  }
  int frame_counter(gif_recorder::GifRecorderWindow& rec) {
    const std::string t = rec.frame_counter_text();
    return t.size() > 8 ? std::stoi(t.substr(std::string("帧数: ").size())) : 0;
  }

  kelvora::testing::TempDir home_;
  std::unique_ptr<ui::tk::Scope> painter_;
  int step_ = 0;
};

}  // namespace

TEST_F(GifRecorderRoadTest, RecordAnAreaAndTheWholeScreenSaveAndReadBack) {
  start();
  // Open the recorder from the sidebar.
  click(window_->sidebar_button("btn_gif_recorder_core"));
  auto rec = window_->gif_recorder();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "viewable", rec->path()}) == "1"; }));
  const auto& c = rec->controls();
  EXPECT_EQ(tk().run({"wm", "title", rec->path()}), "🎬 GIF录制");
  EXPECT_EQ(text_of(c.text_size_value), "20px");
  EXPECT_EQ(text_of(c.text_opacity_value), "100%");
  EXPECT_EQ(text_of(c.picture_size_value), "20%");
  EXPECT_EQ(text_of(c.picture_opacity_value), "80%");
  // A second click raises the same window.
  click(window_->sidebar_button("btn_gif_recorder_core"));
  EXPECT_EQ(window_->gif_recorder(), rec);
  click(c.settings);
  ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "ismapped", c.watermark_section->path()}) == "1"; }));
  screenshot("gif_recorder_window_light", rec->path());
  th::set_appearance_mode("dark");
  screenshot("gif_recorder_window_dark", rec->path());
  th::set_appearance_mode("light");
  click(c.settings);

  // Drag an area over the changing window.
  show_changing_window();
  click(c.select);
  auto* selector = rec->area_selector();
  ASSERT_NE(selector, nullptr);
  ASSERT_TRUE(selector->selecting());
  const std::string canvas = selector->canvas_path();
  ASSERT_TRUE(pump_until([&] { return tk().run({"winfo", "viewable", canvas}) == "1"; }));
  EXPECT_EQ(rec->status_text(), "正在选择录制区域...");
  tk().run({"event", "generate", canvas, "<ButtonPress-1>", "-x", 1600, "-y", 340});
  tk().run({"event", "generate", canvas, "<B1-Motion>", "-x", 1700, "-y", 400, "-state", 256});
  tk().run({"event", "generate", canvas, "<B1-Motion>", "-x", 1800, "-y", 460, "-state", 256});
  tk().run({"event", "generate", canvas, "<ButtonRelease-1>", "-x", 1800, "-y", 460});
  ASSERT_TRUE(pump_until([&] { return rec->preview_has_image(); }));
  EXPECT_EQ(rec->area_text(), "📏 区域: 1600, 340 | 尺寸: 200 x 120");
  EXPECT_EQ(rec->preview_info_text(), "区域 1600,340 | 200x120");

  // Record some frames, stop, save.
  click(c.start);
  EXPECT_EQ(rec->recording_status(), "recording");
  EXPECT_EQ(tk().run({"wm", "title", rec->path()}), "🔴 正在录制 - GIF录制");
  // Until at least 12 frames are in and the window's changes show in them: a
  // loaded machine may capture many frames between two repaints.
  const auto middle_colours = [&] {
    std::set<std::string> seen_now;
    for (const auto& f : rec->recorder()->frames()) {
      const uint8_t* p = f->mat.ptr<uint8_t>(60) + 300;
      seen_now.insert(std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]));
    }
    return seen_now.size();
  };
  ASSERT_TRUE(pump_until([&] { return frame_counter(*rec) >= 12 && middle_colours() >= 3; }, 60));
  click(c.stop);
  EXPECT_EQ(rec->recording_status(), "stopped");
  const int frames = rec->recorder()->get_status().frame_count;
  EXPECT_EQ(rec->status_text(), "录制已停止，共 " + std::to_string(frames) + " 帧");
  EXPECT_EQ(text_of(c.start), "🎬 重新录制");
  click(c.save);
  ASSERT_TRUE(pump_until([&] { return !rec->saving(); }, 60));
  ASSERT_FALSE(boxes().empty());
  EXPECT_EQ(boxes().back().message.title, "成功");
  EXPECT_EQ(boxes().back().message.parent, rec->path());
  const fs::path saved = rec->last_saved_file();
  EXPECT_EQ(saved.parent_path(), home_.path() / "Desktop");
  EXPECT_EQ(saved.filename().string().rfind("screen_record_", 0), 0u);
  EXPECT_EQ(rec->status_text().rfind("GIF已保存: " + saved.string() + "（", 0), 0u) << rec->status_text();
  fs::copy_file(saved, kelvora::testing::artifacts_dir() / "gif_recorder_road.gif",
                fs::copy_options::overwrite_existing);

  const auto gif = kelvora::testing::read_gif(saved);
  ASSERT_TRUE(gif.ok) << gif.error;
  EXPECT_EQ(gif.width, 200);
  EXPECT_EQ(gif.height, 120);
  EXPECT_EQ(gif.loop_count, 0);
  ASSERT_EQ(int(gif.frames.size()), frames);
  EXPECT_LE(gif.global_palette.size(), 256u * 3);
  // The GIF plays as long as the capture took (delays follow the capture times).
  const auto times = rec->recorder()->frame_times();
  int total_cs = 0;
  for (size_t i = 0; i + 1 < gif.frames.size(); ++i) {
    EXPECT_GE(gif.frames[i].delay_cs, 2);
    total_cs += gif.frames[i].delay_cs;
  }
  EXPECT_NEAR(total_cs, (times.back() - times.front()) * 100, double(frames));
  // Every frame shows one of the window's colours in its middle, and the
  // colours change from frame to frame.
  std::set<std::string> colours;
  for (const auto& f : gif.frames) {
    const uint8_t* p = &f.rgb[(size_t(60) * 200 + 100) * 3];
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", p[0], p[1], p[2]);
    EXPECT_NE(std::find(kCycle.begin(), kCycle.end(), hex), kCycle.end()) << hex;
    colours.insert(hex);
  }
  std::string seen;
  for (const auto& f : rec->recorder()->frames()) {
    const uint8_t* p = f->mat.ptr<uint8_t>(60) + 300;
    seen += std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + " ";
  }
  EXPECT_GE(colours.size(), 3u) << "repaints: " << step_ << " frames: " << seen << " geometry " << tk().run({"wm", "geometry", ".changing"});

  // The whole screen for "5 秒": it stops by itself.
  c.duration->open_dropdown();
  ASSERT_NE(c.duration->dropdown(), nullptr);
  const std::string row = c.duration->dropdown()->row_path(1);
  tk().run({"event", "generate", row, "<ButtonPress-1>", "-x", 5, "-y", 5});
  tk().run({"event", "generate", row, "<ButtonRelease-1>", "-x", 5, "-y", 5});
  ASSERT_TRUE(pump_until([&] { return c.duration->get() == "5 秒"; }));
  click(c.fullscreen);
  EXPECT_EQ(rec->area_text(), "📏 区域: 0, 0 | 尺寸: 1920 x 1080");
  click(c.start);
  EXPECT_EQ(rec->recording_status(), "recording");
  ASSERT_TRUE(pump_until([&] { return !rec->recorder()->is_recording(); }, 60));
  const auto stopped_at = SteadyClock::now();
  const int full_frames = rec->recorder()->get_status().frame_count;
  ASSERT_GT(full_frames, 0);
  ASSERT_TRUE(pump_until([&] { return rec->recording_status() == "stopped"; }, 10));
  // The status poll runs once a second.
  std::printf("stopped recording shown %.2f s after the capture ended\n", seconds_since(stopped_at));
  EXPECT_EQ(rec->recorder()->last_stop_reason(), gif_recorder::StopReason::TimeLimit);
  EXPECT_EQ(rec->status_text(), "录制完成，共 " + std::to_string(full_frames) + " 帧");
  EXPECT_EQ(text_of(c.start), "🎬 重新录制");
  EXPECT_EQ(c.save->cget("state").text(), "normal");

  // Save, and ask to close while it runs: refused.
  const size_t boxes_before = boxes().size();
  click(c.save);
  EXPECT_TRUE(rec->saving());
  EXPECT_EQ(text_of(c.save), "💾 保存中...");
  EXPECT_EQ(tk().run({"wm", "title", rec->path()}), "💾 正在保存 - GIF录制");
  press_close_box(rec->path());
  ASSERT_EQ(boxes().size(), boxes_before + 1);
  EXPECT_EQ(boxes().back().message.title, "正在保存");
  EXPECT_EQ(boxes().back().message.message, "GIF 正在保存，请等待保存完成后再关闭窗口。");
  EXPECT_EQ(tk().run({"winfo", "exists", rec->path()}), "1");
  ASSERT_TRUE(pump_until([&] { return !rec->saving(); }, 120));
  EXPECT_EQ(boxes().back().message.title, "成功");
  EXPECT_EQ(text_of(c.save), "💾 保存GIF");
  const auto full = kelvora::testing::read_gif(rec->last_saved_file());
  ASSERT_TRUE(full.ok) << full.error;
  EXPECT_EQ(full.width, 720);
  EXPECT_EQ(full.height, 405);
  EXPECT_EQ(int(full.frames.size()), full_frames);

  // Now it closes.
  const std::string path = rec->path();
  press_close_box(path);
  EXPECT_EQ(tk().run({"winfo", "exists", path}), "0");
}

// The module host, the layout, the sidebar, the status bar, the dialogs and
// the help entries of the main window, driven under Xvfb with fake tools.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "services/threads/async_processor.hpp"
#include "services/startup/startup_sequence.hpp"
#include "services/appearance/ui_theme.hpp"
#include "shell/app_road_fixture.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_rules.hpp"
#include "shell/window_release.hpp"
#include "support/event_loop_wait.hpp"
#include "support/temp_dir.hpp"
#include "support/tk_click.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/tk/capture.hpp"
#include "ui/tk/photo.hpp"

using namespace kelvora;
using namespace kelvora::shell;
namespace th = kelvora::ui::themed;
namespace tok = kelvora::services::ui_theme;
using Clock_ = std::chrono::steady_clock;

namespace {

// What every fake tool reports back.
struct ToolLog {
  std::map<std::string, int> constructed, shown, hidden, destroyed;
  std::vector<std::string> events;
};

// A tool made of two plain Tk frames in the host's content frames.
class FakeTool : public tools::HostedModule {
 public:
  FakeTool(ui::tk::Tk& tk, std::string key, const std::string& design_parent, const std::string& function_parent,
           ToolLog* log)
      : tk_(tk), key_(std::move(key)), log_(log) {
    static int n = 0;
    ++n;
    design_ = design_parent + ".fake" + std::to_string(n);
    function_ = function_parent + ".fakef" + std::to_string(n);
    canvas_ = design_ + ".canvas";
    tk_.run({"frame", design_, "-background", "#336699"});
    tk_.run({"canvas", canvas_, "-background", "#ffffff", "-highlightthickness", 0});
    tk_.run({"pack", canvas_, "-fill", "both", "-expand", 1});
    tk_.run({"frame", function_, "-background", "#996633", "-width", 50, "-height", 50});
    ++log_->constructed[key_];
  }
  void show() override {
    if (fail_show_left > 0) {
      --fail_show_left;
      throw std::runtime_error("cannot show");
    }
    tk_.run({"grid", design_, "-row", 0, "-column", 0, "-sticky", "nsew"});
    tk_.run({"grid", function_, "-row", 0, "-column", 0, "-sticky", "nsew"});
    ++log_->shown[key_];
    log_->events.push_back(key_ + ".show");
  }
  void pause_for_switch() override { log_->events.push_back(key_ + ".pause"); }
  void hide_for_switch() override {
    tk_.call({"grid", "forget", design_});
    tk_.call({"grid", "forget", function_});
    ++log_->hidden[key_];
    log_->events.push_back(key_ + ".hide");
  }
  void cleanup_timers() override { log_->events.push_back(key_ + ".cleanup"); }
  void destroy() override {
    tk_.call({"destroy", design_});
    tk_.call({"destroy", function_});
    ++log_->destroyed[key_];
    log_->events.push_back(key_ + ".destroy");
  }
  std::string design_frame_path() const override { return design_; }
  std::string function_frame_path() const override { return function_; }
  void set_preview_fast_resample(bool fast) override {
    fast_ = fast;
    log_->events.push_back(key_ + (fast ? ".fast" : ".quality"));
  }
  void refit_preview() override { log_->events.push_back(key_ + (fast_ ? ".refit_fast" : ".refit_quality")); }
  bool has_current_image() const override { return true; }
  std::string preview_canvas_path() const override { return canvas_; }

  int fail_show_left = 0;

 private:
  ui::tk::Tk& tk_;
  std::string key_;
  ToolLog* log_;
  std::string design_, function_, canvas_;
  bool fast_ = false;
};

struct FakeBrowser : BrowserOpener {
  Status open(const std::string& url) override {
    std::lock_guard lk(mu);
    opened.push_back(url);
    return fail ? Status::failure("no browser") : Status::success();
  }
  std::mutex mu;
  std::vector<std::string> opened;
  bool fail = false;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_factories_ = tools::module_factories();
    tools::module_factories().clear();
    for (const auto& key : MainWindow::module_keys()) register_fake(key);
    ASSERT_NO_FATAL_FAILURE(kelvora::testing::start_themed_tk(tk_));
  }
  void TearDown() override {
    drop_window();
    services::background_manager().stop_all_tasks();  // joins the link openers
    tk_.reset();
    tools::module_factories() = saved_factories_;
    th::set_appearance_mode("light");
  }
  void drop_window() { kelvora::testing::release_main_window(tk(), window_); }
  void register_fake(const std::string& key, std::function<void(FakeTool&)> tweak = nullptr) {
    tools::module_factories()[key] = [this, key, tweak](const std::string& d, const std::string& f,
                                                          tools::ModuleHostWindow& w) {
      auto t = std::make_shared<FakeTool>(w.tk(), key, d, f, &log_);
      if (tweak) tweak(*t);
      return std::shared_ptr<tools::HostedModule>(t);
    };
  }
  ui::tk::Tk& tk() { return *tk_; }
  MainWindowOptions options() {
    MainWindowOptions o;
    o.force_exit = [this](int code) { exit_codes_.push_back(code); };
    o.watchdog_seconds = 120;
    o.print = [this](std::string_view s) { printed_.emplace_back(s); };
    o.screen_size = [] { return std::optional<std::pair<int, int>>(std::make_pair(1920, 1080)); };
    o.dialogs = dialogs_;
    o.browser = browser_;
    o.save_appearance = [this](const std::string& mode) {
      return tok::AppearancePreference(prefs_.path(), prefs_.path()).save(mode);
    };
    o.help.qq = "10001";
    o.help.wechat = "maker-id";
    o.help.tutorial_url = "https://example.com/pages/tutorials.html";
    o.help.official_site_url = "https://example.com/";
    return o;
  }
  std::shared_ptr<MainWindow> start(MainWindowOptions o) {
    window_ = MainWindow::create(tk(), std::move(o));
    EXPECT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }, 60.0))
        << window_->status_label_text();
    settle();
    return window_;
  }
  bool pump_until(const std::function<bool()>& done, double seconds = 10.0) {
    return kelvora::testing::event_loop_until(tk(), done, seconds);
  }
  // A quiet period: only after waiting for the action's own work (see event_loop_wait.hpp).
  void pump_for(double seconds) { kelvora::testing::event_loop_quiet_for(tk(), seconds); }
  // Lets Tk map the window and lay out what the last calls changed.
  void settle() {
    EXPECT_TRUE(kelvora::testing::wait_until_viewable(tk(), "."));
    tk().update_idletasks();
    kelvora::testing::run_due_events(tk());
  }
  int num(std::initializer_list<ui::tk::Word> w) { return std::stoi(tk().run(w)); }
  // Presses a button of the message box that is open now, from the event loop.
  void answer_box_later(const std::string& caption, std::string* title = nullptr, std::string* text = nullptr) {
    window_->after(150, [this, caption, title, text] {
      const std::string box = window_->open_message_box();
      if (box.empty()) return;
      if (title) *title = tk().run({"wm", "title", box});
      if (text) *text = all_label_texts(box);
      tk().run({"event", "generate", window_->message_box_button(caption), "<Button-1>", "-x", 5, "-y", 5});
    });
  }
  // Every Tk text of the canvas-drawn labels under a window, and the emoji
  // shown as pictures beside them, joined by newlines.
  std::string all_label_texts(const std::string& top) {
    std::string out;
    std::function<void(const std::string&)> walk = [&](const std::string& p) {
      if (tk().run({"winfo", "class", p}) == "Canvas") {
        auto items = tk().split_list(tk().run({p, "find", "withtag", "all"}));
        if (items)
          for (const auto& i : *items) {
            const std::string type = tk().run({p, "type", i});
            if (type == "text") out += tk().run({p, "itemcget", i, "-text"}) + "\n";
            if (type == "image") out += th::emoji::emoji_of_photo(tk(), tk().run({p, "itemcget", i, "-image"})) + "\n";
          }
      }
      auto kids = tk().split_list(tk().run({"winfo", "children", p}));
      if (kids)
        for (const auto& k : *kids) walk(k);
    };
    walk(top);
    return out;
  }

  kelvora::testing::TempDir prefs_;
  std::map<std::string, tools::ModuleFactory> saved_factories_;
  ToolLog log_;
  std::shared_ptr<ui::ScriptedDialogService> dialogs_ = std::make_shared<ui::ScriptedDialogService>();
  std::shared_ptr<FakeBrowser> browser_ = std::make_shared<FakeBrowser>();
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<MainWindow> window_;
  std::vector<int> exit_codes_;
  std::vector<std::string> printed_;
};

}  // namespace

TEST_F(HostTest, DefaultToolAtStartAndSwitchingBackReusesTheTool) {
  auto w = start(options());
  EXPECT_EQ(w->status_text(), "已切换到 视觉水印设计");
  EXPECT_EQ(w->current_module_name(), std::optional<std::string>("raster_interference"));
  EXPECT_EQ(log_.constructed["raster_interference"], 1);
  // The start-up placeholder is gone; the tool's frame is on screen.
  const std::string a_frame = w->current_module()->design_frame_path();
  EXPECT_EQ(tk().run({"winfo", "ismapped", a_frame}), "1");

  w->show_module("text_3d_renderer");
  settle();
  EXPECT_EQ(w->status_label_text(), "已切换到 3D文字渲染");
  EXPECT_EQ(tk().run({"winfo", "ismapped", a_frame}), "0");
  w->show_module("raster_interference");
  EXPECT_EQ(log_.constructed["raster_interference"], 1);  // from the cache
  EXPECT_EQ(log_.shown["raster_interference"], 2);
  EXPECT_EQ(w->current_module()->design_frame_path(), a_frame);
  // Asking for the tool shown now only restyles the sidebar.
  w->show_module("raster_interference");
  EXPECT_EQ(log_.shown["raster_interference"], 2);
  // The order of calls on the old and the new tool.
  EXPECT_EQ(std::vector<std::string>(log_.events.end() - 3, log_.events.end()),
            (std::vector<std::string>{"text_3d_renderer.pause", "text_3d_renderer.hide", "raster_interference.show"}));

  // A tool whose frames were destroyed behind the host's back is built anew.
  tk().run({"destroy", a_frame});
  w->show_module("phantom_qr");
  w->show_module("raster_interference");
  EXPECT_EQ(log_.constructed["raster_interference"], 2);
  EXPECT_EQ(log_.destroyed["raster_interference"], 1);

  // The key without a sidebar entry can be shown; a key outside the table cannot, and shows no box.
  w->show_module("qr_generator");
  EXPECT_EQ(w->status_label_text(), "已切换到 二维码生成");
  w->show_module("no_such_tool");
  EXPECT_EQ(w->status_text(), "模块 no_such_tool 加载失败");
  EXPECT_EQ(w->current_module(), nullptr);
  EXPECT_TRUE(w->open_message_box().empty());
}

// The end of the start-up is one condition a test can wait for: it holds
// once every delayed step the window schedules at start has run, the last of
// them (the frame warmed for the first tool) after the keyboard focus step.
TEST_F(HostTest, TheStartUpHasSettledOnlyOnceItsLastDelayedStepHasRun) {
  window_ = MainWindow::create(tk(), options());
  auto w = window_;
  EXPECT_FALSE(w->startup_settled());
  // Frames in the design area that no geometry manager shows: the warmed one.
  auto unplaced_frames = [&] {
    int n = 0;
    if (!w->design_content_frame()) return n;
    for (const auto& child : tk().split_list(tk().run({"winfo", "children", w->design_content_frame()->path()})).value())
      if (tk().run({"winfo", "manager", child}).empty()) ++n;
    return n;
  };
  ASSERT_TRUE(pump_until([&] { return w->startup_focus_step_done(); }));
  EXPECT_FALSE(w->startup_settled()) << "the frame warmed for the first tool is still to come";
  EXPECT_EQ(unplaced_frames(), 0);
  ASSERT_TRUE(pump_until([&] { return w->startup_settled(); }));
  // Read at once, with no event run since it first held.
  EXPECT_EQ(unplaced_frames(), 1);
  EXPECT_EQ(w->current_module_name(), std::optional<std::string>("raster_interference"));
  EXPECT_EQ(log_.shown["raster_interference"], 1);
  EXPECT_EQ(w->status_label_text(), "已切换到 视觉水印设计");
  EXPECT_FALSE(w->overlay_shown());
  EXPECT_TRUE(w->loading_complete());
  EXPECT_EQ(tk().run({"winfo", "viewable", "."}), "1");
  // Once it holds it stays: later work is the user's or a tool's own.
  w->show_module("text_3d_renderer");
  EXPECT_TRUE(w->startup_settled());
}

TEST_F(HostTest, AReplacedToolOutsideTheCacheIsDisposedOfAndACachedOneOnlyHidden) {
  auto w = start(options());
  const auto shown = w->current_module();
  const std::string design_parent = tk().run({"winfo", "parent", shown->design_frame_path()});
  const std::string function_parent = tk().run({"winfo", "parent", shown->function_frame_path()});
  // A tool made current from outside the cache: nothing could show it again
  // once replaced, and the close disposes of cached tools only.
  w->current_tool = std::make_shared<FakeTool>(tk(), "stray", design_parent, function_parent, &log_);
  log_.events.clear();
  w->show_module("phantom_qr");
  EXPECT_EQ(log_.events, (std::vector<std::string>{"stray.pause", "stray.hide", "stray.cleanup", "stray.destroy",
                                                   "phantom_qr.show"}));
  log_.events.clear();
  w->show_module("raster_interference");
  EXPECT_EQ(log_.events,
            (std::vector<std::string>{"phantom_qr.pause", "phantom_qr.hide", "raster_interference.show"}));
  w->on_closing();
  EXPECT_EQ(log_.destroyed["stray"], 1);
  EXPECT_EQ(log_.destroyed["phantom_qr"], 1);
  EXPECT_EQ(log_.destroyed["raster_interference"], 1);
}

TEST_F(HostTest, RequestsDuringASwitchLeaveOnlyTheLast) {
  // The dual-layer tool's constructor opens a modal box: the event loop runs
  // inside the switch, and the user clicks two other tools meanwhile.
  bool asked = false;
  tools::module_factories()["phantom_qr"] = [&](const std::string& d, const std::string& f,
                                                  tools::ModuleHostWindow& w) {
    w.after(30, [&] { window_->show_module("free_puzzle"); });
    w.after(60, [&] { window_->show_module("background_removal"); });
    answer_box_later("确定");
    asked = true;
    w.show_custom_messagebox("提示", "正在准备");
    return std::shared_ptr<tools::HostedModule>(std::make_shared<FakeTool>(w.tk(), "phantom_qr", d, f, &log_));
  };
  auto w = start(options());
  w->show_module("phantom_qr");
  ASSERT_TRUE(asked);
  EXPECT_EQ(w->current_module_name(), std::optional<std::string>("phantom_qr"));
  EXPECT_FALSE(w->module_switch_in_progress());
  ASSERT_TRUE(pump_until([&] { return w->current_module_name() == std::optional<std::string>("background_removal"); }));
  // Quiet period after the last switch has landed: no other tool is built later.
  pump_for(0.1);
  EXPECT_EQ(log_.constructed["free_puzzle"], 0);
  EXPECT_EQ(log_.constructed["background_removal"], 1);
  EXPECT_EQ(w->status_label_text(), "已切换到 智能抠图");
}

TEST_F(HostTest, LoadFailuresShowOneBoxAndTheStatusOfTheFailure) {
  struct Case {
    std::function<void()> raise;
    std::string box_text;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("boom"); },
       "模块加载过程中出现异常:\n模块 free_puzzle 加载异常: boom"},
      {[] { throw services::ComponentMissing("no library"); }, "无法加载模块:\n模块 free_puzzle 导入失败: no library"},
  };
  auto w = start(options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box_text);
    tools::module_factories()["free_puzzle"] = [&](const std::string&, const std::string&,
                                                     tools::ModuleHostWindow&) -> std::shared_ptr<tools::HostedModule> {
      c.raise();
      return nullptr;
    };
    std::string title, text;
    answer_box_later("确定", &title, &text);
    w->show_module("free_puzzle");
    EXPECT_EQ(title, "模块加载错误");
    EXPECT_NE(text.find(c.box_text), std::string::npos) << text;
    EXPECT_NE(text.find("❌"), std::string::npos);
    EXPECT_EQ(w->status_text(), "模块 free_puzzle 加载失败");
    EXPECT_EQ(w->current_module(), nullptr);
    // The previous tool stays cached (hidden) and comes back.
    w->show_module("raster_interference");
    EXPECT_EQ(log_.constructed["raster_interference"], 1);
  }
}

TEST_F(HostTest, AToolThatFailsToShowIsBuiltAgain) {
  register_fake("text_fragment_mosaic", [](FakeTool& t) {
    static int made = 0;
    if (made++ == 0) t.fail_show_left = 1;  // only the first one fails
  });
  auto w = start(options());
  w->show_module("text_fragment_mosaic");
  EXPECT_EQ(log_.constructed["text_fragment_mosaic"], 2);
  EXPECT_EQ(log_.destroyed["text_fragment_mosaic"], 1);
  EXPECT_EQ(w->status_text(), "已切换到 文字错觉拼接");
  EXPECT_EQ(w->current_module_name(), std::optional<std::string>("text_fragment_mosaic"));
}

TEST_F(HostTest, KeysWithoutAToolGetAPlainPage) {
  tools::module_factories().erase("free_puzzle");
  auto w = start(options());
  w->show_module("free_puzzle");
  settle();
  EXPECT_EQ(w->status_label_text(), "已切换到 自由拼图");
  auto page = w->current_module();
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(tk().run({"winfo", "ismapped", page->design_frame_path()}), "1");
  w->show_module("raster_interference");
  settle();
  EXPECT_EQ(tk().run({"winfo", "ismapped", page->design_frame_path()}), "0");
}

TEST_F(HostTest, FunctionColumnFollowsTheWindowWidth) {
  auto w = start(options());
  tk().run({"wm", "minsize", ".", 600, 400});
  struct Case {
    int width;
    int minsize;
  };
  for (const Case c : {Case{1440, 320}, Case{1040, 304}, Case{1000, 268}}) {
    SCOPED_TRACE(c.width);
    tk().run({"wm", "geometry", ".", std::to_string(c.width) + "x860"});
    ASSERT_TRUE(pump_until([&] {
      return tk().run({"grid", "columnconfigure", ".", 2, "-minsize"}) == std::to_string(c.minsize);
    }));
    tk().update_idletasks();
    EXPECT_EQ(num({"winfo", "width", "."}), c.width);
    EXPECT_EQ(tk().run({"grid", "columnconfigure", ".", 2, "-minsize"}), std::to_string(c.minsize));
    // The column is never narrower than the frame's own width; the frame fills it.
    auto bbox = tk().split_list(tk().run({"grid", "bbox", ".", 2, 0}));
    ASSERT_TRUE(bbox && bbox->size() == 4);
    const int column = std::stoi((*bbox)[2]);
    EXPECT_EQ(column, std::max(c.minsize, tok::FUNCTION_WIDTH + 2 * tok::GAP_COLUMN));
    EXPECT_EQ(num({"winfo", "width", w->function_frame()->path()}), column - 2 * tok::GAP_COLUMN);
  }
  EXPECT_TRUE(w->is_function_area_visible());
  w->hide_function_area();
  tk().update_idletasks();
  EXPECT_FALSE(w->is_function_area_visible());
  EXPECT_TRUE(w->toggle_function_area());
  tk().update_idletasks();
  EXPECT_TRUE(w->is_function_area_visible());
}

// The resize pipeline's clock for the drag: it runs with real time, except
// while the test holds it, when it moves only as the test's drag moves, so a
// machine too busy to keep up never reads as the user pausing mid-drag.
class DragClock {
 public:
  double now() const { return held_ ? value_ : real() + offset_; }
  void hold() {
    value_ = now();
    held_ = true;
  }
  void advance(double seconds) { value_ += seconds; }
  void release() {
    offset_ = value_ - real();
    held_ = false;
  }

 private:
  static double real() { return std::chrono::duration<double>(Clock_::now().time_since_epoch()).count(); }
  bool held_ = false;
  double value_ = 0;
  double offset_ = 0;
};

TEST_F(HostTest, DragResizeResamplesFastThenRedrawsOnceInQuality) {
  auto clock = std::make_shared<DragClock>();
  auto o = options();
  o.monotonic = [clock] { return clock->now(); };
  auto w = start(std::move(o));
  // The start-up settles first: its steps have run, and so has its own
  // resize (the window shown, its refit, and the checks that may follow it up
  // to 400 ms later), so that none lands inside the drag below.
  ASSERT_TRUE(pump_until([&] {
    return w->startup_settled() && num({"winfo", "viewable", "."}) == 1 && !w->preview_fast_resample() &&
           !w->resize_timer && w->resize_checks_due() == 0;
  }));
  tk().update();
  tk().run({"wm", "minsize", ".", 600, 400});
  log_.events.clear();
  // Drag the edge: a size change every 40 ms of the drag's clock, each one
  // seen by the window before the next.
  clock->hold();
  for (int i = 0; i < 10; ++i) {
    const int width = 1300 - i * 10;
    tk().run({"wm", "geometry", ".", std::to_string(width) + "x800"});
    clock->advance(0.04);
    ASSERT_TRUE(pump_until([&] { return num({"winfo", "width", "."}) == width; })) << i;
    EXPECT_TRUE(w->preview_fast_resample()) << i;
  }
  // The user lets go once the last size change has been fitted: time runs on
  // and the pause ends fast resampling.
  ASSERT_TRUE(pump_until([&] { return !w->resize_timer; }));
  // A drag is no change of the window's state (as a restore or a maximise
  // is): no immediate redraw with its later checks, which could come after
  // the quality redraw below and draw again.
  EXPECT_EQ(w->resize_checks_due(), 0);
  clock->release();
  ASSERT_TRUE(pump_until([&] { return !w->preview_fast_resample(); }));
  const auto& ev = log_.events;
  ASSERT_TRUE(pump_until([&] { return std::count(ev.begin(), ev.end(), "raster_interference.refit_quality") >= 1; }));
  // Quiet period after the quality redraw: no second one comes.
  pump_for(0.3);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.front(), "raster_interference.fast");
  std::string all;
  for (const auto& e : ev) all += e + " ";
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "raster_interference.refit_quality"), 1) << all;
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "raster_interference.quality"), 1) << all;
  // The quality redraw comes after leaving fast resampling, and last.
  EXPECT_EQ(ev.back(), "raster_interference.refit_quality");
  EXPECT_GE(std::count(ev.begin(), ev.end(), "raster_interference.refit_fast"), 1);

  // A pure move re-arms only the column timer: no resampling change.
  log_.events.clear();
  tk().run({"wm", "geometry", ".", "+40+30"});
  ASSERT_TRUE(pump_until([&] { return tk().run({"wm", "geometry", "."}).find("+40+30") != std::string::npos; }));
  // Quiet period once the move has been seen: no resampling change follows.
  pump_for(0.5);
  EXPECT_TRUE(log_.events.empty()) << log_.events.front();
}

TEST_F(HostTest, SidebarButtonsHoverAndAppearance) {
  auto w = start(options());
  // Texts top to bottom (by grid row) in the sidebar.
  auto* bar = w->sidebar_frame();
  ASSERT_NE(bar, nullptr);
  std::map<int, std::string> by_row;
  for (const auto& [key, b] : w->nav_buttons())
    by_row[num({"dict", "get", tk().run({"grid", "info", b->path()}), "-row"})] = b->cget("text").text();
  for (const char* f : {"btn_gif_recorder_core", "btn_tutorial_video", "btn_usage_notice", "btn_about", "btn_feedback",
                        "btn_agent_info"})
    by_row[num({"dict", "get", tk().run({"grid", "info", w->sidebar_button(f)->path()}), "-row"})] =
        w->sidebar_button(f)->cget("text").text();
  std::vector<std::string> texts;
  for (auto& [r, t] : by_row) texts.push_back(t);
  EXPECT_EQ(texts, (std::vector<std::string>{"🖼 视觉水印设计", "🧩 文字错觉拼接", "🧊 3D文字渲染", "🧩 自由拼图",
                                             "🎭 双层视觉图", "🪄 智能抠图", "🎥 录制GIF", "📺 使用教程", "📄 使用须知",
                                             "ℹ️ 关于/升级", "💬 意见反馈", "🤝 招代理"}));

  auto button = [&](const std::string& key) {
    for (const auto& [k, b] : w->nav_buttons())
      if (k == key) return b;
    return static_cast<th::Button*>(nullptr);
  };
  auto fg = [](th::Button* b) { return b->cget("fg_color").color(); };
  auto same = [](const th::Color& c, const tok::ColorPair& p) {
    return c.light() == std::string(p.light) && c.dark() == std::string(p.dark);
  };
  auto* selected = button("raster_interference");
  auto* other = button("free_puzzle");
  EXPECT_TRUE(same(fg(selected), tok::PRIMARY));
  EXPECT_TRUE(same(fg(other), tok::PRIMARY_SOFT));
  struct Hover {
    th::Button* b;
    std::string fill_light, fill_dark, text_light, back_light;
  };
  const Hover cases[] = {
      {selected, std::string(tok::PRIMARY_HOVER.light), std::string(tok::PRIMARY_HOVER.dark), "white",
       std::string(tok::PRIMARY.light)},
      {other, std::string(tok::PRIMARY.light), std::string(tok::PRIMARY.dark), std::string(tok::PRIMARY_TEXT.light),
       std::string(tok::PRIMARY_SOFT.light)},
      {w->sidebar_button("btn_gif_recorder_core"), "#a5b1ab", "#0a2820", "white", std::string(tok::PRIMARY_SOFT.light)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b->cget("text").text());
    tk().run({"event", "generate", c.b->path(), "<Enter>", "-x", 5, "-y", 5});
    EXPECT_EQ(fg(c.b).light(), c.fill_light);
    EXPECT_EQ(fg(c.b).dark(), c.fill_dark);
    EXPECT_EQ(c.b->cget("text_color").color().light(), c.text_light);
    tk().run({"event", "generate", c.b->path(), "<Leave>"});
    EXPECT_EQ(fg(c.b).light(), c.back_light);
  }
  EXPECT_EQ(other->cget("border_width").number(), 1);

  // A click on a tool button switches and moves the selected look.
  tk().run({"event", "generate", other->path(), "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_EQ(w->current_module_name(), std::optional<std::string>("free_puzzle"));
  EXPECT_TRUE(same(fg(other), tok::PRIMARY));
  EXPECT_TRUE(same(fg(selected), tok::PRIMARY_SOFT));

  // Choosing "系统" in the appearance menu saves it.
  auto* menu = w->appearance_menu();
  tk().run({"event", "generate", menu->path(), "<Button-1>", "-x", 5, "-y", 5});
  ASSERT_NE(menu->dropdown(), nullptr);
  settle();
  const std::string row = menu->dropdown()->row_path(2);
  tk().run({"event", "generate", row, "<ButtonPress-1>", "-x", 3, "-y", 3});
  tk().run({"event", "generate", row, "<ButtonRelease-1>", "-x", 3, "-y", 3});
  EXPECT_EQ(menu->get(), "系统");
  std::ifstream in(tok::AppearancePreference(prefs_.path(), prefs_.path()).file());
  std::string saved((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(nlohmann::json::parse(saved), nlohmann::json::parse(R"({"appearance":"system"})"));
  EXPECT_EQ(th::appearance_mode(), th::AppearanceMode::System);
}

TEST(ShellRules, StatusTextColoursAndSizes) {
  const std::pair<std::string, std::string> status[] = {
      {"", "已就绪"},
      {"   ", "已就绪"},
      {" | |  | ", "已就绪"},
      {"已切换到 3D文字渲染", "已切换到 3D文字渲染"},
      {"  a |b|| c  |", "a | b | c"},
      {"完成|  用时 2s ", "完成 | 用时 2s"},
      {"双层二维码生成完成，用时 0.12s\n同时显示三种预览效果\n尺寸: 800×600", "双层二维码生成完成，用时 0.12s"},
      {"\n  生成完成 | 用时 1s \r\n第二行", "生成完成 | 用时 1s"},
  };
  for (const auto& [in, out] : status) EXPECT_EQ(normalize_status_text(in), out) << in;

  EXPECT_EQ(darken_color("#ECFDF5"), "#a5b1ab");
  EXPECT_EQ(darken_color("#0F3A2E"), "#0a2820");
  EXPECT_EQ(create_hover_color("#10B981"), "#11cb8d");
  EXPECT_EQ(create_hover_color("#F0F0F0"), "#ffffff");
  EXPECT_EQ(darken_color("transparent"), "transparent");
  EXPECT_EQ(darken_color("#12345G"), "#12345G");
  EXPECT_EQ(scale_color("#10B981", 0.0), "#000000");
  // A channel scaled below 0 is 0. It used to print as eight hex digits cut
  // off by the buffer ("#ffffff" for any colour not black).
  EXPECT_EQ(scale_color("#10B981", -1.0), "#000000");
  EXPECT_EQ(scale_color("#000000", -1.0), "#000000");

  const std::pair<int, int> widths[] = {{1440, 320}, {1040, 304}, {1000, 268}, {800, 268}, {1, 320}, {2000, 320}};
  for (const auto& [win, col] : widths) EXPECT_EQ(function_column_width_for(win), col) << win;

  EXPECT_EQ(unified_dialog_size(700, 500, 800, 600), std::make_pair(660, 460));
  EXPECT_EQ(unified_dialog_size(300, 200, 800, 600), std::make_pair(320, 240));
  EXPECT_EQ(unified_dialog_size(1440, 860, 800, 600), std::make_pair(800, 600));
  EXPECT_EQ(unified_dialog_size(0, 0, 100, 100), std::make_pair(320, 240));

  const std::pair<std::string, std::string> icons[] = {
      {"info", "ℹ️"}, {"success", "ℹ️"}, {"warning", "⚠️"}, {"error", "❌"}, {"question", "❓"}, {"x", "ℹ️"}};
  for (const auto& [name, shown] : icons) EXPECT_EQ(message_box_icon(name), shown) << name;
  EXPECT_EQ(message_box_size_class(500, 250), "medium");
  EXPECT_EQ(message_box_size_class(400, 200), "small");
  EXPECT_EQ(message_box_size_class(400, 221), "medium");

  EXPECT_EQ(version_label_text("v4.2.6"), "v4.2.6");
  EXPECT_EQ(version_label_text("V4.2.6"), "V4.2.6");
  EXPECT_EQ(version_label_text("4.2.6"), "v4.2.6");
  EXPECT_EQ(version_label_text(""), "");

  // Centred and kept inside the main window; a larger child sits at its corner.
  EXPECT_EQ(centre_on_window(100, 50, 700, 500, 660, 460), std::make_pair(120, 70));
  EXPECT_EQ(centre_on_window(100, 50, 300, 200, 320, 240), std::make_pair(100, 50));
  EXPECT_EQ(centre_on_screen(1920, 1080, 400, 300), std::make_pair(760, 390));
  EXPECT_EQ(recorder_position(0, 0, 1440, 860, 360, 760), std::make_pair(540, 26));
  EXPECT_EQ(recorder_position(0, 0, 300, 300, 360, 760), std::make_pair(0, 0));

  EXPECT_EQ(appearance_mode_for_label("浅色"), "light");
  EXPECT_EQ(appearance_mode_for_label("深色"), "dark");
  EXPECT_EQ(appearance_mode_for_label("系统"), "system");
  EXPECT_EQ(appearance_mode_for_label("Light"), "dark");
}

TEST_F(HostTest, StatusBarShowsNormalisedTextAndTheVersion) {
  auto w = start(options());
  ASSERT_NE(w->version_status_label(), nullptr);
  EXPECT_EQ(w->version_status_label()->cget("text").text(), "v4.2.6");
  w->update_status("  保存完成 ||  用时 2s ");
  EXPECT_EQ(w->status_label_text(), "保存完成 | 用时 2s");
  w->update_status("");
  EXPECT_EQ(w->status_label_text(), "已就绪");
  // A repeat changes nothing, even after the label was changed by hand.
  w->status_label()->configure({{"text", "x"}});
  w->update_status("");
  EXPECT_EQ(w->status_label_text(), "x");
}

TEST_F(HostTest, UnifiedDialogsSizeCentreAndStayAlone) {
  auto w = start(options());
  tk().run({"wm", "minsize", ".", 200, 150});
  struct Case {
    int mw, mh, dw, dh;
  };
  for (const Case c : {Case{700, 500, 660, 460}, Case{300, 200, 320, 240}}) {
    SCOPED_TRACE(c.mw);
    tk().run({"wm", "geometry", ".", std::to_string(c.mw) + "x" + std::to_string(c.mh) + "+50+40"});
    ASSERT_TRUE(pump_until([&] { return num({"winfo", "width", "."}) == c.mw; }));
    w->open_usage_notice();
    const std::string dlg = w->active_dialog();
    ASSERT_FALSE(dlg.empty());
    const auto centred = [&] {
      return centre_on_window(num({"winfo", "rootx", "."}), num({"winfo", "rooty", "."}), c.mw, c.mh, c.dw, c.dh);
    };
    // The late centrings have placed it.
    pump_until([&] {
      return num({"winfo", "width", dlg}) == c.dw && num({"winfo", "height", dlg}) == c.dh &&
             std::make_pair(num({"winfo", "rootx", dlg}), num({"winfo", "rooty", dlg})) == centred();
    });
    EXPECT_EQ(num({"winfo", "width", dlg}), c.dw);
    EXPECT_EQ(num({"winfo", "height", dlg}), c.dh);
    EXPECT_EQ(tk().run({"wm", "transient", dlg}), ".");
    const auto expect = centred();
    EXPECT_EQ(num({"winfo", "rootx", dlg}), expect.first);
    EXPECT_EQ(num({"winfo", "rooty", dlg}), expect.second);
    EXPECT_EQ(tk().run({"grab", "current"}), dlg);
    // A second request raises the open one and opens nothing.
    w->open_about_dialog();
    EXPECT_EQ(w->active_dialog(), dlg);
    EXPECT_EQ(tk().run({"wm", "title", dlg}), "软件使用须知与法律声明");
    w->close_active_dialog();
    EXPECT_TRUE(w->active_dialog().empty());
    EXPECT_EQ(tk().run({"winfo", "exists", dlg}), "0");
  }
}

TEST_F(HostTest, UsageNoticeSectionsAndAboutButtonsOrder) {
  auto w = start(options());
  w->open_usage_notice();
  const std::string texts = all_label_texts(w->active_dialog());
  const char* titles[] = {"Kelvora 软件使用须知与法律声明", "一、法律免责声明", "二、使用限制与禁止行为",
                          "三、知识产权保护", "四、数据安全与隐私保护", "五、服务条款与技术支持",
                          "六、违规处理与法律适用", "重要提醒"};
  size_t at = 0;
  for (const char* t : titles) {
    const size_t p = texts.find(std::string(t) + "\n", at);
    ASSERT_NE(p, std::string::npos) << t;
    at = p + 1;
  }
  EXPECT_NE(texts.find("联系方式：QQ 10001 / 微信 maker-id"), std::string::npos);
  w->close_active_dialog();

  w->open_about_dialog();
  ASSERT_TRUE(kelvora::testing::wait_until_viewable(tk(), w->active_dialog()));
  tk().update_idletasks();
  std::vector<std::pair<int, std::string>> by_x;
  for (const char* ref : {"_about_check_update_button", "_about_download_button", "_about_official_site_button"}) {
    auto* b = w->dialog_button(ref);
    ASSERT_NE(b, nullptr) << ref;
    by_x.emplace_back(num({"winfo", "rootx", b->path()}), b->cget("text").text());
  }
  std::sort(by_x.begin(), by_x.end());
  EXPECT_EQ(by_x[0].second, "官方网站");
  EXPECT_EQ(by_x[1].second, "下载新版");
  EXPECT_EQ(by_x[2].second, "检查更新");
  const std::string about = all_label_texts(w->active_dialog());
  EXPECT_NE(about.find("点击右下角'检查更新'获取最新版本信息"), std::string::npos);
  EXPECT_NE(about.find("图像创作与版权保护工具 V4.2.6"), std::string::npos);
  // The web site button goes through the address check and the opener.
  w->dialog_button("_about_official_site_button")->invoke();
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lk(browser_->mu);
    return !browser_->opened.empty();
  }));
  EXPECT_EQ(browser_->opened.front(), "https://example.com/");
}

TEST_F(HostTest, TutorialLinkOpensOrIsCopiedWhenTheBrowserFails) {
  struct Case {
    std::string url;
    bool browser_fails;
    std::vector<std::string> opened;
    std::string status;
  };
  const Case cases[] = {
      {"https://example.com/pages/tutorials.html", false, {"https://example.com/pages/tutorials.html"}, ""},
      {"https://example.com/pages/tutorials.html", true, {"https://example.com/pages/tutorials.html"},
       "📋 无法打开浏览器，教程链接已复制到剪贴板"},
      {"javascript:alert(1)", false, {}, "❌ 教程链接不安全，已拒绝打开"},
      {"https://user:pw@example.com/pages/tutorials.html", false, {}, "❌ 教程链接不安全，已拒绝打开"},
      {"", false, {}, "未配置使用教程地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + (c.browser_fails ? " (fails)" : ""));
    if (window_) {
      window_->on_closing();
      drop_window();
      tk_.reset();
      auto r = ui::tk::Tk::create();
      ASSERT_TRUE(r);
      tk_ = std::move(r).value();
    }
    browser_ = std::make_shared<FakeBrowser>();
    browser_->fail = c.browser_fails;
    auto o = options();
    o.help.tutorial_url = c.url;
    auto w = start(std::move(o));
    tk().call({"clipboard", "clear"});
    tk().run({"event", "generate", w->sidebar_button("btn_tutorial_video")->path(), "<Button-1>", "-x", 5, "-y", 5});
    if (!c.opened.empty()) {
      ASSERT_TRUE(pump_until([&] {
        std::lock_guard lk(browser_->mu);
        return !browser_->opened.empty();
      }));
    }
    if (!c.status.empty()) pump_until([&] { return w->status_label_text() == c.status; });
    if (c.browser_fails) pump_until([&] {
        auto clip = tk().call({"clipboard", "get"});
        return clip && *clip == c.url;
      });
    // Quiet period after the click's own work: no second page opens.
    pump_for(0.3);
    {
      std::lock_guard lk(browser_->mu);
      EXPECT_EQ(browser_->opened, c.opened);
    }
    if (!c.status.empty()) {
      EXPECT_EQ(w->status_label_text(), c.status);
    }
    auto clip = tk().call({"clipboard", "get"});
    if (c.browser_fails) {
      EXPECT_EQ(clip ? *clip : std::string(), c.url);
    } else {
      EXPECT_FALSE(clip && *clip == c.url);
    }
  }
}

TEST_F(HostTest, RecorderWindowIsSingle) {
  auto w = start(options());
  auto* gif = w->sidebar_button("btn_gif_recorder_core");
  tk().run({"event", "generate", gif->path(), "<Button-1>", "-x", 5, "-y", 5});
  const std::string first = w->gif_recorder_window();
  ASSERT_FALSE(first.empty());
  // The window's first status poll runs while it is built and sets the title.
  EXPECT_EQ(tk().run({"wm", "title", first}), "🎬 GIF录制");
  tk().run({"event", "generate", gif->path(), "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_EQ(w->gif_recorder_window(), first);
  tk().run({"destroy", first});
  kelvora::testing::run_due_events(tk());
  tk().run({"event", "generate", gif->path(), "<Button-1>", "-x", 5, "-y", 5});
  EXPECT_NE(w->gif_recorder_window(), first);
  EXPECT_EQ(tk().run({"winfo", "exists", w->gif_recorder_window()}), "1");
}

// The real tools: the application starts on the visual watermark designer,
// whose first picture reaches its canvas; pictures of it for a person to look at.
TEST_F(HostTest, StartsOnTheDesignerWithItsFirstPicture) {
  tools::module_factories().clear();
  tools::register_builtin_modules();
  ASSERT_TRUE(tools::module_factories().count("raster_interference"));
  // The same tool, remembering its pattern settings in a folder of the test
  // rather than in the source tree's settings file.
  kelvora::testing::TempDir settings_dir;
  tools::module_factories()["raster_interference"] = [&](const std::string& d, const std::string& f,
                                                           tools::ModuleHostWindow& win) {
    auto m = tools::BaseAlgorithmModule::create<designer::RasterInterferenceModule>(
        d, f, win, std::make_shared<designer::JsonUserSettingsFile>(settings_dir / "user_config.json"));
    m->finish_construction();
    return std::static_pointer_cast<tools::HostedModule>(m);
  };
  auto w = start(options());
  tk().run({"wm", "geometry", ".", "1440x860+0+0"});
  auto tool = std::dynamic_pointer_cast<tools::BaseAlgorithmModule>(w->current_module());
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->get_title(), "🖼️ 视觉水印设计");
  ASSERT_TRUE(pump_until([&] { return tool->current_image != nullptr; }, 30.0));
  EXPECT_EQ(tool->current_image->width(), 1200);
  EXPECT_EQ(tool->current_image->height(), 800);
  for (const char* mode : {"light", "dark"}) {
    th::set_appearance_mode(mode);
    // The tool redraws its picture in the new colours before it is taken.
    const int passes = tool->preview_passes_finished();
    tool->update_preview();
    pump_until([&] { return tool->preview_passes_finished() > passes; }, 30.0);
    tk().update();
    auto img = ui::tk::capture_window(tk(), ".");
    ASSERT_TRUE(img) << img.error();
    const auto file = kelvora::testing::artifacts_dir() / (std::string("designer_main_window_") + mode + ".png");
    EXPECT_TRUE(ui::tk::write_png(*img, file));
  }
}

// Every entry of the sidebar shows its emoji as a colour picture beside its
// text, never as a glyph of Tk's, in both appearances; pictures of the sidebar
// for a person to look at.
TEST_F(HostTest, SidebarEmojiArePicturesInLightAndDark) {
  auto w = start(options());
  tk().run({"wm", "geometry", ".", "1440x860+0+0"});
  std::vector<th::Button*> entries;
  for (const auto& [key, b] : w->nav_buttons()) entries.push_back(b);
  for (const char* f : {"btn_gif_recorder_core", "btn_tutorial_video", "btn_usage_notice", "btn_about", "btn_feedback",
                        "btn_agent_info"})
    entries.push_back(w->sidebar_button(f));
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    th::set_appearance_mode(mode);
    tk().update();
    for (th::Button* b : entries) {
      ASSERT_NE(b, nullptr);
      const std::string text = b->cget("text").text();
      SCOPED_TRACE(text);
      const size_t blank = text.find(' ');
      const std::string photo = tk().run({b->path(), "itemcget", "content_image", "-image"});
      EXPECT_EQ(th::emoji::emoji_of_photo(tk(), photo), text.substr(0, blank));
      EXPECT_EQ(tk().run({b->path(), "itemcget", "content_text", "-text"}), text.substr(blank + 1));
      auto pixels = ui::tk::read_photo(tk(), photo);
      ASSERT_TRUE(pixels) << pixels.error();
      cv::Scalar mean, spread;
      cv::meanStdDev(pixels->mat, mean, spread);
      EXPECT_GT(spread[0] + spread[1] + spread[2], 20) << "a flat picture";
    }
    auto img = ui::tk::capture_window(tk(), w->sidebar_frame()->path());
    ASSERT_TRUE(img) << img.error();
    EXPECT_TRUE(ui::tk::write_png(*img, kelvora::testing::artifacts_dir() / (std::string("sidebar_emoji_") + mode + ".png")));
  }
}

// Two pictures of the main window for a person to look at (never compared).
TEST_F(HostTest, ScreenshotsInLightAndDark) {
  tools::module_factories().clear();  // every key shows the framework's page
  auto w = start(options());
  tk().run({"wm", "geometry", ".", "1440x860+0+0"});
  for (const char* mode : {"light", "dark"}) {
    th::set_appearance_mode(mode);
    // What the switch queued runs before the picture is taken.
    kelvora::testing::run_due_events(tk());
    tk().update();
    auto img = ui::tk::capture_window(tk(), ".");
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width(), 1440);
    const auto file = kelvora::testing::artifacts_dir() / (std::string("main_window_") + mode + ".png");
    EXPECT_TRUE(ui::tk::write_png(*img, file));
  }
}

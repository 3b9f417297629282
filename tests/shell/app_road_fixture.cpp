#include "shell/app_road_fixture.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "services/settings/setting_notices.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/background_thread.hpp"
#include "support/event_loop_wait.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/capture.hpp"

namespace kelvora::testing {

namespace th = kelvora::ui::themed;
namespace designer = kelvora::designer;
using SteadyClock = std::chrono::steady_clock;

imaging::Image make_photo(int w, int h) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGB, w, h);
  const double cx[] = {0.3 * w, 0.7 * w, 0.5 * w}, cy[] = {0.35 * h, 0.6 * h, 0.8 * h};
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < w; ++x) {
      double r = 60 + 50.0 * x / w, g = 80 + 60.0 * y / h, b = 120 + 60.0 * (x + y) / (w + h);
      for (int i = 0; i < 3; ++i) {
        const double d = std::hypot(x - cx[i], y - cy[i]) / (0.15 * std::min(w, h));
        const double k = std::exp(-d * d);
        r += 15 * k;
        g += 20 * k;
        b += 20 * k;
      }
      row[3 * x] = static_cast<uint8_t>(r);
      row[3 * x + 1] = static_cast<uint8_t>(g);
      row[3 * x + 2] = static_cast<uint8_t>(b);
    }
  }
  return img;
}

void start_themed_tk(std::unique_ptr<ui::tk::Tk>& out) {
  th::set_default_color_theme("green");
  th::set_widget_scaling(1.0);
  th::set_appearance_mode("light");
  auto r = ui::tk::Tk::create();
  ASSERT_TRUE(r) << r.error();
  out = std::move(r).value();
}

void AppRoadTest::SetUp() {
  saved_factories_ = tools::module_factories();
  tools::module_factories().clear();
  tools::register_builtin_modules();
  // The designer as the application builds it, remembering its pattern
  // settings in a folder of the test rather than in the data folder.
  tools::module_factories()["raster_interference"] = [this](const std::string& d, const std::string& f,
                                                              tools::ModuleHostWindow& win) {
    auto m = tools::BaseAlgorithmModule::create<designer::RasterInterferenceModule>(
        d, f, win, std::make_shared<designer::JsonUserSettingsFile>(user_config_file()));
    m->finish_construction();
    return std::static_pointer_cast<tools::HostedModule>(m);
  };
  // Code that asks the process-wide dialog service gets the script as well:
  // a real native dialog would wait for a hand that never comes.
  previous_dialogs_ = ui::set_dialog_service(dialogs_);
  // What the settings files' news said belongs to one run: each test is one.
  services::reset_setting_notices();
  ASSERT_NO_FATAL_FAILURE(start_themed_tk(tk_));
}

void AppRoadTest::TearDown() {
  *boxes_alive_ = false;
  // A preview still rendering on the pool reports back through the window:
  // the window goes once the pool is idle and what it handed back has run.
  if (window_) event_loop_until_pool_idle(tk(), 20.0);
  designer_.reset();
  window_.reset();
  services::background_manager().stop_all_tasks();
  // What the window's going handed to the pool finishes here, inside this
  // test. The pool itself stays open: a program that runs several of these
  // tests one after another (a filter on the test program) gives each later
  // one a pool that still takes work; a closed one would refuse it, and the
  // tools would then do that work on the UI thread.
  if (tk_) event_loop_until_pool_idle(tk(), 20.0);
  tk_.reset();
  ui::set_dialog_service(previous_dialogs_);
  tools::module_factories() = saved_factories_;
  th::set_appearance_mode("light");
}

void AppRoadTest::write_user_config(const nlohmann::ordered_json& document) {
  std::ofstream out(user_config_file(), std::ios::binary | std::ios::trunc);
  out << document.dump(2);
}

void AppRoadTest::start(const std::function<void(shell::MainWindowOptions&)>& adjust) {
  ASSERT_NO_FATAL_FAILURE(start_unsettled(adjust));
  ASSERT_TRUE(pump_until([&] { return window_->startup_settled(); }, 60.0));
}

void AppRoadTest::start_unsettled(const std::function<void(shell::MainWindowOptions&)>& adjust) {
  shell::MainWindowOptions o;
  o.force_exit = [](int) {};
  o.watchdog_seconds = 120;
  o.print = [](std::string_view) {};
  o.screen_size = [] { return std::optional<std::pair<int, int>>(std::make_pair(1920, 1080)); };
  o.dialogs = window_dialogs_ ? window_dialogs_ : std::shared_ptr<ui::DialogService>(dialogs_);
  o.save_appearance = [](const std::string&) { return true; };
  if (adjust) adjust(o);
  window_ = shell::MainWindow::create(tk(), std::move(o));
  // A box the start-up opens (news of the settings files) is answered too.
  answer_boxes();
  ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }, 60.0));
  tk().run({"wm", "geometry", ".", "1440x860+0+0"});
  designer_ = shown_tool<designer::RasterInterferenceModule>();
  ASSERT_TRUE(designer_);
  ASSERT_NE(designer_->panel(), nullptr);
  // The recent-photos list in the test's folder, not the application's data folder.
  designer_->set_recent_store_path(dir_ / "raster_recent_images.json");
}

// Every message box the window opens is read and closed with "确定", as a
// user would, from the event loop running inside the box.
void AppRoadTest::answer_boxes() {
  std::weak_ptr<bool> alive = boxes_alive_;
  window_->after(60, [this, alive] {
    auto a = alive.lock();
    if (!a || !*a || !window_) return;
    const std::string box = window_->open_message_box();
    if (!box.empty()) {
      const std::string ok = window_->message_box_button("确定");
      boxes_.push_back(tk().run({"wm", "title", box}));
      box_texts_.push_back(window_->message_box() ? window_->message_box()->message() : std::string());
      if (!ok.empty()) tk().run({"event", "generate", ok, "<Button-1>", "-x", 5, "-y", 5});
    }
    answer_boxes();
  });
}

bool AppRoadTest::saw_box(const std::string& title) const {
  return std::find(boxes_.begin(), boxes_.end(), title) != boxes_.end();
}

bool AppRoadTest::background_task_running(const std::string& prefix) {
  const auto tasks = services::background_manager().get_active_tasks();
  return std::any_of(tasks.begin(), tasks.end(), [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
}

double AppRoadTest::seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

bool AppRoadTest::pump_until(const std::function<bool()>& done, double seconds) {
  return event_loop_until(tk(), done, seconds);
}

void AppRoadTest::pump_for(double seconds) { event_loop_quiet_for(tk(), seconds); }

bool AppRoadTest::wait_for_settled_preview(int frames, double max_seconds, const std::function<bool()>& also) {
  int seen = designer_->frames_presented();
  auto last_change = SteadyClock::now();
  return pump_until(
      [&] {
        if (designer_->frames_presented() != seen) {
          seen = designer_->frames_presented();
          last_change = SteadyClock::now();
        }
        // A render on a worker is held by no key while it runs: both counts.
        const auto pool = services::async_processor().get_stats();
        return seen > frames && pool.pending_tasks == 0 && pool.running_tasks == 0 &&
               !designer_->preview_work_pending() && !designer_->full_preview_pending() &&
               seconds_since(last_change) > 0.6 && (!also || also());
      },
      max_seconds);
}

th::Button* AppRoadTest::nav_button(const std::string& key) const {
  for (const auto& [k, button] : window_->nav_buttons())
    if (k == key) return button;
  return nullptr;
}

th::Button* AppRoadTest::find_button(const th::Widget& root, const std::string& text) {
  for (const auto& c : root.children()) {
    if (!c || !c->alive()) continue;
    if (auto* b = dynamic_cast<th::Button*>(c.get()); b && b->cget("text").text() == text) return b;
    if (auto* found = find_button(*c, text)) return found;
  }
  return nullptr;
}

th::Widget* AppRoadTest::widget_at(const std::string& path) {
  std::function<th::Widget*(th::Widget&)> find = [&](th::Widget& w) -> th::Widget* {
    if (w.path() == path) return &w;
    for (const auto& c : w.children())
      if (c)
        if (auto* f = find(*c)) return f;
    return nullptr;
  };
  return find(window_->root_widget());
}

std::string AppRoadTest::text_of(const th::Widget* widget) {
  return widget ? widget->cget("text").text() : "<none>";
}
std::string AppRoadTest::state_of(const th::Widget* widget) { return widget->cget("state").text(); }
bool AppRoadTest::enabled(const th::Widget* widget) { return widget && state_of(widget) != "disabled"; }

void AppRoadTest::click(const th::Widget* widget, int x, int y) {
  ASSERT_NE(widget, nullptr);
  // A user clicks what is on the screen: a widget still on its way there (a
  // page being built, a dialog not yet mapped on a busy machine) is waited
  // for. One already shown is clicked at once, with no event run in between.
  const std::string path = widget->path();
  ASSERT_TRUE(wait_until_shown(widget)) << text_of(widget) << " (" << path << ") never appeared";
  tk().run({"event", "generate", path, "<Enter>", "-x", x, "-y", y});
  tk().run({"event", "generate", path, "<ButtonPress-1>", "-x", x, "-y", y});
  // The press may have closed the widget's own window (a dialog's button).
  if (tk().run({"winfo", "exists", path}) == "1")
    tk().run({"event", "generate", path, "<ButtonRelease-1>", "-x", x, "-y", y});
  tk().update_idletasks();
}

bool AppRoadTest::wait_until_shown(const th::Widget* widget) {
  if (!widget) return false;
  const std::string path = widget->path();
  return pump_until([&] { return tk().run({"winfo", "viewable", path}) == "1"; });
}

void AppRoadTest::click_when_shown(const th::Widget* widget) { click(widget); }

void AppRoadTest::choose(th::OptionMenu* menu, size_t row) {
  click(menu);
  ASSERT_TRUE(pump_until([&] { return menu->dropdown() != nullptr; }));
  tk().run({"event", "generate", menu->dropdown()->row_path(row), "<ButtonRelease-1>"});
}

bool AppRoadTest::focus_on(const std::string& path) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    tk().run({"focus", "-force", path});
    // The X server's answer may come late on a loaded machine; then ask again.
    if (pump_until([&] { return tk().run({"focus"}) == path; }, 1.0)) return true;
  }
  return false;
}

bool AppRoadTest::type_into(const std::string& t, const std::string& text,
                            const std::function<std::string()>& read_back, const std::string& pasted) {
  for (int attempt = 0; attempt < 6; ++attempt) {
    focus_on(t);
    tk().run({"event", "generate", t, "<<SelectAll>>"});
    tk().run({"event", "generate", t, "<<Clear>>"});
    for (char c : text) {
      const std::string keysym = c == ' ' ? std::string("space") : std::string(1, c);
      tk().run({"event", "generate", t, "<KeyPress>", "-keysym", keysym});
      tk().run({"event", "generate", t, "<KeyRelease>", "-keysym", keysym});
    }
    if (!pasted.empty()) {
      tk().run({"clipboard", "clear"});
      tk().run({"clipboard", "append", "--", pasted});
      tk().run({"event", "generate", t, "<<Paste>>"});
    }
    tk().update();
    // Keys the display lost never arrive: then type again.
    if (pump_until([&] { return read_back() == text + pasted; }, 1.0)) return true;
  }
  return false;
}

void AppRoadTest::screenshot(const std::string& file_stem, const std::string& path) {
  tk().update();
  auto img = ui::tk::capture_window(tk(), path);
  ASSERT_TRUE(img) << img.error();
  EXPECT_TRUE(ui::tk::write_png(*img, artifacts_dir() / (file_stem + ".png")));
}

void AppRoadTest::screenshot_light_and_dark(const std::string& file_stem, const std::string& path) {
  screenshot(file_stem + "_light", path);
  // Through the appearance menu's own handler, as the sidebar's menu runs it.
  window_->change_appearance_mode_event("深色");
  screenshot(file_stem + "_dark", path);
  window_->change_appearance_mode_event("浅色");
  tk().update();
}

}  // namespace kelvora::testing

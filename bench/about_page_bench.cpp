// The about page of the real main window, as a user opens it with
// "ℹ️ 关于/升级": the page with its version block built, on screen and drawn.
// The block shows a found update (title, both versions, the note and the
// download link), the fullest it gets. Goal (one core, Xvfb): <= 100 ms from
// the click to the drawn page.
//
// Beside it, how steadily the window keeps running while the page's
// "检查更新" waits on a server that holds the request: the worst gap between
// the beats of a 50 ms timer (goal <= 150 ms). A check made on the UI thread
// would leave a gap as long as the server holds it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench_display.hpp"
#include "bench_goals.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/background_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/update_screens.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace {

using namespace kelvora;
namespace svc = kelvora::services;
namespace th = kelvora::ui::themed;
using nlohmann::ordered_json;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kCheckPath = "/api/public/applications/1002/check-update";

ordered_json optional_update() {
  return {{"has_update", true},
          {"latest_version", "4.3.0"},
          {"is_forced", false},
          {"message", "发现新版本: V4.3.0"},
          {"download_url", "https://example.com/kelvora-4.3.0.zip"}};
}

double seconds_since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// The whole application in a Tk interpreter of its own, its files in a
// temporary folder, its service server (when given) on 127.0.0.1, its
// timers for the announcement feed and the update hint far off so that they
// do not run inside a measurement. Built and taken down inside one benchmark
// run, so its timers never run inside another benchmark.
class AppRig {
 public:
  AppRig() = default;
  AppRig(const AppRig&) = delete;
  AppRig& operator=(const AppRig&) = delete;

  ~AppRig() {
    if (window_) {
      pump_for(0.2);
      pump_until([] { return svc::async_processor().get_stats().pending_tasks == 0; }, 20.0);
    }
    window_.reset();
    updates_.reset();
    svc::background_manager().stop_all_tasks();
    tk_.reset();
    if (factories_saved_) tools::module_factories() = saved_factories_;
  }

  // False, with the reason in `error`, when the window could not start.
  bool start(std::string& error, const std::string& server_url = "", const std::filesystem::path& ca_file = {}) {
    saved_factories_ = tools::module_factories();
    factories_saved_ = true;
    tools::module_factories().clear();
    tools::register_builtin_modules();
    const auto settings_file = dir_ / "user_config.json";
    tools::module_factories()["raster_interference"] = [settings_file](const std::string& d, const std::string& f,
                                                                         tools::ModuleHostWindow& win) {
      auto m = tools::BaseAlgorithmModule::create<designer::RasterInterferenceModule>(
          d, f, win, std::make_shared<designer::JsonUserSettingsFile>(settings_file));
      m->finish_construction();
      return std::static_pointer_cast<tools::HostedModule>(m);
    };
    th::set_default_color_theme("green");
    th::set_widget_scaling(1.0);
    th::set_appearance_mode("light");
    auto t = ui::tk::Tk::create();
    if (!t) {
      error = t.error();
      return false;
    }
    tk_ = std::move(t).value();

    svc::UpdateServiceDependencies deps;
    deps.settings.api_base_url = server_url;
    deps.settings.api_key = "bench-key";
    deps.settings.app_id = 1002;
    deps.client.ca_file = ca_file;
    deps.client.use_environment_proxy = false;
    deps.app_data_dir = dir_ / "data";
    deps.version = "v4.2.6";
    svc::AnnounceDependencies announce;
    announce.environment = svc::fixed_environment({});
    announce.app_data_dir = [d = dir_ / "data"] { return d; };
    announce.home = dir_ / "home";
    announce.client.ca_file = ca_file;
    shell::ShellUpdateOptions o;
    o.client = std::make_shared<svc::UpdateServiceClient>(std::move(deps));
    o.announce = std::make_shared<svc::AnnounceService>(std::move(announce));
    o.environment = svc::fixed_environment({});
    o.packaged = false;
    o.display_version = "V4.2.6";
    o.dpi_scale = 1.0;
    o.announce_first_ms = 600000;
    o.strip_first_fetch_ms = 600000;
    o.hint_initial_delay_ms = 600000;
    updates_ = shell::ShellUpdateServices::create(std::move(o));

    shell::MainWindowOptions w;
    w.force_exit = [](int) {};
    w.watchdog_seconds = 120;
    w.print = [](std::string_view) {};
    w.screen_size = [] { return std::optional<std::pair<int, int>>(std::make_pair(1920, 1080)); };
    w.dialogs = std::make_shared<ui::ScriptedDialogService>();
    w.save_appearance = [](const std::string&) { return true; };
    w.updates = updates_;
    window_ = shell::MainWindow::create(*tk_, std::move(w));
    if (!pump_until([&] { return window_->status_label_text() == "已切换到 视觉水印设计"; }, 60.0)) {
      error = "the main window did not show the designer";
      return false;
    }
    tk_->run({"wm", "geometry", ".", "1440x860+0+0"});
    if (!pump_until([&] { return window_->loading_complete(); }, 60.0)) {
      error = "the main window did not finish loading";
      return false;
    }
    // The designer's first pictures and the start-up check are done.
    pump_until([] { return svc::async_processor().get_stats().pending_tasks == 0; }, 30.0);
    pump_for(0.5);
    return true;
  }

  bool pump_until(const std::function<bool()>& done, double seconds) {
    const auto begin = SteadyClock::now();
    while (!done()) {
      if (seconds_since(begin) > seconds) return false;
      if (!tk_->do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void pump_for(double seconds) { pump_until([] { return false; }, seconds); }

  // A click as a user makes it: the pointer enters, presses and releases.
  void click(const th::Widget& widget) {
    for (const char* ev : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
      tk_->run({"event", "generate", widget.path(), ev, "-x", 5, "-y", 5});
  }

  // The about page from the sidebar, until it is on screen and drawn.
  bool open_about_page() {
    click(*window_->sidebar_button("btn_about"));
    const bool shown = pump_until(
        [&] {
          const std::string page = window_->active_dialog();
          return !page.empty() && !updates_->about_status_label().empty() &&
                 tk_->run({"winfo", "ismapped", page}) == "1";
        },
        10.0);
    tk_->update_idletasks();
    return shown;
  }

  void close_page() {
    window_->close_active_dialog();
    pump_until([&] { return window_->active_dialog().empty(); }, 10.0);
    tk_->update();
  }

  ui::tk::Tk& tk() { return *tk_; }
  shell::MainWindow& window() { return *window_; }
  shell::ShellUpdateServices& updates() { return *updates_; }

 private:
  kelvora::testing::TempDir dir_;
  bool factories_saved_ = false;
  std::map<std::string, tools::ModuleFactory> saved_factories_;
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<shell::ShellUpdateServices> updates_;
  std::shared_ptr<shell::MainWindow> window_;
};

void BM_AboutPageWithVersionBlock(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  AppRig rig;
  std::string error;
  if (!rig.start(error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // A found update, as the start-up check leaves it: the block at its fullest.
  rig.updates().apply_optional_update_badge(svc::normalize_version_response(optional_update(), "v4.2.6"), true,
                                            false);
  // One page opened and closed before the timing: fonts and images loaded once per run.
  if (!rig.open_about_page()) {
    state.SkipWithError("the about page did not open");
    return;
  }
  rig.close_page();
  for (auto _ : state) {
    if (!rig.open_about_page()) {
      state.SkipWithError("the about page did not open");
      break;
    }
    state.PauseTiming();
    rig.close_page();
    state.ResumeTiming();
  }
  kelvora::bench::goal_ms(state, 100.0);
}
BENCHMARK(BM_AboutPageWithVersionBlock)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// How long the server holds each manual check (seconds).
constexpr double kHold = 2.0;

// The manual check held by the server for kHold seconds while the event
// loop runs; the figure is the worst gap between heartbeats in that time.
void BM_AboutCheckHeartbeatGap(benchmark::State& state) {
  if (!kelvora::bench::display_or_skip(state)) return;
  kelvora::testing::TempDir certs;
  const auto cert = kelvora::testing::make_test_certificate(certs.path());
  kelvora::testing::LoopbackServer server(cert);
  // The start-up check answers at once; every manual check is held.
  auto checks = std::make_shared<std::atomic<int>>(0);
  auto held = std::make_shared<std::atomic<bool>>(false);
  server.on_post(kCheckPath, [checks, held](const kelvora::testing::ServedRequest&) {
    kelvora::testing::Reply r = kelvora::testing::Reply::bytes(
        ordered_json{{"code", 200}, {"message", "ok"}, {"data", optional_update()}}.dump());
    r.headers.push_back({"Content-Type", "application/json"});
    if ((*checks)++ > 0) {
      *held = true;
      std::this_thread::sleep_for(std::chrono::duration<double>(kHold));
      *held = false;
    }
    return r;
  });
  AppRig rig;
  std::string error;
  if (!rig.start(error, server.base_url(), cert.ca_file)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double worst_ms = 0;
  for (auto _ : state) {
    if (!rig.open_about_page()) {
      state.SkipWithError("the about page did not open");
      break;
    }
    auto* check = rig.window().dialog_button("_about_check_update_button");
    if (!check) {
      state.SkipWithError("no check button");
      break;
    }
    const int before = checks->load();
    rig.click(*check);
    if (!rig.pump_until([&] { return checks->load() > before && held->load(); }, 10.0)) {
      state.SkipWithError("the check never reached the server");
      break;
    }
    // A 50 ms heartbeat while the server holds the request.
    auto last = SteadyClock::now();
    double worst = 0;
    auto beating = std::make_shared<bool>(true);
    std::function<void()> beat = [&, beating] {
      if (!*beating) return;
      const auto now = SteadyClock::now();
      worst = std::max(worst, std::chrono::duration<double>(now - last).count());
      last = now;
      rig.window().after(50, beat);
    };
    rig.window().after(50, beat);
    rig.pump_until([&] { return !held->load(); }, kHold + 10.0);
    *beating = false;
    worst_ms = std::max(worst_ms, worst * 1000.0);
    state.PauseTiming();
    rig.pump_until([&] { return check->cget("text").text() == "检查更新"; }, 10.0);
    rig.close_page();
    state.ResumeTiming();
  }
  state.counters["figure_ms"] = worst_ms;
  kelvora::bench::goal_ms(state, 150.0);
}
BENCHMARK(BM_AboutCheckHeartbeatGap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

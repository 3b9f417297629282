#pragma once
// The real main window for the rows that measure what a user's click costs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "services/threads/async_processor.hpp"
#include "services/threads/background_thread.hpp"
#include "shell/main_window.hpp"
#include "shell/update_screens.hpp"
#include "support/temp_dir.hpp"
#include "tools/designer/raster_interference_module.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::bench {

// The whole application in a Tk interpreter of its own, its files in a
// temporary folder, its service server (when given) on 127.0.0.1, its
// timers for the announcement feed and the update hint far off so that they
// do not run inside a measurement. Built and taken down inside one benchmark
// run, so its timers never run inside another benchmark.
class AppRig {
 public:
  AppRig() = default;
  // Tools the rig builds instead of (or beside) the built-in ones, by key;
  // set before start().
  std::map<std::string, tools::ModuleFactory> extra_factories;
  AppRig(const AppRig&) = delete;
  AppRig& operator=(const AppRig&) = delete;

  ~AppRig() {
    if (window_) {
      pump_for(0.2);
      pump_until([] { return services::async_processor().get_stats().pending_tasks == 0; }, 20.0);
    }
    window_.reset();
    updates_.reset();
    services::background_manager().stop_all_tasks();
    tk_.reset();
    if (factories_saved_) tools::module_factories() = saved_factories_;
  }

  // False, with the reason in `error`, when the window could not start.
  bool start(std::string& error, const std::string& server_url = "", const std::filesystem::path& ca_file = {}) {
    saved_factories_ = tools::module_factories();
    factories_saved_ = true;
    tools::module_factories().clear();
    tools::register_builtin_modules();
    for (auto& [name, factory] : extra_factories) tools::module_factories()[name] = factory;
    const auto settings_file = dir_ / "user_config.json";
    tools::module_factories()["raster_interference"] = [settings_file](const std::string& d, const std::string& f,
                                                                         tools::ModuleHostWindow& win) {
      auto m = tools::BaseAlgorithmModule::create<designer::RasterInterferenceModule>(
          d, f, win, std::make_shared<designer::JsonUserSettingsFile>(settings_file));
      m->finish_construction();
      return std::static_pointer_cast<tools::HostedModule>(m);
    };
    ui::themed::set_default_color_theme("green");
    ui::themed::set_widget_scaling(1.0);
    ui::themed::set_appearance_mode("light");
    auto t = ui::tk::Tk::create();
    if (!t) {
      error = t.error();
      return false;
    }
    tk_ = std::move(t).value();

    services::UpdateServiceDependencies deps;
    deps.settings.api_base_url = server_url;
    deps.settings.api_key = "bench-key";
    deps.settings.app_id = 1002;
    deps.client.ca_file = ca_file;
    deps.client.use_environment_proxy = false;
    deps.app_data_dir = dir_ / "data";
    deps.version = "v4.2.6";
    services::AnnounceDependencies announce;
    announce.environment = services::fixed_environment({});
    announce.app_data_dir = [d = dir_ / "data"] { return d; };
    announce.home = dir_ / "home";
    announce.client.ca_file = ca_file;
    shell::ShellUpdateOptions o;
    o.client = std::make_shared<services::UpdateServiceClient>(std::move(deps));
    o.announce = std::make_shared<services::AnnounceService>(std::move(announce));
    o.environment = services::fixed_environment({});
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
    w.dialogs = dialogs_;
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
    pump_until([] { return services::async_processor().get_stats().pending_tasks == 0; }, 30.0);
    pump_for(0.5);
    return true;
  }

  bool pump_until(const std::function<bool()>& done, double seconds) {
    const auto begin = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count() > seconds) return false;
      if (!tk_->do_one_event(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  void pump_for(double seconds) { pump_until([] { return false; }, seconds); }

  // A click as a user makes it: the pointer enters, presses and releases.
  // A widget still on its way to the screen (a page being built) is waited for.
  void click(const ui::themed::Widget& widget) {
    pump_until([&] { return tk_->run({"winfo", "viewable", widget.path()}) == "1"; }, 30.0);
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

  // Opens a tool from the sidebar, as a user does, until it is shown.
  bool open_tool(const std::string& key) {
    for (const auto& [name, button] : window_->nav_buttons())
      if (name == key) {
        click(*button);
        return pump_until([&] { return window_->current_module_name() == key && window_->current_module(); },
                          60.0);
      }
    return false;
  }

  ui::tk::Tk& tk() { return *tk_; }
  // Answers the tools' file dialogs (fill its answers before the click).
  ui::ScriptedDialogService& dialogs() { return *dialogs_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  shell::MainWindow& window() { return *window_; }
  shell::ShellUpdateServices& updates() { return *updates_; }

 private:
  kelvora::testing::TempDir dir_;
  std::shared_ptr<ui::ScriptedDialogService> dialogs_ = std::make_shared<ui::ScriptedDialogService>();
  bool factories_saved_ = false;
  std::map<std::string, tools::ModuleFactory> saved_factories_;
  std::unique_ptr<ui::tk::Tk> tk_;
  std::shared_ptr<shell::ShellUpdateServices> updates_;
  std::shared_ptr<shell::MainWindow> window_;
};

}  // namespace kelvora::bench

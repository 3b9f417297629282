#include "shell/app_startup.hpp"
#include "shell/update_screens.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <opencv2/core.hpp>
#include <thread>

#include "core/parallel.hpp"
#include "imaging/codec.hpp"
#include "platform/output_muting.hpp"
#include "platform/single_instance.hpp"
#include "services/threads/async_processor.hpp"
#include "services/logging/console_print.hpp"
#include "services/settings/data_paths.hpp"
#include "services/appearance/dpi_manager.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "services/memory/memory_optimizer.hpp"
#include "tools/background_removal/engine/model_dirs.hpp"
#include "services/startup/numeric_setup.hpp"
#include "services/logging/silent_failures.hpp"
#include "services/startup/startup_init.hpp"
#include "services/startup/startup_performance.hpp"
#include "services/ui/theme_apply.hpp"
#include "services/ui/wheel_tuning.hpp"
#include "services/settings/user_config.hpp"
#include "tools/text_3d/core/render_launch.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::shell {

namespace {

const char* kPreloadContext = "main:main_startup_logic.preload_modules";

void on_interrupt(int) { ::_exit(0); }  // async-signal-safe; the kernel frees the guard

std::filesystem::path executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("kelvora") : p;
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction sa {};
  sa.sa_handler = on_interrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
}

std::optional<int> AppStartupSteps::run_worker_child_if_any() {
  for (size_t i = 1; i < args_.size(); ++i) {
    if (args_[i].rfind(WORKER_CHILD_FLAG, 0) == 0) {
      // A second process of the application for one 3D text render: it runs
      // only that render and never the application's start-up.
      if (args_[i] == std::string(WORKER_CHILD_FLAG) + "=" + text_3d::kSpawnedRenderTask && i + 1 < args_.size()) {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        cv::setNumThreads(1);
        return text_3d::run_spawned_render(input, args_[i + 1], [](const std::string& line) {
          std::fputs(line.c_str(), stdout);
          std::fputc('\n', stdout);
          std::fflush(stdout);
        });
      }
      std::fprintf(stderr, "unknown worker task: %s\n", args_[i].c_str());
      return 2;
    }
  }
  return std::nullopt;
}

services::GuardOutcome AppStartupSteps::acquire_single_instance() {
  return platform::acquire_single_instance(true) ? services::GuardOutcome::acquired : services::GuardOutcome::another_instance;
}

bool AppStartupSteps::packaged() const { return platform::is_exe_environment(); }

void AppStartupSteps::configure_model_dirs() { configure_bundled_model_dirs(packaged(), executable_path()); }

void AppStartupSteps::write_numeric_environment() {
  services::write_numeric_environment();
  // The one thread limit, read here while the process still has one thread:
  // every parallel_for and the worker pool stay within the CPUs it may use.
  set_thread_limit(available_cpus());
  // The decode guard also sets an environment variable: here, before any thread.
  try {
    imaging::configure_image_decode_limits();
  } catch (...) {
  }
}

double AppStartupSteps::now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void AppStartupSteps::init_performance_optimization() {
  // The process-wide memory monitor starts its thread when it is created;
  // start_monitoring only confirms it. (No drag-preview manager exists yet.)
  try {
    services::memory_optimizer().start_monitoring();
  } catch (...) {
  }
}

void AppStartupSteps::start_preload_thread() {
  if (!preload_.start(3.0, [] {
        // Warm what the first picture in the UI needs: the codecs and the array
        // code. (The system's own codecs: OpenCV's codec module is not linked
        // into the program, since loading it and the hundred libraries it
        // pulls in took about a third of a second at every start.)
        try {
          const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(1, 2, 3));
          const imaging::Image px = imaging::Image::wrap(imaging::Mode::RGB, pixel);
          if (auto png = imaging::encode_image(px, imaging::ImageFormat::PNG)) (void)imaging::decode_image(*png);
        } catch (const std::exception& e) {
          services::log_silent_failure(e, kPreloadContext);
        }
        try {
          services::numeric_initialize_once();
        } catch (const std::exception& e) {
          services::log_silent_failure(e, kPreloadContext);
        }
      }))
    throw std::runtime_error("cannot start the preload thread");
}

void AppStartupSteps::route_console_through_filter() {
  services::install_smart_print(true);
  services::set_silent_mode();
}

void AppStartupSteps::enable_silent_mode() { platform::enable_silent_mode(); }

services::StartupLogger AppStartupSteps::load_logger() {
  services::StartupLogger l;
  l.info = [](const std::string& m, const std::string& t) { services::info(m, t); };
  l.warning = [](const std::string& m, const std::string& t, const std::string&) { services::warning(m, t); };
  l.critical = [](const std::string& m, const std::string& t, const std::string& f) {
    services::critical(m, t, kelvora::Failure{"exception", f, {}});
  };
  l.log_system_event = [](const std::string& e, const std::string& d) { services::log_system_event(e, d); };
  return l;
}

void AppStartupSteps::start_numeric_setup_thread() {
  if (!numeric_.start(5.0, [] { services::numeric_initialize_once(); }))
    throw std::runtime_error("cannot start the numeric set-up thread");
}

void AppStartupSteps::load_widget_layer() {
  // The screen's DPI comes from a child program (xdpyinfo) that takes a tenth
  // of a second or more to start; the window's first placement asks for it.
  // Read beside the toolkit's own start, the answer is there when it does.
  // (Best effort: without the thread the placement reads it itself.)
  dpi_reading_.start(0.0, [] {
    try {
      (void)services::dpi_manager().get_dpi_scale();
    } catch (...) {
    }
  });
  ui::tk::TkOptions o;
  o.app_name = "kelvora";
  auto tk = ui::tk::Tk::create(o);
  if (!tk) throw services::WidgetLayerAbsent(services::missing_widget_layer_message(executable_path().string(), tk.error()));
  tk_ = std::move(tk).value();
}

// A theme that could not be applied is reported so that start-up falls back
// to the widget layer's built-in green theme.
void AppStartupSteps::apply_toolkit_theme() {
  if (services::ui_theme::apply_toolkit_theme().empty()) throw std::runtime_error("colour theme not applied");
}
void AppStartupSteps::set_builtin_theme(const std::string& name) {
  if (auto st = ui::themed::set_default_color_theme(name); !st) throw std::runtime_error(st.message);
}
void AppStartupSteps::apply_appearance() { services::ui_theme::apply_appearance(); }
// Already done in step 1 (it writes the environment, which must happen before
// other threads start); this later call only confirms it.
void AppStartupSteps::configure_image_decode_limits() { imaging::configure_image_decode_limits(); }
void AppStartupSteps::apply_scroll_wheel_tuning() { services::apply_scroll_wheel_tuning(); }

bool AppStartupSteps::startup_initialization() {
  services::StartupInitOptions o;
  std::error_code ec;
  o.working_dir = std::filesystem::current_path(ec);
  o.packaged = packaged();
  o.print = [](std::string_view l) { platform::console_print(l); };
  o.create_default_configs = [] {
    if (!services::get_embedded_config_manager().initialize())
      throw std::runtime_error("用户配置文件无法创建");
  };
  return services::startup_initialization(o);
}

void AppStartupSteps::initialize_data_paths() { services::initialize_data_paths(); }

void AppStartupSteps::create_main_window() {
  if (!tk_) throw std::runtime_error("the toolkit is not running");
  MainWindowOptions o;
  o.stop_background_tasks = [this] {
    preload_.stop();
    numeric_.stop();
    dpi_reading_.stop();
    // Signalled, not waited for (stop_all_tasks gives each running task up
    // to a second): the process ends right after the window has closed, and
    // what a task must finish (a cut-out's file) its tool waited for already.
    services::background_manager().signal_stop_all();
  };
  o.shutdown_worker_pool = [] { services::async_processor().shutdown(false); };
  // The close ends the process once the tools have saved and the windows
  // left the screen (MainWindowOptions::end_process).
  o.end_process = [this](int code) {
    services::info("主循环结束", "主程序");
    force_process_exit(code);
  };
  o.help = HelpSettings::from_user_config();
  o.updates = ShellUpdateServices::create();
  static bool registered = false;
  if (!registered) {
    tools::register_builtin_modules();
    registered = true;
  }
  window_ = MainWindow::create(*tk_, std::move(o));
}

void AppStartupSteps::record_startup_timing(double seconds) {
  auto& m = services::performance_monitor();
  m.record_phase("main创建完成");
  auto metric = m.start_metric("主入口启动总耗时");
  metric->start_time -= seconds;
  m.finish_metric("主入口启动总耗时");
}

void AppStartupSteps::run_event_loop() {
  const int code = tk_->mainloop();
  if (code != 0) throw services::ExitRequest(code);
}

void AppStartupSteps::console_print(const std::string& line) { platform::console_print(line); }

void AppStartupSteps::print_to_stdout_and_stderr(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fprintf(stdout, "%s\n", text.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
}

void AppStartupSteps::show_startup_error_dialog(const std::string& title, const std::string& message) {
  try {
    // Without a live interpreter (start-up failed before or while making
    // it) the box gets one of its own for as long as it is shown.
    std::unique_ptr<ui::tk::Tk> own;
    if (!tk_ || tk_->run({"winfo", "exists", "."}) != "1") {
      auto r = ui::tk::Tk::create({.app_name = "kelvora", .withdraw_root = true});
      if (!r) return;
      own = std::move(r).value();
    }
    // The application's own box, through the dialog service (a test's
    // script when one is set); with no main window shown it sits in the
    // middle of the screen.
    (void)ui::dialog_service().show_message({title, message, ui::MessageIcon::Error, ""});
  } catch (...) {
  }
}

void AppStartupSteps::sleep_seconds(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

void AppStartupSteps::force_process_exit(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  platform::release_single_instance();
  shell::force_process_exit(code);
}

}  // namespace kelvora::shell

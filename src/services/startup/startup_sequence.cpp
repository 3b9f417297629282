/*
 * Runs the program from process entry to exit as a fixed order of calls on a StartupSteps object.
 * process_entry first settles whether this is a worker child or a second instance, otherwise hands
 * over to main_startup_logic, and passes the resulting code to force_process_exit. Within the
 * sequence, optional steps fail quietly or with a message, while a failed widget layer, main
 * window or event loop decides the exit code. An ExitRequest travels up to process_entry, which
 * turns it into a code.
 */
#include "services/startup/startup_sequence.hpp"

#include <algorithm>
#include <cctype>
#include <exception>

#include "core/numeric.hpp"

namespace kelvora::services {

namespace {

const char* kTag = "主程序";

// Calling an empty std::function throws bad_function_call, so empty slots get a do-nothing lambda
// and the sequence can log without testing them.
StartupLogger complete(StartupLogger l) {
  if (!l.info) l.info = [](const std::string&, const std::string&) {};
  if (!l.warning) l.warning = [](const std::string&, const std::string&, const std::string&) {};
  if (!l.critical) l.critical = [](const std::string&, const std::string&, const std::string&) {};
  if (!l.log_system_event) l.log_system_event = [](const std::string&, const std::string&) {};
  return l;
}

std::string startup_failure_message(const std::string& reason) {
  return "程序启动失败: " + reason + "\n\n详细信息请查看日志文件";
}

}  // namespace

// Needs all three fragments, in any letter case and order, as in Tk's text: can't invoke "wm"
// command: application has been destroyed. The same complaint about another command gives false.
bool is_destroyed_wm_error(const std::string& failure_text) {
  std::string low = failure_text;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
  return low.find("can't invoke") != std::string::npos &&
         low.find("application has been destroyed") != std::string::npos &&
         low.find("\"wm\"") != std::string::npos;
}

std::string missing_widget_layer_message(const std::string& program, const std::string& reason) {
  return "Kelvora 启动失败：图形界面依赖（Tcl/Tk）不可用。\n"
         "程序: " + program + "\n"
         "原因: " + reason + "\n"
         "请在图形桌面中启动程序（需要可用的 DISPLAY），或从项目目录运行 \"make run\"；"
         "缺少依赖时先运行 \"make deps\"（scripts/install-deps.sh）安装 tk8.6 与 tcl8.6。";
}

int main_startup_logic(StartupSteps& steps) {
  // Usable before the logger is loaded, so the outer handlers can log whichever step throws.
  StartupLogger log = complete({});
  try {
    // 1. Model folder and every environment variable, before any other thread exists.
    try {
      steps.configure_model_dirs();
    } catch (const std::exception&) {
    }
    try {
      steps.write_numeric_environment();
    } catch (const std::exception&) {
    }
    const double t0 = steps.now();

    // 2-3. Memory monitor, drag-preview manager and the preload thread.
    try {
      steps.init_performance_optimization();
    } catch (const std::exception&) {
    }
    try {
      steps.start_preload_thread();
    } catch (const std::exception&) {
    }

    // 4. Mute plain console printing.
    try {
      steps.route_console_through_filter();
    } catch (const std::exception&) {
      try {
        steps.enable_silent_mode();
      } catch (const std::exception&) {
      }
    }

    // 5. Logger.
    try {
      log = complete(steps.load_logger());
    } catch (const std::exception&) {
      log = complete({});
    }
    log.log_system_event("程序启动", "Kelvora开始启动");
    log.info("正在启动Kelvora...", kTag);

    // 6. Numeric set-up thread.
    try {
      // ComponentMissing is caught before std::exception because it derives from it; in the other
      // order its own branch would never run.
      steps.start_numeric_setup_thread();
    } catch (const ComponentMissing& e) {
      log.warning(std::string("数值库初始化模块不可用: ") + e.what(), kTag, e.what());
    } catch (const std::exception& e) {
      steps.console_print(std::string("[WARNING] 数值库初始化线程启动失败: ") + e.what());
    }

    // 7. Widget layer, colour theme and appearance.
    try {
      steps.load_widget_layer();
    } catch (const WidgetLayerAbsent& e) {
      // Goes out by the unmuted path, because console printing may already be muted at this point
      // and the toolkit is missing for a dialog.
      steps.print_to_stdout_and_stderr(e.what());
      return 1;
    } catch (const ExitRequest&) {
      throw;
    } catch (const std::exception& e) {
      steps.console_print(std::string("[ERROR] 图形界面初始化失败: ") + e.what());
      return 1;
    }
    try {
      steps.apply_toolkit_theme();
    } catch (const std::exception&) {
      try {
        steps.set_builtin_theme("green");
      } catch (const std::exception&) {
      }
    }
    try {
      steps.apply_appearance();
    } catch (const std::exception&) {
    }

    // 8-9. Decode limits and wheel tuning.
    try {
      steps.configure_image_decode_limits();
    } catch (const std::exception& e) {
      steps.console_print(std::string("[WARNING] 图像解码上限设置失败（继续运行）: ") + e.what());
    }
    try {
      steps.apply_scroll_wheel_tuning();
    } catch (const std::exception& e) {
      log.warning(std::string("滚动步长调优跳过: ") + e.what(), kTag, e.what());
    }

    // 10. Data folders.
    try {
      // A false result is only logged. ComponentMissing falls back to setting up the paths alone,
      // while another std::exception reaches the outer handler and ends the start with 1.
      if (steps.startup_initialization()) log.info("启动初始化成功", kTag);
      else log.warning("启动初始化部分失败，程序将继续运行", kTag, "");
    } catch (const ComponentMissing& e) {
      log.warning(std::string("启动初始化模块导入失败: ") + e.what(), kTag, e.what());
      try {
        steps.initialize_data_paths();
      } catch (const std::exception&) {
      }
    }

    // 11. Main window.
    log.info("正在创建主窗口...", kTag);
    try {
      steps.create_main_window();
    } catch (const ExitRequest&) {
      throw;
    } catch (const ConsoleInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      steps.console_print(std::string("[ERROR] 启动失败: ") + e.what());
      steps.show_startup_error_dialog("启动错误", startup_failure_message(e.what()));
      return 1;
    }
    log.info("主窗口创建成功", kTag);

    // 12. Timing.
    const double elapsed = steps.now() - t0;
    try {
      steps.record_startup_timing(elapsed);
    } catch (const std::exception&) {
    }
    log.info("程序启动完成，耗时: " + numeric::fixed_text(elapsed, 2) + "秒", kTag);

    // 13-14. Event loop.
    log.info("启动主循环...", kTag);
    try {
      steps.run_event_loop();
    } catch (const ExitRequest&) {
      throw;
    } catch (const ConsoleInterrupt&) {
      throw;
    } catch (const std::exception& e) {
      // Only the leftover wm call counts as a normal close with 0; another failure is rethrown to
      // the outer handler, which logs it, shows the dialog and returns 1.
      if (!is_destroyed_wm_error(e.what())) throw;
      log.warning("检测到启动期窗口销毁后的遗留 wm 调用，已忽略该异常。", kTag, e.what());
      return 0;
    }
    log.info("主循环结束", kTag);
    return 0;
  } catch (const ExitRequest&) {
    throw;
  } catch (const ConsoleInterrupt&) {
    return 0;
  } catch (const std::exception& e) {
    log.critical(std::string("程序启动失败: ") + e.what(), kTag, e.what());
    steps.show_startup_error_dialog("启动错误", startup_failure_message(e.what()));
    return 1;
  }
}

int process_entry(StartupSteps& steps) {
  int code = 0;
  try {
    // Asked before the guard, so a worker child neither competes for the single instance nor opens
    // a window. The test is on the optional, so a child's code of 0 also takes this branch.
    if (auto child = steps.run_worker_child_if_any()) {
      code = *child;
    } else {
      GuardOutcome guard = GuardOutcome::acquired;
      try {
        guard = steps.acquire_single_instance();
      } catch (const ComponentMissing& e) {
        steps.console_print(std::string("[WARNING] 单实例检查跳过: ") + e.what());
      }
      // When the check was skipped, guard still holds its initial value acquired and the program
      // starts.
      if (guard == GuardOutcome::another_instance) code = 0;
      else code = main_startup_logic(steps);
    }
  } catch (const ExitRequest& e) {
    // ExitRequest(3) gives 3, one without a code gives 0, and one marked as not numeric gives 1
    // whatever its code.
    code = e.numeric ? e.code.value_or(0) : 1;
  } catch (const ConsoleInterrupt&) {
    code = 0;
  } catch (const std::exception& e) {
    const std::string text = std::string("程序启动失败: ") + e.what();
    // Reporting may itself fail; swallowing that here keeps force_process_exit reachable with code
    // 1.
    try {
      steps.console_print(text);
      steps.show_startup_error_dialog("启动错误", text);
      if (steps.packaged()) {
        steps.console_print("3 秒后自动关闭...");
        steps.sleep_seconds(3.0);
      }
    } catch (...) {
    }
    code = 1;
  } catch (...) {
    code = 1;
  }
  steps.force_process_exit(code);
  return code;
}

}  // namespace kelvora::services

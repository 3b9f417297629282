#pragma once
// The console logger: tagged lines of level WARNING and above on standard
// error, one whole line per call whatever thread calls. It writes no file; the
// one kept log is the silent-failure log (silent_failures.hpp).
//
// Layout of a line: "LEVEL: [tag] message", where error() and critical() add
// " | 异常: <failure text>" and, when the failure carries a stack,
// "\n堆栈:\n<frames>"; the extra fields come last as " | key=value" each, in
// the order the caller gave them.
//
//   services::warning("文件缺失", "主窗口", {{"path", p}});
//   services::error("保存失败", "UI", kelvora::Failure::of(e), {{"path", "a.png"}});
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/failure.hpp"

namespace kelvora::services {

enum class LogLevel { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };
const char* level_name(LogLevel level);

// Extra named values of a line, in the caller's order.
using LogFields = std::vector<std::pair<std::string, std::string>>;

// The level name wrapped in ANSI colours (36, 32, 33, 31, 35, then reset 0).
// Kept for developer consoles; the logger's own output is plain.
std::string colored_level_name(LogLevel level);

class KelvoraLogger {
 public:
  static KelvoraLogger& instance();

  void debug(std::string_view message, std::string_view module = "", const LogFields& fields = {});
  void info(std::string_view message, std::string_view module = "", const LogFields& fields = {});
  void warning(std::string_view message, std::string_view module = "", const LogFields& fields = {});
  void error(std::string_view message, std::string_view module = "", const std::optional<Failure>& exc = std::nullopt,
             const LogFields& fields = {});
  void critical(std::string_view message, std::string_view module = "",
                const std::optional<Failure>& exc = std::nullopt, const LogFields& fields = {});

  void log_module_action(std::string_view action, std::string_view module, std::string_view details = "");
  void log_user_action(std::string_view action, std::string_view details = "");
  void log_system_event(std::string_view event, std::string_view details = "");
  void log_performance(std::string_view operation, double seconds, std::string_view module = "");
  // DEBUG "调用: name(k=v, k2=v2)".
  void log_function_call(std::string_view func_name, std::string_view module, const LogFields& params);

  // {"log_directory", "log_files": [{"name","size","modified"}], "total_size"},
  // or {"error": text} on a failure.
  nlohmann::ordered_json get_log_stats();

  const std::filesystem::path& log_dir() const { return log_dir_; }

  // The formatted text of a line before the channel adds "LEVEL: " (exposed for tests).
  static std::string format_text(std::string_view message, std::string_view module,
                                 const std::optional<Failure>& exc, const LogFields& fields);

  // Console threshold (WARNING unless set-up fell back); lines below it are dropped.
  LogLevel threshold() const { return threshold_.load(); }
  // Test seam: shows lower levels too.
  void set_threshold(LogLevel level) { threshold_.store(level); }
  // Test seam: the stream standing for standard error (nullptr: stderr).
  void set_stream(std::FILE* stream);

 private:
  KelvoraLogger();
  void log(LogLevel level, std::string_view message, std::string_view module, const std::optional<Failure>& exc,
           const LogFields& fields);
  void write(LogLevel level, const std::string& text);

  std::filesystem::path log_dir_;
  std::atomic<LogLevel> threshold_{LogLevel::Warning};
  std::mutex mu_;
  std::FILE* stream_ = nullptr;
};

// The log folder: <home>/AppData/Local/Kelvora/logs when that Windows-style
// folder (or AppData/Local) exists, else <program root>/logs, else ./logs.
// Computed only; never created.
std::filesystem::path compute_log_dir(const std::filesystem::path& home, const std::filesystem::path& program_root,
                                      const std::filesystem::path& working_dir);

KelvoraLogger& logger();

// Module-level forms.
void debug(std::string_view message, std::string_view module = "", const LogFields& fields = {});
void info(std::string_view message, std::string_view module = "", const LogFields& fields = {});
void warning(std::string_view message, std::string_view module = "", const LogFields& fields = {});
void error(std::string_view message, std::string_view module = "", const std::optional<Failure>& exc = std::nullopt,
           const LogFields& fields = {});
void critical(std::string_view message, std::string_view module = "",
              const std::optional<Failure>& exc = std::nullopt, const LogFields& fields = {});
void log_module_action(std::string_view action, std::string_view module, std::string_view details = "");
void log_user_action(std::string_view action, std::string_view details = "");
void log_system_event(std::string_view event, std::string_view details = "");
void log_performance(std::string_view operation, double seconds, std::string_view module = "");

void log_config_change(std::string_view key, std::string_view old_value, std::string_view new_value,
                       std::string_view module = "通用");
void log_ui_event(std::string_view event_type, std::string_view widget, std::string_view details = "",
                  std::string_view module = "UI");
void log_image_operation(std::string_view operation, std::optional<std::pair<int, int>> size = std::nullopt,
                         std::string_view format = "", std::string_view module = "图像");
void log_function_call(std::string_view func_name, std::string_view module = "通用", size_t positional = 0,
                       size_t named = 0);
void log_memory_usage(std::string_view module = "通用");
void start_test_session(std::string_view test_name);
void end_test_session(std::string_view test_name, bool success = true);
void log_test_step(std::string_view step, std::string_view result = "");
void log_bug_found(std::string_view description, std::string_view severity = "一般", std::string_view module = "Bug");
void log_bug_fixed(std::string_view description, std::string_view fix = "", std::string_view module = "Bug");

// Wraps a call: logs the call, "完成 name" after a normal return, and
// error("异常 name") with the failure before passing the exception on.
template <typename F>
auto log_calls(std::string_view name, std::string_view module, F&& fn) -> decltype(fn()) {
  log_function_call(name, module, 0, 0);
  try {
    if constexpr (std::is_void_v<decltype(fn())>) {
      fn();
      debug(std::string("完成 ") + std::string(name), module);
    } else {
      auto r = fn();
      debug(std::string("完成 ") + std::string(name), module);
      return r;
    }
  } catch (...) {
    error(std::string("异常 ") + std::string(name), module, Failure::current());
    throw;
  }
}

}  // namespace kelvora::services

/*
 * Turns log calls into single lines and writes them to standard error or a replacement stream. The
 * level methods and the helpers for actions, tests and measurements build a message and end in
 * KelvoraLogger::log(), which drops it below the threshold, lays it out with format_text() and
 * passes it to write(). The free functions do the same through the one logger() instance. The
 * threshold is atomic, while the stream pointer and the writing share mu_. A separate path
 * computes a log folder and reports on the log files found there, without writing to it.
 */
#include "services/logging/logger.hpp"

#include <ctime>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "core/numeric.hpp"
#include "services/logging/console_print.hpp"
#include "services/settings/data_paths.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warning: return "WARNING";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Critical: return "CRITICAL";
  }
  // Reached only by a value cast from outside the enumerators; it is then named like Info.
  return "INFO";
}

std::string colored_level_name(LogLevel level) {
  const char* code = "32";
  switch (level) {
    case LogLevel::Debug: code = "36"; break;
    case LogLevel::Info: code = "32"; break;
    case LogLevel::Warning: code = "33"; break;
    case LogLevel::Error: code = "31"; break;
    case LogLevel::Critical: code = "35"; break;
  }
  // Error gives "\033[31mERROR\033[0m". The closing reset keeps the colour from running into the
  // text that follows.
  return std::string("\033[") + code + "m" + level_name(level) + "\033[0m";
}

fs::path compute_log_dir(const fs::path& home, const fs::path& program_root, const fs::path& working_dir) {
  std::error_code ec;
  const fs::path local = home / "AppData" / "Local";
  // An empty home would turn the path into one relative to the working directory, so it is ruled
  // out first. The error_code form of exists() reports an unreadable path as absent instead of
  // throwing.
  if (!home.empty() && (fs::exists(local / "Kelvora", ec) || fs::exists(local, ec))) return local / "Kelvora" / "logs";
  if (!program_root.empty()) return program_root / "logs";
  return working_dir / "logs";
}

KelvoraLogger& KelvoraLogger::instance() {
  // A function-local static is created once even when threads race to it.
  static KelvoraLogger* inst = new KelvoraLogger();  // lives to the end of the process
  return *inst;
}

KelvoraLogger& logger() { return KelvoraLogger::instance(); }

KelvoraLogger::KelvoraLogger() {
  std::error_code ec;
  // With the error_code form, a working directory that was removed yields an empty path instead of
  // an exception out of the constructor.
  fs::path cwd = fs::current_path(ec);
  log_dir_ = compute_log_dir(user_home_dir(), fs::path(program_root_dir()), cwd);
  // Parentheses matter: with braces the string would hold two characters, the one with code 50 and
  // '='.
  const std::string rule(50, '=');
  // This is the member info(). The free info() would call logger() again while its static object
  // is still being initialised, which is undefined behaviour.
  info(rule);
  info("Kelvora 日志系统已启动");
  info("日志目录: " + log_dir_.string());
  info(rule);
}

void KelvoraLogger::set_stream(std::FILE* stream) {
  // The lock keeps the stream from being swapped in the middle of a line. The logger doesn't close
  // the stream, so the caller must keep it open until another one is set.
  std::lock_guard lk(mu_);
  stream_ = stream;
}

// Message "m", module "UI" and the field k=v give "[UI] m | k=v". The failure text and its stack
// belong to the message part, so with a stack present the fields follow on the line of the last
// frame.
std::string KelvoraLogger::format_text(std::string_view message, std::string_view module,
                                       const std::optional<Failure>& exc, const LogFields& fields) {
  std::string msg(message);
  if (exc) {
    msg += " | 异常: ";
    msg += exc->text;
    if (!exc->stack.empty()) {
      msg += "\n堆栈:\n";
      for (size_t i = 0; i < exc->stack.size(); ++i) {
        if (i) msg += '\n';
        msg += exc->stack[i];
      }
    }
  }
  std::string text;
  if (!module.empty()) {
    text = "[";
    text += module;
    text += "] ";
  }
  text += msg;
  for (const auto& [k, v] : fields) {
    text += " | ";
    text += k;
    text += '=';
    text += v;
  }
  return text;
}

void KelvoraLogger::log(LogLevel level, std::string_view message, std::string_view module,
                        const std::optional<Failure>& exc, const LogFields& fields) {
  try {
    // Tested before any formatting, so a dropped line costs only this comparison. It works on the
    // enumerators' numbers: with the threshold at Warning (30), Info (20) is dropped and Error
    // (40) goes on.
    if (static_cast<int>(level) < static_cast<int>(threshold_.load())) return;
    write(level, format_text(message, module, exc, fields));
  } catch (const std::exception& e) {
    // Never pass a failure of logging on to the caller.
    try {
      // Uses the console printer and not write(), which may be what just failed. Building this
      // text can throw as well, hence the inner catch.
      console_print(std::string("日志异常: ") + e.what() + " | 消息: " + std::string(message));
    } catch (...) {
    }
  }
}

void KelvoraLogger::write(LogLevel level, const std::string& text) {
  // The line is assembled before the lock is taken, so threads wait for each other only during the
  // output itself.
  std::string line = level_name(level);
  line += ": ";
  line += text;
  line += '\n';
  std::lock_guard lk(mu_);
  std::FILE* f = stream_ ? stream_ : stderr;
  // One write of the whole line under the lock; a missing console fails quietly.
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
}

void KelvoraLogger::debug(std::string_view m, std::string_view mod, const LogFields& f) {
  // Debug, info and warning pass no failure, so their lines have no exception part; error and
  // critical can carry one.
  log(LogLevel::Debug, m, mod, std::nullopt, f);
}
void KelvoraLogger::info(std::string_view m, std::string_view mod, const LogFields& f) {
  log(LogLevel::Info, m, mod, std::nullopt, f);
}
void KelvoraLogger::warning(std::string_view m, std::string_view mod, const LogFields& f) {
  log(LogLevel::Warning, m, mod, std::nullopt, f);
}
void KelvoraLogger::error(std::string_view m, std::string_view mod, const std::optional<Failure>& e,
                          const LogFields& f) {
  log(LogLevel::Error, m, mod, e, f);
}
void KelvoraLogger::critical(std::string_view m, std::string_view mod, const std::optional<Failure>& e,
                             const LogFields& f) {
  log(LogLevel::Critical, m, mod, e, f);
}

namespace {
// Takes the text by value so that it can be extended in place; empty details leave it unchanged.
std::string with_details(std::string text, std::string_view details) {
  if (!details.empty()) {
    text += " | 详情: ";
    text += details;
  }
  return text;
}
}  // namespace

void KelvoraLogger::log_module_action(std::string_view action, std::string_view module, std::string_view details) {
  info(with_details("模块操作: " + std::string(action), details), module);
}
void KelvoraLogger::log_user_action(std::string_view action, std::string_view details) {
  info(with_details("用户操作: " + std::string(action), details), "用户操作");
}
void KelvoraLogger::log_system_event(std::string_view event, std::string_view details) {
  info(with_details("系统事件: " + std::string(event), details), "系统");
}
void KelvoraLogger::log_performance(std::string_view operation, double seconds, std::string_view module) {
  // Logged as Debug, so it stays hidden at the starting threshold of Warning. An empty module
  // falls back to a fixed tag.
  debug("性能: " + std::string(operation) + " 耗时 " + numeric::fixed_text(seconds, 3) + " 秒",
        module.empty() ? std::string_view("性能") : module);
}
void KelvoraLogger::log_function_call(std::string_view func_name, std::string_view module, const LogFields& params) {
  std::string text = "调用: " + std::string(func_name) + "(";
  for (size_t i = 0; i < params.size(); ++i) {
    // The separator goes before every parameter but the first: a=1 and b=2 give "(a=1, b=2)", and
    // an empty list gives "()".
    if (i) text += ", ";
    text += params[i].first + "=" + params[i].second;
  }
  text += ")";
  debug(text, module);
}

nlohmann::ordered_json KelvoraLogger::get_log_stats() {
  nlohmann::ordered_json stats;
  try {
    stats["log_directory"] = log_dir_.string();
    auto files = nlohmann::ordered_json::array();
    uintmax_t total = 0;
    std::error_code ec;
    // A missing folder isn't an error: the result then has an empty file list and a total of 0.
    if (fs::is_directory(log_dir_, ec)) {
      // Looks at this folder only, not at subfolders. This iterator form throws on failure, which
      // leads to the catch below.
      for (const auto& entry : fs::directory_iterator(log_dir_)) {
        const std::string name = entry.path().filename().string();
        // ".log" may stand anywhere in the name, so a rotated "a.log.1" counts too.
        if (name.find(".log") == std::string::npos || !entry.is_regular_file()) continue;
        // A file deleted since it was listed can make the size or time query throw; the whole
        // report is then replaced by the error object.
        const uintmax_t size = entry.file_size();
        auto ftime = entry.last_write_time();
        // File times may count from another epoch than the system clock, so they are converted
        // before to_time_t; fractions of a second are cut off.
        auto sys = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(ftime));
        std::time_t t = std::chrono::system_clock::to_time_t(sys);
        std::tm tm{};
        localtime_r(&t, &tm);
        char buf[32];
        std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
        files.push_back({{"name", name}, {"size", size}, {"modified", buf}});
        total += size;
      }
    }
    stats["log_files"] = files;
    stats["total_size"] = total;
  } catch (const std::exception& e) {
    // Goes through the normal error path, which takes mu_ itself; this method must therefore not
    // hold that lock.
    error("获取日志统计失败", "", Failure::of(e));
    return nlohmann::ordered_json{{"error", e.what()}};
  }
  return stats;
}

void debug(std::string_view m, std::string_view mod, const LogFields& f) { logger().debug(m, mod, f); }
void info(std::string_view m, std::string_view mod, const LogFields& f) { logger().info(m, mod, f); }
void warning(std::string_view m, std::string_view mod, const LogFields& f) { logger().warning(m, mod, f); }
void error(std::string_view m, std::string_view mod, const std::optional<Failure>& e, const LogFields& f) {
  logger().error(m, mod, e, f);
}
void critical(std::string_view m, std::string_view mod, const std::optional<Failure>& e, const LogFields& f) {
  logger().critical(m, mod, e, f);
}
void log_module_action(std::string_view a, std::string_view m, std::string_view d) {
  logger().log_module_action(a, m, d);
}
void log_user_action(std::string_view a, std::string_view d) { logger().log_user_action(a, d); }
void log_system_event(std::string_view e, std::string_view d) { logger().log_system_event(e, d); }
void log_performance(std::string_view o, double s, std::string_view m) { logger().log_performance(o, s, m); }

void log_config_change(std::string_view key, std::string_view old_value, std::string_view new_value,
                       std::string_view module) {
  info("配置修改: " + std::string(key) + " | " + std::string(old_value) + " → " + std::string(new_value), module);
}

void log_ui_event(std::string_view event_type, std::string_view widget, std::string_view details,
                  std::string_view module) {
  std::string text = "UI事件: " + std::string(event_type) + " | 控件: " + std::string(widget);
  if (!details.empty()) text += " | " + std::string(details);
  debug(text, module);
}

void log_image_operation(std::string_view operation, std::optional<std::pair<int, int>> size,
                         std::string_view format, std::string_view module) {
  std::string text = "操作: " + std::string(operation);
  // A size of 800 by 600 adds "800x600"; without a size the part is left out.
  if (size) text += " | 尺寸: " + std::to_string(size->first) + "x" + std::to_string(size->second);
  if (!format.empty()) text += " | 格式: " + std::string(format);
  debug(text, module);
}

// Unlike the member of the same name, this form records just the number of positional and named
// arguments: f with 2 and 1 gives "f | 2 | 1".
void log_function_call(std::string_view func_name, std::string_view module, size_t positional, size_t named) {
  debug("调用: " + std::string(func_name) + " | " + std::to_string(positional) + " | " + std::to_string(named),
        module);
}

void log_memory_usage(std::string_view module) {
  try {
    std::ifstream statm("/proc/self/statm");
    long pages_total = 0, pages_resident = 0;
    // On Linux, statm starts with the total and the resident size, both in pages; the first must
    // be read to reach the second. Without that file the read fails and a Debug note takes the
    // place of the figure.
    if (!(statm >> pages_total >> pages_resident)) {
      debug("内存信息不可用", module);
      return;
    }
    // 25600 resident pages of 4096 bytes are 104857600 bytes, which is 100 MB. The page size is
    // asked from the system because it differs between machines.
    const double mb = static_cast<double>(pages_resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0 / 1024.0;
    debug("内存: " + numeric::fixed_text(mb, 1) + " MB", module);
  } catch (const std::exception& e) {
    warning(std::string("内存记录异常: ") + e.what(), module);
  }
}

void start_test_session(std::string_view test_name) {
  const std::string rule(60, '=');
  info(rule, "测试");
  info("开始 测试: " + std::string(test_name), "测试");
  info(rule, "测试");
  log_system_event("测试开始", test_name);
}

void end_test_session(std::string_view test_name, bool success) {
  const std::string rule(60, '=');
  const std::string status = success ? "测试通过" : "测试失败";
  info(rule, "测试");
  info("结束 测试: " + std::string(test_name) + " | 结果: " + status, "测试");
  info(rule, "测试");
  // The result appears twice: in the framed block above and again as a system event, which has its
  // own tag.
  log_system_event("测试结束", std::string(test_name) + " - " + status);
}

void log_test_step(std::string_view step, std::string_view result) {
  std::string text = "步骤: " + std::string(step);
  if (!result.empty()) text += " | 结果: " + std::string(result);
  info(text, "测试");
}

void log_bug_found(std::string_view description, std::string_view severity, std::string_view module) {
  // A found bug is logged as Warning and so passes the starting threshold, while log_bug_fixed()
  // logs as Info and doesn't.
  warning("发现 Bug: " + std::string(description) + " | 严重程度: " + std::string(severity), module);
}

void log_bug_fixed(std::string_view description, std::string_view fix, std::string_view module) {
  std::string text = "修复 Bug: " + std::string(description);
  if (!fix.empty()) text += " | 修复说明: " + std::string(fix);
  info(text, module);
}

}  // namespace kelvora::services

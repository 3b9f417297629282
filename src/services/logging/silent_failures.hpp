#pragma once
// The silent-failure log: where a failure that the application deliberately
// swallows leaves a trace, since the packaged build has no console.
// File: <app data>/logs/silent_failures.log, one UTF-8 line per record:
//   "2026-12-14 13:50:00 | src/services/x.cpp:load | runtime_error: text"
// At most 3 lines per (context, failure kind) and process; the third ends in
// "  （同类异常后续不再记录）". Above 2,097,152 bytes the file is moved aside to
// ".1" before the next line. Recording never throws.
//
//   try { ... } catch (const std::exception& e) {
//     services::log_silent_failure(e, KELVORA_SILENT_CONTEXT());
//   }
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.hpp"
#include "core/failure.hpp"

namespace kelvora::services {

class SilentFailureLog {
 public:
  static constexpr uintmax_t kMaxBytes = 2'097'152;
  static constexpr int kDefaultLimit = 3;
  static constexpr const char* kLogName = "silent_failures.log";

  // `data_dir` gives the application data folder (may throw: the working
  // folder takes its place); `clock` gives the time of a line.
  SilentFailureLog(std::function<std::filesystem::path()> data_dir, std::shared_ptr<Clock> clock = system_clock());

  void record(const Failure& failure, std::string_view context, int limit = kDefaultLimit) noexcept;
  void record(const std::exception& e, std::string_view context, int limit = kDefaultLimit) noexcept;

  // Full path of the file, creating the logs folder; nullopt when that fails.
  std::optional<std::filesystem::path> get_log_path() noexcept;
  // The same, passing failures on.
  std::filesystem::path get_log_path_or_throw();

 private:
  std::function<std::filesystem::path()> data_dir_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, int> counts_;
};

// The process-wide log under the application data folder.
SilentFailureLog& silent_failure_log();

void log_silent_failure(const std::exception& e, std::string_view context, int limit = 3) noexcept;
void log_silent_failure(const Failure& failure, std::string_view context, int limit = 3) noexcept;

// "src/services/x.cpp:function": the site's file relative to the program
// root and the function's plain name.
std::string silent_context(const std::source_location& where = std::source_location::current());
#define KELVORA_SILENT_CONTEXT() ::kelvora::services::silent_context(std::source_location::current())

}  // namespace kelvora::services

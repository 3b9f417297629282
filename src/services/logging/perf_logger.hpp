#pragma once
// Periodic performance lines for long test runs, one logger thread per
// module when PERF_LOG turns the log on.
//
// A module hands the logger a PerfProbe that it owns: the logger holds it
// weakly, so it never extends the module's life, and the module is never
// destroyed on the logger's thread (only the small probe could be).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "services/threads/stop_event.hpp"

namespace kelvora::services {

class PerfProbe {
 public:
  PerfProbe();
  virtual ~PerfProbe() = default;
  // The module's class name, such as "RasterInterferenceModule".
  virtual std::string class_name() const = 0;
  // Entries of the module's preview image cache: nothing when the module has
  // none (logged as 0); -1 when it cannot be counted. Called off the UI thread.
  virtual std::optional<long long> image_cache_len() const { return std::nullopt; }
  // The cache's memory in bytes; nothing when unknown (logged as 0.0).
  virtual std::optional<double> cache_memory_bytes() const { return std::nullopt; }
  // A number unique to this probe (and so to its module instance).
  uint64_t serial() const { return serial_; }

 private:
  uint64_t serial_;
};

// The process-wide figures of a line; each may be unavailable.
struct PerfFigureSources {
  std::function<std::optional<double>()> memory_mb;          // -1.0 when unavailable
  std::function<std::optional<long long>()> debouncer_keys;  // -1 when unavailable
  std::function<std::optional<long long>()> pool_pending;    // "?" when unavailable
  std::function<std::optional<long long>()> preview_cache_len;  // -1 when unavailable
};
// The real figures: resident memory, global_debouncer, async_processor and
// the preview-cache source registered below.
PerfFigureSources default_perf_figures();
// The global preview cache lives with the module framework; it registers
// its size here. Thread-safe.
void set_preview_cache_len_source(std::function<std::optional<long long>()> source);

// One line without its line end.
std::string format_perf_line(double wall_time, const PerfProbe& probe, const PerfFigureSources& figures);

// "0", "false", "False" and empty (after trimming blanks) are off; the rest on.
bool perf_log_switch_on(const std::optional<std::string>& value);

class PerfLogRegistry {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;
    PerfFigureSources figures;
    // Waits between lines; returns true when the stop flag was set meanwhile.
    std::function<bool(const StopEvent&, double seconds)> wait;
    std::function<std::optional<std::string>(const char*)> env;  // default: the process environment
    std::filesystem::path working_dir;  // default: the current folder
  };

  PerfLogRegistry();
  explicit PerfLogRegistry(Options options);
  // Stops every logger and joins every logger thread.
  ~PerfLogRegistry();
  PerfLogRegistry(const PerfLogRegistry&) = delete;
  PerfLogRegistry& operator=(const PerfLogRegistry&) = delete;

  std::optional<std::string> maybe_enable_from_env(const std::shared_ptr<PerfProbe>& module);
  std::string start_module_perf_logger(const std::shared_ptr<PerfProbe>& module, long long interval_s = 60);
  // Does not wait for the thread; it wakes and ends.
  void stop_module_perf_logger(const std::string& logger_id);
  // Joins the threads that have ended (tests; also done on every start).
  void join_finished();
  size_t running_count() const;
  // The file a logger started now would write to (nothing: console only).
  std::optional<std::filesystem::path> choose_log_file(double wall_time) const;

 private:
  struct Logger {
    std::shared_ptr<StopEvent> stop;
    std::shared_ptr<std::atomic<bool>> ended;
    std::thread thread;
  };
  void run(std::weak_ptr<PerfProbe> module, std::shared_ptr<StopEvent> stop, long long interval,
           std::optional<std::filesystem::path> file);

  Options options_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<StopEvent>> loggers_;
  std::map<std::string, Logger*> threads_;  // by id, into all_
  std::vector<std::unique_ptr<Logger>> all_;  // every thread not joined yet
};

PerfLogRegistry& perf_log_registry();
std::optional<std::string> maybe_enable_from_env(const std::shared_ptr<PerfProbe>& module);
std::string start_module_perf_logger(const std::shared_ptr<PerfProbe>& module, long long interval_s = 60);
void stop_module_perf_logger(const std::string& logger_id);

}  // namespace kelvora::services

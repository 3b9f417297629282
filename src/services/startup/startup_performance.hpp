#pragma once
// A small instrument for timing the start-up: named metrics, phase time points
// counted from the monitor's creation, slow metrics (over 1.0 s) as bottlenecks,
// a graded summary and a console or JSON report. Beside it: a time-limited
// key-value cache and an optimizer that runs start-up tasks in parallel and
// waits for them within one time budget.
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace kelvora::services {

using LinePrinter = std::function<void(std::string_view)>;

struct PerformanceMetric {
  std::string name;
  double start_time = 0;  // wall-clock seconds
  std::optional<double> end_time;
  std::optional<double> duration;
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();

  // Ends the metric now; merges non-empty `extra` into the metadata; returns the duration.
  double finish(double now, const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
};

struct StartupSummary {
  double total_startup_time = 0;
  double network_operations_time = 0;
  double ui_operations_time = 0;
  std::vector<std::pair<std::string, double>> phase_times;  // in recording order
  std::vector<std::string> bottlenecks;
  size_t metrics_count = 0;
  std::string performance_grade;
  nlohmann::ordered_json to_json() const;
};

class StartupPerformanceMonitor {
 public:
  // `source_run` enables the console lines of slow metrics and phases, printed through `print`.
  explicit StartupPerformanceMonitor(std::shared_ptr<Clock> clock = system_clock(), bool source_run = true,
                                     LinePrinter print = {});

  // Starts (or restarts) the metric `name`; the returned record may be adjusted by the caller.
  std::shared_ptr<PerformanceMetric> start_metric(const std::string& name,
                                                  nlohmann::ordered_json metadata = nlohmann::ordered_json::object());
  // Nothing for a name never started; a duration above 1.0 s is recorded as a bottleneck.
  std::optional<double> finish_metric(const std::string& name,
                                      const nlohmann::ordered_json& metadata = nlohmann::ordered_json::object());
  void record_phase(const std::string& phase_name);
  StartupSummary get_startup_summary() const;
  static std::string calculate_performance_grade(double total_time);
  // The report, one line per call of `print` (the monitor's printer when empty).
  void print_performance_report(const LinePrinter& print = {}) const;
  void save_json_report(const std::filesystem::path& file_path) const;

  double startup_start_time() const { return startup_start_time_; }
  std::vector<std::string> bottlenecks() const;

 private:
  void say(std::string_view line) const;
  std::shared_ptr<Clock> clock_;
  bool source_run_;
  LinePrinter print_;
  double startup_start_time_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PerformanceMetric>> metrics_;
  std::vector<std::string> bottlenecks_;
  std::vector<std::pair<std::string, double>> phase_times_;
};

class SmartCache {
 public:
  explicit SmartCache(std::shared_ptr<Clock> clock = system_clock(), double default_ttl = 300.0)
      : clock_(std::move(clock)), default_ttl_(default_ttl) {}
  std::optional<nlohmann::json> get(const std::string& key,
                                    std::optional<nlohmann::json> default_value = std::nullopt);
  // A ttl of 0 (or none) means the default time-to-live.
  void set(const std::string& key, nlohmann::json value, std::optional<double> ttl = std::nullopt);
  void invalidate(const std::string& key);
  void clear_expired();
  size_t size() const;

 private:
  struct Entry {
    nlohmann::json value;
    double stamp;
    double ttl;
  };
  std::shared_ptr<Clock> clock_;
  double default_ttl_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> cache_;
};

class StartupOptimizer {
 public:
  struct Task {
    std::string name;
    std::function<void()> run;
  };
  explicit StartupOptimizer(std::shared_ptr<Clock> clock = system_clock(), bool source_run = true,
                            LinePrinter print = {});
  ~StartupOptimizer();  // joins the task threads
  StartupOptimizer(const StartupOptimizer&) = delete;
  StartupOptimizer& operator=(const StartupOptimizer&) = delete;

  // One thread per task; a failing task prints "[并行初始化] 任务 <name> 失败: <reason>".
  // Returns how many threads were started.
  size_t parallel_init(std::vector<Task> tasks);
  // Waits for the started tasks one after the other within one overall budget (seconds).
  void wait_for_critical_tasks(double timeout = 3.0);
  std::vector<std::string> get_optimization_suggestions() const;

  StartupPerformanceMonitor& monitor() { return monitor_; }
  SmartCache& cache() { return cache_; }

 private:
  struct Running {
    std::thread thread;
    bool done = false;
  };
  LinePrinter print_;
  StartupPerformanceMonitor monitor_;
  SmartCache cache_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Running>> tasks_;
};

// Process-wide instances, created on first use.
StartupOptimizer& startup_optimizer();
StartupPerformanceMonitor& performance_monitor();
SmartCache& smart_cache();

}  // namespace kelvora::services

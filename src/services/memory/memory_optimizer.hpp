#pragma once
// The memory monitor: watches the resident memory, trims registered caches
// that exceed a size budget and hands free heap memory back to the system.
// Also the manager of named image caches and a profiler of durations.
#include <any>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "services/threads/stop_event.hpp"

namespace kelvora::services {

// Resident set size of this process; a seam so that tests can set it.
class RssReader {
 public:
  virtual ~RssReader() = default;
  // Bytes, or nothing when process information is unavailable.
  virtual std::optional<uint64_t> rss_bytes() const = 0;
};

// /proc/self/statm on Linux, the process memory counters on Windows.
class ProcessRssReader final : public RssReader {
 public:
  std::optional<uint64_t> rss_bytes() const override;
};
std::shared_ptr<RssReader> process_rss_reader();

// Resident memory in MB (bytes / 1024 / 1024), 0.0 when unavailable.
double rss_megabytes(const RssReader& reader);

class MemoryOptimizer {
 public:
  struct Options {
    std::shared_ptr<Clock> clock;       // wall time for the clean-up interval
    std::shared_ptr<RssReader> rss;     // resident memory
    std::function<void()> collect;      // the collection pass (default: trim the heap)
    bool start_monitor = true;          // start the monitor thread at construction
  };

  MemoryOptimizer();
  explicit MemoryOptimizer(Options options);
  // Stops and joins the monitor thread.
  ~MemoryOptimizer();
  MemoryOptimizer(const MemoryOptimizer&) = delete;
  MemoryOptimizer& operator=(const MemoryOptimizer&) = delete;

  // Records a non-owning reference: the registration never keeps the cache
  // alive. The cache is cleared through its clear(), or else its close().
  template <typename T>
  void register_cache(const std::string& cache_id, const std::shared_ptr<T>& cache, double size_mb = 0) {
    std::weak_ptr<T> weak = cache;
    register_entry(cache_id, weak, [weak] {
      if (auto c = weak.lock()) {
        if constexpr (requires { c->clear(); })
          c->clear();
        else
          c->close();
      }
    }, size_mb);
  }
  void unregister_cache(const std::string& cache_id);
  bool is_registered(const std::string& cache_id) const;
  size_t registered_count() const;

  double get_memory_usage() const;
  bool should_cleanup() const;
  // Runs a clean-up when forced or due. A cache whose clearing fails ends the
  // clean-up there and its failure comes back.
  Status smart_cleanup(bool force = false);
  std::string get_memory_trend() const;
  std::vector<double> memory_history() const;

  // Starts the monitor thread unless it runs; stop_monitoring ends and joins it.
  void start_monitoring();
  void stop_monitoring();
  bool monitoring() const { return monitoring_started_; }
  // One round of the monitor: clean up when due. Returns the seconds to
  // sleep before the next round (10, or 30 after a failure).
  double monitor_step();

  double memory_threshold = 300;        // MB
  double cache_size_limit = 50;         // MB
  double cleanup_interval = 30;         // s
  double force_cleanup_threshold = 500; // MB
  static constexpr size_t kMaxHistory = 20;

 private:
  void register_entry(const std::string& id, std::weak_ptr<const void> alive, std::function<void()> clear,
                      double size_mb);
  void monitor_loop();

  struct Registration {
    std::weak_ptr<const void> alive;
    std::function<void()> clear;
  };
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<RssReader> rss_;
  std::function<void()> collect_;

  mutable std::mutex lock_;
  std::map<std::string, Registration> cache_registry_;
  std::map<std::string, double> cache_sizes_;
  std::deque<double> memory_history_;
  std::atomic<double> last_cleanup_;

  std::mutex monitor_mu_;
  std::atomic<bool> monitoring_started_{false};
  std::thread monitor_;
  StopEvent stop_;
};

// A named image cache: key to value, safe to clear from a monitor thread.
class ImageCache {
 public:
  void put(const std::string& key, std::any value);
  std::optional<std::any> get(const std::string& key) const;
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::any> entries_;
};

class ImageCacheManager {
 public:
  explicit ImageCacheManager(int max_size_mb = 100, MemoryOptimizer::Options monitor_options = {});
  std::shared_ptr<ImageCache> get_cache(const std::string& cache_id);
  void clear_cache(const std::string& cache_id);
  void clear_all_caches();
  double get_total_size_estimate() const;
  MemoryOptimizer& memory_optimizer() { return *memory_optimizer_; }
  const int max_size_mb;

 private:
  void clear_locked(const std::string& cache_id, ImageCache& cache);
  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<ImageCache>> caches_;
  std::unique_ptr<MemoryOptimizer> memory_optimizer_;
};

class PerformanceProfiler {
 public:
  void record_operation(const std::string& name, double duration_s);
  double get_average_time(const std::string& name) const;
  std::set<std::string> get_slow_operations() const;
  bool should_optimize(const std::string& name) const;
  std::vector<double> durations(const std::string& name) const;
  static constexpr size_t kWindow = 50;

 private:
  mutable std::mutex lock_;
  std::map<std::string, std::deque<double>> operation_times_;
  std::set<std::string> slow_operations_;
};

// Process-wide objects (the two optimizers start their monitor threads).
MemoryOptimizer& memory_optimizer();
ImageCacheManager& image_cache_manager();
PerformanceProfiler& performance_profiler();

// Times `fn` by the wall clock into the profiler, also when it throws.
template <typename F>
decltype(auto) profile_performance(const std::string& name, F&& fn, PerformanceProfiler& profiler = performance_profiler(),
                                   const std::shared_ptr<Clock>& clock = system_clock()) {
  const double start = clock->wall_time();
  struct Record {
    PerformanceProfiler& p;
    const std::string& n;
    const std::shared_ptr<Clock>& c;
    double s;
    ~Record() { p.record_operation(n, c->wall_time() - s); }
  } record{profiler, name, clock, start};
  return std::forward<F>(fn)();
}

// Cleans up before the call when due, and by force after it (also when it
// throws) when the resident memory is above the force threshold.
template <typename F>
decltype(auto) memory_managed(F&& fn, MemoryOptimizer& optimizer = memory_optimizer()) {
  if (optimizer.should_cleanup()) (void)optimizer.smart_cleanup();
  struct After {
    MemoryOptimizer& o;
    ~After() {
      if (o.get_memory_usage() > o.force_cleanup_threshold) (void)o.smart_cleanup(true);
    }
  } after{optimizer};
  return std::forward<F>(fn)();
}

}  // namespace kelvora::services

/*
 * A background thread checks resident memory and elapsed time, and when either passes its limit it
 * drops registrations of dead caches, clears the largest live ones if their registered sizes
 * exceed the budget, then runs the collection pass. Caches are reached only through weak
 * references and a clear callback. The image cache manager owns a separate optimizer and registers
 * each cache there on creation. Locks nest in the order manager, optimizer, single cache; taking
 * them the other way round could deadlock. The profiler is independent and keeps recent durations
 * per operation name.
 */
#include "services/memory/memory_optimizer.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/numeric.hpp"
#include "services/logging/service_console.hpp"

namespace kelvora::services {

// ---------------------------------------------------------------------------
// Resident memory

std::optional<uint64_t> ProcessRssReader::rss_bytes() const {
#if defined(_WIN32)
  PROCESS_MEMORY_COUNTERS counters{};
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
  return static_cast<uint64_t>(counters.WorkingSetSize);
#else
  // statm counts in pages, so 25600 resident pages of 4096 bytes give 104857600 bytes, or 100 MB.
  std::ifstream statm("/proc/self/statm");
  unsigned long long total_pages = 0, resident_pages = 0;
  if (!(statm >> total_pages >> resident_pages)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which the unsigned cast below would turn into a huge size.
  if (page <= 0) return std::nullopt;
  return static_cast<uint64_t>(resident_pages) * static_cast<uint64_t>(page);
#endif
}

// The holder is allocated once and never deleted, so the reader stays usable while other statics
// are destroyed at exit.
std::shared_ptr<RssReader> process_rss_reader() {
  static auto* reader = new std::shared_ptr<RssReader>(std::make_shared<ProcessRssReader>());
  return *reader;
}

// Failure and exceptions both become 0.0, which cannot exceed a positive threshold; clean-ups then
// depend on the interval alone.
double rss_megabytes(const RssReader& reader) {
  try {
    auto bytes = reader.rss_bytes();
    if (!bytes) return 0.0;
    return static_cast<double>(*bytes) / 1024.0 / 1024.0;
  } catch (...) {
    return 0.0;
  }
}

namespace {
void trim_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);  // hands free heap pages back to the system
#endif
}
}  // namespace

// ---------------------------------------------------------------------------
// Optimizer

MemoryOptimizer::MemoryOptimizer() : MemoryOptimizer(Options{}) {}

MemoryOptimizer::MemoryOptimizer(Options options)
    : clock_(options.clock ? options.clock : system_clock()),
      rss_(options.rss ? options.rss : process_rss_reader()),
      collect_(options.collect ? options.collect : trim_heap),
      last_cleanup_(clock_->wall_time()) {
  // Comes last because the thread uses the clock, reader and registry at once; all members are
  // initialised before the body runs.
  if (options.start_monitor) start_monitoring();
}

// Joining first keeps the thread from touching destroyed members; destroying a joinable
// std::thread would also terminate the process.
MemoryOptimizer::~MemoryOptimizer() { stop_monitoring(); }

// Registering an id again replaces its callback and size. Both maps change under one lock so that
// they hold the same ids.
void MemoryOptimizer::register_entry(const std::string& id, std::weak_ptr<const void> alive,
                                     std::function<void()> clear, double size_mb) {
  std::lock_guard lk(lock_);
  cache_registry_[id] = Registration{std::move(alive), std::move(clear)};
  cache_sizes_[id] = size_mb;
}

void MemoryOptimizer::unregister_cache(const std::string& cache_id) {
  std::lock_guard lk(lock_);
  cache_registry_.erase(cache_id);
  cache_sizes_.erase(cache_id);
}

bool MemoryOptimizer::is_registered(const std::string& cache_id) const {
  std::lock_guard lk(lock_);
  return cache_registry_.count(cache_id) > 0;
}

// Expired caches still count here until the next clean-up removes them.
size_t MemoryOptimizer::registered_count() const {
  std::lock_guard lk(lock_);
  return cache_registry_.size();
}

double MemoryOptimizer::get_memory_usage() const { return rss_megabytes(*rss_); }

// Takes no lock: last_cleanup_ is atomic, so this can run while another thread is cleaning up.
bool MemoryOptimizer::should_cleanup() const {
  if (get_memory_usage() > memory_threshold) return true;
  return clock_->wall_time() - last_cleanup_.load() > cleanup_interval;
}

Status MemoryOptimizer::smart_cleanup(bool force) {
  if (!force && !should_cleanup()) return Status::success();
  double before = 0, after = 0;
  {
    // Held through the callbacks and the collection pass. The mutex is not recursive, so neither
    // may call back into a method here that locks it.
    std::lock_guard lk(lock_);
    before = get_memory_usage();
    for (auto it = cache_registry_.begin(); it != cache_registry_.end();) {
      if (it->second.alive.expired()) {
        // The size goes first, since it->first is gone once the registry entry is erased.
        cache_sizes_.erase(it->first);
        it = cache_registry_.erase(it);
      } else {
        ++it;
      }
    }
    std::vector<std::pair<std::string, double>> live;
    double total = 0;
    for (const auto& [id, reg] : cache_registry_) {
      const double size = cache_sizes_.count(id) ? cache_sizes_[id] : 0.0;
      live.emplace_back(id, size);
      total += size;
    }
    // Largest first, so that few caches are emptied; equal sizes go by descending id, which keeps
    // the order deterministic.
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first > b.first;
    });
    // Clearing starts above the limit but runs down to 70 % of it. With a limit of 50 and sizes
    // 40, 15 and 10, the total of 65 falls to 25 after the first cache, which is under 35, so the
    // other two stay.
    if (total > cache_size_limit) {
      for (const auto& [id, size] : live) {
        try {
          if (auto& clear = cache_registry_[id].clear) clear();
        } catch (...) {
          return Status::failure(current_exception_text());
        }
        total -= size;
        if (total <= cache_size_limit * 0.7) break;
      }
    }
    collect_();
    after = get_memory_usage();
    // Reached only when no callback failed; after a failure the old time remains and the interval
    // stays due.
    last_cleanup_ = clock_->wall_time();
    memory_history_.push_back(after);
    while (memory_history_.size() > kMaxHistory) memory_history_.pop_front();
  }
  console_print("[内存优化] 清理完成: " + numeric::fixed_text(before, 1) + "MB → " + numeric::fixed_text(after, 1) +
               "MB");
  return Status::success();
}

// Compares the newest reading with the one two before it and ignores the middle one. From 100, a
// last value of 121 is increasing, 79 decreasing and 110 stable.
std::string MemoryOptimizer::get_memory_trend() const {
  std::lock_guard lk(lock_);
  if (memory_history_.size() < 3) return "stable";
  const double a = memory_history_[memory_history_.size() - 3];
  const double c = memory_history_.back();
  if (c > a * 1.2) return "increasing";
  if (c < a * 0.8) return "decreasing";
  return "stable";
}

std::vector<double> MemoryOptimizer::memory_history() const {
  std::lock_guard lk(lock_);
  return {memory_history_.begin(), memory_history_.end()};
}

double MemoryOptimizer::monitor_step() {
  try {
    if (should_cleanup()) {
      Status st = smart_cleanup();
      if (!st) {
        console_print("[内存监控] 错误: " + st.message);
        return 30.0;
      }
    }
  } catch (...) {
    // An exception leaving the thread function would terminate the process, so it becomes a
    // message and a longer pause.
    console_print("[内存监控] 错误: " + current_exception_text());
    return 30.0;
  }
  return 10.0;
}

void MemoryOptimizer::monitor_loop() {
  while (!stop_.is_set()) {
    const double pause = monitor_step();
    if (stop_.wait_for(pause)) break;
  }
}

void MemoryOptimizer::start_monitoring() {
  std::lock_guard lk(monitor_mu_);
  if (monitoring_started_) return;
  // Without this reset, a monitor restarted after a stop would find the event still set and end at
  // once.
  stop_.clear();
  monitoring_started_ = true;
  monitor_ = std::thread([this] { monitor_loop(); });
}

// Must not be called from the monitor thread, for instance by a clear callback, as it would join
// itself.
void MemoryOptimizer::stop_monitoring() {
  std::lock_guard lk(monitor_mu_);
  if (!monitoring_started_) return;
  stop_.set();
  if (monitor_.joinable()) monitor_.join();
  monitoring_started_ = false;
}

// ---------------------------------------------------------------------------
// Image caches

void ImageCache::put(const std::string& key, std::any value) {
  std::lock_guard lk(mu_);
  // A replaced value is destroyed with mu_ held, so its destructor must not use this cache.
  entries_[key] = std::move(value);
}

std::optional<std::any> ImageCache::get(const std::string& key) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

size_t ImageCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void ImageCache::clear() {
  std::map<std::string, std::any> old;
  {
    std::lock_guard lk(mu_);
    old.swap(entries_);
  }
  // The values are released here, outside the cache's lock.
}

// memory_optimizer_ is declared last and thus destroyed first, which joins its monitor before
// caches_ goes away.
ImageCacheManager::ImageCacheManager(int max_size, MemoryOptimizer::Options monitor_options)
    : max_size_mb(max_size), memory_optimizer_(std::make_unique<MemoryOptimizer>(std::move(monitor_options))) {}

std::shared_ptr<ImageCache> ImageCacheManager::get_cache(const std::string& cache_id) {
  std::lock_guard lk(lock_);
  auto it = caches_.find(cache_id);
  if (it != caches_.end()) return it->second;
  auto cache = std::make_shared<ImageCache>();
  caches_[cache_id] = cache;
  // Each cache counts as a flat 10 MB whatever it holds. Six make 60, above the default limit of
  // 50, and a clean-up empties three to reach 30.
  memory_optimizer_->register_cache("image_cache_" + cache_id, cache, 10);
  return cache;
}

void ImageCacheManager::clear_locked(const std::string& cache_id, ImageCache& cache) {
  try {
    cache.clear();
  } catch (...) {
  }
  memory_optimizer_->unregister_cache("image_cache_" + cache_id);
}

void ImageCacheManager::clear_cache(const std::string& cache_id) {
  std::lock_guard lk(lock_);
  auto it = caches_.find(cache_id);
  if (it != caches_.end()) clear_locked(cache_id, *it->second);
}

// Callers still holding a cache keep it, now empty; the next get_cache for that id creates and
// registers a new one.
void ImageCacheManager::clear_all_caches() {
  std::lock_guard lk(lock_);
  for (auto& [id, cache] : caches_) clear_locked(id, *cache);
  caches_.clear();
}

double ImageCacheManager::get_total_size_estimate() const {
  std::lock_guard lk(lock_);
  size_t entries = 0;
  for (const auto& [id, cache] : caches_) entries += cache->size();
  return static_cast<double>(entries) * 2.0;
}

// ---------------------------------------------------------------------------
// Profiler

void PerformanceProfiler::record_operation(const std::string& name, double duration_s) {
  std::lock_guard lk(lock_);
  auto& times = operation_times_[name];
  times.push_back(duration_s);
  while (times.size() > kWindow) times.pop_front();
  // A name stays in this set even after its slow duration has left the window.
  if (duration_s > 0.1) slow_operations_.insert(name);
}

double PerformanceProfiler::get_average_time(const std::string& name) const {
  std::lock_guard lk(lock_);
  auto it = operation_times_.find(name);
  if (it == operation_times_.end() || it->second.empty()) return 0.0;
  double sum = 0;
  for (double d : it->second) sum += d;
  return sum / static_cast<double>(it->second.size());
}

std::set<std::string> PerformanceProfiler::get_slow_operations() const {
  std::lock_guard lk(lock_);
  return slow_operations_;
}

// Judges the average of the window, not single runs: 0.02 and 0.09 average 0.055 and qualify,
// though neither is above 0.1. An unknown name averages 0.0 and gives false.
bool PerformanceProfiler::should_optimize(const std::string& name) const { return get_average_time(name) > 0.05; }

std::vector<double> PerformanceProfiler::durations(const std::string& name) const {
  std::lock_guard lk(lock_);
  auto it = operation_times_.find(name);
  if (it == operation_times_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Never deleted, so its destructor does not run at exit and the monitor thread is not joined
// there.
MemoryOptimizer& memory_optimizer() {
  static MemoryOptimizer* m = new MemoryOptimizer();
  return *m;
}

ImageCacheManager& image_cache_manager() {
  static ImageCacheManager* m = new ImageCacheManager();
  return *m;
}

PerformanceProfiler& performance_profiler() {
  static PerformanceProfiler* p = new PerformanceProfiler();
  return *p;
}

}  // namespace kelvora::services

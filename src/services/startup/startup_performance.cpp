/*
 * Times the start-up against a wall clock, keeps time-limited values in a cache and runs start-up
 * tasks on their own threads. A metric goes through start_metric and finish_metric, phases are
 * stamped by record_phase, and get_startup_summary folds both into the figures behind the console
 * report, the JSON report and the suggestions. The optimizer owns the monitor and the cache, and
 * the accessors at the end hand out parts of one shared optimizer. Metrics, cache entries and the
 * task list sit behind the mutex of their own class.
 */
#include "services/startup/startup_performance.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>

#include "core/numeric.hpp"
#include "platform/output_muting.hpp"

namespace kelvora::services {

namespace {

std::string lower_ascii(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string secs2(double v) { return numeric::fixed_text(v, 2); }

}  // namespace

double PerformanceMetric::finish(double now, const nlohmann::ordered_json& extra) {
  end_time = now;
  duration = now - start_time;
  if (extra.is_object() && !extra.empty()) {
    // The record is handed out by start_metric and can be changed by its holder, so metadata may
    // no longer be an object when the extra keys, which overwrite equal ones, are merged.
    if (!metadata.is_object()) metadata = nlohmann::ordered_json::object();
    for (auto it = extra.begin(); it != extra.end(); ++it) metadata[it.key()] = it.value();
  }
  return *duration;
}

nlohmann::ordered_json StartupSummary::to_json() const {
  nlohmann::ordered_json j;
  j["total_startup_time"] = total_startup_time;
  j["network_operations_time"] = network_operations_time;
  j["ui_operations_time"] = ui_operations_time;
  auto phases = nlohmann::ordered_json::object();
  for (const auto& [k, v] : phase_times) phases[k] = v;
  j["phase_times"] = phases;
  j["bottlenecks"] = bottlenecks;
  j["metrics_count"] = metrics_count;
  j["performance_grade"] = performance_grade;
  return j;
}

// The clock must not be null: it is read here to fix the zero point of the phases and the total.
// startup_start_time_ is declared after clock_, so clock_ is already set when the last initialiser
// runs.
StartupPerformanceMonitor::StartupPerformanceMonitor(std::shared_ptr<Clock> clock, bool source_run, LinePrinter print)
    : clock_(std::move(clock)),
      source_run_(source_run),
      print_(std::move(print)),
      startup_start_time_(clock_->wall_time()) {}

void StartupPerformanceMonitor::say(std::string_view line) const {
  if (print_) print_(line);
  else platform::console_print(line);
}

std::shared_ptr<PerformanceMetric> StartupPerformanceMonitor::start_metric(const std::string& name,
                                                                           nlohmann::ordered_json metadata) {
  auto m = std::make_shared<PerformanceMetric>();
  m->name = name;
  m->start_time = clock_->wall_time();
  m->metadata = metadata.is_object() ? std::move(metadata) : nlohmann::ordered_json::object();
  std::lock_guard lk(mu_);
  // Restarting a name puts a new record in the map; a holder of the earlier pointer keeps a record
  // that finish_metric no longer reaches.
  metrics_[name] = m;
  return m;
}

// The record stays in the map after finishing, so a second call measures again from the same start
// and can add a second bottleneck. The limit is strict: 1.0 s exactly is not recorded, 1.25 s is.
std::optional<double> StartupPerformanceMonitor::finish_metric(const std::string& name,
                                                               const nlohmann::ordered_json& metadata) {
  std::string line;
  double d = 0;
  {
    std::lock_guard lk(mu_);
    auto it = metrics_.find(name);
    if (it == metrics_.end()) return std::nullopt;
    d = it->second->finish(clock_->wall_time(), metadata);
    if (d > 1.0) {
      bottlenecks_.push_back(name + ": " + secs2(d) + "s");
      if (source_run_) line = "[性能瓶颈] " + name + " 耗时 " + secs2(d) + "s";
    }
  }
  // Printed after the lock is released, since the printer is supplied from outside and may call
  // back into the monitor or take long.
  if (!line.empty()) say(line);
  return d;
}

void StartupPerformanceMonitor::record_phase(const std::string& phase_name) {
  const double elapsed = clock_->wall_time() - startup_start_time_;
  auto it = std::find_if(phase_times_.begin(), phase_times_.end(),
                         [&](const auto& p) { return p.first == phase_name; });
  // A repeated phase name overwrites its time but keeps its first place in the list.
  if (it != phase_times_.end()) it->second = elapsed;
  else phase_times_.emplace_back(phase_name, elapsed);
  if (source_run_) say("[启动阶段] " + phase_name + ": " + secs2(elapsed) + "s");
}

std::vector<std::string> StartupPerformanceMonitor::bottlenecks() const {
  std::lock_guard lk(mu_);
  return bottlenecks_;
}

StartupSummary StartupPerformanceMonitor::get_startup_summary() const {
  StartupSummary s;
  s.total_startup_time = clock_->wall_time() - startup_start_time_;
  {
    std::lock_guard lk(mu_);
    for (const auto& [name, m] : metrics_) {
      // Metrics still running add no time, yet metrics_count includes them. A name holding both
      // "network" and "ui" counts towards both sums.
      if (!m->duration) continue;
      const std::string low = lower_ascii(name);
      if (low.find("network") != std::string::npos) s.network_operations_time += *m->duration;
      if (low.find("ui") != std::string::npos || low.find("widget") != std::string::npos ||
          low.find("interface") != std::string::npos)
        s.ui_operations_time += *m->duration;
    }
    s.bottlenecks = bottlenecks_;
    s.metrics_count = metrics_.size();
  }
  s.phase_times = phase_times_;
  s.performance_grade = calculate_performance_grade(s.total_startup_time);
  return s;
}

// Each limit belongs to the slower grade: 1.99 gives "优秀", 2.0 gives "良好" and 5.0 gives "需要优化".
std::string StartupPerformanceMonitor::calculate_performance_grade(double t) {
  if (t < 2.0) return "优秀";
  if (t < 3.0) return "良好";
  if (t < 5.0) return "一般";
  return "需要优化";
}

void StartupPerformanceMonitor::print_performance_report(const LinePrinter& print) const {
  auto out = [&](const std::string& line) {
    if (print) print(line);
    else say(line);
  };
  const auto s = get_startup_summary();
  const std::string rule(50, '=');
  out("\n" + rule);
  out("启动性能报告");
  out(rule);
  out("总启动时间: " + secs2(s.total_startup_time) + "s");
  out("性能等级: " + s.performance_grade);
  out("网络操作耗时: " + numeric::float_text(s.network_operations_time) + "s");
  out("UI操作耗时: " + numeric::float_text(s.ui_operations_time) + "s");
  if (!s.bottlenecks.empty()) {
    out("\n性能瓶颈:");
    for (const auto& b : s.bottlenecks) out("  - " + b);
  }
  out("\n启动阶段:");
  for (const auto& [phase, t] : s.phase_times) out("  " + phase + ": " + numeric::float_text(t) + "s");
  out(rule);
}

void StartupPerformanceMonitor::save_json_report(const std::filesystem::path& file_path) const {
  try {
    std::ofstream f(file_path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot open " + file_path.string() + " for writing");
    // The replace handler turns invalid UTF-8 in names into the replacement character, where dump
    // would otherwise throw.
    f << get_startup_summary().to_json().dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Closing first flushes the buffer, so a write error such as a full disk is seen by the next
    // check.
    f.close();
    if (!f) throw std::runtime_error("cannot write " + file_path.string());
  } catch (const std::exception& e) {
    say(std::string("保存性能报告失败: ") + e.what());
  }
}

// ---- SmartCache ----

std::optional<nlohmann::json> SmartCache::get(const std::string& key, std::optional<nlohmann::json> default_value) {
  std::lock_guard lk(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return default_value;
  // An entry is fresh only while its age is below its ttl: with 300 s it is returned at 299 s and
  // erased at 300 s. clear_expired uses the same limit.
  if (clock_->wall_time() - it->second.stamp < it->second.ttl) return it->second.value;
  cache_.erase(it);
  return default_value;
}

void SmartCache::set(const std::string& key, nlohmann::json value, std::optional<double> ttl) {
  std::lock_guard lk(mu_);
  const double t = (ttl && *ttl != 0) ? *ttl : default_ttl_;
  cache_[key] = Entry{std::move(value), clock_->wall_time(), t};
}

void SmartCache::invalidate(const std::string& key) {
  std::lock_guard lk(mu_);
  cache_.erase(key);
}

void SmartCache::clear_expired() {
  std::lock_guard lk(mu_);
  const double now = clock_->wall_time();
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (now - it->second.stamp >= it->second.ttl) it = cache_.erase(it);
    else ++it;
  }
}

size_t SmartCache::size() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

// ---- StartupOptimizer ----

StartupOptimizer::StartupOptimizer(std::shared_ptr<Clock> clock, bool source_run, LinePrinter print)
    : print_(print), monitor_(clock, source_run, print), cache_(clock) {}

// The threads use print_, mu_ and cv_ through this object, so they must end before the members go;
// destroying a joinable std::thread would also terminate the process.
StartupOptimizer::~StartupOptimizer() {
  for (auto& t : tasks_)
    if (t->thread.joinable()) t->thread.join();
}

size_t StartupOptimizer::parallel_init(std::vector<Task> tasks) {
  size_t started = 0;
  for (auto& task : tasks) {
    auto r = std::make_unique<Running>();
    // The thread keeps a raw pointer to the heap slot, which stays put when tasks_ grows and is
    // valid even if the task ends before its slot is stored.
    Running* slot = r.get();
    try {
      r->thread = std::thread([this, slot, task = std::move(task)] {
        std::string failure;
        try {
          if (task.run) task.run();
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown failure";
        }
        if (!failure.empty()) {
          const std::string line = "[并行初始化] 任务 " + task.name + " 失败: " + failure;
          if (print_) print_(line);
          else platform::console_print(line);
        }
        std::lock_guard lk(mu_);
        slot->done = true;
        cv_.notify_all();
      });
    } catch (const std::system_error&) {
      // The system refused a thread: this task is neither run nor counted, and the loop goes on
      // with the next one.
      continue;
    }
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(r));
    ++started;
  }
  return started;
}

void StartupOptimizer::wait_for_critical_tasks(double timeout) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, timeout)));
  std::unique_lock lk(mu_);
  // The tasks share one deadline: with 3.0 s, a first task taking 2 s leaves 1 s for the rest.
  // Tasks unfinished at the deadline keep running. Indexing copes with tasks_ growing while the
  // wait has released the lock.
  for (size_t i = 0; i < tasks_.size(); ++i) {
    Running* r = tasks_[i].get();
    if (!cv_.wait_until(lk, deadline, [&] { return r->done; })) return;  // budget spent
  }
}

std::vector<std::string> StartupOptimizer::get_optimization_suggestions() const {
  std::vector<std::string> out;
  const auto s = monitor_.get_startup_summary();
  if (s.total_startup_time > 3.0) out.push_back("启动时间较长，建议启用并行初始化");
  if (s.network_operations_time > 2.0) out.push_back("网络操作耗时较长，建议优化网络超时设置");
  if (!s.bottlenecks.empty()) out.push_back("发现性能瓶颈，建议检查相关操作");
  return out;
}

StartupOptimizer& startup_optimizer() {
  static StartupOptimizer* instance =
      new StartupOptimizer(system_clock(), !platform::is_exe_environment());  // lives until the forced exit
  return *instance;
}
StartupPerformanceMonitor& performance_monitor() { return startup_optimizer().monitor(); }
SmartCache& smart_cache() { return startup_optimizer().cache(); }

}  // namespace kelvora::services

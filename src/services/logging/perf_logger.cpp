/*
 * Prints a periodic line of performance figures for a module, and appends it to a file when one
 * can be chosen. PerfLogRegistry starts one thread per logger; run() locks its weak reference to
 * the probe, formats a line, writes it and waits until the interval ends or the stop event is set.
 * Stopping only signals the thread, and the join happens later, at the next start or in the
 * destructor. The registry's mu_ guards the logger containers, and the preview figure's source has
 * a mutex of its own.
 */
#include "services/logging/perf_logger.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fstream>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/numeric.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/debounce_throttle.hpp"
#include "services/memory/memory_optimizer.hpp"
#include "services/logging/service_console.hpp"

namespace kelvora::services {

namespace {
std::atomic<uint64_t> probe_counter{0};

std::mutex& preview_mutex() {
  static std::mutex mu;
  return mu;
}
std::function<std::optional<long long>()>& preview_slot() {
  static std::function<std::optional<long long>()> source;
  return source;
}

std::string local_hms(double wall_time) {
  // Floor rounds down for times before the epoch too, where a plain cast would round towards zero.
  const std::time_t t = static_cast<std::time_t>(std::floor(wall_time));
  std::tm tm{};
#if defined(_WIN32)
  // The Windows function takes its arguments in the opposite order to localtime_r.
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A source that is unset or throws counts as "no figure", so one broken source can't cost the
// whole line.
template <typename T>
std::optional<T> read_figure(const std::function<std::optional<T>()>& f) {
  if (!f) return std::nullopt;
  try {
    return f();
  } catch (...) {
    return std::nullopt;
  }
}

void append_line(const std::filesystem::path& file, const std::string& line) {
  const std::string data = line + "\n";
#if !defined(_WIN32)
  // One write per line, so that loggers sharing a file never interleave.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A file that can't be opened is skipped quietly; run() has already printed the line on the
  // console.
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
#else
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
#endif
}
}  // namespace

// The counter is raised before it is read, so serials start at 1 and the first probe's logger id
// is "perf_logger_1".
PerfProbe::PerfProbe() : serial_(++probe_counter) {}

void set_preview_cache_len_source(std::function<std::optional<long long>()> source) {
  std::lock_guard lk(preview_mutex());
  preview_slot() = std::move(source);
}

PerfFigureSources default_perf_figures() {
  PerfFigureSources f;
  f.memory_mb = []() -> std::optional<double> {
    auto bytes = process_rss_reader()->rss_bytes();
    if (!bytes) return std::nullopt;
    return static_cast<double>(*bytes) / 1024.0 / 1024.0;
  };
  f.debouncer_keys = []() -> std::optional<long long> {
    return static_cast<long long>(global_debouncer().pending_count());
  };
  f.pool_pending = []() -> std::optional<long long> { return async_processor().get_stats().pending_tasks; };
  f.preview_cache_len = []() -> std::optional<long long> {
    std::function<std::optional<long long>()> source;
    {
      std::lock_guard lk(preview_mutex());
      // The source is copied under the lock and called after its release, so a slow source, or one
      // that sets a new source, can't block on this mutex.
      source = preview_slot();
    }
    if (!source) return std::nullopt;
    return source();
  };
  return f;
}

std::string format_perf_line(double wall_time, const PerfProbe& probe, const PerfFigureSources& figures) {
  const double mem = read_figure(figures.memory_mb).value_or(-1.0);
  const long long timers = read_figure(figures.debouncer_keys).value_or(-1);
  const auto pending = read_figure(figures.pool_pending);
  long long img_len = 0;
  try {
    // No value means 0 here, while a probe that throws gives -1, so the line tells the two cases
    // apart.
    img_len = probe.image_cache_len().value_or(0);
  } catch (...) {
    img_len = -1;
  }
  double img_mem = 0.0;
  try {
    img_mem = probe.cache_memory_bytes().value_or(0.0) / 1024.0 / 1024.0;
  } catch (...) {
    img_mem = 0.0;
  }
  const long long preview_len = read_figure(figures.preview_cache_len).value_or(-1);
  std::string cls;
  try {
    cls = probe.class_name();
  } catch (...) {
    cls = "?";
  }
  // Absent figures stay visible in the line: memory, timers and preview length fall back to -1,
  // the pending count to "?".
  return "[PERF] " + local_hms(wall_time) + " module=" + cls + " mem=" + numeric::fixed_text(mem, 1) +
         "MB timers=" + std::to_string(timers) + " async={'pending':" +
         (pending ? std::to_string(*pending) : std::string("?")) + "} img_cache={'len':" + std::to_string(img_len) +
         ",'mem':" + numeric::fixed_text(img_mem, 1) + "MB} preview_cache_len=" + std::to_string(preview_len);
}

bool perf_log_switch_on(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = trim_blanks(*value);
  // The comparison is exact: "0", "false" and "False" mean off, while another spelling such as
  // "FALSE" means on.
  return !(v.empty() || v == "0" || v == "false" || v == "False");
}

PerfLogRegistry::PerfLogRegistry() : PerfLogRegistry(Options{}) {}

PerfLogRegistry::PerfLogRegistry(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = system_clock();
  // The defaults come in only when all four sources are unset. With just one given, the other
  // three stay empty and print their fallback values.
  if (!options_.figures.memory_mb && !options_.figures.debouncer_keys && !options_.figures.pool_pending &&
      !options_.figures.preview_cache_len)
    options_.figures = default_perf_figures();
  if (!options_.wait) options_.wait = [](const StopEvent& stop, double s) { return stop.wait_for(s); };
  if (!options_.env) options_.env = [](const char* name) { return env_value(name); };
}

PerfLogRegistry::~PerfLogRegistry() {
  std::vector<std::unique_ptr<Logger>> all;
  {
    std::lock_guard lk(mu_);
    // All threads are signalled before the first join, so they wind down side by side instead of
    // one after the other.
    for (auto& l : all_) l->stop->set();
    all.swap(all_);
    loggers_.clear();
    threads_.clear();
  }
  // Joined outside the lock, which keeps other callers from waiting on it. The joins must finish
  // before the members go, because the threads use options_ through this.
  for (auto& l : all)
    if (l->thread.joinable()) l->thread.join();
}

std::optional<std::filesystem::path> PerfLogRegistry::choose_log_file(double wall_time) const {
  // A non-empty PERF_LOG_FILE wins and is taken as it stands, without creating its folder.
  if (auto f = options_.env("PERF_LOG_FILE"); f && !f->empty()) return std::filesystem::path(*f);
  std::error_code ec;
  const auto base = options_.working_dir.empty() ? std::filesystem::current_path(ec) : options_.working_dir;
  // Without a usable folder there is no file, and the logger prints to the console only.
  if (ec) return std::nullopt;
  const auto folder = base / "perf_logs";
  std::filesystem::create_directories(folder, ec);
  if (ec || !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  // A start time of 1700000000.9 gives "perf_1700000000.log", so loggers started within the same
  // second share one file.
  return folder / ("perf_" + std::to_string(static_cast<long long>(std::floor(wall_time))) + ".log");
}

void PerfLogRegistry::run(std::weak_ptr<PerfProbe> module, std::shared_ptr<StopEvent> stop, long long interval,
                          std::optional<std::filesystem::path> file) {
  while (!stop->is_set()) {
    std::string line;
    {
      // The strong reference lasts only for this block. Held during the wait, it would keep the
      // module alive and the loop would never see it go.
      auto probe = module.lock();
      if (!probe) break;  // the module is gone
      try {
        line = format_perf_line(options_.clock->wall_time(), *probe, options_.figures);
      } catch (...) {
        line.clear();
      }
    }
    if (!line.empty()) {
      console_print(line);
      if (file) {
        try {
          append_line(*file, line);
        } catch (...) {
        }
      }
    }
    // An interval of 0 or less becomes 1 second, which prevents a busy loop. A true result means
    // stop and ends the loop at once.
    if (options_.wait(*stop, static_cast<double>(std::max<long long>(1, interval)))) break;
  }
}

void PerfLogRegistry::join_finished() {
  std::vector<std::unique_ptr<Logger>> done;
  {
    std::lock_guard lk(mu_);
    for (auto it = all_.begin(); it != all_.end();) {
      if ((*it)->ended->load()) {
        // Matched by pointer and not by id, because a restart for the same module reuses the id
        // and the entry may belong to a newer logger. This must come before the move below, which
        // empties the pointer being compared.
        for (auto t = threads_.begin(); t != threads_.end();)
          t = t->second == it->get() ? threads_.erase(t) : std::next(t);
        done.push_back(std::move(*it));
        it = all_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // These threads have already set their ended flag, so each join waits only for the last steps of
  // the thread.
  for (auto& l : done)
    if (l->thread.joinable()) l->thread.join();
}

size_t PerfLogRegistry::running_count() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  // A logger that was told to stop still counts until its thread has left run().
  for (const auto& l : all_)
    if (!l->ended->load()) ++n;
  return n;
}

std::string PerfLogRegistry::start_module_perf_logger(const std::shared_ptr<PerfProbe>& module, long long interval_s) {
  // Called before mu_ is taken below, since it locks mu_ itself. It also clears away threads that
  // ended since the last start.
  join_finished();
  const std::string id = "perf_logger_" + std::to_string(module->serial());
  auto stop = std::make_shared<StopEvent>();
  auto file = choose_log_file(options_.clock->wall_time());
  auto logger = std::make_unique<Logger>();
  logger->stop = stop;
  logger->ended = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<PerfProbe> weak = module;
  std::lock_guard lk(mu_);
  loggers_[id] = stop;
  // The flag is captured as a shared pointer of its own, so the thread doesn't depend on the
  // Logger object, which is still being moved into all_.
  logger->thread = std::thread([this, weak, stop, interval_s, file, ended = logger->ended] {
    run(weak, stop, interval_s, file);
    ended->store(true);
  });
  threads_[id] = logger.get();
  all_.push_back(std::move(logger));
  return id;
}

std::optional<std::string> PerfLogRegistry::maybe_enable_from_env(const std::shared_ptr<PerfProbe>& module) {
  try {
    if (!module || !perf_log_switch_on(options_.env("PERF_LOG"))) return std::nullopt;
    const auto interval = parse_decimal_int(options_.env("PERF_LOG_INTERVAL").value_or("60"));
    // Text that is no decimal number starts no logger; the default of 60 applies only when the
    // variable is unset.
    if (!interval) return std::nullopt;
    return start_module_perf_logger(module, *interval);
  } catch (...) {
    return std::nullopt;
  }
}

void PerfLogRegistry::stop_module_perf_logger(const std::string& logger_id) {
  std::lock_guard lk(mu_);
  if (auto it = loggers_.find(logger_id); it != loggers_.end()) {
    // Wakes the thread without waiting for it. Its Logger stays in all_ for a later join, and an
    // unknown id changes nothing.
    it->second->set();
    loggers_.erase(it);
  }
  threads_.erase(logger_id);
}

PerfLogRegistry& perf_log_registry() {
  // Never deleted, so the joining destructor doesn't run at process exit and logger threads can
  // use the registry until the end.
  static PerfLogRegistry* r = new PerfLogRegistry();
  return *r;
}

std::optional<std::string> maybe_enable_from_env(const std::shared_ptr<PerfProbe>& module) {
  return perf_log_registry().maybe_enable_from_env(module);
}

std::string start_module_perf_logger(const std::shared_ptr<PerfProbe>& module, long long interval_s) {
  return perf_log_registry().start_module_perf_logger(module, interval_s);
}

void stop_module_perf_logger(const std::string& logger_id) { perf_log_registry().stop_module_perf_logger(logger_id); }

}  // namespace kelvora::services

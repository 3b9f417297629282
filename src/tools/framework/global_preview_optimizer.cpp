/*
 * Limits how often previews are rendered, shrinks and caches the results, and tunes the quality
 * level to the measured render time. optimize_preview_update runs the whole path: interval gate,
 * cache lookup, render, shrink, store, statistics, then quality adjustment. The level, interval,
 * cache and counters are shared under mu_, which is released while a preview is rendered or
 * shrunk. Performance modes set the level and interval from which the adaptive steps start.
 */
#include "tools/framework/global_preview_optimizer.hpp"

#include <cstdio>
#include <functional>
#include <sstream>

#include "services/logging/service_console.hpp"

namespace kelvora::tools {

namespace {
double default_measure() {
  // Five shrinks of a white 800 x 600 picture towards 400 x 300, as the
  // start-up measurement of the machine's speed.
  const auto clock = system_clock();
  // Creating the white picture lies inside the timed span, so the result covers allocation and
  // filling as well as shrinking.
  const double t0 = clock->now();
  for (int i = 0; i < 5; ++i) {
    const imaging::Image white = imaging::Image::create(imaging::Mode::RGB, 800, 600, cv::Scalar::all(255));
    (void)imaging::thumbnail(white, 400, 300, imaging::Filter::Bilinear);
  }
  return clock->now() - t0;
}
}  // namespace

PreviewOptimizer::PreviewOptimizer(std::shared_ptr<Clock> clock) : measure_shrinks(default_measure), clock_(std::move(clock)) {}

const std::map<std::string, QualityLevel>& PreviewOptimizer::quality_settings() {
  static const std::map<std::string, QualityLevel> m{
      {"minimal", {0.3, 50, imaging::Filter::Nearest}},
      {"low", {0.5, 60, imaging::Filter::Bilinear}},
      {"medium", {0.7, 75, imaging::Filter::Bilinear}},
      {"high", {1.0, 90, imaging::Filter::Lanczos}},
  };
  return m;
}

void PreviewOptimizer::clear_cache() {
  std::lock_guard lk(mu_);
  cache_.clear();
}

size_t PreviewOptimizer::cache_size() const {
  std::lock_guard lk(mu_);
  return cache_.size();
}

// Only reads the time stamp; optimize_preview_update sets it once a render is done. With an
// interval of 0.2 and a last render at 10.0, a request at 10.1 is refused and counted as skipped,
// while one at 10.3 passes.
bool PreviewOptimizer::should_update_preview() {
  std::lock_guard lk(mu_);
  if (clock_->now() - last_preview_time_ < min_update_interval_) {
    ++skipped_updates_;
    return false;
  }
  return true;
}

imaging::Image PreviewOptimizer::optimize_image_for_preview(const imaging::Image& image,
                                                           std::optional<std::pair<int, int>> target) {
  if (image.empty()) return image;
  QualityLevel level;
  {
    // The level is copied under the lock so that the slow scaling can run without it.
    std::lock_guard lk(mu_);
    level = quality_settings().at(current_quality_);
  }
  const auto [tw, th] = target.value_or(std::pair{400, 300});
  // At "low" the default 400 x 300 target becomes 200 x 150. The lower bound of 1 keeps a tiny
  // target from truncating to zero, and an image already within both limits is returned without
  // scaling.
  const int max_w = std::max(1, int(tw * level.scale));
  const int max_h = std::max(1, int(th * level.scale));
  if (image.width() <= max_w && image.height() <= max_h) return image;
  return imaging::thumbnail(image, max_w, max_h, level.filter);
}

// std::hash is only certain to give equal values within one run of the program, so these keys suit
// the in-memory cache and must not be stored.
std::string PreviewOptimizer::get_cache_key(const std::string& args_text) {
  return std::to_string(std::hash<std::string>{}(args_text));
}

std::optional<imaging::Image> PreviewOptimizer::get_cached_preview(const std::string& key) {
  std::lock_guard lk(mu_);
  for (const auto& [k, img] : cache_)
    if (k == key) {
      ++cache_hits_;
      // The copy is made under the lock, so a caller may draw on the result without altering the
      // cached picture.
      return img.clone();
    }
  return std::nullopt;
}

void PreviewOptimizer::cache_preview(const std::string& key, const imaging::Image& image) {
  std::lock_guard lk(mu_);
  for (auto it = cache_.begin(); it != cache_.end(); ++it)
    if (it->first == key) {
      // Replacing in place keeps the entry's position. Eviction therefore follows first insertion,
      // not last use, and a full cache drops its front entry.
      it->second = image.clone();
      return;
    }
  if (cache_.size() >= kCacheMax) cache_.pop_front();
  cache_.emplace_back(key, image.clone());
}

// Slow renders lower the level at once, while fast ones raise it by one step per call and no
// further than "medium". At 0.04 seconds "minimal" becomes "low", and a second such render gives
// "medium"; at 0.08 "low" stays. Times from 0.1 to 0.3 change nothing, which keeps the level from
// flickering.
void PreviewOptimizer::adjust_quality_based_on_performance(double t) {
  std::lock_guard lk(mu_);
  if (!adaptive_enabled_) return;
  if (t > 0.8) {
    current_quality_ = "minimal";
  } else if (t > 0.3) {
    if (current_quality_ != "minimal" && current_quality_ != "low") current_quality_ = "low";
  } else if (t < 0.1) {
    if (current_quality_ == "minimal")
      current_quality_ = "low";
    else if (current_quality_ == "low" && t < 0.05)
      current_quality_ = "medium";
  }
}

std::optional<imaging::Image> PreviewOptimizer::optimize_preview_update(
    const std::function<std::optional<imaging::Image>()>& op, const std::string& args_text) {
  try {
    // The gate comes before the cache, so a request inside the interval gets nothing even when its
    // picture is cached. A cache hit returns here without touching the render count, the average
    // or the time stamp.
    if (!should_update_preview()) return std::nullopt;
    const std::string key = get_cache_key(args_text);
    if (auto hit = get_cached_preview(key)) return hit;
    const double t0 = clock_->now();
    std::optional<imaging::Image> result = op ? op() : std::nullopt;
    if (result && !result->empty()) {
      result = optimize_image_for_preview(*result);
      cache_preview(key, *result);
    }
    const double took = clock_->now() - t0;
    {
      std::lock_guard lk(mu_);
      ++total_previews_;
      // Running mean without a history: an average of 0.2 after one render and a new time of 0.4
      // give (0.2 * 1 + 0.4) / 2 = 0.3. Renders without a picture count too. The block ends before
      // the adjustment below, which takes mu_ itself.
      avg_time_ = (avg_time_ * double(total_previews_ - 1) + took) / double(total_previews_);
    }
    adjust_quality_based_on_performance(took);
    std::lock_guard lk(mu_);
    last_preview_time_ = clock_->now();
    return result;
  } catch (const std::exception& e) {
    services::console_print(std::string("预览优化异常: ") + e.what());
    return std::nullopt;
  }
}

// "fast" switches adaptation off, so its level stays at "minimal"; the other known modes leave it
// on. An unknown name is recorded but changes no other setting.
void PreviewOptimizer::set_performance_mode(const std::string& mode) {
  std::lock_guard lk(mu_);
  performance_mode_ = mode;
  if (mode == "fast") {
    current_quality_ = "minimal";
    min_update_interval_ = 0.2;
    adaptive_enabled_ = false;
  } else if (mode == "balanced") {
    current_quality_ = "low";
    min_update_interval_ = 0.1;
    adaptive_enabled_ = true;
  } else if (mode == "quality") {
    current_quality_ = "medium";
    min_update_interval_ = 0.05;
    adaptive_enabled_ = true;
  } else if (mode == "auto") {
    adaptive_enabled_ = true;
    auto_detect_performance_locked();
  }
}

// Expects mu_ to be held already, and holds it throughout the measurement. An empty
// measure_shrinks counts as 0.0 seconds and so selects "medium" with the shortest interval.
void PreviewOptimizer::auto_detect_performance_locked() {
  const double t = measure_shrinks ? measure_shrinks() : 0.0;
  if (t > 0.1) {
    current_quality_ = "minimal";
    min_update_interval_ = 0.2;
  } else if (t > 0.05) {
    current_quality_ = "low";
    min_update_interval_ = 0.1;
  } else {
    current_quality_ = "medium";
    min_update_interval_ = 0.05;
  }
}

nlohmann::ordered_json PreviewOptimizer::get_stats() const {
  std::lock_guard lk(mu_);
  nlohmann::ordered_json s;
  s["total_previews"] = total_previews_;
  s["cache_hits"] = cache_hits_;
  s["skipped_updates"] = skipped_updates_;
  s["avg_time"] = avg_time_;
  // The lower bound of 1 avoids a division by zero before the first render.
  s["cache_hit_rate"] = double(cache_hits_) * 100.0 / double(std::max(1LL, total_previews_));
  s["current_quality"] = current_quality_;
  s["performance_mode"] = performance_mode_;
  s["cache_size"] = cache_.size();
  return s;
}

std::string PreviewOptimizer::stats_text() const {
  // One snapshot supplies the figures, so they belong to the same moment. Times are kept in
  // seconds, so an average of 0.025 prints as 25.0ms.
  const auto s = get_stats();
  char rate[32], avg[32];
  std::snprintf(rate, sizeof rate, "%.1f%%", s["cache_hit_rate"].get<double>());
  std::snprintf(avg, sizeof avg, "%.1fms", s["avg_time"].get<double>() * 1000.0);
  std::ostringstream o;
  o << "预览优化器统计:\n" << std::string(18, '=') << "\n"
    << "总预览数: " << s["total_previews"].get<long long>() << "\n"
    << "缓存命中率: " << rate << "\n"
    << "跳过更新: " << s["skipped_updates"].get<long long>() << "\n"
    << "平均耗时: " << avg << "\n"
    << "当前质量: " << s["current_quality"].get<std::string>() << "\n"
    << "性能模式: " << s["performance_mode"].get<std::string>() << "\n"
    << "缓存占用: " << s["cache_size"].get<size_t>() << "/" << kCacheMax;
  return o.str();
}

void PreviewOptimizer::print_stats() const {
  std::istringstream in(stats_text());
  for (std::string line; std::getline(in, line);) services::console_print(line);
}

std::string PreviewOptimizer::current_quality() const {
  std::lock_guard lk(mu_);
  return current_quality_;
}
std::string PreviewOptimizer::performance_mode() const {
  std::lock_guard lk(mu_);
  return performance_mode_;
}
bool PreviewOptimizer::adaptive_enabled() const {
  std::lock_guard lk(mu_);
  return adaptive_enabled_;
}
double PreviewOptimizer::min_update_interval() const {
  std::lock_guard lk(mu_);
  return min_update_interval_;
}

// Built on the first call, which C++ makes thread-safe; later callers share its cache, level and
// counters.
PreviewOptimizer& preview_optimizer() {
  static PreviewOptimizer instance;
  return instance;
}

}  // namespace kelvora::tools

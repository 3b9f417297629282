#pragma once
// The process-wide preview optimizer: a throttle for preview updates, a small
// cache of preview images and four quality levels that shrink preview images
// and adapt to measured render times. The application uses only clear_cache()
// (when a tool cleans up) and cache_size() (the performance log); nothing
// stores into the cache, so it stays empty. Every member locks, because the
// performance-log thread reads the cache size.
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "imaging/image.hpp"
#include "imaging/resample.hpp"

namespace kelvora::tools {

struct QualityLevel {
  double scale;
  int quality;
  imaging::Filter filter;
};

class PreviewOptimizer {
 public:
  explicit PreviewOptimizer(std::shared_ptr<Clock> clock = system_clock());

  // Used by the application.
  void clear_cache();
  size_t cache_size() const;

  // Offered to tools.
  bool should_update_preview();
  // Shrinks (never enlarges) to fit target * the level's scale, keeping the
  // aspect ratio; 400 x 300 when no target is given.
  imaging::Image optimize_image_for_preview(const imaging::Image& image, std::optional<std::pair<int, int>> target = {});
  static std::string get_cache_key(const std::string& args_text);
  std::optional<imaging::Image> get_cached_preview(const std::string& key);
  void cache_preview(const std::string& key, const imaging::Image& image);
  void adjust_quality_based_on_performance(double render_seconds);
  // Runs `op` throttled and cached under `args_text`; nothing when throttled or on failure.
  std::optional<imaging::Image> optimize_preview_update(const std::function<std::optional<imaging::Image>()>& op,
                                                        const std::string& args_text);
  void set_performance_mode(const std::string& mode);
  nlohmann::ordered_json get_stats() const;
  std::string stats_text() const;
  void print_stats() const;

  std::string current_quality() const;
  std::string performance_mode() const;
  bool adaptive_enabled() const;
  double min_update_interval() const;
  static const std::map<std::string, QualityLevel>& quality_settings();

  // Seam for the start-up measurement (seconds for five shrinks).
  std::function<double()> measure_shrinks;

 private:
  void auto_detect_performance_locked();
  std::shared_ptr<Clock> clock_;
  mutable std::recursive_mutex mu_;
  double last_preview_time_ = 0;
  std::deque<std::pair<std::string, imaging::Image>> cache_;
  static constexpr size_t kCacheMax = 3;
  double min_update_interval_ = 0.1;
  std::string performance_mode_ = "auto";
  std::string current_quality_ = "medium";
  bool adaptive_enabled_ = true;
  long long total_previews_ = 0, cache_hits_ = 0, skipped_updates_ = 0;
  double avg_time_ = 0;
};

// The one object of the process.
PreviewOptimizer& preview_optimizer();

}  // namespace kelvora::tools

#pragma once
// What the designer simplifies while the primary button is held on its
// canvas, headless parts: the two lowered effects and their restoration, the
// emergency mode of a long fallback drag, the drag monitor, and the one-entry
// cache of the blended pattern layer that the compositor also uses from the
// generation worker (one lock).
#include "core/clock.hpp"
#include "imaging/image.hpp"
#include "raster/pattern_config.hpp"
#include "services/memory/memory_optimizer.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelvora::designer {

using raster::Config;

// Edge fade and corner rounding off for the drag (each only when present);
// restore() writes the saved values back.
class DragEffects {
 public:
  void lower(Config& config);
  void restore(Config& config);
  bool active() const { return saved_.has_value(); }

 private:
  std::optional<Config> saved_;
};

// A fallback drag longer than 5 s halves the global density (read as 10 when
// missing, at least 1) and the hide strength (read as 0.3, at least 0.1),
// each only when present; off() puts them back.
class EmergencyMode {
 public:
  void on(Config& config);
  void off(Config& config);
  bool active() const { return active_; }

 private:
  bool active_ = false;
  Config backup_ = Config::object();
};

// The drag monitor of the fallback path: above 512 MB resident the ultra
// clean-up runs; more than 5.0 s after the press emergency mode goes on.
class DragMonitor {
 public:
  DragMonitor(std::shared_ptr<const Clock> clock, std::shared_ptr<services::RssReader> rss);
  void set_clock(std::shared_ptr<const Clock> clock) { clock_ = std::move(clock); }
  void set_rss(std::shared_ptr<services::RssReader> rss) { rss_ = std::move(rss); }
  void press() {
    if (clock_) press_time_ = clock_->now();
  }
  void release() { press_time_.reset(); }
  std::optional<double> press_time() const { return press_time_; }
  // Returns what the designer must do now.
  struct Verdict {
    bool ultra_cleanup = false;
    bool emergency = false;
  };
  Verdict check() const;

 private:
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<services::RssReader> rss_;
  std::optional<double> press_time_;
};

// The key of the drag cache for a configuration and a layer size: the MD5
// hex digest of the values the blended layer depends on.
std::string drag_cache_key(const Config& config, const std::string& current_pattern_color, int width, int height);
// The same with the current pattern colour read from the configuration (the
// pattern's own colour, else the global one); reads nothing but its
// arguments, so a render may call it on its worker.
std::string drag_cache_key(const Config& config, int width, int height);
// The current pattern colour of a configuration, as the pattern engine reads it.
std::string current_pattern_color_of(const Config& config);

// The blended pattern layer of the drag under its key; one lock, readers copy.
class DragPatternCache {
 public:
  void store(const std::string& key, imaging::ImagePtr layer);
  void clear();
  // The layer when one is held under this key.
  imaging::ImagePtr get(const std::string& key) const;
  bool valid(const std::string& key) const { return get(key) != nullptr; }
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::string key_;
  imaging::ImagePtr layer_;
};

}  // namespace kelvora::designer

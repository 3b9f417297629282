// The preview cache: at most `cache_max_size` images and `cache_max_memory`
// bytes by its own estimate, keyed by the configuration's key-sorted JSON;
// when a new image does not fit, the entry with the fewest hits goes first
// (the oldest among equals).
#include <cstdio>

#include "services/logging/logger.hpp"
#include "tools/framework/base_module.hpp"

namespace kelvora::tools {

namespace {
std::string mib(int64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1fMB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return buf;
}
std::string head20(const std::string& key) {
  // The first 20 characters (code points) of the key; keys are ASCII anyway.
  return key.substr(0, 20) + "...";
}
}  // namespace

// A weight for the cache limit rather than a count of pixel bytes: width * height * channels * 3,
// or * 4 for RGBA. A three-channel 1200 x 760 RGB picture counts as 8,208,000, logged as 7.8MB.
// Null weighs nothing and an empty image a flat 1 MiB.
int64_t BaseAlgorithmModule::estimate_image_memory(const imaging::Image* image) {
  if (!image) return 0;
  if (image->empty()) return 1'048'576;
  const int64_t bands = image->channels();
  // The first factor is widened so that the whole product is computed in 64 bits.
  return int64_t(image->width()) * image->height() * bands * (image->mode == imaging::Mode::RGBA ? 4 : 3);
}

namespace {
std::string snapshot_cache_key(const RenderSnapshot& snapshot) {
  // A key already stored in the snapshot is preferred over building one from its configuration
  // again.
  const std::string& base = snapshot.cache_key.empty() ? get_cache_key(snapshot.cfg()) : snapshot.cache_key;
  if (snapshot.state_key.empty()) return base;
  // The separator keeps the two parts from running together; JSON text escapes control characters,
  // so a raw 0x1F cannot come from the configuration part.
  return base + '\x1f' + snapshot.state_key;
}
}  // namespace

// This overload knows only the configuration, so it does not find images that were stored with a
// state key.
ImagePtr BaseAlgorithmModule::get_cached_image(const Json& cfg) { return cached_by_key(get_cache_key(cfg)); }

ImagePtr BaseAlgorithmModule::get_cached_image(const RenderSnapshot& snapshot) {
  return cached_by_key(snapshot_cache_key(snapshot));
}

void BaseAlgorithmModule::cache_image(const Json& cfg, const ImagePtr& image) {
  cache_by_key(get_cache_key(cfg), image);
}

void BaseAlgorithmModule::cache_image(const RenderSnapshot& snapshot, const ImagePtr& image) {
  cache_by_key(snapshot_cache_key(snapshot), image);
}

// A successful lookup also raises the hit count, which is what protects an entry from eviction.
// The caller shares ownership, so the image outlives a later removal from the cache.
ImagePtr BaseAlgorithmModule::cached_by_key(const std::string& key) {
  std::lock_guard lk(cache_lock_);
  for (auto& e : cache_)
    if (e.key == key) {
      ++e.hits;
      return e.image;
    }
  return nullptr;
}

void BaseAlgorithmModule::cache_by_key(const std::string& key, const ImagePtr& image) {
  if (!image) return;
  std::lock_guard lk(cache_lock_);
  try {
    const int64_t incoming = estimate_image_memory(image.get());
    // Both limits are checked with the incoming image counted in. Once the cache is empty the loop
    // ends, so an image larger than the whole limit is still stored, alone.
    while (!cache_.empty() && (cache_.size() >= cache_max_size || cache_memory_ + incoming > cache_max_memory)) {
      size_t victim = cache_.size();
      for (size_t i = 0; i < cache_.size(); ++i) {
        // cache_.size() stands for "none chosen yet". The strict comparison keeps the earliest of
        // equals, and new entries go to the back: with hits 3, 1, 1 the entry at index 1 goes.
        if (victim == cache_.size() || cache_[i].hits < cache_[victim].hits) victim = i;
      }
      if (victim == cache_.size()) break;
      // Subtracts the estimate stored with the entry, so cache_memory_ stays the sum over the
      // entries present.
      cache_memory_ -= cache_[victim].estimate;
      services::debug("LRU清理缓存图像: " + head20(cache_[victim].key), class_name(),
                      {{"memory_freed", mib(cache_[victim].estimate)}});
      cache_.erase(cache_.begin() + static_cast<long>(victim));
    }
    bool replaced = false;
    // A known key keeps its place in the order but starts again at one hit. Only its old estimate
    // is taken off here; the new one is added below for both paths.
    for (auto& e : cache_)
      if (e.key == key) {
        cache_memory_ -= e.estimate;
        e.image = image;
        e.estimate = incoming;
        e.hits = 1;
        replaced = true;
        break;
      }
    if (!replaced) cache_.push_back({key, image, incoming, 1});
    cache_memory_ += incoming;
    // Published with cache_lock_ still held, so the figures belong to this change.
    publish_cache_figures();
    services::debug("图像已缓存: " + head20(key), class_name(),
                    {{"memory_used", mib(incoming)},
                     {"total_memory", mib(cache_memory_)},
                     {"cache_size", std::to_string(cache_.size())}});
  } catch (...) {
    services::warning("图像缓存失败", class_name());
  }
}

void BaseAlgorithmModule::clear_image_cache() {
  std::lock_guard lk(cache_lock_);
  if (cache_.empty()) return;
  // Noted before clearing, because the closing log line reports them.
  const size_t n = cache_.size();
  const int64_t freed = cache_memory_;
  services::debug("清理图像缓存，共 " + std::to_string(n) + " 个图像", class_name(), {{"memory", mib(freed)}});
  cache_.clear();
  cache_memory_ = 0;
  publish_cache_figures();
  services::debug("图像缓存清理完成", class_name(),
                  {{"memory_freed", mib(freed)}, {"items_cleared", std::to_string(n)}});
}

size_t BaseAlgorithmModule::cache_size() const {
  std::lock_guard lk(cache_lock_);
  return cache_.size();
}

int64_t BaseAlgorithmModule::cache_current_memory() const {
  std::lock_guard lk(cache_lock_);
  return cache_memory_;
}

// Copies the keys in storage order, the earliest added first.
std::vector<std::string> BaseAlgorithmModule::cache_keys() const {
  std::lock_guard lk(cache_lock_);
  std::vector<std::string> out;
  for (const auto& e : cache_) out.push_back(e.key);
  return out;
}

// Reading the count does not raise it. Entries start at 1, so 0 means the key is not cached.
int BaseAlgorithmModule::cache_hits(const std::string& key) const {
  std::lock_guard lk(cache_lock_);
  for (const auto& e : cache_)
    if (e.key == key) return e.hits;
  return 0;
}

}  // namespace kelvora::tools

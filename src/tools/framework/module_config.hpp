#pragma once
// A tool's parameters and the frozen copy a render works from.
//
// The UI thread changes a tool's configuration in place while a preview
// worker or the batch thread renders, so every single read, write, copy and
// update of `ModuleConfig` is atomic with respect to the others. A render
// never reads the live configuration: it is handed a `RenderSnapshot` taken
// on the UI thread when the render was asked for, and the preview cache keys
// the image it produced by that snapshot's text, so an image and its key
// always match.
#include <any>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/image.hpp"

namespace kelvora::tools {

using Json = nlohmann::json;
using imaging::ImagePtr;

class ModuleConfig {
 public:
  ModuleConfig() = default;
  // From a JSON object (anything else gives an empty map).
  ModuleConfig(Json object);
  ModuleConfig(const ModuleConfig& other);
  ModuleConfig& operator=(const ModuleConfig& other);
  ModuleConfig& operator=(Json object);

  bool empty() const;
  size_t size() const;
  bool contains(const std::string& key) const;
  std::optional<Json> find(const std::string& key) const;
  // The value, or `fallback` when the key is missing.
  Json get(const std::string& key, Json fallback = nullptr) const;
  // The value converted to T, or `fallback` when missing or of another kind.
  template <class T>
  T value(const std::string& key, T fallback) const {
    std::lock_guard lk(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return fallback;
    try {
      return it->template get<T>();
    } catch (...) {
      return fallback;
    }
  }
  void set(const std::string& key, Json value);
  // Sets every key of `object` (one lock for all of them).
  void update(const Json& object);
  bool erase(const std::string& key);
  void clear();
  // Replaces the whole map (a non-object gives an empty map).
  void replace(Json object);
  // A deep copy of the whole map.
  Json snapshot() const;
  std::vector<std::string> keys() const;
  // Runs fn(Json&) on the map under the lock: for edits of nested maps that
  // must not interleave with a snapshot. fn must not call back into this map.
  template <class F>
  auto mutate(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(data_);
  }
  template <class F>
  auto read(F&& fn) const {
    std::lock_guard lk(mu_);
    return fn(static_cast<const Json&>(data_));
  }

 private:
  mutable std::mutex mu_;
  Json data_ = Json::object();
};

// The key of a configuration in the preview cache: its JSON text with the
// keys of every map sorted, ", " between items and ": " after keys, every
// character outside ASCII written as a \uXXXX escape (surrogate pairs above
// U+FFFF) and every byte that is not valid UTF-8 as \xHH, so a broken text
// never shares its key with a valid one. Integers and reals stay apart ("200"
// and "200.0"); a pair and a list with the same members give the same key.
// Values JSON cannot write (NaN, infinities) are written as NaN, Infinity and
// -Infinity so that the key stays the same for equal maps.
std::string get_cache_key(const Json& config);

// The default configuration the preview pipeline installs into an empty one.
Json default_module_config();

// Everything one render reads, frozen on the UI thread when it was asked for.
struct RenderSnapshot {
  std::shared_ptr<const Json> config = std::make_shared<const Json>(Json::object());
  // get_cache_key(*config), computed once.
  std::string cache_key;
  // The tool's render state as text (capture_render_state_key); with
  // cache_key it names the picture in the preview cache.
  std::string state_key;
  // Number of the preview generation (counting from 1); 0 outside the preview lane.
  uint64_t seq = 0;
  // A clean render (single or batch export): full quality, no preview-only state.
  bool clean = false;
  // Clock time (monotonic seconds) until which a preview may take its coarse path.
  double fast_until = 0.0;
  // The user's photo and where the generated image sits on it.
  ImagePtr uploaded_image;
  int generated_image_x = 0;
  int generated_image_y = 0;
  // Whatever else the tool captured for this render (capture_render_state).
  std::any tool_state;
  // How the tool will show a preview (capture_display_state); empty for a
  // clean render. Never part of the picture's key.
  std::any display_state;

  const Json& cfg() const { return *config; }
  // The captured tool state as T (a copyable type, typically shared_ptr<const X>); nullptr when absent.
  template <class T>
  const T* state() const {
    return std::any_cast<T>(&tool_state);
  }
};

// Builds a snapshot of `config` (a deep copy) with its key.
RenderSnapshot make_render_snapshot(Json config);

}  // namespace kelvora::tools

#pragma once
// The announcement text of the announcement bar: fetched from up to two
// addresses given in the environment (KLVR_SOFTWARE_ANNOUNCE_URL first, then
// KLVR_ANNOUNCE_URL), kept in a memory cache and in announce_cache.json so the
// bar can show the last known text at once and the network stays quiet while
// a text is fresh. When nothing can be had, callers get DEFAULT_FALLBACK_TEXT.
//
// Threads: get_announce and cache_announce_text run on workers; peek runs on
// the UI thread and never touches the network (it reads the file at most once
// per key). The memory cache is guarded by one lock that is never held during
// file or network work; file writes are serialised and replace the file in one
// step, so a reader always finds a whole file. A damaged file is set aside
// ("announce_cache.json.damaged") under the writers' lock and counts as no
// cache; the next store writes a good one. Nobody is told: it is a cache.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "services/settings/environment.hpp"
#include "services/net/http_client.hpp"

namespace kelvora::services {

inline constexpr std::string_view DEFAULT_FALLBACK_TEXT = "当前处于离线公告模式，暂时无法获取最新公告，请稍后再试。";

struct AnnounceResult {
  bool success = false;
  std::string text;
};

// What the service reads and whom it asks; tests replace each.
struct AnnounceDependencies {
  Environment environment = process_environment();  // KLVR_* read at each use
  std::shared_ptr<Clock> clock = system_clock();     // wall time stamps the entries
  http::ClientOptions client;                        // `packaged` also chooses the address policy
  std::function<bool()> ssl_verify;                  // empty: resolve_ssl_verify()
  // The application data folder ("" when there is none); empty function: get_app_data_dir().
  std::function<std::filesystem::path()> app_data_dir;
  std::filesystem::path home;                        // empty: the user's home folder
};

class AnnounceService {
 public:
  explicit AnnounceService(AnnounceDependencies deps = {});

  AnnounceResult get_announce(std::string_view software = {}, bool use_cache = true);
  // The cached text, fresh or stale; nothing when there is none.
  std::optional<std::string> peek_cached_announce(std::string_view software = {});
  // Stores a text obtained elsewhere; false for a blank text or the fallback text.
  bool cache_announce_text(std::string_view software, std::string_view text);

  // Where announce_cache.json lies now; "" when no path can be formed.
  std::filesystem::path cache_file_path() const;
  // KLVR_ANNOUNCE_CACHE_TTL (negative: 0), else 1800 seconds.
  double cache_ttl() const;
  static std::string cache_key(std::string_view software);

 private:
  struct Entry {
    nlohmann::json text;
    nlohmann::json timestamp;
  };
  std::optional<std::string> load_cached(const std::string& key, bool allow_stale);
  std::optional<Entry> read_disk_entry(const std::string& key);
  bool store(const std::string& key, const std::string& text);
  void write_disk(const std::string& key, const std::string& text, double timestamp);
  AnnounceResult fetch_text(const std::string& url, double timeout) const;
  AnnounceResult fetch_remote() const;

  AnnounceDependencies deps_;
  std::mutex memory_lock_;
  std::map<std::string, Entry> memory_cache_;
  std::mutex disk_writer_;
};

// The process-wide service and its module-level forms.
AnnounceService& get_announce_service();
AnnounceResult get_announce(std::string_view software = {}, bool use_cache = true);
std::optional<std::string> peek_cached_announce(std::string_view software = {});
bool cache_announce_text(std::string_view software, std::string_view text);

}  // namespace kelvora::services

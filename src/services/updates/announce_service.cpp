#include "services/updates/announce_service.hpp"
#include "services/settings/environment.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/json_file.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/files/damaged_file.hpp"
#include "services/logging/logger.hpp"
#include "services/settings/data_paths.hpp"
#include "services/net/network_failure.hpp"
#include "services/settings/service_settings.hpp"
#include "services/net/url_policy.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t kMaxCacheMembers = 20;
constexpr double kFutureSlackSeconds = 300.0;
constexpr double kDefaultTtlSeconds = 1800.0;
constexpr double kDefaultFetchTimeout = 4.0;

std::string entry_text(const json& text) {
  if (text.is_null()) return "";
  if (text.is_string()) return trim_text(text.get_ref<const std::string&>());
  return trim_text(text.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<double> timestamp_of(const json& ts) {
  double value = 0;
  if (ts.is_number()) {
    value = ts.get<double>();
  } else if (ts.is_string()) {
    const std::string t = trim_text(ts.get_ref<const std::string&>());
    const auto [stop, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (t.empty() || ec != std::errc() || stop != t.data() + t.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

constexpr const char* kCacheWhat = "公告缓存";

// The whole file parsed, or nothing when it is missing, unreadable, broken,
// or past the reader's size and nesting limits (a damaged or hostile cache
// file counts as no cache). A damaged one is set aside, so that the next
// store writes a good file; the caller holds the writers' lock, or a store
// could replace the file between the read and the move.
std::optional<nlohmann::ordered_json> read_cache_file_locked(const fs::path& path) {
  JsonRead read = kelvora::read_json_file(path);
  // An empty cache takes the damaged one's place at once (a failed write
  // leaves none, which reads the same).
  if (has_damaged_content(read) && set_damaged_file_aside(kCacheWhat, path, read.error))
    (void)platform::write_file_atomically(path, "{}");
  if (!read) return std::nullopt;
  return std::move(read.value);
}

// When a cache member was stored; 0 for a missing or unreadable time.
double stored_at(const nlohmann::ordered_json& member) {
  if (!member.is_object()) return 0.0;
  auto t = member.find("timestamp");
  return t == member.end() ? 0.0 : timestamp_of(*t).value_or(0.0);
}

std::string as_valid_utf8(std::string_view bytes) { return encode_utf8(decode_utf8(bytes)); }

}  // namespace

AnnounceService::AnnounceService(AnnounceDependencies deps) : deps_(std::move(deps)) {
  if (!deps_.clock) deps_.clock = system_clock();
}

std::string AnnounceService::cache_key(std::string_view software) {
  return "announce::" + (software.empty() ? std::string("default") : std::string(software));
}

double AnnounceService::cache_ttl() const {
  const auto ttl = env_number(deps_.environment, "KLVR_ANNOUNCE_CACHE_TTL");
  if (!ttl) return kDefaultTtlSeconds;
  return std::max(0.0, *ttl);
}

fs::path AnnounceService::cache_file_path() const {
  try {
    const std::string dir = env_override(deps_.environment, {"KLVR_ANNOUNCE_CACHE_DIR"});
    if (!dir.empty()) return fs::path(dir) / "announce_cache.json";
    fs::path data;
    try {
      data = deps_.app_data_dir ? deps_.app_data_dir() : get_app_data_dir();
    } catch (...) {
      data.clear();
    }
    if (!data.empty()) return data / "cache" / "announce_cache.json";
    const fs::path home = deps_.home.empty() ? user_home_dir() : deps_.home;
    if (!home.empty()) return home / ".kelvora" / "cache" / "announce_cache.json";
  } catch (...) {
  }
  return {};
}

std::optional<AnnounceService::Entry> AnnounceService::read_disk_entry(const std::string& key) {
  try {
    const fs::path path = cache_file_path();
    if (path.empty()) return std::nullopt;
    // Readers do not wait for a store's write to disk; only a damaged file is
    // read again under the writers' lock before it is moved.
    std::optional<nlohmann::ordered_json> file;
    if (JsonRead read = kelvora::read_json_file(path); read) {
      file = std::move(read.value);
    } else if (has_damaged_content(read)) {
      std::lock_guard writer(disk_writer_);
      file = read_cache_file_locked(path);
    }
    if (!file || !file->is_object()) return std::nullopt;
    auto it = file->find(key);
    if (it == file->end() || !it->is_object()) return std::nullopt;
    Entry e;
    if (auto t = it->find("text"); t != it->end()) e.text = *t;
    if (auto t = it->find("timestamp"); t != it->end()) e.timestamp = *t;
    return e;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> AnnounceService::load_cached(const std::string& key, bool allow_stale) {
  std::optional<Entry> entry;
  {
    std::lock_guard lk(memory_lock_);
    if (auto it = memory_cache_.find(key); it != memory_cache_.end()) entry = it->second;
  }
  if (!entry) {
    auto disk = read_disk_entry(key);
    if (!disk) return std::nullopt;
    std::lock_guard lk(memory_lock_);
    // A store that raced this read wins: it is newer than the file we read.
    entry = memory_cache_.try_emplace(key, std::move(*disk)).first->second;
  }
  const std::string text = entry_text(entry->text);
  if (text.empty()) return std::nullopt;
  if (allow_stale) return text;
  const auto ts = timestamp_of(entry->timestamp);
  if (!ts || *ts <= 0) return std::nullopt;
  const double now = deps_.clock->wall_time();
  if (*ts > now + kFutureSlackSeconds) return std::nullopt;
  // A time to live of 0 means "always ask", also within the same instant.
  const double ttl = cache_ttl();
  if (ttl <= 0 || now - *ts > ttl) return std::nullopt;
  return text;
}

void AnnounceService::write_disk(const std::string& key, const std::string& text, double timestamp) {
  try {
    std::lock_guard writer(disk_writer_);
    const fs::path path = cache_file_path();
    if (path.empty()) return;
    nlohmann::ordered_json all = nlohmann::ordered_json::object();
    if (auto file = read_cache_file_locked(path); file && file->is_object()) all = std::move(*file);
    all[key] = {{"text", text}, {"timestamp", timestamp}};
    if (all.size() > kMaxCacheMembers) {
      std::vector<std::pair<double, std::string>> by_age;
      for (auto it = all.begin(); it != all.end(); ++it) by_age.emplace_back(stored_at(*it), it.key());
      std::stable_sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      nlohmann::ordered_json kept = nlohmann::ordered_json::object();
      for (size_t i = 0; i < kMaxCacheMembers; ++i) kept[by_age[i].second] = all[by_age[i].second];
      all = std::move(kept);
    }
    auto text = [&] { return all.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace); };
    std::string written = text();
    // A file past the reader's size cap would be refused whole at the next
    // start: the oldest entries give way until the file is one it reads back.
    while (written.size() > JsonLimits{}.max_bytes && all.size() > 1) {
      auto oldest = all.begin();
      for (auto it = all.begin(); it != all.end(); ++it)
        if (stored_at(*it) < stored_at(*oldest)) oldest = it;
      all.erase(oldest);
      written = text();
    }
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // A failed write leaves the old file; the memory cache still holds the entry.
    if (const Status saved = platform::write_file_atomically(path, written); !saved)
      debug("公告缓存写入失败: " + saved.message, "公告");
  } catch (...) {
    // The memory cache still holds the entry.
  }
}

bool AnnounceService::store(const std::string& key, const std::string& text) {
  try {
    const double now = deps_.clock->wall_time();
    {
      std::lock_guard lk(memory_lock_);
      memory_cache_[key] = Entry{text, now};
    }
    write_disk(key, text, now);
    return true;
  } catch (...) {
    return false;
  }
}

AnnounceResult AnnounceService::fetch_text(const std::string& url, double timeout) const {
  const AnnounceResult failed{false, std::string(DEFAULT_FALLBACK_TEXT)};
  try {
    if (url.empty()) return failed;
    if (!is_allowed_network_url_for(url, false, deps_.client.packaged)) return failed;
    double seconds = env_number(deps_.environment, "KLVR_ANNOUNCE_TIMEOUT").value_or(timeout);
    if (seconds <= 0) seconds = timeout;
    const auto fetched =
        fetch_environment_address(url, seconds, deps_.client, verification_from(deps_.ssl_verify));
    // The user sees the fallback text; what went wrong goes to the log.
    if (!fetched.outcome.ok() || fetched.outcome.response.status >= 400) {
      (void)report_network_failure(fetched.outcome, "公告获取", "公告");
      return failed;
    }
    std::string text = trim_text(as_valid_utf8(fetched.body));
    if (text.empty()) return failed;
    return {true, std::move(text)};
  } catch (...) {
    return failed;
  }
}

AnnounceResult AnnounceService::fetch_remote() const {
  const std::string specific = env_override(deps_.environment, {"KLVR_SOFTWARE_ANNOUNCE_URL"});
  if (!specific.empty()) {
    auto r = fetch_text(specific, kDefaultFetchTimeout);
    if (r.success) return r;
  }
  auto r = fetch_text(env_override(deps_.environment, {"KLVR_ANNOUNCE_URL"}), kDefaultFetchTimeout);
  if (r.success) return r;
  return {false, std::string(DEFAULT_FALLBACK_TEXT)};
}

AnnounceResult AnnounceService::get_announce(std::string_view software, bool use_cache) {
  try {
    const std::string key = cache_key(software);
    if (use_cache) {
      if (auto fresh = load_cached(key, false)) return {true, *fresh};
    }
    AnnounceResult fetched = fetch_remote();
    if (fetched.success && !fetched.text.empty() && fetched.text != DEFAULT_FALLBACK_TEXT) {
      store(key, fetched.text);
      return fetched;
    }
    if (use_cache) {
      if (auto stale = load_cached(key, true)) return {true, *stale};
    }
    return fetched;
  } catch (...) {
    return {false, std::string(DEFAULT_FALLBACK_TEXT)};
  }
}

std::optional<std::string> AnnounceService::peek_cached_announce(std::string_view software) {
  try {
    return load_cached(cache_key(software), true);
  } catch (...) {
    return std::nullopt;
  }
}

bool AnnounceService::cache_announce_text(std::string_view software, std::string_view text) {
  try {
    const std::string t = trim_text(as_valid_utf8(text));
    if (t.empty() || t == DEFAULT_FALLBACK_TEXT) return false;
    return store(cache_key(software), t);
  } catch (...) {
    return false;
  }
}

AnnounceService& get_announce_service() {
  static AnnounceService service;
  return service;
}

AnnounceResult get_announce(std::string_view software, bool use_cache) {
  return get_announce_service().get_announce(software, use_cache);
}

std::optional<std::string> peek_cached_announce(std::string_view software) {
  return get_announce_service().peek_cached_announce(software);
}

bool cache_announce_text(std::string_view software, std::string_view text) {
  return get_announce_service().cache_announce_text(software, text);
}

}  // namespace kelvora::services

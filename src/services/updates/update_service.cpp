/*
 * Turns server answers into the remembered check result, the announcement text and calls posted to
 * the window. A check passes the server's data through normalize_version_response and then stores
 * the result with its clock reading; the cached getter hands out copies without touching the
 * network. An announcement is taken from the server first and from the file second. Result, window
 * and file writes have separate locks, and none is taken while another is held. A window has to be
 * bound before the start-up check returns, otherwise the result is remembered but shown nowhere.
 */
#include "services/settings/environment.hpp"
#include "services/updates/update_service.hpp"

#include <fstream>
#include <iterator>
#include <string_view>

#include "core/utf8.hpp"
#include "platform/files/atomic_file.hpp"
#include "platform/version.hpp"
#include "services/files/damaged_file.hpp"
#include "services/threads/async_processor.hpp"
#include "services/settings/data_paths.hpp"
#include "services/net/url_policy.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Far above any announcement; a longer file is damaged, not a text to show.
constexpr std::uintmax_t kMaxStoredAnnouncementBytes = 1u << 20;

bool is_valid_utf8(std::string_view text) {
  // Steps by the size of the decoded character, so a multi-byte sequence is judged as a whole. An
  // empty text is valid.
  for (size_t at = 0; at < text.size();) {
    const Utf8Char c = decode_utf8_at(text, at);
    if (!c.valid) return false;
    at += c.size;
  }
  return true;
}

// The stored announcement, or nullopt when the file holds no text: larger
// than any announcement, bytes that are not UTF-8 (a cut write of another
// program, random bytes), or a folder in the file's place. Empty when missing
// or unreadable.
std::optional<std::string> read_stored_announcement(const fs::path& file) {
  if (stands_in_place_of_file(file)) return std::nullopt;
  std::error_code ec;
  // The size is asked before reading, so an oversized file never enters memory. An error here,
  // such as a missing file, yields an empty text and not nullopt, because nullopt makes
  // get_announcement set the file aside.
  const std::uintmax_t size = fs::file_size(file, ec);
  if (ec) return std::string();
  if (size > kMaxStoredAnnouncementBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::string();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Measured again, since the file may have grown between the size query and the read.
  if (text.size() > kMaxStoredAnnouncementBytes || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Missing and null count as empty, and a string comes without JSON quotes. Other values become
// their JSON text, so the number 42 gives "42".
std::string text_or_empty(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

}  // namespace

UpdateServiceClient::UpdateServiceClient(UpdateServiceDependencies deps) : deps_(std::move(deps)) {
  // Both fallbacks are filled in once here, so the methods below use the clock without a null
  // check and send a version even when the caller gave none.
  if (!deps_.clock) deps_.clock = system_clock();
  if (deps_.version.empty()) deps_.version = std::string(APP_VERSION);
}

bool UpdateServiceClient::verify() const { return verification_from(deps_.ssl_verify); }

std::optional<UpdateCheckResult> UpdateServiceClient::check_version() {
  try {
    const int app_id = deps_.settings.app_id;
    ServiceCall call;
    call.method = http::Method::Post;
    call.path = "/api/public/applications/" + std::to_string(app_id) + "/check-update";
    // The body carries the same id as the path, and the version is trimmed but otherwise sent as
    // configured.
    call.json_body = ordered_json{{"application_id", app_id}, {"current_version", trim_text(deps_.version)}};
    call.timeout_seconds = deps_.check_timeout_seconds;
    const ServiceEnvelope answer = call_service(deps_.settings, deps_.client, verify(), call);
    if (!answer.ok || !answer.data.is_object()) return std::nullopt;

    UpdateCheckResult result;
    result.version_info = normalize_version_response(answer.data, deps_.version);
    result.data = answer.data;
    // The code is derived from the normalised record, not from a code in the server's data, so the
    // two cannot disagree.
    result.code = result.version_info.value("has_update", false) ? 1 : 0;
    const std::string message = result.version_info.value("message", std::string());
    const std::string link = result.version_info.value("download_url", std::string());
    result.msg = message;
    // The address is appended only when the message does not already contain it, which avoids
    // showing it twice. With an empty message the address stands alone, without a label.
    if (!link.empty() && message.find(link) == std::string::npos)
      result.msg = message.empty() ? link : message + "\n下载地址：" + link;

    // The result is complete before the lock is taken, so a failure further up leaves the old one
    // in place. When checks overlap, the last to get the lock is the one remembered.
    const double now = deps_.clock->now();
    std::lock_guard lk(result_lock_);
    last_result_ = result;
    last_result_time_ = now;
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<UpdateCheckResult> UpdateServiceClient::get_cached_version_check_result(double max_age_sec) const {
  try {
    // Written as a negated comparison so that NaN is refused along with zero and negative ages.
    if (!(max_age_sec > 0)) return std::nullopt;
    const double now = deps_.clock->now();
    std::lock_guard lk(result_lock_);
    if (!last_result_) return std::nullopt;
    // The limit itself still counts as fresh: with 300, an age of 300.0 is returned and 300.1 is
    // not.
    if (now - last_result_time_ > max_age_sec) return std::nullopt;
    return last_result_;
  } catch (...) {
    return std::nullopt;
  }
}

fs::path UpdateServiceClient::announce_cache_file() const {
  fs::path dir = deps_.app_data_dir.empty() ? get_app_data_dir() : deps_.app_data_dir;
  const fs::path file = dir / "auth" / "announce_cache.txt";
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // Append mode matters: if another thread writes the file between the test and this open, its
  // text is not truncated.
  if (!fs::exists(file, ec)) std::ofstream(file, std::ios::binary | std::ios::app);
  return file;
}

std::string UpdateServiceClient::get_announcement() {
  try {
    ServiceCall call;
    call.path = "/api/public/applications/" + std::to_string(deps_.settings.app_id) + "/announcements";
    call.timeout_seconds = kAnnouncementTimeoutSeconds;
    const ServiceEnvelope answer = call_service(deps_.settings, deps_.client, verify(), call);
    if (answer.ok && answer.data.is_object()) {
      auto list = answer.data.find("list");
      // Only the first entry is used. An empty or malformed list falls through to the stored text
      // below.
      if (list != answer.data.end() && list->is_array() && !list->empty() && list->front().is_object()) {
        const ordered_json& first = list->front();
        // The trim removes the joining blank when title or content is missing. If both are empty
        // the result is "", which is stored and returned, so an empty announcement from the server
        // replaces the old text.
        const std::string text = trim_text(text_or_empty(first, "title") + " " + text_or_empty(first, "content"));
        // Has its own handler so that a storage error cannot reach the outer one, which would
        // discard the text just received in favour of the stored one. A text over the limit is
        // returned but not stored, as the reader would reject it.
        try {
          std::lock_guard writer(announce_writer_);
          // A failed write is ignored: the old text stays for offline use.
          if (text.size() <= kMaxStoredAnnouncementBytes)
            (void)platform::write_file_atomically(announce_cache_file(), text);
        } catch (...) {
        }
        return text;
      }
    }
  } catch (...) {
  }
  try {
    const fs::path file = announce_cache_file();
    // The usual read takes no lock; the writers' lock is needed only when the file turns out to be
    // damaged.
    if (auto text = read_stored_announcement(file)) return trim_text(*text);
    // Damaged: set aside under the writers' lock (read again there, a store
    // may just have replaced it), so that the next store writes a good file.
    std::lock_guard writer(announce_writer_);
    if (auto text = read_stored_announcement(file)) return trim_text(*text);
    // An empty text (no stored announcement) takes its place at once.
    if (set_damaged_file_aside("公告缓存", file,
                               "不是文件、不是 UTF-8 文本或超过 " + std::to_string(kMaxStoredAnnouncementBytes) +
                                   " 字节"))
      (void)platform::write_file_atomically(file, "");
    return "";
  } catch (...) {
    return "";
  }
}

void UpdateServiceClient::bind_window(std::weak_ptr<UpdateWindow> window) {
  std::lock_guard lk(window_lock_);
  window_ = std::move(window);
}

bool UpdateServiceClient::startup_checks() {
  // The exchange lets exactly one caller through, even when several arrive together. The flag
  // stays set when the start fails below, so there is no second attempt.
  if (startup_started_.exchange(true)) return false;
  try {
    // The thread keeps the client alive until it ends.
    auto self = shared_from_this();
    // shared_from_this throws when no shared_ptr owns the client; that ends in the handler below
    // and gives false.
    return background_manager().start_background_task(
        "UpdateStartupCheck", [self](const StopEvent&) { self->run_startup_checks(); });
  } catch (...) {
    return false;
  }
}

void UpdateServiceClient::run_startup_checks() {
  try {
    // A failed check posts nothing, so the window keeps the state it had.
    const std::optional<UpdateCheckResult> result = check_version();
    if (result) {
      std::shared_ptr<UpdateWindow> window;
      {
        // The lock covers just the promotion to a shared pointer, so bind_window never waits for a
        // post.
        std::lock_guard lk(window_lock_);
        window = window_.lock();
      }
      if (window) {
        // A post refused by a closing window is dropped: widgets are never
        // touched from this thread.
        std::weak_ptr<UpdateWindow> weak = window;
        // The closures carry their own copy of the record and a weak pointer: they may run after
        // this method has returned, and a queued one must not keep a closed window alive.
        const VersionInfo info = result->version_info;
        window->post_to_ui([weak, info] {
          if (auto w = weak.lock()) w->apply_optional_update_badge(info, true, false);
        });
        // Posted after the badge, and only when the record says both that there is an update and
        // that it is forced.
        if (info.value("has_update", false) && info.value("is_forced", false)) {
          window->post_to_ui([weak, info] {
            if (auto w = weak.lock()) w->force_update(info);
          });
        }
      }
    }
    get_announcement();  // refreshes the stored text for later offline use
  } catch (...) {
  }
}

std::shared_ptr<UpdateServiceClient> get_update_service_client() {
  // If loading the settings throws, the once flag stays unset and the next call tries again. The
  // client must be made as a shared_ptr because startup_checks relies on shared_from_this.
  static std::once_flag once;
  static std::shared_ptr<UpdateServiceClient> client;
  std::call_once(once, [] {
    UpdateServiceDependencies deps;
    deps.settings = ServiceSettings::load();
    client = std::make_shared<UpdateServiceClient>(std::move(deps));
  });
  return client;
}

}  // namespace kelvora::services

#pragma once
// The process-wide client of the service server for updates and announcements:
// asks whether a newer version exists (and remembers the answer for a few
// minutes, so callers close together in time do not ask twice) and fetches the
// server's announcement, keeping the last one in <app data>/auth/announce_cache.txt
// for when the server cannot be reached. Holds the ServiceSettings that the
// feedback client reads.
//
// Threads: check_version and get_announcement block on the network and run on
// workers, several at once if need be; the remembered result and its clock
// reading are written and read together under one lock and readers get a copy;
// writes of announce_cache.txt are serialised and replace the file in one step.
// A stored file that holds no text (not UTF-8, over 1 MB) is set aside as
// "announce_cache.txt.damaged" and counts as no text; the next store writes a
// good one.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "services/net/http_client.hpp"
#include "services/settings/service_settings.hpp"
#include "services/updates/version_service.hpp"

namespace kelvora::services {

struct UpdateCheckResult {
  int code = 0;                    // 1 when version_info says has_update
  std::string msg;                 // the message, and the download address on a line of its own
  nlohmann::ordered_json data;     // the server's `data`, as received
  VersionInfo version_info;
};

// What the client uses; tests replace each.
struct UpdateServiceDependencies {
  ServiceSettings settings;                       // read once, never changed
  std::shared_ptr<Clock> clock = system_clock();  // monotonic time of the remembered result
  http::ClientOptions client;
  std::function<bool()> ssl_verify;               // empty: resolve_ssl_verify()
  std::filesystem::path app_data_dir;             // empty: get_app_data_dir()
  std::string version;                            // empty: APP_VERSION
  double check_timeout_seconds = 10.0;            // the version check's wait for its answer
};

// What the client needs of the main window: posting to the UI thread, the
// update dot and the forced-update dialog. The window implements it; the
// client only holds it weakly, so a closed window is simply skipped.
class UpdateWindow {
 public:
  virtual ~UpdateWindow() = default;
  // Runs `fn` on the UI thread; false (and `fn` dropped) when the window is
  // closing or gone.
  virtual bool post_to_ui(std::function<void()> fn) = 0;
  // UI thread: the dot after a check.
  virtual void apply_optional_update_badge(const VersionInfo& version_info, bool success,
                                           bool preserve_on_failure) = 0;
  // UI thread: the dialog that ends the application.
  virtual void force_update(const VersionInfo& version_info) = 0;
};

class UpdateServiceClient : public std::enable_shared_from_this<UpdateServiceClient> {
 public:
  static constexpr double kAnnouncementTimeoutSeconds = 10.0;

  explicit UpdateServiceClient(UpdateServiceDependencies deps);

  const ServiceSettings& settings() const { return deps_.settings; }
  const std::string& version() const { return deps_.version; }

  // Nothing on any failure (no connection, time-out, status, envelope code,
  // a payload that is no object); the remembered result then stays as it was.
  std::optional<UpdateCheckResult> check_version();
  // A copy of the remembered result when it is at most `max_age_sec` old
  // (a maximum age of 0 or less: never).
  std::optional<UpdateCheckResult> get_cached_version_check_result(double max_age_sec = 300.0) const;
  // The server's announcement (title, blank, content), else the stored one, else "".
  std::string get_announcement();

  // <app data>/auth/announce_cache.txt; the folder and an empty file are made
  // when missing.
  std::filesystem::path announce_cache_file() const;

  // The window the start-up check reports to (a later call replaces it).
  void bind_window(std::weak_ptr<UpdateWindow> window);
  // Once per run: starts the start-up thread (check, dot, forced dialog,
  // announcement refresh) and returns; false when it already ran or the
  // thread could not be started.
  bool startup_checks();
  // The thread's work, on the calling thread (the start-up thread runs it).
  void run_startup_checks();

 private:
  bool verify() const;

  UpdateServiceDependencies deps_;
  mutable std::mutex result_lock_;
  std::optional<UpdateCheckResult> last_result_;
  double last_result_time_ = 0.0;
  std::mutex announce_writer_;
  std::mutex window_lock_;
  std::weak_ptr<UpdateWindow> window_;
  std::atomic<bool> startup_started_{false};
};

// The one client of the process, made on the first call from the installation's
// settings (two threads calling first get the same one).
std::shared_ptr<UpdateServiceClient> get_update_service_client();

}  // namespace kelvora::services

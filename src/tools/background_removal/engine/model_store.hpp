#pragma once
// The AI model store: the table of known models, the readiness test (size and
// digest of the local file) and the verified download from several sources
// ordered by a speed probe, in two passes, dropping slow sources, with
// cancellation and progress records.
//
//   auto& store = background_removal::model_store();              // process-wide
//   if (!store.is_model_ready("u2net")) {
//     StopEvent cancel;                                   // set from the UI to cancel
//     auto [ok, message] = store.download_model("u2net", on_progress, &cancel);
//   }
//
// Threads: every operation may run on any thread (the record of verified
// files is under its own lock). download_model blocks (run
// it on a worker); its progress callback runs on that worker. One download per
// model file runs at a time in the whole process; a second one asked for
// meanwhile is refused at once. Across processes (two windows) a lock file in
// the model folder is held from before the readiness check until the model is
// in place: a second download waits for it ("waiting"), cancellably, and then
// finds the model ready. Each attempt writes a temporary file of its own
// beside the model (the platform's atomic writer), flushed and hashed before
// it is renamed into place; what a killed download left is removed by the
// next one. The store keeps the model folder it was given
// and never writes the environment (start-up points U2NET_HOME at the folder
// once, before other threads start).
//
// Nothing here throws to its caller: operations answer false, empty or a
// (flag, text) pair whose text is meant for the user as it stands.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "services/net/http_client.hpp"
#include "services/threads/stop_event.hpp"

namespace kelvora::background_removal {

struct ModelEntry {
  std::string fname;   // file name inside the model folder
  uint64_t size = 0;   // exact size in bytes of the published file (0: unknown)
  std::string md5;     // lower-case hex of the published file ("": not checked)
  std::string sha256;  // optional second digest, checked when set
  std::string label;
  std::vector<std::string> sources;  // built-in download addresses, in order
};

using ModelTable = std::map<std::string, ModelEntry, std::less<>>;

// Built-in download sources of one model, as settings: a blank slot is not used.
struct ModelSourceSettings {
  std::string hub_mirror;       // a mirror of a public model hub: the file's full address
  std::string release_proxy_a;  // a forwarding proxy for release downloads: its base
  std::string release_proxy_b;  //   address, to which the release address is appended
  std::string release_url;      // the publisher's release download address
};

// The settings of the u2net model: only the publisher's address is known.
const ModelSourceSettings& u2net_source_settings();
// The set slots in the order mirror, proxy a, proxy b, release.
std::vector<std::string> builtin_sources(const ModelSourceSettings& settings);

// The table `MODELS`: one entry, "u2net".
const ModelTable& default_models();

// One event of a download, handed to the progress callback.
struct ModelDownloadProgress {
  // "waiting" (another window downloads this model), "connecting",
  // "downloading", "verifying", "done", "cancelled", "error"
  std::string phase;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  double percent = 0.0;
  double speed = 0.0;  // bytes per second since the current response arrived
  std::string source;  // host part of the current source, "" when none applies
  std::string message;
};

using ProgressCallback = std::function<void(const ModelDownloadProgress&)>;

struct DownloadResult {
  bool ok = false;
  std::string message;
};

// The numbers the downloader works by.
struct DownloadSettings {
  size_t chunk = 65536;                  // bytes per read while downloading
  double progress_interval = 0.08;       // least seconds between two "downloading" records
  double slow_speed_bps = 81920;         // average below which a source is slow
  double slow_abort_after = 8.0;         // seconds of receiving before the slow rule may fire
  uint64_t probe_bytes = 262144;         // bytes asked for by the speed probe
  double probe_timeout = 3.0;            // connect and read time-out of a probe
  double probe_wait_margin = 2.0;        // each probe is waited for probe_timeout + this
  uint64_t probe_min_size = 20971520;    // the probe runs only for models at least this large
  int max_rounds = 2;                    // passes over the sources when there are several
  double connect_timeout = 10.0;         // of a download attempt
  double read_timeout = 30.0;            // of a download attempt
  size_t hash_block = 1048576;           // bytes per read while hashing
};

// The environment variables naming extra sources, in the order they are read.
inline constexpr const char* ENV_SOURCE_KEYS[] = {"KLVR_U2NET_SOURCES", "KLVR_MODEL_SOURCES"};

struct ModelStoreSetup {
  std::filesystem::path model_dir;  // the persistent model folder (fixed at start-up)
  ModelTable models = default_models();
  DownloadSettings settings;
  std::shared_ptr<Clock> clock = system_clock();
  services::http::ClientOptions http;
  // Reads an environment variable (tests give their own).
  std::function<std::optional<std::string>(const char*)> environment;
  // The packaged build's policy: extra sources must be https.
  bool packaged;
  // Called on the checking thread just before is_model_ready hashes a file:
  // tests hold the check there to see what the window does meanwhile.
  std::function<void()> before_readiness_hash;

  ModelStoreSetup();
};

class ModelStore {
 public:
  explicit ModelStore(ModelStoreSetup setup);

  const std::filesystem::path& model_dir() const { return setup_.model_dir; }
  const ModelTable& models() const { return setup_.models; }
  std::optional<ModelEntry> entry(std::string_view key) const;

  // Extra sources from KLVR_U2NET_SOURCES, else KLVR_MODEL_SOURCES (the first
  // that is not blank): split at commas, semicolons and white space, only
  // http:// and https:// items (https:// only in the packaged build), in order.
  std::vector<std::string> extra_sources() const;
  // The entry's built-in sources; with include_extra, the extra sources that
  // equal no built-in one go in front.
  std::vector<std::string> sources_for(std::string_view key, bool include_extra = true) const;
  // The same addresses, fastest first by a short ranged GET on one thread per
  // source; unmeasured ones last in their order. Every probe thread has ended
  // when this returns. `cancel` (optional) ends the probes early.
  std::vector<std::string> order_sources_by_speed(const std::vector<std::string>& sources, uint64_t probe_bytes,
                                                  const services::StopEvent* cancel = nullptr) const;

  // The model folder joined with the entry's file name; empty for an unknown key.
  std::filesystem::path model_path(std::string_view key) const;
  // The lock file that downloads of the model hold across processes
  // (".u2net.onnx.lock" beside the model); empty for an unknown key.
  std::filesystem::path download_lock_path(std::string_view key) const;
  // A complete, verified copy is present: a regular file of at least 99.5 % of
  // the size whose digest matches. The file is hashed once while it stays the
  // same file: the store keeps, for the life of the process, the device, inode,
  // size, modification and change times (nanoseconds) of the file it last
  // verified, and hashes again when one of them differs. A finished download
  // records its own file the same way, so it is not hashed a second time.
  // (The ".verify.json" record written on success is for diagnosis and never read.)
  bool is_model_ready(std::string_view key) const;
  // The readiness as far as it is known without hashing: false for a missing
  // or short file, true for the very file last verified, nullopt when only a
  // hash can tell. Cheap enough for the UI thread (one stat).
  std::optional<bool> readiness_without_hashing(std::string_view key) const;
  // How many times is_model_ready hashed a whole file (for tests and logs).
  uint64_t readiness_hashes() const;
  // "168 MB" for the table size, "未知" when unknown.
  std::string model_size_label(std::string_view key) const;

  // The model file read once and checked on those very bytes (size and digests),
  // so that what is loaded is what was verified.
  Result<std::vector<uint8_t>> read_verified_model(std::string_view key) const;

  // Downloads the model into the model folder (see the file comment). When
  // every attempt failed, the text is the last failure; when a source sent a
  // body that failed its size or digest check and a later attempt failed
  // otherwise, that check's failure comes first: "{source} 文件校验失败（md5
  // 不匹配）；{last failure}". Each failed check is logged with the sizes and
  // digests expected and received.
  DownloadResult download_model(std::string_view key, const ProgressCallback& progress = {},
                                const services::StopEvent* cancel = nullptr) const;

 private:
  enum class Verification { ready, refused, cancelled };
  // Hashes the model file now (a set `cancel` ends the hash) and, when it
  // verifies, records it as the file last verified.
  Verification verify_model_file(std::string_view key, const services::StopEvent* cancel) const;
  // Records the file as verified as it is now (its identity and the diagnostic record).
  void remember_verified(const std::filesystem::path& path, const ModelEntry& entry) const;
  std::optional<std::string> env(const char* name) const;
  services::http::HttpClient client() const { return services::http::HttpClient(setup_.http); }

  ModelStoreSetup setup_;
  // What is_model_ready last verified, per model file (shared by copies of the store).
  struct Verified;
  std::shared_ptr<Verified> verified_;
};

// The process-wide store over the folder that resolve_model_dir gives (the one
// start-up put into U2NET_HOME), created on first use.
ModelStore& model_store();

// Module-level forms on the process-wide store.
std::vector<std::string> extra_sources();
std::vector<std::string> sources_for(std::string_view key, bool include_extra = true);
std::filesystem::path model_path(std::string_view key);
bool is_model_ready(std::string_view key);
std::string model_size_label(std::string_view key);
DownloadResult download_model(std::string_view key, const ProgressCallback& progress = {},
                              const services::StopEvent* cancel = nullptr);

// "-" when not a number or <= 0; "1023 B/s", "80 KB/s", "1.5 MB/s".
std::string human_speed(double bytes_per_second);
// "-" when not a number; "512 B", "80 KB", "167.8 MB".
std::string human_size(double bytes);

// The host part of a source as the records name it: the third "/"-separated
// field of the address, or the whole text when it holds no "//".
std::string source_label(std::string_view url);

}  // namespace kelvora::background_removal

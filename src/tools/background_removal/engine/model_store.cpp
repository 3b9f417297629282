/*
 * Decides whether a model file on disk is usable and fetches it when it is not. Readiness goes
 * from cheap tests (size, then the file identity remembered in verified_) to hashing the whole
 * file. download_model tries its sources in turn, writes each body to a temporary file, checks its
 * length and digests, and only then moves it into place and remembers its identity. Progress goes
 * to the callback as records and the end comes back as a result. The free functions at the bottom
 * forward to one store for the process.
 */
#include "tools/background_removal/engine/model_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/numeric.hpp"
#include "platform/files/atomic_file.hpp"
#include "platform/files/file_lock.hpp"
#include "services/settings/data_paths.hpp"
#include "services/logging/logger.hpp"
#include "tools/background_removal/engine/model_dirs.hpp"
#include "services/net/network_failure.hpp"

namespace kelvora::background_removal {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTag = "智能抠图";

// The result points into the argument, which must outlive it. Text of blanks alone gives an empty
// view.
std::string_view trim(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// substr stops at the end of a shorter string, so a prefix longer than the text answers false.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string lower(std::string s) {
  // Taken as unsigned char because tolower is undefined for the negative values a plain char may
  // hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The least size a complete file may have: int(expected * 0.995).
uint64_t least_plausible_size(uint64_t expected) { return uint64_t(double(expected) * 0.995); }

// Modification time in seconds, with its fraction.
std::optional<double> mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9;
}

// Downloads of one model file at a time, in the whole process: a second one
// asked for from this window is refused at once (the window shows the first),
// while one from another process waits on the folder's lock.
class DownloadRegistry {
 public:
  // False when the file is already claimed. Each claim that succeeds needs one release with the
  // same path, or later downloads of it stay refused.
  bool claim(const fs::path& target) {
    std::lock_guard lk(mu_);
    return running_.insert(key(target)).second;
  }
  void release(const fs::path& target) {
    std::lock_guard lk(mu_);
    running_.erase(key(target));
  }

 private:
  // Links and relative parts are resolved, so two spellings of one file share a claim.
  static std::string key(const fs::path& p) {
    std::error_code ec;
    fs::path abs = fs::weakly_canonical(fs::absolute(p, ec), ec);
    return (ec ? p : abs).lexically_normal().string();
  }
  std::mutex mu_;
  std::set<std::string> running_;
};

DownloadRegistry& download_registry() {
  // Made on first use; the language guarantees that threads arriving together get one registry.
  static DownloadRegistry registry;
  return registry;
}

// Tells four outcomes apart: ok, cancelled, a named mismatch, or an error from the reading. ok is
// false in the last three, so callers that treat them differently look at the other fields.
struct DigestCheck {
  bool ok = false;
  bool cancelled = false;
  std::string mismatch;  // "md5" or "sha256" when a digest differs
  std::string error;
  std::string md5, sha256;  // what the file hashed to (those the entry has)
};

// Hashes the file in blocks and compares with the entry's digests.
DigestCheck check_file_digests(const fs::path& path, const ModelEntry& entry, size_t block,
                               const services::StopEvent* cancel) {
  DigestCheck out;
  digest::FileDigestRequest request;
  // Just the digests the entry lists are computed. With neither listed nothing is compared, and a
  // successful read is enough for ok.
  request.md5 = !entry.md5.empty();
  request.sha256 = !entry.sha256.empty();
  request.block_size = block;
  if (cancel) request.cancelled = [cancel] { return cancel->is_set(); };
  const auto d = digest::digest_file(path, request);
  if (d.cancelled) {
    out.cancelled = true;
    return out;
  }
  if (!d.ok) {
    out.error = d.error;
    return out;
  }
  out.md5 = d.md5;
  out.sha256 = d.sha256;
  // md5 is judged first and names the mismatch alone when it differs; both computed values are
  // kept for the log.
  if (request.md5 && d.md5 != lower(entry.md5)) out.mismatch = "md5";
  else if (request.sha256 && d.sha256 != lower(entry.sha256)) out.mismatch = "sha256";
  out.ok = out.mismatch.empty();
  return out;
}

// A body a source delivered that failed its size or digest check: logged
// with what was expected and what came, whatever the download does next.
void log_failed_check(std::string_view text, const std::string& url, const ModelEntry& entry, uint64_t total,
                      uint64_t received, const DigestCheck* digests) {
  services::LogFields fields{{"source", url},
                             {"expected_size", std::to_string(entry.size)},
                             {"announced_size", std::to_string(total)},
                             {"received_size", std::to_string(received)}};
  if (!entry.md5.empty()) {
    fields.emplace_back("expected_md5", lower(entry.md5));
    // A body cut short was not hashed: its caller passes null and a dash is logged.
    fields.emplace_back("received_md5", digests ? digests->md5 : "-");
  }
  if (!entry.sha256.empty()) {
    fields.emplace_back("expected_sha256", lower(entry.sha256));
    fields.emplace_back("received_sha256", digests ? digests->sha256 : "-");
  }
  services::warning(text, kTag, fields);
}

}  // namespace

// ---------------------------------------------------------------- table

const ModelSourceSettings& u2net_source_settings() {
  static const ModelSourceSettings settings{
      .hub_mirror = "",
      .release_proxy_a = "",
      .release_proxy_b = "",
      .release_url = "https://github.com/danielgatis/rembg/releases/download/v0.0.0/u2net.onnx",
  };
  return settings;
}

// Gives the order of preference: the mirror, the release through each proxy, then the release
// itself. A proxy is a prefix joined directly to the release address, with nothing put between
// them. Blank settings are left out.
std::vector<std::string> builtin_sources(const ModelSourceSettings& s) {
  std::vector<std::string> out;
  const std::string release(trim(s.release_url));
  if (!trim(s.hub_mirror).empty()) out.emplace_back(trim(s.hub_mirror));
  for (const std::string& proxy : {s.release_proxy_a, s.release_proxy_b})
    if (!trim(proxy).empty() && !release.empty()) out.push_back(std::string(trim(proxy)) + release);
  if (!release.empty()) out.push_back(release);
  return out;
}

const ModelTable& default_models() {
  static const ModelTable table{
      {"u2net",
       ModelEntry{
           .fname = "u2net.onnx",
           .size = 175997641,
           .md5 = "60024c5c889badc19c04ad937298a77b",
           .sha256 = "",
           .label = "智能抠图（通用 / 高质量 / 极速）",
           .sources = builtin_sources(u2net_source_settings()),
       }},
  };
  return table;
}

// extra_sources() reads this flag to decide whether plain http addresses are accepted.
ModelStoreSetup::ModelStoreSetup() : packaged(services::is_packaged_build()) {}

// ---------------------------------------------------------------- texts

std::string human_speed(double bps) {
  // NaN has to be named: it fails every comparison and would otherwise fall through to the MB/s
  // line.
  if (std::isnan(bps) || bps <= 0) return "-";
  if (bps < 1024) return numeric::fixed_text(bps, 0) + " B/s";
  if (bps < 1048576) return numeric::fixed_text(bps / 1024, 0) + " KB/s";
  // Units step by 1024, so 1572864 bytes a second is shown as 1.5 MB/s.
  return numeric::fixed_text(bps / 1024 / 1024, 1) + " MB/s";
}

// Unlike human_speed, zero is a real value here and is shown as 0 B.
std::string human_size(double bytes) {
  if (std::isnan(bytes)) return "-";
  if (bytes < 1024) return numeric::fixed_text(bytes, 0) + " B";
  if (bytes < 1048576) return numeric::fixed_text(bytes / 1024, 0) + " KB";
  return numeric::fixed_text(bytes / 1024 / 1024, 1) + " MB";
}

std::string source_label(std::string_view url) {
  if (url.find("//") == std::string_view::npos) return std::string(url);
  size_t start = 0;
  for (int field = 0; field < 2; ++field) {
    const size_t slash = url.find('/', start);
    if (slash == std::string_view::npos) return "";
    start = slash + 1;
  }
  // Without a path find gives npos; the length is then huge and substr stops at the end.
  return std::string(url.substr(start, url.find('/', start) - start));
}

// ---------------------------------------------------------------- store

// The identity of a model file as far as readiness cares: a replaced file
// (new inode), a rewritten one (new change time) or a resized one is hashed again.
struct FileIdentity {
  // An inode number is unique only within its device.
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  // A program can set the modification time back, but the change time moves whenever it does.
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// What this process has hashed and found sound. mu guards files; the counter is atomic because it
// is raised outside that lock.
struct ModelStore::Verified {
  std::mutex mu;
  std::map<std::string, FileIdentity> files;  // by model path
  std::atomic<uint64_t> hashes{0};
};

namespace {

// Gives nothing for a missing path or for anything but a regular file. stat follows links, so a
// link is judged by its target.
std::optional<FileIdentity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Whole nanoseconds in 64 bits keep the comparison exact, which a double of today's seconds with
  // nine decimals could not.
  auto ns = [](const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + int64_t(t.tv_nsec); };
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

ModelStore::ModelStore(ModelStoreSetup setup) : setup_(std::move(setup)), verified_(std::make_shared<Verified>()) {
  // Later code calls clock->now() without a test, so a clock has to be set here.
  if (!setup_.clock) setup_.clock = system_clock();
}

// An injected environment replaces the process's own completely. A variable that is set but empty
// comes back as an empty string, so callers test for blanks themselves.
std::optional<std::string> ModelStore::env(const char* name) const {
  if (setup_.environment) return setup_.environment(name);
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Returns a copy, and trims the key first, so " u2net " finds the same entry as "u2net".
std::optional<ModelEntry> ModelStore::entry(std::string_view key) const {
  auto it = setup_.models.find(trim(key));
  if (it == setup_.models.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ModelStore::extra_sources() const {
  std::vector<std::string> out;
  try {
    std::string value;
    // The first variable with text in it wins; the ones after it are not read or merged.
    for (const char* name : ENV_SOURCE_KEYS) {
      auto v = env(name);
      if (v && !trim(*v).empty()) {
        value = std::string(trim(*v));
        break;
      }
    }
    const std::string_view separators = ",; \t\r\n\f\v";
    size_t i = 0;
    while (i < value.size()) {
      const size_t start = value.find_first_not_of(separators, i);
      if (start == std::string::npos) break;
      // The last item has no separator behind it, so npos is cut to the length. In "a, b" the
      // first item spans 0 to 1; the second starts at 3 and ends at 4.
      const size_t end = std::min(value.find_first_of(separators, start), value.size());
      const std::string item = value.substr(start, end - start);
      const bool https = starts_with(item, "https://");
      // Items with another scheme, or with none, are dropped without a message. Plain http passes
      // only in a build that is not packaged.
      if (https || (!setup_.packaged && starts_with(item, "http://"))) out.push_back(item);
      i = end;
    }
  } catch (const std::exception&) {
    // A list that failed halfway is dropped, leaving the built-in sources.
    out.clear();
  }
  return out;
}

// Extra sources go in front, so they are tried first unless the speed probe reorders them. One
// that is also built in keeps its built-in place. An unknown key has no built-in sources, but the
// extras are still returned when asked for.
std::vector<std::string> ModelStore::sources_for(std::string_view key, bool include_extra) const {
  auto e = entry(key);
  std::vector<std::string> builtin = e ? e->sources : std::vector<std::string>{};
  if (!include_extra) return builtin;
  std::vector<std::string> out;
  for (const std::string& extra : extra_sources())
    if (std::find(builtin.begin(), builtin.end(), extra) == builtin.end()) out.push_back(extra);
  out.insert(out.end(), builtin.begin(), builtin.end());
  return out;
}

// An unknown key gives an empty path, which the readiness tests take as not ready.
fs::path ModelStore::model_path(std::string_view key) const {
  auto e = entry(key);
  if (!e) return {};
  return setup_.model_dir / e->fname;
}

fs::path ModelStore::download_lock_path(std::string_view key) const {
  auto e = entry(key);
  if (!e) return {};
  // Hidden beside the model; it stays when unlocked (see FileLock).
  return setup_.model_dir / ("." + e->fname + ".lock");
}

std::string ModelStore::model_size_label(std::string_view key) const {
  auto e = entry(key);
  if (!e || e->size == 0) return "未知";
  // The u2net entry's 175997641 bytes come to about 167.8 here, before the decimals are dropped.
  return numeric::fixed_text(double(e->size) / 1024 / 1024, 0) + " MB";
}

// Counts hashes started, including those that were cancelled or ended in a refusal.
uint64_t ModelStore::readiness_hashes() const { return verified_->hashes.load(); }

// Has three answers: true for usable, false for missing or implausible, and no value when only a
// hash can tell. It reads file details but not the content, so it is quick even for a large model.
std::optional<bool> ModelStore::readiness_without_hashing(std::string_view key) const {
  try {
    auto e = entry(key);
    const fs::path path = model_path(key);
    std::error_code ec;
    if (!e || path.empty() || !fs::is_regular_file(path, ec)) return false;
    // A size of 0 in the entry means it is not known, and the test is skipped.
    if (e->size > 0) {
      const auto size = fs::file_size(path, ec);
      // For 175997641 expected bytes the floor is 175117652.
      if (ec || size < least_plausible_size(e->size)) return false;
    }
    // With no digest to compare, the size test alone decides.
    if (e->md5.empty() && e->sha256.empty()) return true;
    const auto identity = identity_of(path);
    if (!identity) return false;
    std::lock_guard lk(verified_->mu);
    auto it = verified_->files.find(path.string());
    if (it != verified_->files.end() && it->second == *identity) return true;
    // Either the file was not hashed yet in this process or it changed since; the caller decides
    // whether to spend a hash.
    return std::nullopt;
  } catch (const std::exception&) {
    return false;
  }
}

// May read and hash the whole file, with no way to cancel, when the quick test has no answer.
bool ModelStore::is_model_ready(std::string_view key) const {
  if (auto known = readiness_without_hashing(key)) return *known;
  return verify_model_file(key, nullptr) == Verification::ready;
}

ModelStore::Verification ModelStore::verify_model_file(std::string_view key,
                                                       const services::StopEvent* cancel) const {
  try {
    auto e = entry(key);
    const fs::path path = model_path(key);
    if (!e || path.empty()) return Verification::refused;
    // Taken before the hash, so that a change during the reading shows in the comparison below.
    const auto before = identity_of(path);
    if (!before) return Verification::refused;
    verified_->hashes.fetch_add(1);
    // The hook runs between taking the identity and hashing, so a change it makes to the file is
    // noticed too.
    if (setup_.before_readiness_hash) setup_.before_readiness_hash();
    const DigestCheck check = check_file_digests(path, *e, setup_.settings.hash_block, cancel);
    if (check.cancelled) return Verification::cancelled;
    if (!check.ok) {
      // An old record must go, or the quick test could still answer true from it. This also covers
      // a file that could not be read.
      std::lock_guard lk(verified_->mu);
      verified_->files.erase(path.string());
      return Verification::refused;
    }
    // A sound file keeps any record another thread made meanwhile: erasing it
    // here would send the threads asking between this erase and the new
    // record below into hashing the same file again.
    // Remembered only when the file did not change while it was read.
    if (identity_of(path) == before) remember_verified(path, *e);
    // A file that changed meanwhile still counts as ready for this call; without a new record, the
    // next question hashes it again.
    return Verification::ready;
  } catch (const std::exception&) {
    return Verification::refused;
  }
}

void ModelStore::remember_verified(const fs::path& path, const ModelEntry& e) const {
  // Read afresh, not taken from the caller: after a download the rename has moved the change time,
  // and an identity from before it would not match later.
  const auto identity = identity_of(path);
  const auto mtime = mtime_of(path);
  if (!identity || !mtime) return;
  {
    std::lock_guard lk(verified_->mu);
    verified_->files.insert_or_assign(path.string(), *identity);
  }
  // A diagnostic record of the success; readiness never reads it.
  nlohmann::ordered_json record;
  record["md5"] = lower(e.md5);
  record["size"] = uint64_t(identity->size);
  record["mtime"] = *mtime;
  fs::path record_path = path;
  // += adds no separator, so u2net.onnx gives u2net.onnx.verify.json beside it. A failed write is
  // ignored.
  record_path += ".verify.json";
  (void)platform::write_file_atomically(record_path,
                                        record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Hashes the very bytes it returns, so replacing the file after the check cannot slip other
// content to the caller. It neither uses nor updates the remembered identities.
Result<std::vector<uint8_t>> ModelStore::read_verified_model(std::string_view key) const {
  try {
    auto e = entry(key);
    if (!e) return Result<std::vector<uint8_t>>::fail("未知模型: " + std::string(key));
    const fs::path path = model_path(key);
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!f) return Result<std::vector<uint8_t>>::fail("模型文件不存在: " + path.string());
    struct stat st {};
    // Asked of the open file, not the path, so the size belongs to what is read even if the path
    // is replaced meanwhile.
    if (::fstat(::fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
      return Result<std::vector<uint8_t>>::fail("模型文件不可读: " + path.string());
    const uint64_t size = uint64_t(st.st_size);
    // The upper limit keeps a wrong file from claiming memory without bound: for 175997641
    // expected bytes, more than 351995282 is refused before the buffer is made.
    if (e->size > 0 && (size < least_plausible_size(e->size) || size > 2 * e->size))
      return Result<std::vector<uint8_t>>::fail("模型文件大小不符: " + path.string());
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    while (got < size) {
      const size_t n = std::fread(bytes.data() + got, 1, size - got, f.get());
      // Zero means the end or a read error; the size and digest tests below judge what was read.
      if (n == 0) break;
      got += n;
    }
    // The bytes read are what counts, whatever the size said a moment before.
    bytes.resize(got);
    if (e->size > 0 && got < least_plausible_size(e->size))
      return Result<std::vector<uint8_t>>::fail("模型文件不完整: " + path.string());
    if (!e->md5.empty() && digest::md5_hex(bytes) != lower(e->md5))
      return Result<std::vector<uint8_t>>::fail("模型文件校验失败（md5 不匹配）");
    if (!e->sha256.empty() && digest::sha256_hex(bytes) != lower(e->sha256))
      return Result<std::vector<uint8_t>>::fail("模型文件校验失败（sha256 不匹配）");
    return Result<std::vector<uint8_t>>::ok(std::move(bytes));
  } catch (const std::exception& ex) {
    return Result<std::vector<uint8_t>>::fail(ex.what());
  }
}

// ---------------------------------------------------------------- speed probe

std::vector<std::string> ModelStore::order_sources_by_speed(const std::vector<std::string>& sources,
                                                            uint64_t probe_bytes, const services::StopEvent* cancel) const {
  // With one source or none there is nothing to compare, so no thread is started.
  if (sources.size() <= 1) return sources;
  // The probes and the waiting caller share this, all under mu. Even separate elements of finished
  // need the lock, because vector<bool> packs them as bits of one word.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<bool> finished;
    std::map<size_t, double> speeds;
    bool stop = false;
  };
  auto shared = std::make_shared<Shared>();
  shared->finished.assign(sources.size(), false);
  const services::http::HttpClient http = client();
  const auto clock = setup_.clock;
  const DownloadSettings& s = setup_.settings;

  std::vector<std::thread> probes;
  probes.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    // Each thread has its own copy of the client, the settings and the address. cancel stays a
    // pointer, so its event must live until the joins below.
    probes.emplace_back([shared, http, clock, i, url = sources[i], probe_bytes, s, cancel] {
      try {
        services::http::Request request;
        request.url = url;
        // Both ends of a range are included, so 65536 bytes are asked for as 0 to 65535. The test
        // keeps 0 from wrapping around.
        request.range = services::http::ByteRange{0, probe_bytes > 0 ? probe_bytes - 1 : 0};
        request.connect_timeout = s.probe_timeout;
        request.read_timeout = s.probe_timeout;
        request.chunk_size = s.chunk;
        double started = 0;
        uint64_t received = 0;
        bool measured_status = false;
        services::http::StreamHandlers handlers;
        handlers.on_response = [&](const services::http::Response& r) {
          // 200 is accepted too: a server may ignore the range and send the whole file, which
          // on_chunk then cuts off.
          if (r.status != 200 && r.status != 206) return false;
          measured_status = true;
          // Timed from the response onwards, so a slow connection does not lower the measured
          // speed.
          started = clock->now();
          return true;
        };
        handlers.on_chunk = [&](std::span<const char> bytes) {
          received += bytes.size();
          return received < probe_bytes;  // enough: close the response
        };
        // Ends the probe when the user cancels or when the caller below has stopped waiting.
        handlers.should_abort = [&] {
          if (cancel && cancel->is_set()) return true;
          std::lock_guard lk(shared->mu);
          return shared->stop;
        };
        const auto outcome = http.stream(request, handlers);
        // Stopping in on_chunk comes back as Aborted, just as a cancel does; the byte count tells
        // a full measurement from a broken one.
        const bool enough = outcome.error == services::http::ErrorKind::Aborted && received >= probe_bytes;
        if (measured_status && (outcome.ok() || enough)) {
          const double elapsed = clock->now() - started;
          // A tiny body may arrive within one tick of the clock, and dividing by zero would rank
          // it first.
          if (received > 0 && elapsed > 0) {
            std::lock_guard lk(shared->mu);
            shared->speeds[i] = double(received) / elapsed;
          }
        }
      } catch (...) {
      }
      {
        // Reached after failures as well, so the caller need not sit out the time limit for a dead
        // source.
        std::lock_guard lk(shared->mu);
        shared->finished[i] = true;
      }
      shared->cv.notify_all();
    });
  }

  std::map<size_t, double> speeds;
  {
    std::unique_lock lk(shared->mu);
    // The limit applies to each wait, not to the whole loop; a probe that is already finished
    // costs no wait.
    for (size_t i = 0; i < sources.size(); ++i)
      shared->cv.wait_for(lk, std::chrono::duration<double>(s.probe_timeout + s.probe_wait_margin),
                          [&] { return bool(shared->finished[i]); });
    speeds = shared->speeds;  // a probe finishing later is not seen
    // Set under the same lock as the copy above, it tells the remaining probes to end so that the
    // joins can follow.
    shared->stop = true;
  }
  for (auto& t : probes) t.join();

  std::vector<size_t> order(sources.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Measured speeds are above zero, so -1 puts unmeasured sources last without dropping them.
  auto speed_of = [&](size_t i) {
    auto it = speeds.find(i);
    return it == speeds.end() ? -1.0 : it->second;
  };
  // Stable, so equal or unmeasured sources keep their given order. Speeds of 200, none and 500
  // give the order 2, 0, 1.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return speed_of(a) > speed_of(b); });
  std::vector<std::string> out;
  for (size_t i : order) out.push_back(sources[i]);
  return out;
}

// ---------------------------------------------------------------- download

DownloadResult ModelStore::download_model(std::string_view name, const ProgressCallback& progress,
                                          const services::StopEvent* cancel) const {
  const std::string key(trim(name));
  auto emit = [&](ModelDownloadProgress record) {
    if (!progress) return;
    try {
      progress(record);
    } catch (...) {
      // The caller's display failing must not end the download.
    }
  };
  try {
    auto e = entry(key);
    if (!e) return {false, "未知模型: " + std::string(name)};
    const uint64_t expected = e->size;
    const fs::path final_path = model_path(key);

    // Claimed before the guard below exists: a refused call must not release the claim of the
    // download that is running.
    if (!download_registry().claim(final_path)) {
      const std::string text = "模型正在下载中，请稍后再试";
      emit({"error", 0, expected, 0.0, 0.0, "", text});
      return {false, text};
    }
    // Frees the claim on every way out from here, including exceptions.
    struct Release {
      fs::path path;
      ~Release() { download_registry().release(path); }
    } release{final_path};

    // A model verified earlier in this process needs no lock and no hash.
    if (readiness_without_hashing(key) == std::optional<bool>(true)) {
      emit({"done", expected, expected, 100.0, 0.0, "", "模型已存在"});
      return {true, "模型已存在，无需下载"};
    }

    const DownloadSettings& s = setup_.settings;
    std::error_code ec;
    // A failure is not tested here; it shows when the temporary file cannot be opened.
    fs::create_directories(setup_.model_dir, ec);
    // Another window (another process over the same folder) may be writing
    // the model: the lock is held from here until the model is in place, and
    // a second download waits for the first and then finds the model ready.
    // Without a lock file (a folder we may not write) the download goes on:
    // its temporary file is its own all the same.
    platform::FileLock folder_lock;
    const fs::path lock_path = download_lock_path(key);
    // Tried once without waiting, so the waiting record appears only when the lock is held
    // elsewhere.
    if (folder_lock.try_lock(lock_path) == platform::FileLock::Outcome::busy) {
      emit({"waiting", 0, expected, 0.0, 0.0, "", "另一个窗口正在下载模型…"});
      const auto waited = folder_lock.lock(lock_path, [cancel](std::chrono::milliseconds pause) {
        // Waiting on the event lets a cancel cut the pause short. Without an event the pause is a
        // plain sleep that answers false, so nothing here ends the wait.
        if (cancel) return cancel->wait_for(std::chrono::duration<double>(pause).count());
        std::this_thread::sleep_for(pause);
        return false;
      });
      if (waited == platform::FileLock::Outcome::given_up) {
        emit({"cancelled", 0, expected, 0.0, 0.0, "", "已取消下载"});
        return {false, "已取消下载"};
      }
    }

    // A file already there is hashed before anything is fetched; a cancel
    // meanwhile ends the hash, not only the transfers after it.
    std::optional<bool> present = readiness_without_hashing(key);
    // No value means a file of plausible size that this process has not hashed in its present
    // state, as after another window's download.
    if (!present) {
      const Verification v = verify_model_file(key, cancel);
      if (v == Verification::cancelled) {
        emit({"cancelled", 0, expected, 0.0, 0.0, "", "已取消下载"});
        return {false, "已取消下载"};
      }
      // A refused file stays where it is until a sound download replaces it.
      present = v == Verification::ready;
    }
    if (*present) {
      emit({"done", expected, expected, 100.0, 0.0, "", "模型已存在"});
      return {true, "模型已存在，无需下载"};
    }

    std::vector<std::string> sources = sources_for(key);
    std::string last_failure;
    // The last body that came and failed its size or digest check: said in
    // the final text even when a later source fails otherwise (a network
    // failure would hide that a source was reached and sent a wrong file).
    std::string failed_check;

    // Small files are not worth the probe's delay, and a single source leaves nothing to choose.
    if (sources.size() > 1 && expected >= s.probe_min_size) {
      emit({"connecting", 0, expected, 0.0, 0.0, "", "正在选择最快的下载源…"});
      try {
        sources = order_sources_by_speed(sources, s.probe_bytes, cancel);
      } catch (...) {
      }
    }

    // The list of attempts in order: sources A and B with two rounds give A, B, A, B. A single
    // source is tried once whatever max_rounds says, and the max keeps a zero or negative setting
    // from leaving the plan empty.
    std::vector<std::string> plan;
    const int rounds = sources.size() > 1 ? std::max(1, s.max_rounds) : 1;
    for (int r = 0; r < rounds; ++r) plan.insert(plan.end(), sources.begin(), sources.end());

    const services::http::HttpClient http = client();
    const auto& clock = setup_.clock;
    for (size_t index = 0; index < plan.size(); ++index) {
      const std::string& url = plan[index];
      const std::string source = source_label(url);
      // The last attempt is let off the slow-speed test below, since no other source would follow
      // it.
      const bool last_entry = index + 1 == plan.size();
      // With 3 sources, index 4 gives 4 / 3 + 1, the second round. The division is sound because
      // without sources the loop does not run.
      const size_t pass = index / sources.size() + 1;
      emit({"connecting", 0, expected, 0.0, 0.0, source,
            "正在连接 " + source + "（第 " + std::to_string(pass) + " 轮 " + std::to_string(index + 1) + "/" +
                std::to_string(plan.size()) + "）"});

      // One attempt; any failure is thrown as its text and handled below.
      struct AttemptFailure {
        std::string text;
      };
      try {
        services::http::Request request;
        request.url = url;
        request.connect_timeout = s.connect_timeout;
        request.read_timeout = s.read_timeout;
        request.chunk_size = s.chunk;

        long refused_status = 0;
        uint64_t total = expected, received = 0;
        // Minus infinity lets the first chunk pass the interval test, so progress shows at once.
        double started = 0, speed = 0, last_record = -std::numeric_limits<double>::infinity();
        bool slow = false, cancelled_in_body = false;
        std::string write_error;
        // The attempt's own temporary file beside the model (a unique name,
        // never one another download writes into), removed when the attempt
        // ends without putting it in place.
        std::optional<platform::AtomicFileWriter> file;

        services::http::StreamHandlers handlers;
        handlers.on_response = [&](const services::http::Response& r) {
          if (r.status != 200 && r.status != 206) {
            refused_status = r.status;
            return false;
          }
          // A missing or zero length keeps the size from the entry.
          if (r.content_length && *r.content_length > 0) total = *r.content_length;
          started = clock->now();
          received = 0;
          // Opened only after a good status, so a source that refuses leaves no temporary file.
          file.emplace(final_path);  // a leftover of a killed download goes as it opens
          if (const Status opened = file->open(); !opened) {
            write_error = "无法写入 " + final_path.string() + ": " + opened.message;
            file.reset();
            return false;
          }
          return true;
        };
        handlers.on_chunk = [&](std::span<const char> bytes) {
          if (cancel && cancel->is_set()) {
            cancelled_in_body = true;
            return false;
          }
          if (bytes.empty()) return true;
          if (const Status written = file->write(bytes); !written) {
            write_error = "写入失败 " + final_path.string() + ": " + written.message;
            return false;
          }
          received += bytes.size();
          const double now = clock->now();
          // The floor of a microsecond avoids dividing by zero when the first chunk arrives in the
          // same tick as the response.
          speed = double(received) / std::max(0.000001, now - started);
          if (now - last_record >= s.progress_interval) {
            last_record = now;
            const double percent = total > 0 ? double(received) / double(total) * 100.0 : 0.0;
            emit({"downloading", received, total, percent, speed, source, "正在下载模型"});
          }
          // The speed is the average since the response, so a short stall does not end a good
          // transfer. With limits of 10 seconds and 50000 bytes a second, 400000 bytes after 11
          // seconds is about 36364 and moves on to the next source.
          if (!last_entry && now - started > s.slow_abort_after && speed < s.slow_speed_bps) {
            last_failure = source + " 速度过慢（" + human_speed(speed) + "），已切换其他源";
            slow = true;
            return false;
          }
          return true;
        };
        handlers.should_abort = [&] { return cancel && cancel->is_set(); };

        const services::http::Outcome outcome = http.stream(request, handlers);
        // The handlers' own reasons are tested before the outcome: stopping from a handler also
        // ends the stream as an error, and that general text would hide the cause.
        if (refused_status != 0) {
          last_failure = source + " 返回 HTTP " + std::to_string(refused_status);
          continue;
        }
        if (slow) continue;  // the attempt's file goes with it
        if (cancelled_in_body) throw AttemptFailure{"已取消"};
        if (!write_error.empty()) throw AttemptFailure{write_error};
        // A body that ends before its announced length is judged by the length test below.
        // A cancel is the user's own act: said, not logged as a failure.
        if (outcome.error == services::http::ErrorKind::Aborted) throw AttemptFailure{services::network_failure_text(outcome)};
        if (!outcome.ok() && outcome.error != services::http::ErrorKind::Incomplete)
          throw AttemptFailure{services::report_network_failure(outcome, "从 " + source + " 下载模型", kTag)};
        // The code below dereferences file, so an outcome without an opened one ends the attempt
        // here.
        if (!file) throw AttemptFailure{"写入失败 " + final_path.string()};

        // Only a shortfall is judged: 990 of 1000 bytes fails, while a longer body is left to the
        // digests. A total of 0 means no length is known.
        if (total > 0 && received < total) {
          last_failure = source + " 下载不完整（" + std::to_string(received) + "/" + std::to_string(total) + " 字节）";
          failed_check = last_failure;
          log_failed_check(last_failure, url, *e, total, received, nullptr);
          // Leaving the attempt destroys file, and its temporary file goes with it.
          continue;
        }

        emit({"verifying", received, total, 100.0, 0.0, source, "正在校验文件完整性"});
        // On disk before it is hashed: what is verified is what a power cut leaves.
        if (const Status flushed = file->flush(); !flushed)
          throw AttemptFailure{"写入失败 " + final_path.string() + ": " + flushed.message};
        const fs::path temporary = file->temporary_path();
        // Taken before hashing, so the comparison after the commit also notices a change made
        // during the hash.
        const auto hashed = identity_of(temporary);
        // An entry without digests is accepted on the length test alone.
        if (!e->md5.empty() || !e->sha256.empty()) {
          const DigestCheck check = check_file_digests(temporary, *e, s.hash_block, cancel);
          if (check.cancelled) throw AttemptFailure{"已取消"};
          // A reading error is kept apart from a mismatch: it says nothing about what the source
          // sent, so failed_check stays as it was.
          if (!check.error.empty()) throw AttemptFailure{check.error};
          if (!check.ok) {
            last_failure = source + " 文件校验失败（" + check.mismatch + " 不匹配）";
            failed_check = last_failure;
            log_failed_check(last_failure, url, *e, total, received, &check);
            continue;
          }
        }

        // The model's path is touched only now; until here a failed attempt leaves an earlier file
        // as it was.
        if (const Status committed = file->commit(); !committed)
          throw AttemptFailure{"无法替换模型文件: " + committed.message};
        // The file just hashed is the model now: recorded as verified, so the
        // ready face that follows needs no second hash of it. (The rename
        // changed only its change time.)
        if (const auto placed = identity_of(final_path);
            hashed && placed && placed->device == hashed->device && placed->inode == hashed->inode &&
            placed->size == hashed->size && placed->mtime_ns == hashed->mtime_ns)
          remember_verified(final_path, *e);
        emit({"done", received, total, 100.0, 0.0, source, "下载完成"});
        return {true, "模型已保存到 " + final_path.string()};
      } catch (const AttemptFailure& failure) {
        last_failure = source + ": " + failure.text;
      } catch (const std::exception& ex) {
        last_failure = source + ": " + ex.what();
      }
      // Thrown failures arrive here. A cancel ends the whole plan and replaces the failure text;
      // otherwise the next source is tried.
      if (cancel && cancel->is_set()) {
        emit({"cancelled", 0, expected, 0.0, 0.0, source, "已取消下载"});
        return {false, "已取消下载"};
      }
    }

    // last_failure is still empty when there was no source to try.
    std::string text = last_failure.empty() ? "全部下载源均失败" : last_failure;
    // The comparison keeps the same sentence from appearing twice when the failed check was also
    // the last failure.
    if (!failed_check.empty() && failed_check != last_failure) text = failed_check + "；" + text;
    emit({"error", 0, expected, 0.0, 0.0, "", text});
    return {false, text};
  } catch (const std::exception& ex) {
    // Exceptions inside an attempt were handled in the loop, so what arrives here failed before or
    // between attempts.
    services::error("模型下载失败", kTag, Failure::of(ex));
    return {false, std::string("模型下载失败: ") + ex.what()};
  }
}

// ---------------------------------------------------------------- process-wide

ModelStore& model_store() {
  // Built at the first call, which fixes the model folder for the rest of the process. Start-up
  // must therefore have set U2NET_HOME before anything asks for the store.
  static ModelStore store([] {
    ModelStoreSetup setup;
    // False leaves the folder uncreated, so merely asking about a model makes none; download_model
    // creates it when needed.
    setup.model_dir = resolve_model_dir(false);
    return setup;
  }());
  return store;
}

// Whichever of these forwarding functions is called first builds the store, so they share one set
// of remembered files.
std::vector<std::string> extra_sources() { return model_store().extra_sources(); }
std::vector<std::string> sources_for(std::string_view key, bool include_extra) {
  return model_store().sources_for(key, include_extra);
}
fs::path model_path(std::string_view key) { return model_store().model_path(key); }
bool is_model_ready(std::string_view key) { return model_store().is_model_ready(key); }
std::string model_size_label(std::string_view key) { return model_store().model_size_label(key); }
DownloadResult download_model(std::string_view key, const ProgressCallback& progress, const services::StopEvent* cancel) {
  return model_store().download_model(key, progress, cancel);
}

}  // namespace kelvora::background_removal

// The model download against loopback HTTPS servers, with a kilobyte model entry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/digest.hpp"
#include "platform/files/file_lock.hpp"
#include "services/logging/logger.hpp"
#include "services/net/network_failure.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "support/capture.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"
#include "stalled_name_lookup.hpp"

using namespace kelvora;
using namespace kelvora::services;
using namespace kelvora::background_removal;
using kelvora::testing::LoopbackServer;
using kelvora::testing::make_test_certificate;
using kelvora::testing::read_file_text;
using kelvora::testing::Reply;
using kelvora::testing::TempDir;
using kelvora::testing::TestCertificate;
namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 64;  // the trickle's piece

std::string model_bytes() {
  std::string s(1024, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 2654435761u) >> 11);
  return s;
}

// The records of one download, safe to read from any thread.
class Recorder {
 public:
  ProgressCallback callback() {
    return [this](const ModelDownloadProgress& p) {
      {
        std::lock_guard lk(mu_);
        records_.push_back(p);
        if (p.phase == "connecting" && p.message.rfind("正在连接", 0) == 0) {
          ++attempt_;
          bytes_ = 0;
        }
        if (p.phase == "downloading") bytes_ = p.downloaded;
      }
      cv_.notify_all();
      if (on_record) on_record(p);
    };
  }
  std::vector<background_removal::ModelDownloadProgress> records() const {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::vector<std::string> messages(const std::string& phase) const {
    std::vector<std::string> out;
    for (const auto& r : records())
      if (r.phase == phase) out.push_back(r.message);
    return out;
  }
  int attempt() const {
    std::lock_guard lk(mu_);
    return attempt_;
  }
  // Until attempt number `attempt` (from 1) has taken `n` bytes or a later one began.
  void wait_for_bytes(int attempt, uint64_t n) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(120),  // a safety net only
                 [&] { return attempt_ > attempt || (attempt_ == attempt && bytes_ >= n); });
  }
  std::function<void(const ModelDownloadProgress&)> on_record;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<background_removal::ModelDownloadProgress> records_;
  int attempt_ = 0;
  uint64_t bytes_ = 0;
};

class ModelDownload : public ::testing::Test {
 protected:
  ModelDownload() : cert(make_test_certificate(dir.path())), server(cert), model(model_bytes()) {}

  // A store over sources on the loopback server; a fake clock unless told.
  ModelStore store(std::vector<std::string> sources, std::shared_ptr<Clock> clock = nullptr,
                   const std::function<void(ModelStoreSetup&)>& adjust = {}) {
    ModelStoreSetup setup;
    setup.model_dir = dir / "models";
    setup.models = {{"u2net", ModelEntry{.fname = "u2net.onnx", .size = model.size(), .md5 = digest::md5_hex(model),
                                         .sources = std::move(sources)}}};
    setup.clock = clock ? clock : fake_clock;
    setup.http.ca_file = cert.ca_file;
    setup.http.use_environment_proxy = false;
    setup.http.packaged = false;
    setup.packaged = false;
    setup.environment = [](const char*) { return std::nullopt; };
    setup.settings.connect_timeout = 30;  // generous: no test here waits for a time-out
    setup.settings.read_timeout = 30;
    if (adjust) adjust(setup);
    return ModelStore(std::move(setup));
  }

  fs::path final_path() const { return dir / "models" / "u2net.onnx"; }
  // Files in the model folder besides the model, its record and its lock
  // file: what a download left behind (its temporary file).
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir / "models", ec)) {
      const std::string name = e.path().filename().string();
      if (name != "u2net.onnx" && name != "u2net.onnx.verify.json" && name != ".u2net.onnx.lock") out.push_back(name);
    }
    return out;
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(server.port()); }

  TempDir dir;
  TestCertificate cert;
  LoopbackServer server;
  const std::string model;
  std::shared_ptr<FakeClock> fake_clock = std::make_shared<FakeClock>();
};

}  // namespace

TEST_F(ModelDownload, EightAttemptsInTwoRoundsThenTheLastFailure) {
  std::vector<std::string> sources;
  for (int i = 1; i <= 4; ++i) {
    server.serve("/s" + std::to_string(i), Reply::status_only(404));
    sources.push_back(server.url("/s" + std::to_string(i)));
  }
  Recorder rec;
  const auto result = store(sources).download_model("u2net", rec.callback());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, host() + " 返回 HTTP 404");
  const auto connecting = rec.messages("connecting");
  ASSERT_EQ(connecting.size(), 8u);  // the probe needs 20 MB: not for this entry
  EXPECT_EQ(connecting.front(), "正在连接 " + host() + "（第 1 轮 1/8）");
  EXPECT_EQ(connecting[4], "正在连接 " + host() + "（第 2 轮 5/8）");
  EXPECT_EQ(connecting.back(), "正在连接 " + host() + "（第 2 轮 8/8）");
  const auto served = server.requests();
  ASSERT_EQ(served.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(served[i].path, "/s" + std::to_string(i % 4 + 1));
  const auto last = rec.records().back();
  EXPECT_EQ(last.phase, "error");
  EXPECT_EQ(last.message, result.message);
  EXPECT_EQ(last.total, model.size());
  EXPECT_EQ(last.source, "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(ModelDownload, RepliesThatMoveOnOrSucceed) {
  Reply chunked = Reply::bytes(model);
  chunked.send_length = false;
  Reply short_chunked = Reply::bytes(model.substr(0, 1000));
  short_chunked.send_length = false;
  Reply short_announced = Reply::bytes(model.substr(0, 1000));
  short_announced.announced_length = model.size();
  std::string tampered = model;
  tampered[7] ^= 0x40;

  struct Case {
    const char* what;
    std::vector<Reply> replies;  // one source per reply
    bool ok;
    std::string message;         // "" for success; {host} stands for the server
    uint64_t total_seen;         // `total` of the first "downloading" record (0: none expected)
  };
  const Case cases[] = {
      {"404 moves on, 206 is accepted", {Reply::status_only(404), Reply::bytes(model, 206)}, true, "", model.size()},
      {"no length: the table size is the total", {chunked}, true, "", model.size()},
      {"chunked and short", {short_chunked}, false, "{host} 下载不完整（1000/1024 字节）", model.size()},
      {"announced and short", {short_announced}, false, "{host} 下载不完整（1000/1024 字节）", model.size()},
      {"wrong bytes", {Reply::bytes(tampered)}, false, "{host} 文件校验失败（md5 不匹配）", model.size()},
      {"500", {Reply::bytes("oops", 500)}, false, "{host} 返回 HTTP 500", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "models");
    fs::create_directories(dir / "models");
    // An old, broken model lies in the folder: only a verified download replaces it.
    const std::string old_model = "an old broken model";
    std::ofstream(final_path(), std::ios::binary) << old_model;
    std::vector<std::string> sources;
    for (const Reply& r : c.replies) {
      const std::string path = "/case" + std::to_string(++n);
      server.serve(path, r);
      sources.push_back(server.url(path));
    }
    Recorder rec;
    const auto result = store(sources).download_model("u2net", rec.callback());
    EXPECT_EQ(result.ok, c.ok);
    std::string message = c.message;
    if (auto at = message.find("{host}"); at != std::string::npos) message.replace(at, 6, host());
    if (c.ok) {
      EXPECT_EQ(result.message, "模型已保存到 " + final_path().string());
      EXPECT_EQ(read_file_text(final_path()), model);
      EXPECT_EQ(rec.records().back().phase, "done");
      EXPECT_EQ(rec.records().back().message, "下载完成");
      EXPECT_EQ(rec.messages("verifying"), std::vector<std::string>{"正在校验文件完整性"});
    } else {
      EXPECT_EQ(result.message, message);
      EXPECT_EQ(read_file_text(final_path()), old_model);
    }
    for (const auto& r : rec.records()) {
      if (r.phase != "downloading") continue;
      EXPECT_EQ(r.total, c.total_seen);
      EXPECT_EQ(r.source, host());
      EXPECT_EQ(r.message, "正在下载模型");
      break;
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// A source that sends a body failing its size or digest check is said even
// when a later source fails in another way: the final text keeps the check's
// failure in front of the last one (before, only the last was said, and a
// wrong file sent by a reachable source hid behind an unreachable one), and
// the log has a line for each failed check, with the sizes and digests
// expected and received.
TEST_F(ModelDownload, AFailedCheckIsSaidAndLoggedWhateverFailsAfterIt) {
  std::string tampered = model;
  tampered[7] ^= 0x40;
  Reply short_announced = Reply::bytes(model.substr(0, 1000));
  short_announced.announced_length = model.size();
  const std::string unreachable = "https://127.0.0.1:9/u2net.onnx";
  const std::string refused_words = network_failure_text(NetworkFailure::Unreachable);

  struct Case {
    const char* what;
    std::vector<std::optional<Reply>> replies;  // one source per reply; none: the unreachable address
    std::string message;                        // {host} stands for the server
    std::vector<std::string> logged;            // what each failed check's log line holds ({host} too)
  };
  const std::string size = std::to_string(model.size());
  const std::string want_md5 = "expected_md5=" + digest::md5_hex(model);
  const std::string got_md5 = "received_md5=" + digest::md5_hex(tampered);
  const std::string wrong = "{host} 文件校验失败（md5 不匹配）";
  const std::string cut = "{host} 下载不完整（1000/1024 字节）";
  const Case cases[] = {
      {"wrong bytes, then an unreachable source",
       {Reply::bytes(tampered), std::nullopt},
       wrong + "；127.0.0.1:9: " + refused_words,
       {wrong, "expected_size=" + size, "received_size=" + size, want_md5, got_md5}},
      {"wrong bytes, then a refusing source",
       {Reply::bytes(tampered), Reply::status_only(404)},
       wrong + "；{host} 返回 HTTP 404",
       {wrong, want_md5, got_md5}},
      {"a short body, then a refusing source",
       {short_announced, Reply::status_only(404)},
       cut + "；{host} 返回 HTTP 404",
       {cut, "expected_size=" + size, "received_size=1000", want_md5, "received_md5=-"}},
      {"a refusing source, then wrong bytes", {Reply::status_only(404), Reply::bytes(tampered)}, wrong, {wrong}},
  };
  auto with_host = [&](std::string text) {
    for (auto at = text.find("{host}"); at != std::string::npos; at = text.find("{host}")) text.replace(at, 6, host());
    return text;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "models");
    std::vector<std::string> sources;
    for (const auto& r : c.replies) {
      if (!r) {
        sources.push_back(unreachable);
        continue;
      }
      const std::string path = "/checked" + std::to_string(++n);
      server.serve(path, *r);
      sources.push_back(server.url(path));
    }
    kelvora::testing::CapturedStream log;
    logger().set_stream(log.get());
    Recorder rec;
    const auto result = store(sources).download_model("u2net", rec.callback());
    logger().set_stream(nullptr);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, with_host(c.message));
    EXPECT_EQ(rec.records().back().phase, "error");
    EXPECT_EQ(rec.records().back().message, result.message);
    // Two rounds: each failed check is logged, both times.
    std::vector<std::string> check_lines;
    std::istringstream lines(log.text());
    for (std::string line; std::getline(lines, line);)
      if (line.find(with_host(c.logged.front())) != std::string::npos) check_lines.push_back(line);
    ASSERT_EQ(check_lines.size(), 2u) << log.text();
    for (const auto& line : check_lines)
      for (const auto& part : c.logged) EXPECT_NE(line.find(with_host(part)), std::string::npos) << part << "\n" << line;
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

TEST_F(ModelDownload, ATrickleIsDroppedOnEveryAttemptButTheLast) {
  Recorder rec;
  // Each piece after the first waits until the client took the one before, then
  // three seconds pass on the store's clock: the average falls to 21 B/s.
  auto trickle = [&](const kelvora::testing::ServedRequest&) {
    Reply r = Reply::bytes(model);
    r.piece_size = kPiece;
    const int attempt = rec.attempt();
    r.before_piece = [&rec, attempt, clock = fake_clock](size_t i) {
      if (i == 0) return;
      rec.wait_for_bytes(attempt, i * kPiece);
      if (rec.attempt() == attempt) clock->advance(3.0);
    };
    return r;
  };
  server.on_get("/a", trickle);
  server.on_get("/b", trickle);
  const auto result = store({server.url("/a"), server.url("/b")}).download_model("u2net", rec.callback());
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(read_file_text(final_path()), model);
  EXPECT_EQ(server.request_count("/a"), 2u);
  EXPECT_EQ(server.request_count("/b"), 2u);
  // Three slow stops: each attempt but the last ended after its third piece (9 s, 192 bytes).
  size_t dropped_at = 0, largest_seen = 0;
  for (const auto& r : rec.records()) {
    if (r.phase == "connecting" && r.message.rfind("正在连接", 0) == 0) {
      if (largest_seen) dropped_at += largest_seen == 4 * kPiece;
      largest_seen = 0;
    }
    if (r.phase == "downloading") largest_seen = std::max<size_t>(largest_seen, r.downloaded);
  }
  EXPECT_EQ(dropped_at, 3u);
  EXPECT_EQ(largest_seen, model.size());  // the last attempt ran to the end, far slower still
}

TEST_F(ModelDownload, CancelWhileHashingLeavesNoTemporaryFile) {
  server.serve("/m", Reply::bytes(model));
  StopEvent cancel;
  Recorder rec;
  rec.on_record = [&](const ModelDownloadProgress& p) {
    if (p.phase == "verifying") cancel.set();
  };
  const auto result = store({server.url("/m")}).download_model("u2net", rec.callback(), &cancel);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "已取消下载");
  const auto last = rec.records().back();
  EXPECT_EQ(last.phase, "cancelled");
  EXPECT_EQ(last.message, "已取消下载");
  EXPECT_EQ(last.source, host());
  EXPECT_EQ(last.downloaded, 0u);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(ModelDownload, AForeignCertificateOrARedirectToHttpFails) {
  LoopbackServer plain;
  plain.serve("/m", Reply::bytes(model));
  server.serve("/down", Reply::redirect(plain.url("/m")));
  TempDir other;
  const TestCertificate foreign_cert = make_test_certificate(other.path());
  LoopbackServer foreign(foreign_cert);
  foreign.serve("/m", Reply::bytes(model));

  const auto redirected = store({server.url("/down")}).download_model("u2net");
  EXPECT_FALSE(redirected.ok);
  EXPECT_EQ(redirected.message.rfind(host() + ": ", 0), 0u) << redirected.message;
  EXPECT_EQ(plain.request_count(), 0u);

  const auto untrusted = store({foreign.url("/m")}).download_model("u2net");
  EXPECT_FALSE(untrusted.ok);
  EXPECT_EQ(untrusted.message.rfind("127.0.0.1:" + std::to_string(foreign.port()) + ": ", 0), 0u)
      << untrusted.message;
  EXPECT_EQ(foreign.request_count(), 0u);
  EXPECT_FALSE(fs::exists(final_path()));
}

TEST_F(ModelDownload, ASecondDownloadMeanwhileIsRefusedAndTouchesNothing) {
  // The first download takes one piece and then waits for the test.
  Reply held = Reply::bytes(model);
  held.piece_size = 512;
  std::mutex mu;
  std::condition_variable cv;
  bool go_on = false;
  held.before_piece = [&](size_t i) {
    if (i == 0) return;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return go_on; });
  };
  server.serve("/m", held);
  const ModelStore first_store = store({server.url("/m")});
  Recorder first_rec;
  background_removal::DownloadResult first;
  std::thread worker([&] { first = first_store.download_model("u2net", first_rec.callback()); });
  first_rec.wait_for_bytes(1, 512);
  const auto writing = leftovers();  // the first download's temporary file
  ASSERT_EQ(writing.size(), 1u);
  const fs::path temporary = dir / "models" / writing[0];
  const std::string part_before = read_file_text(temporary);

  // Another store over the same folder: the refusal holds for the whole process.
  Recorder second_rec;
  const auto second = store({server.url("/m")}).download_model(" u2net", second_rec.callback());
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.message, "模型正在下载中，请稍后再试");
  const auto refused = second_rec.records();
  EXPECT_EQ(refused.size(), 1u);
  if (!refused.empty()) {
    EXPECT_EQ(refused[0].phase, "error");
    EXPECT_EQ(refused[0].message, second.message);
  }
  EXPECT_EQ(leftovers(), writing);
  EXPECT_EQ(read_file_text(temporary), part_before);
  EXPECT_EQ(server.request_count("/m"), 1u);

  {
    std::lock_guard lk(mu);
    go_on = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_TRUE(first.ok) << first.message;
  EXPECT_EQ(read_file_text(final_path()), model);
  // Once it ended, the model is there and a new call says so.
  Recorder third;
  const auto again = first_store.download_model("u2net", third.callback());
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.message, "模型已存在，无需下载");
  EXPECT_EQ(third.records().at(0).message, "模型已存在");
}

// Another window holds the model folder's lock while it downloads: this
// download says so and waits, on its own thread, until the other is done
// (the model is then there and nothing is fetched) or the user cancels
// while the other still holds it.
TEST_F(ModelDownload, ADownloadInAnotherWindowIsWaitedFor) {
  struct Case {
    const char* what;
    bool other_finishes;  // else the user cancels the wait
    bool ok;
    std::string message, last_phase, last_message;
  };
  const Case cases[] = {
      {"the other window finishes", true, true, "模型已存在，无需下载", "done", "模型已存在"},
      {"the user cancels", false, false, "已取消下载", "cancelled", "已取消下载"},
  };
  server.serve("/m", Reply::bytes(model));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir / "models");
    fs::create_directories(dir / "models");
    const ModelStore waiting_store = store({server.url("/m")});
    platform::FileLock other_window;
    ASSERT_EQ(other_window.try_lock(waiting_store.download_lock_path("u2net")), platform::FileLock::Outcome::locked);
    Recorder rec;
    StopEvent said_waiting, cancel;
    rec.on_record = [&](const ModelDownloadProgress& p) {
      if (p.phase == "waiting") said_waiting.set();
    };
    auto running =
        std::async(std::launch::async, [&] { return waiting_store.download_model("u2net", rec.callback(), &cancel); });
    ASSERT_TRUE(said_waiting.wait_for(120)) << "no word of the other window";  // a safety net only
    if (c.other_finishes) {
      std::ofstream(final_path(), std::ios::binary) << model;
      other_window.unlock();
    } else {
      cancel.set();
    }
    ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const DownloadResult result = running.get();
    EXPECT_EQ(result.ok, c.ok);
    EXPECT_EQ(result.message, c.message);
    const auto records = rec.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].phase, "waiting");
    EXPECT_EQ(records[0].message, "另一个窗口正在下载模型…");
    EXPECT_EQ(records[0].total, model.size());
    EXPECT_EQ(records[0].source, "");
    EXPECT_EQ(records[1].phase, c.last_phase);
    EXPECT_EQ(records[1].message, c.last_message);
    EXPECT_EQ(server.request_count("/m"), 0u);
    EXPECT_EQ(fs::exists(final_path()), c.other_finishes);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

TEST_F(ModelDownload, UnknownKeysAreRefusedWithoutRecords) {
  Recorder rec;
  const auto result = store({}).download_model("u2netp", rec.callback());
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "未知模型: u2netp");
  EXPECT_TRUE(rec.records().empty());
}

TEST_F(ModelDownload, TheProbeOrdersFastestFirstUnmeasuredLast) {
  const std::string probe_body(262144, 'p');
  // 4 KB with a pause: below 14 KB/s, while the fast source would have to take
  // 19 s for its 256 KB to be as slow (a probe is waited for 5 s).
  Reply slow = Reply::bytes(std::string(4096, 's'), 206);
  slow.piece_size = 2048;
  slow.pause_seconds = 0.3;
  Reply stalled = Reply::bytes(probe_body, 206);
  stalled.stall = Reply::Stall::AfterHeaders;
  server.serve("/missing", Reply::status_only(404));
  server.serve("/slow", slow);
  server.serve("/fast", Reply::bytes(probe_body, 206));
  server.serve("/stalled", stalled);
  const std::vector<std::string> sources = {server.url("/missing"), server.url("/slow"), server.url("/fast"),
                                            server.url("/stalled")};
  // The stalled source sends its headers and then nothing: once every probe
  // reached the server it is let go, and its reply ends short of its body,
  // so it is never measured, whenever that happens.
  const size_t before = server.request_count();
  std::thread release([&] {
    server.wait_for_requests(before + sources.size());
    server.release_stalls();
  });
  const auto ordered = [&] {
    background_removal::ModelStoreSetup quick;  // the real clock
    quick.model_dir = dir / "models";
    quick.http.ca_file = cert.ca_file;
    quick.http.use_environment_proxy = false;
    // Every probe is waited for until it ends, however loaded the machine (a
    // TLS handshake on a busy machine may outlast the 3 s of a real probe):
    // the measured order is the one this test checks. (Cutting waits short
    // is the next test.)
    quick.settings.probe_timeout = 120;
    quick.settings.probe_wait_margin = 600;
    return background_removal::ModelStore(std::move(quick)).order_sources_by_speed(sources, 262144);
  }();
  release.join();
  EXPECT_EQ(ordered, (std::vector<std::string>{server.url("/fast"), server.url("/slow"), server.url("/missing"),
                                                server.url("/stalled")}));
  for (const auto& r : server.requests()) EXPECT_EQ(r.header("Range"), "bytes=0-262143");
}

TEST_F(ModelDownload, ProbesAreStoppedAndJoinedBeforeTheOrderIsReturned) {
  Reply stalled = Reply::bytes("x", 206);
  stalled.stall = Reply::Stall::BeforeHeaders;
  server.serve("/stalled", stalled);
  server.serve("/fast", Reply::bytes(std::string(1000, 'f'), 206));
  background_removal::ModelStoreSetup setup;
  setup.model_dir = dir / "models";
  setup.http.ca_file = cert.ca_file;
  setup.http.use_environment_proxy = false;
  setup.settings.probe_timeout = 120;       // a probe left alone would hang on for two minutes
  setup.settings.probe_wait_margin = -115;  // but is waited for 5 s only
  const ModelStore quick(std::move(setup));
  const auto t = std::chrono::steady_clock::now();
  const auto ordered = quick.order_sources_by_speed({server.url("/fast"), server.url("/stalled")}, 1000);
  // Returning well before the stalled probe's own time-out means it was stopped and joined.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), 60.0);
  EXPECT_EQ(ordered.size(), 2u);
}

// Where a running download is held when the user cancels. However long the
// hold would last, the cancel ends the download while it is still in place.
struct HeldDownloadCase {
  const char* name;
  enum class Hold { before_headers, after_headers, mid_body, name_lookup, probing } hold;
};

void PrintTo(const HeldDownloadCase& c, std::ostream* out) { *out << c.name; }

class HeldDownload : public ModelDownload, public ::testing::WithParamInterface<HeldDownloadCase> {};

TEST_P(HeldDownload, CancelEndsItWhileTheHoldLasts) {
  using Hold = HeldDownloadCase::Hold;
  const Hold hold = GetParam().hold;
  std::optional<kelvora::testing::StalledLookups> lookups;
  // The mid-body hold, shared with the server's thread, which may still send
  // pieces after this test's body has ended: it ends once the test is done,
  // whichever way the body is left.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool let_go = false;
    void open() {
      {
        std::lock_guard lk(mu);
        let_go = true;
      }
      cv.notify_all();
    }
  };
  const auto gate = std::make_shared<Gate>();
  struct OpenAtEnd {
    std::shared_ptr<Gate> gate;
    ~OpenAtEnd() { gate->open(); }
  } open_at_end{gate};
  std::vector<std::string> sources;
  Recorder rec;
  if (hold == Hold::name_lookup) {
    lookups.emplace();
    sources = {"https://model.stall.invalid/m"};
  } else {
    Reply reply = Reply::bytes(model, hold == Hold::probing ? 206 : 200);
    if (hold == Hold::before_headers || hold == Hold::probing) reply.stall = Reply::Stall::BeforeHeaders;
    if (hold == Hold::after_headers) reply.stall = Reply::Stall::AfterHeaders;
    if (hold == Hold::mid_body) {
      reply.piece_size = 256;
      reply.before_piece = [gate](size_t i) {
        if (i == 0) return;
        std::unique_lock lk(gate->mu);
        gate->cv.wait(lk, [&] { return gate->let_go; });
      };
    }
    server.serve("/a", reply);
    server.serve("/b", reply);
    sources = {server.url("/a")};
    if (hold == Hold::probing) sources.push_back(server.url("/b"));
  }
  // Every time-out far beyond the test's own patience: only the cancel can end it.
  const ModelStore held_store = store(sources, nullptr, [](ModelStoreSetup& setup) {
    setup.settings.connect_timeout = 3600;
    setup.settings.read_timeout = 3600;
    setup.settings.probe_timeout = 3600;
    setup.settings.probe_wait_margin = 0;
    setup.settings.probe_min_size = 0;
  });
  StopEvent cancel;
  auto running = std::async(std::launch::async, [&] { return held_store.download_model("u2net", rec.callback(), &cancel); });

  switch (hold) {
    case Hold::name_lookup: ASSERT_TRUE(lookups->wait_for_lookups(1)); break;
    case Hold::probing: ASSERT_TRUE(server.wait_for_requests(2)); break;
    case Hold::mid_body: rec.wait_for_bytes(1, 256); break;
    default: ASSERT_TRUE(server.wait_for_requests(1)); break;
  }
  cancel.set();
  // A safety net, far above the second the user is promised: a download that
  // ignores the cancel is still held here and fails the test.
  const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the cancel did not end a download held " << GetParam().name;
  gate->open();
  server.release_stalls();
  lookups.reset();
  const DownloadResult result = running.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.message, "已取消下载");
  EXPECT_EQ(rec.records().back().phase, "cancelled");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(final_path()));
}

INSTANTIATE_TEST_SUITE_P(
    Holds, HeldDownload,
    ::testing::Values(HeldDownloadCase{"before_headers", HeldDownloadCase::Hold::before_headers},
                      HeldDownloadCase{"after_headers", HeldDownloadCase::Hold::after_headers},
                      HeldDownloadCase{"mid_body", HeldDownloadCase::Hold::mid_body},
                      HeldDownloadCase{"name_lookup", HeldDownloadCase::Hold::name_lookup},
                      HeldDownloadCase{"probing", HeldDownloadCase::Hold::probing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelDownload, AFinishedDownloadIsReadyWithoutASecondHash) {
  server.serve("/m", Reply::bytes(model));
  std::atomic<int> readiness_hashes{0};
  const ModelStore downloading = store({server.url("/m")}, nullptr, [&](ModelStoreSetup& setup) {
    setup.before_readiness_hash = [&] { readiness_hashes.fetch_add(1); };
  });
  const auto result = downloading.download_model("u2net", {});
  ASSERT_TRUE(result.ok) << result.message;
  // What the panel asks for its ready face: answered from the record, no hash.
  EXPECT_EQ(downloading.readiness_without_hashing("u2net"), std::optional<bool>(true));
  EXPECT_TRUE(downloading.is_model_ready("u2net"));
  EXPECT_EQ(readiness_hashes.load(), 0);
  EXPECT_EQ(downloading.readiness_hashes(), 0u);
  fs::path record = final_path();
  record += ".verify.json";
  EXPECT_TRUE(fs::exists(record));
  // The record follows the file: a file changed afterwards is hashed again, and refused.
  {
    std::ofstream(final_path(), std::ios::binary | std::ios::trunc) << std::string(model.size(), 'x');
  }
  EXPECT_FALSE(downloading.is_model_ready("u2net"));
  EXPECT_EQ(readiness_hashes.load(), 1);
}

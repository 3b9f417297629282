// Requests that carry bodies, the switches a caller sets per request (total
// time-out, no redirects, no proxy, trust anchors in memory, verification in a
// source run), and the refusal on the UI thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/clock.hpp"
#include "services/threads/call_marshaller.hpp"
#include "services/net/http_client.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace http = kelvora::services::http;
using kelvora::testing::LoopbackServer;
using kelvora::testing::make_test_certificate;
using kelvora::testing::Reply;
using kelvora::testing::TempDir;
using kelvora::testing::TestCertificate;

namespace {

// An HTTPS loopback server and client options that trust it.
struct Loopback {
  TempDir dir;
  TestCertificate cert = make_test_certificate(dir.path());
  LoopbackServer https{cert};
  http::ClientOptions options = [this] {
    http::ClientOptions o;
    o.ca_file = cert.ca_file;
    o.use_environment_proxy = false;
    o.packaged = false;
    return o;
  }();

  http::Request get(std::string_view path) const {
    http::Request r;
    r.url = https.url(path);
    r.connect_timeout = 5;
    r.read_timeout = 5;
    return r;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int dead_port() {
  LoopbackServer gone;
  return gone.port();
}

}  // namespace

TEST(HttpClient, PostsJsonAndMultipartFormsAsSent) {
  Loopback lb;
  Reply created = Reply::bytes(R"({"code":200})");
  created.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  lb.https.serve_post("/api/items", created);
  http::HttpClient client(lb.options);

  http::Request json = http::Request::post_json(lb.https.url("/api/items?x=1"), R"({"名称":"值","n":2})");
  json.headers.push_back({"X-API-Key", "client-id"});
  const auto answer = client.fetch(json);
  ASSERT_TRUE(answer.outcome.ok()) << answer.outcome.error_text;
  EXPECT_EQ(answer.outcome.response.status, 200);
  EXPECT_EQ(answer.body, R"({"code":200})");
  EXPECT_EQ(answer.outcome.response.content_type(), "application/json; charset=utf-8");

  const std::string file_bytes(300000, 'f');  // larger than one read buffer: streamed from disk
  const auto file = lb.dir / "shot.png";
  std::ofstream(file, std::ios::binary) << file_bytes;
  http::Request form;
  form.method = http::Method::Post;
  form.url = lb.https.url("/api/items");
  form.form = {{.name = "content", .data = "内容"},
               {.name = "image", .file = file, .content_type = "image/png"},
               {.name = "note", .data = "x", .filename = "note.txt"}};
  ASSERT_TRUE(client.fetch(form).outcome.ok());

  const auto served = lb.https.requests();
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].method, "POST");
  EXPECT_EQ(served[0].target, "/api/items?x=1");
  EXPECT_EQ(served[0].body, R"({"名称":"值","n":2})");
  EXPECT_EQ(served[0].header("Content-Type"), "application/json");
  EXPECT_EQ(served[0].header("X-API-Key"), "client-id");
  EXPECT_EQ(served[0].header("Expect"), "");

  ASSERT_EQ(served[1].parts.size(), 3u);
  std::map<std::string, kelvora::testing::ServedPart> parts;
  for (const auto& p : served[1].parts) parts[p.name] = p;
  EXPECT_EQ(parts["content"].content, "内容");
  EXPECT_EQ(parts["image"].content, file_bytes);
  EXPECT_EQ(parts["image"].filename, "shot.png");
  EXPECT_EQ(parts["image"].content_type, "image/png");
  EXPECT_EQ(parts["note"].filename, "note.txt");
}

TEST(HttpClient, PerRequestLimitsEndExchangesAsFailures) {
  Loopback lb;
  LoopbackServer twin;  // plain HTTP: a redirect there must never be followed
  twin.serve("/page", Reply::bytes("plain"));
  lb.https.serve("/page", Reply::bytes("secure"));
  lb.https.serve("/to-https", Reply::redirect(lb.https.url("/page")));
  lb.https.serve("/to-http", Reply::redirect(twin.url("/page")));
  lb.https.serve("/big", Reply::bytes(std::string(2u << 20, 'b')));
  http::HttpClient client(lb.options);

  struct Case {
    const char* what;
    const char* path;
    int max_redirects;
    http::ErrorKind error;
    std::string body;
  };
  const Case cases[] = {
      {"redirect to https followed", "/to-https", 3, http::ErrorKind::None, "secure"},
      {"redirect to http refused", "/to-http", 3, http::ErrorKind::RefusedAddress, ""},
      {"no redirect allowed: a failure, not content", "/to-https", 0, http::ErrorKind::Redirect, ""},
      {"body above 1 MiB", "/big", 3, http::ErrorKind::Aborted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = lb.get(c.path);
    r.max_redirects = c.max_redirects;
    const auto fetched = client.fetch(r, 1u << 20);
    EXPECT_EQ(fetched.outcome.error, c.error) << fetched.outcome.error_text;
    if (c.error == http::ErrorKind::None) {
      EXPECT_EQ(fetched.body, c.body);
    }
  }
  EXPECT_EQ(twin.request_count(), 0u);
}

TEST(HttpClient, EnvironmentProxiesAreIgnoredWhenAskedTo) {
  // Set before any server thread starts; removed after they end.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(dead_port());
  setenv("https_proxy", proxy.c_str(), 1);
  setenv("ALL_PROXY", proxy.c_str(), 1);
  {
    Loopback lb;
    lb.https.serve("/page", Reply::bytes("direct"));
    const auto direct = http::HttpClient(lb.options).fetch(lb.get("/page"));
    EXPECT_TRUE(direct.outcome.ok()) << direct.outcome.error_text;
    EXPECT_EQ(direct.body, "direct");

    // The variables do reach a client that uses them: it fails at the dead proxy.
    http::ClientOptions with_proxy = lb.options;
    with_proxy.use_environment_proxy = true;
    const auto proxied = http::HttpClient(with_proxy).fetch(lb.get("/page"));
    EXPECT_FALSE(proxied.outcome.ok());
    EXPECT_EQ(lb.https.request_count(), 1u);
  }
  unsetenv("https_proxy");
  unsetenv("ALL_PROXY");
}

TEST(HttpClient, TrustComesFromMemoryOrIsSwitchedOffOnlyInASourceRun) {
  Loopback lb;
  lb.https.serve("/page", Reply::bytes("ok"));
  std::ifstream ca(lb.cert.ca_file, std::ios::binary);
  const std::string ca_pem((std::istreambuf_iterator<char>(ca)), std::istreambuf_iterator<char>());

  http::ClientOptions in_memory = lb.options;
  in_memory.ca_file.clear();
  in_memory.ca_pem = ca_pem;
  EXPECT_TRUE(http::HttpClient(in_memory).fetch(lb.get("/page")).outcome.ok());

  http::ClientOptions untrusted = lb.options;
  untrusted.ca_file.clear();
  EXPECT_EQ(http::HttpClient(untrusted).fetch(lb.get("/page")).outcome.error, http::ErrorKind::Tls);

  http::ClientOptions unverified = untrusted;
  unverified.verify_tls = false;
  const auto outcome = http::HttpClient(unverified).fetch(lb.get("/page")).outcome;
#ifdef KELVORA_PACKAGED
  EXPECT_EQ(outcome.error, http::ErrorKind::Tls);
#else
  EXPECT_TRUE(outcome.ok()) << outcome.error_text;
#endif
}

// The total time-out ends a request the server never answers, long before the
// read time-out would, and a stop asked for while the server is silent ends
// the request at the client's next look at it: the loop keeps asking while
// nothing arrives and leaves at the first answer that says stop. (No bound on
// the wall time: a loaded machine stretches it; which time-out ended the
// request and how often the stop was asked tell the behaviour.)
TEST(HttpClient, AStalledServerEndsAtTheTotalTimeOutAndAStopIsPrompt) {
  Loopback lb;
  Reply stalled = Reply::status_only(200);
  stalled.stall = Reply::Stall::BeforeHeaders;
  lb.https.serve("/stall", stalled);
  http::HttpClient client(lb.options);

  http::Request r = lb.get("/stall");
  r.read_timeout = 30;
  r.total_timeout = 1.0;
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = client.stream(r);
  const double took = seconds_since(started);
  EXPECT_EQ(timed_out.error, http::ErrorKind::Timeout) << timed_out.error_text;
  EXPECT_EQ(timed_out.error_text, "请求超时（1 秒）");
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, r.read_timeout);

  std::atomic<bool> stop{false}, ended{false};
  std::atomic<int> asked_before_stop{0}, asked_after_stop{0};
  const size_t seen = lb.https.request_count();
  std::thread stopper([&] {
    lb.https.wait_for_requests(seen + 1);
    // The request is at the server, which stays silent: the client keeps asking.
    while (asked_before_stop.load() < 3 && !ended.load()) std::this_thread::yield();
    stop = true;
  });
  http::Request silent = lb.get("/stall");
  silent.read_timeout = 30;
  const auto stopped = client.stream(silent, {.should_abort = [&] {
                                                if (stop.load()) {
                                                  ++asked_after_stop;
                                                  return true;
                                                }
                                                ++asked_before_stop;
                                                return false;
                                              }});
  ended = true;
  stopper.join();
  EXPECT_EQ(stopped.error, http::ErrorKind::Aborted) << stopped.error_text;
  EXPECT_EQ(asked_after_stop.load(), 1);
}

TEST(HttpClient, ARequestOnTheUiThreadNeverReachesTheServer) {
  Loopback lb;
  lb.https.serve("/page", Reply::bytes("ok"));
  auto clock = std::make_shared<kelvora::FakeClock>();
  auto marshaller = std::make_shared<kelvora::services::ThreadSafeCallMarshaller>(
      std::make_shared<kelvora::ManualTimerHost>(clock), clock);
  marshaller->start();  // this thread is now the UI thread
  kelvora::services::set_default_marshaller(marshaller);
  http::HttpClient client(lb.options);

  const auto refused = client.fetch(lb.get("/page"));
  http::HttpClient::Fetched from_worker;
  std::thread worker([&] { from_worker = client.fetch(lb.get("/page")); });
  worker.join();
  kelvora::services::set_default_marshaller(nullptr);
  marshaller->stop();

  EXPECT_EQ(refused.outcome.error, http::ErrorKind::WrongThread);
  EXPECT_FALSE(refused.outcome.error_text.empty());
  EXPECT_TRUE(from_worker.outcome.ok()) << from_worker.outcome.error_text;
  EXPECT_EQ(lb.https.request_count(), 1u);  // the worker's only
}

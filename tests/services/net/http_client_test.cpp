/*
 * Runs the HTTP client against real loopback servers and checks what it hands back, what it sends
 * and what it refuses to send. The fixture starts an HTTPS server with a test certificate and
 * prepares client options that trust it; a test scripts replies by path, streams or fetches them,
 * and checks the outcome. Handlers passed to stream() see the response first and then the chunks,
 * and a false from either ends the exchange. The servers' request logs show whether a refusal came
 * before anything was sent.
 */
#include "services/net/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services::http;
using kelvora::testing::LoopbackServer;
using kelvora::testing::make_test_certificate;
using kelvora::testing::Reply;
using kelvora::testing::TempDir;
using kelvora::testing::TestCertificate;

namespace {

// Members are built in declaration order, and the constructor relies on it: dir must exist before
// cert is made in it, and cert before https is started with it.
class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() : cert(make_test_certificate(dir.path())), https(cert) {
    options.ca_file = cert.ca_file;
    // A proxy set in the environment could otherwise take the loopback requests away from the test
    // servers.
    options.use_environment_proxy = false;
    // Plain http is refused in packaged mode, and several tests need it.
    options.packaged = false;
  }

  Request get(const std::string& url) {
    Request r;
    r.url = url;
    r.connect_timeout = 30;  // generous: only the tests of time-outs set short ones
    r.read_timeout = 30;
    return r;
  }

  TempDir dir;
  TestCertificate cert;
  LoopbackServer https;
  ClientOptions options;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST_F(HttpClientTest, StreamsAVerifiedHttpsBodyInChunksAndSendsTheRange) {
  std::string body(200000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, so a client that
  // treated the body as text would fail the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = char(i * 7);
  https.serve("/file", Reply::bytes(body, 206));
  HttpClient client(options);
  Request request = get(https.url("/file"));
  // Both ends are inclusive, so this asks for 262144 bytes, more than the 200000 stored; the
  // length to expect is that of the reply, not of the range.
  request.range = ByteRange{0, 262143};
  request.chunk_size = 4096;
  request.headers.push_back({"X-Probe", "1"});

  std::string received;
  size_t largest_chunk = 0;
  Response seen;
  const Outcome out = client.stream(request, {.on_response = [&](const Response& r) {
                                                seen = r;
                                                return true;
                                              },
                                              .on_chunk = [&](std::span<const char> c) {
                                                largest_chunk = std::max(largest_chunk, c.size());
                                                received.append(c.data(), c.size());
                                                return true;
                                              }});
  ASSERT_TRUE(out.ok()) << out.error_text;
  EXPECT_EQ(seen.status, 206);
  ASSERT_TRUE(seen.content_length.has_value());
  EXPECT_EQ(*seen.content_length, body.size());
  EXPECT_EQ(received, body);
  EXPECT_EQ(out.body_bytes, body.size());
  EXPECT_LE(largest_chunk, 4096u);
  ASSERT_EQ(https.request_count("/file"), 1u);
  const auto served = https.requests().front();
  EXPECT_EQ(served.header("Range"), "bytes=0-262143");
  EXPECT_EQ(served.header("X-Probe"), "1");
  EXPECT_EQ(served.header("Accept-Encoding"), "");  // the body arrives as stored
  EXPECT_EQ(served.header("User-Agent").rfind("Kelvora/", 0), 0u);
}

TEST_F(HttpClientTest, ResponsesWithoutLengthOrShortOfItAreToldApart) {
  struct Case {
    const char* what;
    Reply reply;
    ErrorKind error;
    bool has_length;
    size_t bytes;
  };
  Reply chunked = Reply::bytes(std::string(5000, 'c'));
  chunked.send_length = false;
  chunked.piece_size = 1000;
  Reply short_body = Reply::bytes(std::string(3000, 's'));
  short_body.announced_length = 8000;
  // In the second row 3000 bytes arrive although 8000 were announced: the handler still gets them,
  // and the error says the body is unfinished. A 404 is a finished exchange, so callers must check
  // the status themselves.
  const Case cases[] = {
      {"chunked, no Content-Length", chunked, ErrorKind::None, false, 5000},
      {"ends short of its length", short_body, ErrorKind::Incomplete, true, 3000},
      {"404 is an exchange, not an error", Reply::bytes("gone", 404), ErrorKind::None, true, 4},
  };
  HttpClient client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    https.serve("/c", c.reply);
    uint64_t bytes = 0;
    std::optional<uint64_t> length;
    const Outcome out = client.stream(get(https.url("/c")), {.on_response = [&](const Response& r) {
                                                               length = r.content_length;
                                                               return true;
                                                             },
                                                             .on_chunk = [&](std::span<const char> b) {
                                                               bytes += b.size();
                                                               return true;
                                                             }});
    EXPECT_EQ(out.error, c.error) << out.error_text;
    EXPECT_EQ(length.has_value(), c.has_length);
    EXPECT_EQ(bytes, c.bytes);
  }
}

TEST_F(HttpClientTest, RefusedAddressesSendNothing) {
  LoopbackServer plain;
  plain.serve("/x", Reply::bytes("x"));
  struct Case {
    const char* what;
    std::string url;
    bool packaged;
  };
  // The refused addresses point at a server that is listening, so a request count of zero means
  // nothing was sent, not that nobody was there.
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());
  const Case cases[] = {
      {"ftp", "ftp://" + host + "/x", false},
      {"user and password", "http://user:pw@" + host + "/x", false},
      {"blank inside", "http://" + host + "/a b", false},
      {"http in the packaged build", "http://" + host + "/x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions o = options;
    o.packaged = c.packaged;
    const Outcome out = HttpClient(o).stream(get(c.url));
    EXPECT_EQ(out.error, ErrorKind::RefusedAddress);
  }
  EXPECT_EQ(plain.request_count(), 0u);
  // The same http address is fine in a source run.
  EXPECT_TRUE(HttpClient(options).stream(get(plain.url("/x"))).ok());
}

TEST_F(HttpClientTest, RedirectsAreFollowedOnlyToHttps) {
  LoopbackServer plain;
  plain.serve("/model", Reply::bytes("over http"));
  https.serve("/model", Reply::bytes("over https"));
  https.serve("/to-https", Reply::redirect(https.url("/model")));
  https.serve("/relative", Reply::redirect("/model", 301));
  https.serve("/to-http", Reply::redirect(plain.url("/model")));
  https.serve("/loop", Reply::redirect(https.url("/loop")));
  plain.serve("/up", Reply::redirect(https.url("/model")));

  struct Case {
    const char* what;
    std::string url;
    ErrorKind error;
    std::string body;
  };
  // Whether a hop is allowed depends on its target: http to https passes, https to http is
  // refused. The loop ends with an error kind of its own when the client gives up following.
  const Case cases[] = {
      {"https to https", https.url("/to-https"), ErrorKind::None, "over https"},
      {"relative target", https.url("/relative"), ErrorKind::None, "over https"},
      {"http to https", plain.url("/up"), ErrorKind::None, "over https"},
      {"https to http", https.url("/to-http"), ErrorKind::RefusedAddress, ""},
      {"endless", https.url("/loop"), ErrorKind::Redirect, ""},
  };
  HttpClient client(options);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fetched = client.fetch(get(c.url));
    EXPECT_EQ(fetched.outcome.error, c.error) << fetched.outcome.error_text;
    EXPECT_EQ(fetched.body, c.body);  // a redirect's own body is never handed on
    if (c.error == ErrorKind::None) {
      // After a redirect the response carries the final address, not the one asked for.
      EXPECT_EQ(fetched.outcome.response.url, https.url("/model"));
    }
  }
  // Counts /model alone, because the /up case is a proper request to the same server.
  EXPECT_EQ(plain.request_count("/model"), 0u);
}

TEST_F(HttpClientTest, CertificatesAreAlwaysVerified) {
  https.serve("/file", Reply::bytes("secret"));
  TempDir other_dir;
  const TestCertificate foreign = make_test_certificate(other_dir.path());
  struct Case {
    const char* what;
    std::filesystem::path ca_file;
  };
  // Neither row trusts the authority behind the server's certificate: the first names a different
  // one, and the empty path of the second names none.
  const Case cases[] = {
      {"another authority", foreign.ca_file},
      {"the system store", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions o = options;
    o.ca_file = c.ca_file;
    bool responded = false;
    const Outcome out = HttpClient(o).stream(get(https.url("/file")), {.on_response = [&](const Response&) {
                                                                         responded = true;
                                                                         return true;
                                                                       }});
    EXPECT_EQ(out.error, ErrorKind::Tls) << out.error_text;
    EXPECT_FALSE(responded);
  }
  // The handshake fails before a request line is sent, so the server has logged nothing.
  EXPECT_EQ(https.request_count(), 0u);
}

TEST_F(HttpClientTest, SilenceAndAbortEndARequestPromptly) {
  Reply before = Reply::status_only(200);
  before.stall = Reply::Stall::BeforeHeaders;
  Reply after = Reply::bytes(std::string(100, 'x'));
  after.stall = Reply::Stall::AfterHeaders;
  https.serve("/before", before);
  https.serve("/after", after);
  HttpClient client(options);

  struct Case {
    const char* what;
    const char* path;
  };
  for (const Case& c : {Case{"no headers", "/before"}, Case{"no body", "/after"}}) {
    SCOPED_TRACE(c.what);
    Request r = get(https.url(c.path));
    r.connect_timeout = 0.5;
    // The short read time-out has to cover both stalls, silence before the headers and silence
    // before the body. The bound of 20 s below is loose for slow machines but still shorter than
    // the 30 s that get() sets.
    r.read_timeout = 0.3;
    const auto t = std::chrono::steady_clock::now();
    const Outcome out = client.stream(r);
    EXPECT_EQ(out.error, ErrorKind::Timeout) << out.error_text;
    EXPECT_LT(seconds_since(t), 20.0);  // libcurl alone would wait for ever
  }

  // An abort from another thread, while nothing arrives.
  std::atomic<bool> abort{false};
  // Read before the thread starts: taken inside it, the count could already include the request,
  // and the thread would wait for one that never comes.
  const size_t before_count = https.request_count();
  std::thread aborter([&] {
    // Waiting for the request to arrive makes the abort strike during the exchange, not before it.
    https.wait_for_requests(before_count + 1);
    abort = true;
  });
  const auto t = std::chrono::steady_clock::now();
  const Outcome out = client.stream(get(https.url("/after")), {.should_abort = [&] { return abort.load(); }});
  // Joined before the checks; a std::thread destroyed while still joinable would end the process.
  aborter.join();
  EXPECT_EQ(out.error, ErrorKind::Aborted);
  EXPECT_LT(seconds_since(t), 20.0);  // far below the 30 s read time-out
}

TEST_F(HttpClientTest, HandlersEndTheExchangeAndFetchCapsTheBody) {
  https.serve("/big", Reply::bytes(std::string(300000, 'b')));
  HttpClient client(options);
  uint64_t seen = 0;
  const Outcome stopped = client.stream(get(https.url("/big")), {.on_chunk = [&](std::span<const char> c) {
                                                                   seen += c.size();
                                                                   // Goes on until 65536 bytes have arrived; the chunk
                                                                   // that reaches that count is still added, then false
                                                                   // stops the transfer before the 300000 bytes are
                                                                   // through.
                                                                   return seen < 65536;
                                                                 }});
  EXPECT_EQ(stopped.error, ErrorKind::Aborted);
  EXPECT_LT(seen, 300000u);

  // The cap of 1000 bytes ends the fetch as an abort whose text names the limit, and the body
  // handed back must not exceed the cap.
  const auto capped = client.fetch(get(https.url("/big")), 1000);
  EXPECT_EQ(capped.outcome.error, ErrorKind::Aborted);
  EXPECT_NE(capped.outcome.error_text.find("1000"), std::string::npos);
  EXPECT_LE(capped.body.size(), 1000u);

  const Outcome refused = client.stream(get(https.url("/big")), {.on_response = [](const Response&) { return false; }});
  EXPECT_EQ(refused.error, ErrorKind::Aborted);
  EXPECT_EQ(refused.body_bytes, 0u);
}

TEST_F(HttpClientTest, ANoOneListeningIsAConnectFailure) {
  int port = 0;
  {
    // The server takes a port, and its end at the closing brace leaves that port without a
    // listener, so the connection is refused.
    LoopbackServer gone;
    port = gone.port();
  }
  const Outcome out = HttpClient(options).stream(get("http://127.0.0.1:" + std::to_string(port) + "/x"));
  EXPECT_EQ(out.error, ErrorKind::Connect) << out.error_text;
  EXPECT_FALSE(out.error_text.empty());
}

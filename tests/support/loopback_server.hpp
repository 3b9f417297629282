#pragma once
// An HTTP or HTTPS server on 127.0.0.1 for network tests (cpp-httplib), so no
// test ever leaves the machine.
//
//   TempDir dir;
//   auto cert = make_test_certificate(dir.path());     // made now, with OpenSSL
//   LoopbackServer server(cert);                        // HTTPS; LoopbackServer() is HTTP
//   server.serve("/model", Reply::bytes(body));
//   server.serve_sequence("/flaky", {Reply::status_only(404), Reply::bytes(body)});
//   client_options.ca_file = cert.ca_file;              // the client trusts the test CA
//   ... request server.url("/model") ...
//   EXPECT_EQ(server.request_count("/model"), 1u);
//
// Replies are scripted per method and path (GET and POST); anything
// unscripted gets 404. Every
// request is recorded before it is answered. Replies can be cut into pieces
// with a pause or a hook before each piece (a trickle), stall before or after
// their headers until release_stalls() or the server's end, or end short of
// their announced length. Handlers run on the server's own threads (16 of
// them), so hooks must be thread-safe. The destructor releases every stall and
// joins every thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvora::testing {

// A certificate authority and a server certificate it signed for 127.0.0.1
// and localhost (EC P-256, valid from an hour ago for a day), as PEM files in
// the given folder. Each call makes a new, unrelated authority.
struct TestCertificate {
  std::filesystem::path ca_file;    // the authority's certificate: what a client trusts
  std::filesystem::path cert_file;  // the server's certificate
  std::filesystem::path key_file;   // the server's private key
};
TestCertificate make_test_certificate(const std::filesystem::path& dir);

// One part of a multipart/form-data body as the server read it.
struct ServedPart {
  std::string name;
  std::string content;
  std::string filename;
  std::string content_type;
};

struct ServedRequest {
  std::string method;
  std::string path;
  std::string target;  // the request target as sent, query included
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;                                 // empty for a multipart body
  std::vector<ServedPart> parts;                    // a multipart body's parts, by name
  // The first header of that name (any case), or "".
  std::string header(std::string_view name) const;
};

struct Reply {
  enum class Stall { None, BeforeHeaders, AfterHeaders };

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // a Content-Type here types the body
  // false: the body goes out chunked, with no Content-Length.
  bool send_length = true;
  // Content-Length announced when set (may exceed the body: the reply then ends short).
  std::optional<uint64_t> announced_length;
  // Send the body in pieces of this size (0: one piece).
  size_t piece_size = 0;
  // Real pause before each piece after the first, in seconds.
  double pause_seconds = 0;
  // Called before each piece with its index (for example to move a fake clock).
  std::function<void(size_t)> before_piece;
  Stall stall = Stall::None;

  static Reply bytes(std::string body, int status = 200);
  static Reply status_only(int status);
  static Reply redirect(std::string location, int status = 302);
};

class LoopbackServer {
 public:
  LoopbackServer();                                     // HTTP
  explicit LoopbackServer(const TestCertificate& cert); // HTTPS
  // HTTPS answering on this many threads. One thread serialises the server's
  // side, for tests whose clients run at once under ThreadSanitizer (the
  // installed HTTP library is not instrumented, and its workers' shared state
  // shows up as races that are not ours).
  LoopbackServer(const TestCertificate& cert, size_t worker_threads);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  std::string url(std::string_view path) const { return base_url() + std::string(path); }

  using Handler = std::function<Reply(const ServedRequest&)>;
  void on_get(const std::string& path, Handler handler);
  void on_post(const std::string& path, Handler handler);
  void serve(const std::string& path, Reply reply);
  void serve_post(const std::string& path, Reply reply);
  // One reply per request in order; the last one repeats.
  void serve_sequence(const std::string& path, std::vector<Reply> replies);

  size_t request_count() const;
  size_t request_count(const std::string& path) const;
  std::vector<ServedRequest> requests() const;
  // Waits (real time, at most `timeout_seconds`) until `count` requests arrived.
  bool wait_for_requests(size_t count, double timeout_seconds = 60.0) const;

  // Lets every stalled reply go on (it then ends without its body).
  void release_stalls();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool https_ = false;
};

// A port on 127.0.0.1 on which nothing listens (taken and given back at
// once): a server that cannot be reached, without leaving the machine.
int closed_loopback_port();

}  // namespace kelvora::testing

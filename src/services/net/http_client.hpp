#pragma once
// The one HTTP(S) client of the application, on libcurl. Every request gets a
// handle of its own, so any number of threads may use one HttpClient at once.
//
//   http::HttpClient client;                       // or with ClientOptions
//   http::Request req{.url = "https://host/file"};
//   req.range = http::ByteRange{0, 262143};
//   auto outcome = client.stream(req, {
//       .on_response = [](const http::Response& r) { return r.status == 200; },
//       .on_chunk = [&](std::span<const char> bytes) { write(bytes); return true; },
//       .should_abort = [&] { return cancel.is_set(); }});
//   if (!outcome.ok()) show(outcome.error_text);
//
// Policies that hold for every request:
//  - the address must pass is_allowed_network_url (https only in the packaged
//    build, no user name or password in it); a refused one sends nothing;
//  - redirects are followed by us, not by libcurl, and only to https addresses
//    that pass the same test, at most `max_redirects` of them;
//  - TLS certificates and host names are verified; `ca_file` or `ca_pem`
//    replace the system's trust store (tests trust their own certificate this
//    way); only a run from the source tree can switch verification off;
//  - a request made on the UI thread is refused (it would freeze the window);
//  - no content coding is asked for, so the body arrives as the server stores it;
//  - the request is driven in small steps, so `should_abort` and the read
//    time-out take effect within about 50 ms, also while nothing arrives.
// A request never throws; what went wrong comes back in the Outcome.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvora::services::http {

struct Header {
  std::string name;
  std::string value;
};

// Methods a request can carry. A POST sends `Request::body` (with its
// `content_type`), or the multipart form in `Request::form` when that has parts.
enum class Method { Get, Post };

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::string data;            // the content, when no file is given
  std::filesystem::path file;  // when set: read from disk while sending, never held whole
  std::string filename;        // the file name sent; empty: the file's own name
  std::string content_type;    // empty: none sent
};

// "Range: bytes=first-last" (last absent: to the end).
struct ByteRange {
  uint64_t first = 0;
  std::optional<uint64_t> last;
};

struct Request {
  Method method = Method::Get;
  std::string url;
  std::vector<Header> headers;
  std::optional<ByteRange> range;
  // Seconds to set up the connection, TLS handshake included.
  double connect_timeout = 10.0;
  // Longest silence, in seconds, while waiting for the response or between two
  // pieces of it. Until the first byte arrives the connect time-out is added.
  double read_timeout = 30.0;
  // Largest piece handed to on_chunk at once.
  size_t chunk_size = 65536;
  // Redirects followed (to https addresses only); a redirect beyond them is a
  // failure, never content. 0: none is followed.
  int max_redirects = 10;
  // Longest whole exchange in seconds, redirects included; 0: no limit.
  double total_timeout = 0;
  // The body of a POST, sent as is with this Content-Type.
  std::string body;
  std::string content_type;
  // A multipart/form-data POST when not empty (then `body` is not sent).
  std::vector<FormPart> form;

  // A POST of JSON text with "Content-Type: application/json".
  static Request post_json(std::string url, std::string json_text);
};

struct Response {
  long status = 0;                         // 0 while no response arrived
  std::vector<Header> headers;             // of the final response, in order
  std::optional<uint64_t> content_length;  // absent when the server sent none
  std::string url;                         // the address that answered (after redirects)

  // The first header of that name (any case).
  std::optional<std::string> header(std::string_view name) const;
  // The Content-Type header, or "".
  std::string content_type() const;
};

enum class ErrorKind {
  None,
  RefusedAddress,  // the address (or a redirect target) failed the policy
  Connect,         // no connection (refused, unreachable, name not resolved)
  Timeout,         // connect time-out or read time-out
  Tls,             // handshake or certificate verification failed
  Redirect,        // too many redirects, or one without a usable target
  Aborted,         // a handler returned false or should_abort said so
  Incomplete,      // the body ended before its announced length
  Transfer,        // any other failure while sending or receiving
  WrongThread,     // made on the UI thread; nothing was sent
};

struct Outcome {
  Response response;
  ErrorKind error = ErrorKind::None;
  std::string error_text;  // empty on success; technical (for the log): users see network_failure_text
  int curl_code = 0;       // libcurl's result code when libcurl ended the exchange, else 0
  uint64_t body_bytes = 0; // bytes handed to on_chunk
  bool ok() const { return error == ErrorKind::None; }
};

// What a streamed exchange reports. Each handler may be empty; any returning
// false (true for should_abort) ends the request as Aborted. All run on the
// calling thread.
struct StreamHandlers {
  // The final response's status and headers arrived (redirects are not shown).
  std::function<bool(const Response&)> on_response;
  // A piece of that response's body, at most Request::chunk_size bytes.
  std::function<bool(std::span<const char>)> on_chunk;
  // Asked about every 50 ms and between pieces.
  std::function<bool()> should_abort;
};

struct ClientOptions {
  // PEM file of the certificates to trust instead of the system store (empty:
  // the system store).
  std::filesystem::path ca_file;
  // The same as PEM text held in memory (tests); used before `ca_file`.
  std::string ca_pem;
  // Whether certificates and host names are verified. Only a run from the
  // source tree honours false; the packaged build always verifies.
  bool verify_tls = true;
  // Whether proxies named by the environment (http_proxy, ...) are used.
  bool use_environment_proxy = true;
  // Sent as User-Agent; empty: "Kelvora/<version>".
  std::string user_agent;
  // The address policy of the packaged build (https only); defaults to the build's kind.
  bool packaged;

  ClientOptions();
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});

  // Sends the request and streams the final response through the handlers.
  // Statuses are not judged here: a 404 is a successful exchange. Refused
  // (WrongThread, with a warning logged) on the UI thread.
  Outcome stream(const Request& request, const StreamHandlers& handlers = {}) const;

  struct Fetched {
    Outcome outcome;
    std::string body;
  };
  // The whole body in memory; more than `max_body` bytes ends the request as
  // Aborted (with the text saying so).
  Fetched fetch(const Request& request, size_t max_body = 16u << 20,
                std::function<bool()> should_abort = {}) const;

  const ClientOptions& options() const { return options_; }

 private:
  ClientOptions options_;
};

}  // namespace kelvora::services::http

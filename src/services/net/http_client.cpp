/*
 * Sends HTTP(S) requests through libcurl and hands the reply to caller-supplied handlers on the
 * calling thread. HttpClient::stream checks the address, then calls run_exchange once for each
 * hop; a redirect comes back as next_url and goes through the check again. Within a hop, an
 * Exchange on the stack is shared by the libcurl callbacks and the polling loop: on_header fills
 * the response, on_body passes data on, and on_progress and the loop look for reasons to stop.
 * HttpClient::fetch is built on stream and collects the body in a string up to a limit.
 */
#include "services/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/version.hpp"
#include "services/threads/call_marshaller.hpp"
#include "services/settings/data_paths.hpp"
#include "services/logging/logger.hpp"
#include "services/net/url_policy.hpp"

namespace kelvora::services::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often the transfer loop wakes to ask should_abort and the read time-out.
constexpr int kPollMilliseconds = 50;

// Runs the process-wide libcurl setup once, however many HttpClient objects are constructed and on
// whichever threads. A thread that arrives during the setup waits in call_once until it has
// finished.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  // The size test has to come first: std::equal takes only the start of b and would read past its
  // end if b were shorter. The casts in the comparison matter because std::tolower is undefined
  // for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns a view into the caller's buffer, so the result must not outlive it. Line ends are
// removed only at the back: " text/html\r\n" becomes "text/html", and a bare "\r\n" becomes empty,
// which is how on_header recognises the end of a header block.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The host of an address for a log line (never its path or query, which may
// carry identifiers).
std::string host_of(const std::string& url) {
  // libcurl's own parser splits the address, so a port or user name does not end up in the result.
  // An address it cannot parse gives "".
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return "";
  // The string from curl_url_get belongs to the caller, so it is copied first and then released
  // with curl_free.
  std::string out(host);
  curl_free(host);
  return out;
}

// The scheme prefix is 8 characters long; letter case is ignored, so an upper-case scheme also
// counts.
bool is_https(std::string_view url) {
  return url.size() >= 8 && iequals(url.substr(0, 8), "https://");
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using MimeHandle = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// The multipart body of a request; files are read by libcurl while it sends.
MimeHandle build_form(CURL* h, const std::vector<FormPart>& parts) {
  // The handle owns the whole form, so returning early on a failed part frees the parts added
  // before it. A null result means failure, and run_exchange then gives up before sending.
  MimeHandle mime(curl_mime_init(h), &curl_mime_free);
  if (!mime) return mime;
  for (const auto& part : parts) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    if (!p) return MimeHandle(nullptr, &curl_mime_free);
    curl_mime_name(p, part.name.c_str());
    if (!part.file.empty()) {
      // curl_mime_filedata also sets the sent file name to the last component of the path, so an
      // explicit filename has to be applied after it.
      if (curl_mime_filedata(p, part.file.c_str()) != CURLE_OK) return MimeHandle(nullptr, &curl_mime_free);
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    } else {
      // The explicit size lets the content contain zero bytes. libcurl copies the data here.
      curl_mime_data(p, part.data.data(), part.data.size());
      if (!part.filename.empty()) curl_mime_filename(p, part.filename.c_str());
    }
    if (!part.content_type.empty()) curl_mime_type(p, part.content_type.c_str());
  }
  return mime;
}

// One hop of a request (one address, no redirect followed).
struct Exchange {
  // The request and handlers are borrowed from the caller of run_exchange and must outlive the
  // hop.
  const Request* request = nullptr;
  const StreamHandlers* handlers = nullptr;
  std::string url;
  CURL* easy = nullptr;

  Response response;       // headers collected for the current status line
  bool final_response = false;  // headers of a non-redirect response are complete
  std::string redirect_target;   // headers of a 3xx with a target are complete
  // Takes precedence over libcurl's result code. When a callback refuses data, libcurl reports
  // only a generic write or callback error; this keeps the real reason.
  std::optional<ErrorKind> stopped;  // why a handler or the loop ended the hop
  std::string stop_text;
  uint64_t body_bytes = 0;
  // Set by any activity, upload progress included; from then on the read time-out applies without
  // the connect allowance.
  bool any_byte = false;
  SteadyClock::time_point last_activity = SteadyClock::now();
  // Byte totals from the previous progress call, kept so that on_progress can tell real movement
  // from a routine call.
  curl_off_t last_down = 0, last_up = 0;

  // The first reason wins. If on_body has recorded Aborted, a later time-out or transfer error
  // cannot replace it.
  void stop(ErrorKind kind, std::string text) {
    if (!stopped) {
      stopped = kind;
      stop_text = std::move(text);
    }
  }
  void activity() {
    any_byte = true;
    last_activity = SteadyClock::now();
  }
};

// A Location value made absolute against the address that sent it ("" when it cannot be).
std::string resolve_reference(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return "";
  // Setting a URL on a handle that already holds one resolves it as a relative reference. With a
  // base path of /a/b, the reference "c" gives /a/c, while a complete address replaces the base.
  if (curl_url_set(u.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK) return "";
  char* out = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return "";
  std::string resolved(out);
  curl_free(out);
  return resolved;
}

// libcurl calls this once for each complete header line, status lines and the closing blank line
// included. Returning anything other than the number of bytes received makes libcurl fail the
// transfer, which is why the stopping paths return 0.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->activity();
  const std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {  // a new status line: a new header block
    // One hop can deliver several blocks, such as a 100 reply followed by a 200. Clearing here
    // keeps the headers of an interim block out of the final response.
    ex->response.headers.clear();
    return n;
  }
  if (!trim(line).empty()) {
    const auto colon = line.find(':');
    // A line without a colon is skipped. Splitting at the first colon leaves later ones in the
    // value, as in a time of day.
    if (colon != std::string_view::npos)
      ex->response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    return n;
  }
  // The blank line ends a header block.
  long status = 0;
  curl_easy_getinfo(ex->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return n;  // an interim response; the real one follows
  ex->response.status = status;
  // Only a 3xx with a non-empty Location counts as a redirect. Others, such as 304, fall through
  // and reach the handlers as the final response.
  if (status >= 300 && status < 400) {
    if (auto location = ex->response.header("Location"); location && !location->empty()) {
      ex->redirect_target = resolve_reference(ex->url, *location);
      if (ex->redirect_target.empty()) {
        ex->stop(ErrorKind::Redirect, "无法识别的重定向地址: " + *location);
        return 0;
      }
      return n;
    }
  }
  // libcurl reports -1 for an unknown length. The length is stored only if the header is present
  // as well; otherwise content_length stays empty, which callers can tell apart from a length of
  // 0.
  curl_off_t length = -1;
  if (curl_easy_getinfo(ex->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0 &&
      ex->response.header("Content-Length"))
    ex->response.content_length = static_cast<uint64_t>(length);
  char* effective = nullptr;
  if (curl_easy_getinfo(ex->easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    ex->response.url = effective;
  // Opens the gate in on_body. Status, length and address are filled in before on_response sees
  // them, and no body piece can precede that call.
  ex->final_response = true;
  if (ex->handlers->on_response && !ex->handlers->on_response(ex->response)) {
    ex->stop(ErrorKind::Aborted, "已中止");
    return 0;
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->activity();
  if (!ex->final_response) return n;  // the body of a redirect is dropped
  if (ex->handlers->should_abort && ex->handlers->should_abort()) {
    ex->stop(ErrorKind::Aborted, "已中止");
    return 0;
  }
  // The lower bound of 1 keeps the loop advancing when chunk_size is 0. With a chunk_size of 400
  // and 1024 bytes received, on_chunk gets pieces of 400, 400 and 224.
  const size_t piece = std::max<size_t>(1, ex->request->chunk_size);
  for (size_t at = 0; at < n; at += piece) {
    const size_t len = std::min(piece, n - at);
    if (ex->handlers->on_chunk && !ex->handlers->on_chunk(std::span<const char>(data + at, len))) {
      ex->stop(ErrorKind::Aborted, "已中止");
      return 0;
    }
    // Counted only after the handler has accepted the piece, so a refused piece is not in the
    // total.
    ex->body_bytes += len;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* ex = static_cast<Exchange*>(user);
  // libcurl also calls this when nothing has moved, so only changed totals count as activity.
  // Otherwise a stalled transfer would never reach the read time-out.
  if (down != ex->last_down || up != ex->last_up) {
    ex->last_down = down;
    ex->last_up = up;
    ex->activity();
  }
  // Also asked here, so a stop lands while libcurl is busy inside one step.
  if (ex->handlers->should_abort && ex->handlers->should_abort()) {
    ex->stop(ErrorKind::Aborted, "已中止");
    // A nonzero return makes libcurl abandon the transfer.
    return 1;
  }
  return 0;
}

// Reduces libcurl's codes to the kinds callers act on. PARTIAL_FILE means the connection closed
// before the announced length; codes not listed become Transfer. The exact code survives in
// Outcome::curl_code.
ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OK:
      return ErrorKind::None;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ErrorKind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return ErrorKind::Timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ErrorKind::Tls;
    case CURLE_PARTIAL_FILE:
      return ErrorKind::Incomplete;
    case CURLE_TOO_MANY_REDIRECTS:
      return ErrorKind::Redirect;
    default:
      return ErrorKind::Transfer;
  }
}

std::string seconds_text(double s) {
  char buf[32];
  // %g drops trailing zeros: 10.0 prints as "10" and 0.5 as "0.5".
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Runs one hop. On a redirect `next_url` receives the target.
Outcome run_exchange(const ClientOptions& options, const std::string& url, const Request& request,
                     const StreamHandlers& handlers, std::optional<SteadyClock::time_point> deadline,
                     std::string& next_url) {
  Outcome out;
  // Declared first, so these two are destroyed last: the header list and form made further down
  // are released before the handle that refers to them.
  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) {
    out.error = ErrorKind::Transfer;
    out.error_text = "无法创建网络请求";
    return out;
  }
  Exchange ex;
  ex.request = &request;
  ex.handlers = &handlers;
  ex.easy = easy.get();
  ex.url = url;
  char errbuf[CURL_ERROR_SIZE] = {0};

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limits libcurl to these two schemes, whatever others it was built with.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects must come back to stream, which applies the address policy to each target before
  // anything is sent there.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals, which are process-wide and unsuitable when several threads
  // run requests.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A request stopped while its name lookup hangs (no network, a dead name
  // server) returns at once: libcurl leaves its lookup thread to finish on
  // its own instead of waiting for it, which took up to 20 s after a cancel.
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  bool verify = true;
#ifndef KELVORA_PACKAGED
  // Only a run from the source tree may talk to a server it cannot verify.
  verify = options.verify_tls;
#endif
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  curl_blob ca_blob{};
  if (!options.ca_pem.empty()) {
    ca_blob.data = const_cast<char*>(options.ca_pem.data());
    ca_blob.len = options.ca_pem.size();
    // libcurl takes its own copy of the certificate text.
    ca_blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
  } else if (!options.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  }
  if (!options.use_environment_proxy) {
    // Both: "" outranks the proxy variables, "*" every no_proxy rule.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  // substr(1) drops the first character of APP_VERSION, which therefore must not be empty, since
  // substr would throw. libcurl copies string options such as this one, so a local is enough.
  const std::string agent =
      options.user_agent.empty() ? "Kelvora/" + std::string(APP_VERSION.substr(1)) : options.user_agent;
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  // The floor gives at least 1 ms, because libcurl reads 0 as "use the default", a far longer
  // wait. 10.0 becomes 10000.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(0.001, request.connect_timeout) * 1000));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                   static_cast<long>(std::clamp<size_t>(request.chunk_size, 1024, CURL_MAX_READ_SIZE)));
  std::string range;
  if (request.range) {
    // Gives "0-262143" for first 0 and last 262143, or "100-" for an open end; libcurl adds the
    // "bytes=" itself.
    range = std::to_string(request.range->first) + "-";
    if (request.range->last) range += std::to_string(*request.range->last);
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& hd : request.headers) {
    const std::string line = hd.name + ": " + hd.value;
    // curl_slist_append returns null on failure and leaves the old list intact; assigning that
    // null to list would leak the lines already gathered.
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
  MimeHandle form(nullptr, &curl_mime_free);
  if (request.method == Method::Post) {
    if (!request.form.empty()) {
      form = build_form(h, request.form);
      if (!form) {
        // The list has no owning handle yet, so this early return frees it by hand.
        curl_slist_free_all(list);
        out.error = ErrorKind::Transfer;
        out.error_text = "无法准备上传内容";
        return out;
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // The size is given explicitly so that a body with zero bytes is sent whole. POSTFIELDS is
      // not copied: request.body must stay unchanged until the hop ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (!request.content_type.empty()) {
        const std::string line = "Content-Type: " + request.content_type;
        if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
      }
    }
    // No "Expect: 100-continue" round trip before the body.
    if (curl_slist* grown = curl_slist_append(list, "Expect:")) list = grown;
  }
  HeaderList headers(list, &curl_slist_free_all);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  curl_multi_add_handle(multi.get(), h);
  const auto started = SteadyClock::now();
  // Restarts the silence clock just before the transfer, so the setup above is not charged to it.
  // any_byte stays false.
  ex.last_activity = started;
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      ex.stop(ErrorKind::Transfer, "网络请求失败");
      break;
    }
    int queued = 0;
    // The multi handle carries a single transfer, so a DONE message is always about this hop.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    // Completion is tested before the abort and time limits, so a transfer that finished in this
    // step is not reported as timed out.
    if (done || ex.stopped) break;
    if (handlers.should_abort && handlers.should_abort()) {
      ex.stop(ErrorKind::Aborted, "已中止");
      break;
    }
    if (deadline && SteadyClock::now() >= *deadline) {
      ex.stop(ErrorKind::Timeout, "请求超时（" + seconds_text(request.total_timeout) + " 秒）");
      break;
    }
    const double silent = std::chrono::duration<double>(SteadyClock::now() - ex.last_activity).count();
    // With the defaults, 30 s for reading and 10 s for connecting, silence may last 40 s before
    // the first activity and 30 s after it.
    const double allowed = request.read_timeout + (ex.any_byte ? 0.0 : request.connect_timeout);
    if (silent > allowed) {
      ex.stop(ErrorKind::Timeout, "读取超时（" + seconds_text(request.read_timeout) + " 秒内未收到数据）");
      break;
    }
    int wait_ms = kPollMilliseconds;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      // Sleeps no longer than the deadline allows: 12 ms left gives a wait of 13, 200 ms gives 50,
      // and a deadline already passed gives 1. The added millisecond makes up for the fraction
      // lost in the cast.
      wait_ms = static_cast<int>(std::clamp<long long>(left + 1, 1, kPollMilliseconds));
    }
    // Returns early when a socket becomes ready, so the poll interval does not slow down a
    // transfer that has data.
    curl_multi_poll(multi.get(), nullptr, 0, wait_ms, nullptr);
  }
  curl_multi_remove_handle(multi.get(), h);

  // Copied before the error checks, so a failed outcome still carries the status and headers
  // received up to then.
  out.response = ex.response;
  out.body_bytes = ex.body_bytes;
  if (ex.stopped) {
    out.error = *ex.stopped;
    out.error_text = ex.stop_text;
    return out;
  }
  if (result != CURLE_OK) {
    out.error = kind_of(result);
    out.curl_code = int(result);
    out.error_text = errbuf[0] ? std::string(trim(errbuf)) : curl_easy_strerror(result);
    // No overall time limit is set on the handle, so a time-out from libcurl with no activity yet
    // is put down to connecting.
    if (out.error == ErrorKind::Timeout && !ex.any_byte)
      out.error_text = "连接超时（" + seconds_text(request.connect_timeout) + " 秒）: " + out.error_text;
    return out;
  }
  // Stays empty for a final response, which is how stream knows to stop.
  next_url = ex.redirect_target;
  return out;
}

}  // namespace

std::string Response::content_type() const { return header("Content-Type").value_or(""); }

// Returns a copy, so it outlives the header list. An absent header gives nullopt, whereas one
// without a value gives "".
std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

ClientOptions::ClientOptions() : packaged(is_packaged_build()) {}

// The setup runs here, so it is complete before any member function can create a libcurl handle.
HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) { global_init_once(); }

Request Request::post_json(std::string url, std::string json_text) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.body = std::move(json_text);
  r.content_type = "application/json";
  return r;
}

Outcome HttpClient::stream(const Request& request, const StreamHandlers& handlers) const {
  try {
    if (is_ui_thread()) {
      // A blocking request would freeze the window; callers run it on a worker.
      warning("界面线程上的网络请求已拒绝", "网络", {{"url_host", host_of(request.url)}});
      Outcome refused;
      refused.error = ErrorKind::WrongThread;
      refused.error_text = "网络请求不能在界面线程上进行";
      return refused;
    }
    // Fixed once, before the first hop, so all hops share it: with a limit of 5 s and 3 s spent on
    // a redirect, the next hop has 2 s.
    std::optional<SteadyClock::time_point> deadline;
    if (request.total_timeout > 0)
      deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                          std::chrono::duration<double>(request.total_timeout));
    std::string url(request.url);
    for (int hop = 0;; ++hop) {
      // The first address may be plain http where the policy permits it; a redirect target must be
      // https in either kind of build.
      const bool allowed = is_allowed_network_url_for(url, false, options_.packaged) && (hop == 0 || is_https(url));
      if (!allowed) {
        Outcome refused;
        refused.error = ErrorKind::RefusedAddress;
        refused.error_text = hop == 0 ? "地址不被允许: " + url : "拒绝重定向到非 HTTPS 地址: " + url;
        return refused;
      }
      std::string next;
      Outcome out = run_exchange(options_, url, request, handlers, deadline, next);
      if (!out.ok() || next.empty()) return out;
      // hop counts the redirects already followed. With max_redirects 2, hops 0, 1 and 2 are sent,
      // and a redirect from hop 2 fails. The outcome keeps the 3xx status and headers.
      if (hop >= request.max_redirects) {
        out.error = ErrorKind::Redirect;
        out.error_text = request.max_redirects <= 0 ? "服务器要求重定向，未跟随" : "重定向次数过多";
        return out;
      }
      url = std::move(next);
    }
  } catch (const std::exception& e) {
    Outcome failed;
    failed.error = ErrorKind::Transfer;
    failed.error_text = e.what();
    return failed;
  }
}

HttpClient::Fetched HttpClient::fetch(const Request& request, size_t max_body,
                                      std::function<bool()> should_abort) const {
  Fetched f;
  bool too_large = false;
  StreamHandlers handlers;
  handlers.on_chunk = [&](std::span<const char> bytes) {
    // Tested before appending, so the body never exceeds the limit. With max_body 10 and 8 bytes
    // held, a piece of 4 is refused and the 8 remain in the result.
    if (f.body.size() + bytes.size() > max_body) {
      too_large = true;
      return false;
    }
    f.body.append(bytes.data(), bytes.size());
    return true;
  };
  handlers.should_abort = std::move(should_abort);
  f.outcome = stream(request, handlers);
  // The refusal has already made the error Aborted; only the text changes, to distinguish it from
  // a cancel by the caller.
  if (too_large) f.outcome.error_text = "响应过大（超过 " + std::to_string(max_body) + " 字节）";
  return f;
}

}  // namespace kelvora::services::http

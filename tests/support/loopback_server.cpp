#include "support/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace kelvora::testing {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- certificates

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) throw std::runtime_error("test key generation failed");
  return key;
}

// The context links the certificate to its issuer, from which "hash" and "keyid:always" derive key
// identifiers. The public key must therefore be set before this call, and the issuer must already
// carry its own identifier. X509_add_ext stores a copy, so the extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("test certificate extension failed");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer gives a self-signed certificate, as for the authority; otherwise issuer_key signs.
// The signature covers every other field, so signing has to stay the last step.
CertPtr new_certificate(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                        bool authority) {
  CertPtr cert(X509_new(), &X509_free);
  // X.509 versions count from zero: 2 means version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial encodes as a positive integer in 16 bytes, without an extra
  // leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago until 24 hours ahead, so a small clock difference does not make it "not
  // yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Kelvora tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (authority) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    throw std::runtime_error("test certificate signing failed");
  return cert;
}

// The writer follows OpenSSL's convention of returning 1 for success. The file is closed before
// that result is checked, so a failed write does not leak the handle.
void write_pem(const fs::path& path, const std::function<int(FILE*)>& writer) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  const int ok = writer(f);
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// A client trusts ca_file, while the server loads cert_file and key_file. The authority's private
// key is never written and is freed on return, so nothing more can be signed with it. The counter
// keeps file names apart within one process; the directory must already exist.
TestCertificate make_test_certificate(const fs::path& dir) {
  static std::atomic<int> counter{0};
  const std::string stem = "loopback-" + std::to_string(counter.fetch_add(1));
  KeyPtr ca_key = new_key();
  CertPtr ca = new_certificate(ca_key.get(), "Kelvora test authority " + stem, nullptr, nullptr, true);
  KeyPtr key = new_key();
  CertPtr cert = new_certificate(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);

  TestCertificate out{dir / (stem + "-ca.pem"), dir / (stem + "-cert.pem"), dir / (stem + "-key.pem")};
  write_pem(out.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
  write_pem(out.cert_file, [&](FILE* f) { return PEM_write_X509(f, cert.get()); });
  write_pem(out.key_file,
            [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  return out;
}

// ---------------------------------------------------------------- replies

namespace {

// The size check comes first because std::equal reads as many characters of b as a has. The casts
// matter too: tolower is undefined for negative char values.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

Reply Reply::bytes(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::status_only(int status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.headers.push_back({"Location", std::move(location)});
  return r;
}

// An absent header and an empty one both give "".
std::string ServedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equals_ignoring_case(k, name)) return v;
  return "";
}

// ---------------------------------------------------------------- server

struct LoopbackServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  // Guards the handlers, the record and both flags below.
  mutable std::mutex mu;
  // Shared by stalls, pauses and wait_for_requests, so wake-ups use notify_all: notify_one could
  // wake a waiter whose condition is still false.
  mutable std::condition_variable cv;
  std::map<std::pair<std::string, std::string>, Handler> handlers;  // by method and path
  std::vector<ServedRequest> served;
  bool released = false;  // stalls end
  bool stopping = false;

  // Waits until stalls are released or the server stops; false when stopping.
  void wait_for_release() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return released || stopping; });
  }
  // Real pause that ends early when the server stops.
  bool pause(double seconds) {
    std::unique_lock lk(mu);
    // True when the full pause has passed. Wake-ups for new requests or released stalls do not
    // shorten it, as only stopping is tested.
    return !cv.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stopping; });
  }

  // Runs on a worker thread, for several requests at once. The body is not sent here: the content
  // provider set at the end is called by the library after this returns.
  void handle(const httplib::Request& req, httplib::Response& res) {
    // Replies are scripted whole: the library must not cut them to a Range it
    // read (tests judge what a client does with the reply as given).
    const_cast<httplib::Request&>(req).ranges.clear();
    ServedRequest record;
    record.method = req.method;
    record.path = req.path;
    record.target = req.target;
    for (const auto& [k, v] : req.headers) record.headers.emplace(k, v);
    record.body = req.body;
    for (const auto& [name, part] : req.files)
      record.parts.push_back({part.name, part.content, part.filename, part.content_type});
    Handler handler;
    {
      // The request is recorded before its handler runs, and also when no handler matches, so 404
      // replies count as requests. The handler is copied out and called without the lock, so it
      // may use the server's own methods, and a slow one does not block other requests.
      std::lock_guard lk(mu);
      served.push_back(record);
      if (auto it = handlers.find({req.method, req.path}); it != handlers.end()) handler = it->second;
    }
    cv.notify_all();
    if (!handler) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    // Shared because the body callbacks still need the reply after this function has returned.
    auto reply = std::make_shared<Reply>(handler(record));
    // A stalled reply keeps its worker thread until it is released, so enough stalls can use up
    // the pool.
    if (reply->stall == Reply::Stall::BeforeHeaders) wait_for_release();
    res.status = reply->status;
    std::string content_type = "application/octet-stream";
    for (const auto& [k, v] : reply->headers) {
      if (equals_ignoring_case(k, "Content-Type"))
        content_type = v;  // the body's own header, set with the body
      else
        res.set_header(k.c_str(), v);
    }
    if (reply->body.empty() && !reply->announced_length && reply->stall == Reply::Stall::None) return;

    // At least 1, since the piece index is found by dividing by it. A 10-byte body with piece_size
    // 4 goes out from offsets 0, 4 and 8 as pieces 0, 1 and 2, of 4, 4 and 2 bytes.
    const size_t piece = reply->piece_size ? reply->piece_size : std::max<size_t>(reply->body.size(), 1);
    auto write_piece = [this, reply, piece](size_t offset, httplib::DataSink& sink) {
      if (reply->stall == Reply::Stall::AfterHeaders) {
        wait_for_release();
        return false;  // a released stall ends the connection without a body
      }
      if (offset >= reply->body.size()) return false;  // the body ends short of its announced length
      const size_t index = offset / piece;
      // No pause before the first piece. before_piece runs after the pause, so a test can act just
      // before the bytes leave.
      if (index > 0 && reply->pause_seconds > 0 && !pause(reply->pause_seconds)) return false;
      if (reply->before_piece) reply->before_piece(index);
      const size_t len = std::min(piece, reply->body.size() - offset);
      return sink.write(reply->body.data() + offset, len);
    };
    if (reply->send_length) {
      // An announced length above the real one imitates a broken transfer: with 10 announced and a
      // 5-byte body, the client gets 5 bytes and then the connection ends.
      const size_t length = reply->announced_length ? size_t(*reply->announced_length) : reply->body.size();
      res.set_content_provider(length, content_type,
                               [write_piece](size_t offset, size_t, httplib::DataSink& sink) {
                                 return write_piece(offset, sink);
                               });
    } else {
      auto body_size = reply->body.size();
      res.set_chunked_content_provider(content_type,
                                       [write_piece, body_size](size_t offset, httplib::DataSink& sink) {
                                         // A chunked body has no announced length, so its regular
                                         // end must be marked with done(). An empty body skips
                                         // this and goes to write_piece, which stalls or ends the
                                         // connection.
                                         if (offset >= body_size && body_size > 0) {
                                           sink.done();
                                           return true;
                                         }
                                         return write_piece(offset, sink);
                                       });
    }
  }
};

namespace {

// Binds to a free port of 127.0.0.1 and starts accepting on a thread of its own.
int listen_on_loopback(httplib::Server& server, const std::function<void(const httplib::Request&, httplib::Response&)>& handle,
                       std::thread& thread, size_t worker_threads = 16) {
  // Stalled and paused replies occupy workers, so the pool size limits how many requests can be in
  // progress; 0 is raised to 1.
  server.new_task_queue = [worker_threads] { return new httplib::ThreadPool(std::max<size_t>(1, worker_threads)); };
  // Headers and body leave in separate writes; without this the second one
  // waits for the client's delayed acknowledgement (about 40 ms).
  server.set_tcp_nodelay(true);
  server.Get(".*", handle);
  server.Post(".*", handle);
  // Binding happens before the thread starts, so the port is known on return and a failure is
  // thrown to the caller.
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("loopback server cannot bind");
  // The thread keeps a reference to the server, which must outlive it; the destructor's join
  // ensures that.
  thread = std::thread([&server] { server.listen_after_bind(); });
  return port;
}

}  // namespace

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  impl_->server = std::make_unique<httplib::Server>();
  // The callback holds the raw Impl pointer, which stays valid because Impl lives on the heap
  // until the thread has been joined.
  port_ = listen_on_loopback(*impl_->server, [impl = impl_.get()](const auto& q, auto& r) { impl->handle(q, r); },
                             impl_->thread);
}

LoopbackServer::LoopbackServer(const TestCertificate& cert) : LoopbackServer(cert, 16) {}

LoopbackServer::LoopbackServer(const TestCertificate& cert, size_t worker_threads)
    : impl_(std::make_unique<Impl>()), https_(true) {
  auto server = std::make_unique<httplib::SSLServer>(cert.cert_file.c_str(), cert.key_file.c_str());
  // Checked before the server is bound, so a bad certificate or key fails here and not later in a
  // client's handshake.
  if (!server->is_valid()) throw std::runtime_error("loopback HTTPS server cannot load its certificate");
  impl_->server = std::move(server);
  port_ = listen_on_loopback(*impl_->server, [impl = impl_.get()](const auto& q, auto& r) { impl->handle(q, r); },
                             impl_->thread, worker_threads);
}

LoopbackServer::~LoopbackServer() {
  {
    // Set first: a worker waiting in a stall or pause would otherwise never return, and the join
    // below would hang.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // stop() only reaches a server that is already listening.
  for (int i = 0; i < 2000 && !impl_->server->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackServer::base_url() const {
  // The numeric address matches the IP entry in the test certificate, so host name checks pass
  // over HTTPS.
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// The path must match exactly. A second call for the same path replaces the handler, also while
// the server is running; requests already being handled keep their copy.
void LoopbackServer::on_get(const std::string& path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers[{"GET", path}] = std::move(handler);
}

void LoopbackServer::on_post(const std::string& path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->handlers[{"POST", path}] = std::move(handler);
}

void LoopbackServer::serve(const std::string& path, Reply reply) {
  on_get(path, [reply = std::move(reply)](const ServedRequest&) { return reply; });
}

void LoopbackServer::serve_post(const std::string& path, Reply reply) {
  on_post(path, [reply = std::move(reply)](const ServedRequest&) { return reply; });
}

// Replies are given in order and the last one repeats: with 503 then 200, three requests get 503,
// 200 and 200. An empty list acts as a single 404.
void LoopbackServer::serve_sequence(const std::string& path, std::vector<Reply> replies) {
  if (replies.empty()) replies.push_back(Reply::status_only(404));
  // Shared because handle() copies the handler for each request: a counter held by value would
  // start again at the first reply every time.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  on_get(path, [replies = std::move(replies), state](const ServedRequest&) {
    std::lock_guard lk(state->first);
    const size_t i = std::min(state->second++, replies.size() - 1);
    return replies[i];
  });
}

size_t LoopbackServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->served.size();
}

size_t LoopbackServer::request_count(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  return size_t(std::count_if(impl_->served.begin(), impl_->served.end(),
                              [&](const ServedRequest& r) { return r.path == path; }));
}

std::vector<ServedRequest> LoopbackServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->served;
}

// Counts all requests since the server started, not since this call, and returns at once if enough
// have come. The last one's handler may still be running.
bool LoopbackServer::wait_for_requests(size_t count, double timeout_seconds) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, std::chrono::duration<double>(timeout_seconds),
                            [&] { return impl_->served.size() >= count; });
}

// The flag is never reset, so stalls that begin later do not wait either.
void LoopbackServer::release_stalls() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

// Port 0 in the zeroed address lets the system pick a free port, and getsockname reads back which.
// The socket never listens and is closed before the port is returned.
int closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  if (fd >= 0) ::close(fd);
  return bound ? ntohs(a.sin_port) : 1;  // port 1: nothing listens there either
}

}  // namespace kelvora::testing

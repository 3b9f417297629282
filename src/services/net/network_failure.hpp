#pragma once
// What the user reads when something on the network fails: one Chinese
// sentence that says what happened and what to do, the same for every part of
// the application that talks to a server (model download, update and version
// check, announcements, feedback). A library's own text (libcurl's English,
// an address) is never shown; it goes to the log with the sentence beside it.
//
//   const auto fetched = client.fetch(request);
//   if (!fetched.outcome.ok()) return fail(report_network_failure(fetched.outcome, "反馈提交", kTag));
//
// Pure apart from report_network_failure's log line; any thread.
#include <string>
#include <string_view>

#include "services/net/http_client.hpp"

namespace kelvora::services {

// What went wrong, as the user needs to know it.
enum class NetworkFailure {
  NoNetwork,         // the server's name could not be resolved
  Unreachable,       // no connection: refused or no route
  TimedOut,          // no connection, or no data, within the time allowed
  SecureConnection,  // TLS handshake or certificate check failed
  RefusedAddress,    // our address policy refused the address or a redirect
  NotConfigured,     // no server address is set
  Damaged,           // a downloaded file failed its size or digest check
  Incomplete,        // the body ended before its announced length
  Interrupted,       // any other failure while sending or receiving
  Cancelled,         // the user (or a handler) stopped it
  Internal,          // the program asked wrongly (a request on the UI thread)
  HttpStatus,        // the server answered with an error status
};

// The kind of a failed exchange. An exchange that went through is judged by
// its status only, so it is HttpStatus (callers ask only for a status of 400
// or more).
NetworkFailure classify_network_failure(const http::Outcome& outcome);

// The sentence for a kind; `http_status` is used by HttpStatus only.
std::string network_failure_text(NetworkFailure kind, long http_status = 0);
// The sentence for an HTTP error status (4xx, 5xx).
std::string http_status_failure_text(long http_status);
// The sentence for a failed exchange (classified as above).
std::string network_failure_text(const http::Outcome& outcome);

// The sentence for a failed exchange, with a warning logged under `module`
// that names `what` was attempted, the sentence and the technical detail.
std::string report_network_failure(const http::Outcome& outcome, std::string_view what, std::string_view module);

}  // namespace kelvora::services

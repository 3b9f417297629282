/*
 * Accepts or refuses a web address in two stages, cheap text checks first and then a full libcurl
 * parse, and decides whether server certificates are verified. The sanitizing functions run the
 * same check and turn a refusal into an empty string. Each rule has a form that takes the build
 * kind as an argument and a short form that asks is_packaged_build(). The certificate answer goes
 * through SslVerifyPolicy, which fixes it on the first call.
 */
#include "services/net/url_policy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "services/settings/data_paths.hpp"

namespace kelvora::services {

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The scheme before the first ':' when it is a well-formed scheme name.
bool split_scheme(std::string_view url, std::string& scheme, std::string_view& rest) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  scheme = lower(url.substr(0, colon));
  rest = url.substr(colon + 1);
  return true;
}

}  // namespace

bool is_allowed_network_url_for(std::string_view url, bool allow_mailto, bool packaged) {
  try {
    const std::string_view text = trim(url);
    if (text.empty()) return false;
    // Trimming removed the outer blanks, so one found here lies inside the address and refuses it.
    if (text.find_first_of(" \t\r\n") != std::string_view::npos) return false;

    std::string scheme;
    std::string_view rest;
    if (!split_scheme(text, scheme, rest)) return false;

    // Mail links are settled here because they have no "//" authority for the checks below.
    // "mailto:" alone leaves an empty rest and is refused.
    if (allow_mailto && scheme == "mailto") return !rest.empty();
    if (!(scheme == "https" || (!packaged && scheme == "http"))) return false;

    // The authority part: after "//", up to the path, query or fragment.
    if (rest.substr(0, 2) != "//") return false;
    std::string_view authority = rest.substr(2);
    // The cut comes before the '@' test so that an '@' in a path or query does no harm:
    // "//host:8443/a@b" leaves "host:8443" to examine.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Any '@' means a user name (an empty one included) and maybe a password.
    if (authority.find('@') != std::string_view::npos) return false;
    // The host itself: before the port, and not empty.
    if (authority.empty() || authority.front() == ':') return false;

    // A full parse by libcurl: a malformed host or port refuses.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), &curl_url_cleanup);
    if (!h) return false;
    // libcurl needs a NUL-terminated string, which a string_view does not promise, hence the copy.
    const std::string owned(text);
    if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return false;
    char* host = nullptr;
    if (curl_url_get(h.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
    // The host text is allocated by libcurl and must be released with curl_free, so the answer is
    // taken before the string goes.
    const bool has_host = host[0] != '\0';
    curl_free(host);
    return has_host;
  } catch (...) {
    // An exception, such as a failed allocation, counts as a refusal, so callers get an answer in
    // every case.
    return false;
  }
}

bool is_allowed_network_url(std::string_view url, bool allow_mailto) {
  return is_allowed_network_url_for(url, allow_mailto, is_packaged_build());
}

std::string sanitize_remote_download_url(std::string_view url) {
  return sanitize_remote_download_url_for(url, is_packaged_build());
}

std::string sanitize_remote_download_url_for(std::string_view url, bool packaged) {
  // Trimmed here as well because the accepted text itself is returned, without its outer blanks.
  const std::string_view text = trim(url);
  return is_allowed_network_url_for(text, false, packaged) ? std::string(text) : std::string();
}

bool is_packaged() {
  try {
    return is_packaged_build();
  } catch (...) {
    return false;
  }
}

bool ssl_verify_from(const Environment& env, bool packaged) {
  if (packaged) return true;
  if (!env) return true;
  // A value that does not switch verification off does not end the search: KLVR_VERIFY="1" with
  // YZ_VERIFY="off" still gives false. An unset variable or an unknown word leaves the default of
  // true.
  for (const char* name : {"KLVR_VERIFY", "YZ_VERIFY"}) {
    std::optional<std::string> value;
    try {
      value = env(name);
    } catch (...) {
      continue;  // a variable that cannot be read is skipped
    }
    if (!value) continue;
    const std::string v = lower(trim(*value));
    if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  }
  return true;
}

SslVerifyPolicy::SslVerifyPolicy(Environment env, bool packaged) : env_(std::move(env)), packaged_(packaged) {}

bool SslVerifyPolicy::resolve() const {
  // The lambda must not let an exception out: call_once would then leave the flag unset and the
  // next caller would run it again. A failure is stored as true instead.
  std::call_once(once_, [this] {
    try {
      verify_ = ssl_verify_from(env_, packaged_);
    } catch (...) {
      verify_ = true;
    }
  });
  return verify_;
}

bool resolve_ssl_verify() {
  // Built on the first call from the process environment and the build kind; C++ makes this
  // initialization thread-safe.
  static const SslVerifyPolicy policy;
  return policy.resolve();
}

}  // namespace kelvora::services

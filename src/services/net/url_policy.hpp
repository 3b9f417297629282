#pragma once
// Which web addresses the application may contact or open, and whether
// server certificates are verified. Callable from any thread; the address
// rules keep no state, the certificate answer is worked out once per process.
//
// An address is accepted when, after trimming, it holds no blank, tab or line
// break, parses as a URL, names a host, carries no user name or password, and
// its scheme is https (packaged build) or http/https (run from the source
// tree). Mail links count only when the caller allows them and have an
// address part.
#include <mutex>
#include <string>
#include <string_view>

#include "services/settings/environment.hpp"

namespace kelvora::services {

bool is_allowed_network_url(std::string_view url, bool allow_mailto = false);
// The same rule with the kind of build given (tests check both).
bool is_allowed_network_url_for(std::string_view url, bool allow_mailto, bool packaged);

// The trimmed address when it is accepted (mail links not allowed), else "".
std::string sanitize_remote_download_url(std::string_view url);
std::string sanitize_remote_download_url_for(std::string_view url, bool packaged);

// True in the packaged build (decided when the program is built).
bool is_packaged();

// Whether server certificates are verified, from the environment given: in
// the packaged build always (nothing is read); in a run from the source tree
// unless KLVR_VERIFY or YZ_VERIFY holds "0", "no", "off" or "false" (any case,
// blanks trimmed).
bool ssl_verify_from(const Environment& env, bool packaged);

// The answer worked out on the first call and kept: later changes of the
// environment change nothing, and callers racing on the first call agree.
class SslVerifyPolicy {
 public:
  explicit SslVerifyPolicy(Environment env = process_environment(), bool packaged = is_packaged());
  bool resolve() const;

 private:
  Environment env_;
  bool packaged_;
  mutable std::once_flag once_;
  mutable bool verify_ = true;
};

// The process-wide answer.
bool resolve_ssl_verify();

}  // namespace kelvora::services

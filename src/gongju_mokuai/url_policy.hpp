#pragma once
// Which web addresses the application may contact or open. Callable from any
// thread; keeps no state.
//
// An address is accepted when, after trimming, it holds no blank, tab or line
// break, parses as a URL, names a host, carries no user name or password, and
// its scheme is https (packaged build) or http/https (run from the source
// tree). Mail links count only when the caller allows them and have an
// address part.
#include <string>
#include <string_view>

namespace kelvora::services {

bool is_allowed_network_url(std::string_view url, bool allow_mailto = false);
// The same rule with the kind of build given (tests check both).
bool is_allowed_network_url_for(std::string_view url, bool allow_mailto, bool packaged);

// The trimmed address when it is accepted (mail links not allowed), else "".
std::string sanitize_remote_download_url(std::string_view url);

}  // namespace kelvora::services

#pragma once
// What a version service answered, made into one record: `normalize_version_response`
// reads nothing, a line of text or a JSON object in any of the shapes servers
// send (the version under `latest_update`, `data` or at the top; the flag as
// boolean, number or word; a message that also holds the address) and always
// produces the twelve keys of `VersionInfo`, in order. Also compares versions
// and runs the optional update check against KLVR_VERSION_URL.
//
// Pure functions, callable from any thread; check_version_update blocks on the
// network and belongs on a worker.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/settings/environment.hpp"
#include "services/net/http_client.hpp"

namespace kelvora::services {

// Keys, in order: has_update, current_version, latest_version, download_url,
// message, detail, update_title, update_content, is_forced, delivery_mode,
// apply_mode, auto_download. Early failures of check_version_update carry only
// the first six; readers take a missing key as its default.
using VersionInfo = nlohmann::ordered_json;

// "V" and the first dotted number found (v04.002.6 -> V4.2.6); "" when none.
std::string extract_version(const nlohmann::ordered_json& value);
// The first http(s) address found, without closing brackets and punctuation.
std::string extract_url(const nlohmann::ordered_json& value);
// The parts of the version, without leading zeros; nothing when it has none.
std::optional<std::vector<std::string>> version_key(std::string_view version);
// true/false for a boolean, a number (zero false) or a yes/no word; nothing otherwise.
std::optional<bool> coerce_bool(const nlohmann::ordered_json& value);
// The latest version's key is greater (shorter keys padded with zeros).
bool is_newer_version(std::string_view latest_version, std::string_view current_version);

// JSON null stands for "no answer"; a JSON string for a text answer.
VersionInfo normalize_version_response(const nlohmann::ordered_json& payload, std::string_view current_version = {});

// What the optional check reads and whom it asks; tests replace each.
struct VersionCheckDependencies {
  Environment environment = process_environment();
  http::ClientOptions client;  // `packaged` also chooses the address policy
  std::function<bool()> ssl_verify;  // empty: resolve_ssl_verify()
};

// (ok, record). Never throws; every failure is ok false with a message.
std::pair<bool, VersionInfo> check_version_update(std::string_view software, std::string_view current_version,
                                                  const VersionCheckDependencies& deps = {});

}  // namespace kelvora::services

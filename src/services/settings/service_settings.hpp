#pragma once
// How the application reaches its service server: the settings (base address,
// API key, application id), the JSON answer envelope every server call returns,
// and one call that applies the request conventions.
//
// The base address and the installation's default key come from
// <program folder>/config/service.json (not in the repository):
//   {"api_base_url": "https://...", "api_key": "..."}
// A base address that does not begin with "https://" is dropped; without a
// base address every server call fails at once and sends nothing.
//
// The API key identifies the application (it is no credential of a user) but
// it still never appears in a log line or an error text.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/settings/environment.hpp"
#include "services/net/http_client.hpp"

namespace kelvora::services {

// <program folder>/config/service.json.
std::filesystem::path default_service_config_file();

// KLVR_API_KEY (trimmed) when it is not empty, else `configured_key`.
std::string get_protected_api_key(const Environment& env, std::string_view configured_key);
// The same with the process environment and the installation's setting.
std::string get_protected_api_key();

struct ServiceSettings {
  std::string api_base_url;  // https only, no trailing "/"; "" when none is configured
  std::string api_key;
  int app_id = 1002;

  // The base address followed by `path`; "" when there is no base address.
  std::string url(std::string_view path) const;

  // Reads the configuration file (a missing or broken one gives no base
  // address and no default key) and the key's environment override.
  static ServiceSettings load(const Environment& env = process_environment(),
                              const std::filesystem::path& config_file = default_service_config_file());
  // The base address as it may be used: trimmed, https only, trailing "/" removed.
  static std::string accepted_base_url(std::string_view base);
};

// The server's answer {code, message, data}. Success needs HTTP status 200 and
// `code` 200; `data` is then the payload (an empty object for null or missing).
// A failure carries a text to show: the envelope's message, else the status.
struct ServiceEnvelope {
  bool ok = false;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  std::string message;

  static ServiceEnvelope read(long http_status, std::string_view body);
  static ServiceEnvelope failure(std::string message);
};

// One call to the service server: `X-API-Key` on every request, JSON bodies as
// UTF-8 with "Content-Type: application/json", no proxy of the environment,
// no redirect followed, certificates verified unless `verify` is false (a run
// from the source tree only), answers above 1 MiB refused.
struct ServiceCall {
  http::Method method = http::Method::Get;
  std::string path;                              // below the base address
  std::optional<nlohmann::ordered_json> json_body;
  double timeout_seconds = 10.0;
};
ServiceEnvelope call_service(const ServiceSettings& settings, const http::ClientOptions& client_options,
                             bool verify, const ServiceCall& call);

// Largest text or JSON answer read into memory.
inline constexpr size_t kMaxTextBody = 1u << 20;

// The answer of `ssl_verify` (empty: resolve_ssl_verify()); on when it fails.
bool verification_from(const std::function<bool()>& ssl_verify);

// One GET of a plain address given in the environment (version text,
// announcements): no proxy of the environment, at most 3 redirects and only to
// https, `timeout_seconds` for the connection, each silence and the whole
// exchange, answers above 1 MiB refused.
http::HttpClient::Fetched fetch_environment_address(const std::string& url, double timeout_seconds,
                                                    const http::ClientOptions& client_options, bool verify);

}  // namespace kelvora::services

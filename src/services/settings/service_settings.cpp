/*
 * Loads the server settings and performs requests with them. ServiceSettings::load() combines the
 * configuration file with the environment's key, call_service() builds and sends a request from
 * those settings, and ServiceEnvelope::read() reduces status and body to one success or failure
 * value. Problems in call_service() come back as an envelope with a message, not as an exception.
 * fetch_environment_address() is a separate path for plain addresses and returns the raw result.
 */
#include "services/settings/environment.hpp"
#include "services/settings/service_settings.hpp"

#include "core/json_file.hpp"
#include "services/net/network_failure.hpp"
#include "services/logging/service_console.hpp"
#include "services/net/url_policy.hpp"

namespace kelvora::services {

namespace {

struct ConfiguredService {
  std::string base;
  std::string key;
};

// The two fields are read independently: a missing or non-string key still leaves the base address
// usable, and the other way round.
ConfiguredService read_config(const std::filesystem::path& file) {
  ConfiguredService out;
  try {
    const JsonRead read = read_json_file(file);
    if (!read) return out;
    const auto& j = read.value;
    if (!j.is_object()) return out;
    if (auto it = j.find("api_base_url"); it != j.end() && it->is_string()) out.base = it->get<std::string>();
    if (auto it = j.find("api_key"); it != j.end() && it->is_string()) out.key = it->get<std::string>();
  } catch (...) {
    // Returns a fresh object, so a value read before the exception is not half applied.
    return {};
  }
  return out;
}

}  // namespace

std::filesystem::path default_service_config_file() {
  return std::filesystem::path(program_root_dir()) / "config" / "service.json";
}

std::string get_protected_api_key(const Environment& env, std::string_view configured_key) {
  std::string key = env_override(env, {"KLVR_API_KEY"});
  return key.empty() ? std::string(configured_key) : key;
}

std::string get_protected_api_key() {
  // Reads the configuration file again on each call, so an edited key is picked up without a
  // restart.
  return get_protected_api_key(process_environment(), read_config(default_service_config_file()).key);
}

std::string ServiceSettings::url(std::string_view path) const {
  if (api_base_url.empty()) return "";
  // Plain joining with no separator added: the base has lost its trailing "/", so `path` has to
  // begin with one.
  return api_base_url + std::string(path);
}

std::string ServiceSettings::accepted_base_url(std::string_view base) {
  std::string b = trim_text(base);
  if (b.rfind("https://", 0) != 0) return "";
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b.size() > 8 ? b : "";
}

ServiceSettings ServiceSettings::load(const Environment& env, const std::filesystem::path& config_file) {
  const ConfiguredService config = read_config(config_file);
  ServiceSettings s;
  s.api_base_url = accepted_base_url(config.base);
  // The configured key is trimmed here; the environment's key is trimmed inside env_override().
  s.api_key = get_protected_api_key(env, trim_text(config.key));
  return s;
}

ServiceEnvelope ServiceEnvelope::failure(std::string message) {
  ServiceEnvelope e;
  e.message = std::move(message);
  return e;
}

ServiceEnvelope ServiceEnvelope::read(long http_status, std::string_view body) {
  // The server's answer is outside input: read within the size and nesting
  // limits, and one that exceeds them is an answer that cannot be read.
  const JsonRead read = parse_json_text(body);
  const nlohmann::ordered_json& j = read.value;
  const bool envelope = j.is_object() && j.contains("code");
  std::string message;
  if (envelope) {
    if (auto it = j.find("message"); it != j.end() && it->is_string()) message = it->get<std::string>();
  }
  // Comparing as double accepts both 200 and 200.0, while the string "200" does not count.
  // `envelope` must be tested first: on a const object, operator[] with a missing key is
  // undefined.
  const bool code_ok = envelope && j["code"].is_number() && j["code"].get<double>() == 200.0;
  if (http_status == 200 && code_ok) {
    ServiceEnvelope e;
    e.ok = true;
    e.message = message;
    // Null or missing data leaves the default empty object, so callers can look up fields without
    // a null check.
    if (auto it = j.find("data"); it != j.end() && !it->is_null()) e.data = *it;
    return e;
  }
  // The most specific text wins. Status 500 with a message shows that message, status 502 with an
  // HTML page shows "HTTP 502", and status 200 with code 7 and no message shows the code.
  if (envelope && !message.empty()) return failure(message);
  if (http_status != 200) return failure("HTTP " + std::to_string(http_status));
  if (envelope) return failure("服务返回错误代码 " + j["code"].dump());
  return failure("服务返回的内容无法识别");
}

ServiceEnvelope call_service(const ServiceSettings& settings, const http::ClientOptions& client_options, bool verify,
                             const ServiceCall& call) {
  try {
    const std::string url = settings.url(call.path);
    // Stops before a client exists, so nothing is sent without a base address.
    if (url.empty()) return ServiceEnvelope::failure(network_failure_text(NetworkFailure::NotConfigured));
    http::Request request;
    request.method = call.method;
    request.url = url;
    if (call.json_body) {
      request.body = call.json_body->dump();  // UTF-8, non-ASCII kept as it is
      request.content_type = "application/json";
    }
    request.headers.push_back({"X-API-Key", settings.api_key});
    request.headers.push_back({"Accept", "application/json"});
    // One limit serves all three, so with the default the whole exchange ends within 10 seconds,
    // not 10 per phase.
    request.connect_timeout = call.timeout_seconds;
    request.read_timeout = call.timeout_seconds;
    request.total_timeout = call.timeout_seconds;
    // With no redirect followed, the X-API-Key header stays with the configured server.
    request.max_redirects = 0;
    // Works on a copy: the caller's options keep their values, but their proxy and verification
    // settings are overridden for this call.
    http::ClientOptions options = client_options;
    options.use_environment_proxy = false;
    options.verify_tls = verify;
    const auto fetched = http::HttpClient(options).fetch(request, kMaxTextBody);
    // A failed exchange has no answer to interpret, so it is logged and worded there; otherwise
    // status and body go to read().
    if (!fetched.outcome.ok())
      return ServiceEnvelope::failure(report_network_failure(fetched.outcome, "服务器请求", "在线服务"));
    return ServiceEnvelope::read(fetched.outcome.response.status, fetched.body);
  } catch (const std::exception& e) {
    return ServiceEnvelope::failure(e.what());
  }
}

bool verification_from(const std::function<bool()>& ssl_verify) {
  try {
    // An empty function means the process-wide answer. A supplied one is asked on each call and
    // nothing is kept here.
    return ssl_verify ? ssl_verify() : resolve_ssl_verify();
  } catch (...) {
    // When the answer cannot be obtained, verification stays on.
    return true;
  }
}

http::HttpClient::Fetched fetch_environment_address(const std::string& url, double timeout_seconds,
                                                    const http::ClientOptions& client_options, bool verify) {
  http::Request request;
  request.url = url;
  request.connect_timeout = timeout_seconds;
  request.read_timeout = timeout_seconds;
  request.total_timeout = timeout_seconds;
  // Redirects are allowed here, unlike in call_service(), and this request adds no API key header
  // that could travel along.
  request.max_redirects = 3;
  http::ClientOptions options = client_options;
  options.use_environment_proxy = false;
  options.verify_tls = verify;
  // Nothing is caught here, so an exception from the client reaches the caller, who also has to
  // check the outcome.
  return http::HttpClient(options).fetch(request, kMaxTextBody);
}

}  // namespace kelvora::services

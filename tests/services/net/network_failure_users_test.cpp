// Every part of the application that talks to a server tells the user the
// same sentence for the same failure (the feedback form, the history, the
// version check, the service server's calls): never the library's text, never
// a bare refused path when no server is set. No test leaves the machine.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "services/updates/feedback_client.hpp"
#include "services/net/network_failure.hpp"
#include "services/settings/service_settings.hpp"
#include "services/updates/version_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
using nlohmann::ordered_json;

namespace {

// One table of unusable server addresses is run through feedback submission, feedback history and
// the general service call, and the version check gets an unusable address of its own. The
// expected sentences are asked from network_failure_text, so these tests hold the callers to the
// shared wording without fixing the wording itself. What differs between callers is where the
// sentence arrives: under "error", in the envelope's message, or behind a prefix.
const std::string kNotConfigured = network_failure_text(NetworkFailure::NotConfigured);
const std::string kUnreachable = network_failure_text(NetworkFailure::Unreachable);
const std::string kNoNetwork = network_failure_text(NetworkFailure::NoNetwork);

struct ServerCase {
  const char* name;
  std::string base;  // the service server's base address ("" : none configured)
  std::string sentence;
};

// Built anew on each call, so each test asks for its own closed port. The loopback address can use
// https without a certificate, because the connection is refused before any TLS handshake and the
// failure stays "unreachable".
std::vector<ServerCase> server_cases() {
  return {
      {"no server configured", "", kNotConfigured},
      {"nothing listens", "https://127.0.0.1:" + std::to_string(kelvora::testing::closed_loopback_port()), kUnreachable},
      {"no name server", "https://kelvora-feedback.invalid", kNoNetwork},
  };
}

std::unique_ptr<FeedbackClient> feedback_client(const std::string& base, const std::filesystem::path& data) {
  FeedbackClientDependencies deps;
  // The base is captured by copy, since the function is moved into the client and may be called
  // long after this parameter reference has ended.
  deps.settings = [base] {
    ServiceSettings s;
    s.api_base_url = base;
    s.api_key = "key";
    return s;
  };
  // A proxy set on the machine would otherwise take the connection and change which failure is
  // seen.
  deps.client.use_environment_proxy = false;
  deps.app_data_dir = data;
  deps.api_key_again = [] { return std::string("key"); };
  return std::make_unique<FeedbackClient>(std::move(deps));
}

}  // namespace

TEST(NetworkFailureUsers, FeedbackSubmissionSaysWhatHappenedInTheSentence) {
  kelvora::testing::TempDir dir;
  for (const auto& c : server_cases()) {
    SCOPED_TRACE(c.name);
    auto client = feedback_client(c.base, dir / "data");
    const auto [ok, result] = client->call_feedback_api(ordered_json{{"content", "好用"}}, {});
    EXPECT_FALSE(ok);
    // value() with a default turns a missing "error" into an empty string, so a result without a
    // reason fails the comparison and does not throw.
    EXPECT_EQ(result.value("error", ""), c.sentence);
    // The form's text is a fixed opening, a blank line and then the same sentence, so the reason
    // must reach the user unchanged.
    EXPECT_EQ(feedback_result_text(ok, result), "反馈提交失败，请稍后重试或联系客服。\n\n错误详情：" + c.sentence);
  }
}

TEST(NetworkFailureUsers, FeedbackHistoryAfterASubmissionSaysTheSameSentences) {
  kelvora::testing::TempDir dir;
  for (const auto& c : server_cases()) {
    SCOPED_TRACE(c.name);
    auto client = feedback_client(c.base, dir / "data");
    // Stored before the list is asked for, so that the call runs with a user token at hand, as it
    // would after a submission.
    client->store_feedback_user_token("token-1234567890");
    const auto [ok, result] = client->call_feedback_list_api();
    EXPECT_FALSE(ok);
    EXPECT_EQ(result.value("error", ""), c.sentence);
  }
}

TEST(NetworkFailureUsers, TheServiceServersCallsAndTheVersionCheckSayTheSentence) {
  for (const auto& c : server_cases()) {
    SCOPED_TRACE(c.name);
    ServiceSettings settings;
    settings.api_base_url = c.base;
    http::ClientOptions options;
    options.use_environment_proxy = false;
    // No exception is expected for a server that cannot be reached: the failure comes back as an
    // envelope with ok false and the sentence as its message.
    const ServiceEnvelope answer = call_service(settings, options, true, ServiceCall{.path = "/api/version"});
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.message, c.sentence);
  }
  // The version check takes a complete address from a variable and not the base address of the
  // settings, so it cannot share the table above.
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(kelvora::testing::closed_loopback_port()) + "/version";
  VersionCheckDependencies deps;
  deps.environment = fixed_environment({{"KLVR_VERSION_URL", unreachable}});
  deps.client.use_environment_proxy = false;
  deps.ssl_verify = [] { return true; };
  const auto [ok, info] = check_version_update("kelvora-Por", "v4.2.6", deps);
  EXPECT_FALSE(ok);
  // Only the prefix belongs to the version check; the rest must equal the shared sentence.
  EXPECT_EQ(info["message"], "版本检查失败：" + kUnreachable);
}

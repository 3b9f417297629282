// The readers of JSON from a file or a server answer under hostile nesting:
// the announcement cache, the service server's envelope (update check,
// server announcement, feedback), the environment's version address and the
// service settings file. A document nested 100,000 levels deep is refused as
// a text that is not JSON, with the outcome each reader gives such a text;
// a long run of members at one level still reads. Nothing crashes or stalls.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/json_file.hpp"
#include "services/updates/announce_service.hpp"
#include "services/updates/feedback_client.hpp"
#include "services/settings/service_settings.hpp"
#include "services/updates/update_service.hpp"
#include "services/updates/version_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace svc = kelvora::services;
using json = nlohmann::ordered_json;
using kelvora::testing::LoopbackServer;
using kelvora::testing::Reply;

namespace {

// At this depth deep_members makes 600,001 bytes and deep_arrays 200,001, both under 1 MiB, so it
// is the nesting and not the size that gets them refused.
constexpr int kLevels = 100'000;
constexpr int kMembers = 60'000;  // a long flat run, under the reader's 1 MiB cap

// The brackets balance, so the text is well-formed JSON and nothing but its depth speaks against
// it.
std::string deep_arrays(const std::string& inner = "1") {
  return std::string(kLevels, '[') + inner + std::string(kLevels, ']');
}
std::string deep_members() {
  std::string s;
  for (int i = 0; i < kLevels; ++i) s += "{\"a\":";
  return s + "1" + std::string(kLevels, '}');
}
// `prefix` + a value nested `kLevels` deep + `suffix`.
std::string nested_inside(const std::string& prefix, const std::string& suffix) {
  return prefix + deep_members() + suffix;
}
// An object whose own members are followed by kMembers more, all distinct.
std::string wide_object(const std::string& members) {
  // The members must not be empty: each generated one starts with a comma, and "{," would not be
  // JSON. At up to 15 bytes apiece the 60,000 additions stay below 900,000 bytes.
  std::string s = "{" + members;
  for (int i = 0; i < kMembers; ++i) s += ",\"m" + std::to_string(i) + "\":" + std::to_string(i);
  return s + "}";
}
// The data is pasted in as JSON text, unquoted and unescaped, so the caller must pass a complete
// value.
std::string envelope(const std::string& data) { return R"({"code":200,"message":"ok","data":)" + data + "}"; }

// One hostile or wide input and whether a reader is to refuse it.
struct Input {
  const char* name;
  std::string text;
  bool refused;
};

class JsonAnswerLimits : public ::testing::Test {
 protected:
  // The server needs cert and cert needs dir, so the members below must stay declared in that
  // order.
  JsonAnswerLimits() : cert(kelvora::testing::make_test_certificate(dir.path())), https(cert) {}

  // Each call builds a new service on the same cache folder, so what one service stored reaches
  // the next through the file.
  std::unique_ptr<svc::AnnounceService> announce_service() {
    svc::AnnounceDependencies deps;
    deps.environment = svc::fixed_environment({{"KLVR_ANNOUNCE_CACHE_DIR", (dir / "cache").string()}});
    deps.clock = clock;
    deps.ssl_verify = [] { return true; };
    return std::make_unique<svc::AnnounceService>(std::move(deps));
  }
  std::shared_ptr<svc::UpdateServiceClient> update_client() {
    svc::UpdateServiceDependencies deps;
    deps.settings.api_base_url = https.base_url();
    deps.settings.api_key = "public-client-id";
    deps.clock = clock;
    deps.client.ca_file = cert.ca_file;
    deps.client.packaged = false;
    deps.ssl_verify = [] { return true; };
    deps.app_data_dir = dir / "data";
    return std::make_shared<svc::UpdateServiceClient>(std::move(deps));
  }
  std::unique_ptr<svc::FeedbackClient> feedback_client() {
    svc::FeedbackClientDependencies deps;
    deps.settings = [this] {
      svc::ServiceSettings s;
      s.api_base_url = https.base_url();
      s.api_key = "public-client-id";
      return s;
    };
    deps.client.ca_file = cert.ca_file;
    deps.app_data_dir = dir / "data";
    return std::make_unique<svc::FeedbackClient>(std::move(deps));
  }
  // Creates the parent folders and truncates, so each input fully replaces the one before it.
  std::filesystem::path write(const std::string& name, const std::string& text) {
    const auto p = dir / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

  kelvora::testing::TempDir dir;
  kelvora::testing::TestCertificate cert;
  LoopbackServer https;
  // The second value, 1.7e9, equals the timestamp of the cached announcement in the first test.
  std::shared_ptr<kelvora::FakeClock> clock = std::make_shared<kelvora::FakeClock>(1000.0, 1.7e9);
};

}  // namespace

TEST_F(JsonAnswerLimits, TheAnnouncementCacheCountsADeepFileAsNoCacheAndWritesAReadableOne) {
  // A bare member without outer braces, so it can be spliced into an object by hand or passed to
  // wide_object.
  const std::string entry = R"("announce::kelvora-Por":{"text":"缓存公告","timestamp":1700000000})";
  // Two rows hold the looked-up entry with its right text next to deep nesting. They show that the
  // whole file is refused, not just the deep part.
  const std::vector<Input> inputs = {
      {"arrays", deep_arrays(), true},
      {"members", deep_members(), true},
      {"deep beside the entry", "{" + entry + R"(,"x":)" + deep_members() + "}", true},
      {"deep inside the entry", R"({"announce::kelvora-Por":{"text":"缓存公告","deep":)" + deep_members() + "}}",
       true},
      {"a long run of members", wide_object(entry), false},
  };
  const auto file = dir / "cache" / "announce_cache.json";
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    write("cache/announce_cache.json", in.text);
    auto service = announce_service();
    const auto peeked = service->peek_cached_announce("kelvora-Por");
    if (in.refused) {
      EXPECT_FALSE(peeked.has_value());
    } else {
      EXPECT_EQ(peeked.value_or(""), "缓存公告");
    }

    // A store reads the file first: a refused one is replaced by an object
    // holding the new entry, which the reader takes back.
    ASSERT_TRUE(announce_service()->cache_announce_text("other", "新公告"));
    // Reads the file directly, without the service, to prove that what was written is JSON again.
    const kelvora::JsonRead back = kelvora::read_json_file(file);
    ASSERT_TRUE(back) << back.error;
    EXPECT_EQ(back.value["announce::other"]["text"], "新公告");
    // The old entry survives the store when the file was readable and is gone when it was refused.
    EXPECT_EQ(back.value.contains("announce::kelvora-Por"), !in.refused);
    EXPECT_EQ(announce_service()->peek_cached_announce("other").value_or(""), "新公告");
  }
}

TEST_F(JsonAnswerLimits, TheServiceServersAnswersRefuseDeepNestingAsUnreadable) {
  const std::string announcement = R"({"list":[{"title":"服务器公告","content":"内容"}]})";
  // One text answers both the update check and the announcement request, so the wide row carries a
  // version and a list in the same data.
  const std::vector<Input> inputs = {
      {"arrays", deep_arrays(), true},
      {"members", deep_members(), true},
      {"deep data", envelope(deep_members()), true},
      {"deep beside the data", nested_inside(R"({"code":200,"extra":)", R"(,"data":{"version":"9.9.9"}})"), true},
      {"a long run of members", envelope(wide_object(R"("version":"9.9.9","list":[{"title":"服务器公告"}])")),
       false},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    https.serve_post("/api/public/applications/1002/check-update", Reply::bytes(in.text));
    https.serve("/api/public/applications/1002/announcements", Reply::bytes(in.text));
    auto client = update_client();

    const auto checked = client->check_version();
    // A refused answer gives no result at all, while the wide one is read and its version 9.9.9
    // gives code 1.
    EXPECT_EQ(checked.has_value(), !in.refused);
    if (checked) {
      EXPECT_EQ(checked->code, 1);
    }
    EXPECT_EQ(client->get_announcement(), in.refused ? "" : "服务器公告");

    // Reads the same text without a server and with status 200, so a refusal here can come from
    // the body alone.
    const svc::ServiceEnvelope read = svc::ServiceEnvelope::read(200, in.text);
    EXPECT_EQ(read.ok, !in.refused);
    if (in.refused) {
      EXPECT_EQ(read.message, "服务返回的内容无法识别");
    }
  }
}

TEST_F(JsonAnswerLimits, FeedbackAnswersNestedDeepAreNotJson) {
  const std::vector<Input> inputs = {
      {"arrays", deep_arrays(), true},
      {"deep data", envelope(deep_members()), true},
      {"a long run of members", envelope(wide_object(R"("feedback_id":"FB-1")")), false},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    // The same text serves the submission by POST and the list by GET, since both use this path.
    https.serve_post("/api/public/feedbacks", Reply::bytes(in.text));
    https.serve("/api/public/feedbacks", Reply::bytes(in.text));
    auto client = feedback_client();
    const auto submitted = client->call_feedback_api(json{{"title", "t"}}, {});
    EXPECT_EQ(submitted.first, !in.refused);
    if (in.refused) {
      EXPECT_EQ(submitted.second.value("error", std::string()).rfind("JSON解析失败: ", 0), 0u) << submitted.second;
    } else {
      EXPECT_EQ(submitted.second.value("feedback_id", std::string()), "FB-1");
    }
    // None of the answers issues a token, so one is stored by hand. Without it the list would fail
    // before asking the server, and the refused rows would pass for the wrong reason.
    client->store_feedback_user_token("token-1");
    const auto listed = client->call_feedback_list_api();
    EXPECT_EQ(listed.first, !in.refused);
    if (in.refused) {
      EXPECT_FALSE(listed.second.value("error", std::string()).empty()) << listed.second;
    }
  }
}

// A refused answer is no failure here: the check still succeeds, reports no update and passes the
// text on. The wide row is parsed, and its 9.9.9 is newer than v4.2.6.
TEST_F(JsonAnswerLimits, AVersionAnswerNestedDeepIsReadAsPlainText) {
  const std::vector<Input> inputs = {
      {"arrays", deep_arrays(), true},
      {"members", deep_members(), true},
      {"a long run of members", wide_object(R"("version":"9.9.9")"), false},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    https.serve("/version", Reply::bytes(in.text));
    svc::VersionCheckDependencies deps;
    deps.environment = svc::fixed_environment({{"KLVR_VERSION_URL", https.url("/version")}});
    deps.client.ca_file = cert.ca_file;
    deps.client.packaged = false;
    deps.ssl_verify = [] { return true; };
    const auto [ok, info] = svc::check_version_update("kelvora-Por", "v4.2.6", deps);
    EXPECT_TRUE(ok);
    // Plain text without a version number: up to date, the text as the message.
    EXPECT_EQ(info["has_update"], !in.refused);
    if (in.refused) {
      // Compares just the first four bytes, "[[[[" for the arrays and {"a" for the members, enough
      // to show that the message comes from the answer.
      EXPECT_EQ(info["message"].get<std::string>().substr(0, 4), in.text.substr(0, 4));
    }
  }
}

TEST_F(JsonAnswerLimits, AServiceSettingsFileNestedDeepConfiguresNoServer) {
  const std::string good = R"("api_base_url":"https://svc.example","api_key":"k")";
  // The second row has valid settings ahead of the deep member. They must not be kept, so a file
  // that fails further on configures nothing.
  const std::vector<Input> inputs = {
      {"arrays", deep_arrays(), true},
      {"deep beside the settings", "{" + good + R"(,"x":)" + deep_members() + "}", true},
      {"a long run of members", wide_object(good), false},
  };
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    const auto file = write("config/service.json", in.text);
    // The environment is empty, so the address can come from the file alone.
    const auto s = svc::ServiceSettings::load(svc::fixed_environment({}), file);
    EXPECT_EQ(s.api_base_url, in.refused ? "" : "https://svc.example");
  }
}

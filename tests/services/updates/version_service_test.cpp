// The version record made from every shape of answer, version comparison, and
// the optional check against the address in KLVR_VERSION_URL.
#include <gtest/gtest.h>

#include "platform/version.hpp"
#include "services/updates/version_service.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
using json = nlohmann::ordered_json;
using kelvora::testing::LoopbackServer;
using kelvora::testing::Reply;

TEST(VersionService, NamesAndTitles) {
  EXPECT_EQ(kelvora::DISPLAY_VERSION, "V4.2.6");
  EXPECT_EQ(kelvora::get_window_title(), "Kelvora v4.2.6");
  // An empty title leaves out the separator too, so it gives the same text as no title.
  EXPECT_EQ(kelvora::get_window_title(""), "Kelvora v4.2.6");
  EXPECT_EQ(kelvora::get_window_title("图像创作与版权保护工具"), "Kelvora v4.2.6 - 图像创作与版权保护工具");
}

TEST(VersionService, ComparesVersionsByTheirNumbers) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"4.3", "v4.2.6", true},
      {"4.2.6.0", "v4.2.6", false},
      {"v04.002.6", "V4.2.6", false},
      {"no dotted number", "v4.2.6", false},
      {"1.0", "", true},
      {"4.10", "4.9", true},
      {"4.9", "4.10", false},
      {"99999999999999999999999.1", "99999999999999999999998.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.latest) + " vs " + c.current);
    EXPECT_EQ(is_newer_version(c.latest, c.current), c.newer);
  }
  // Leading zeros are dropped and a capital V is put in front. A number without a dot gives the
  // empty text.
  EXPECT_EQ(extract_version(json("v04.002.6")), "V4.2.6");
  EXPECT_EQ(extract_version(json("4")), "");
  EXPECT_EQ(extract_version(json(4.3)), "V4.3");
}

TEST(VersionService, EveryShapeOfAnswerGivesOneRecord) {
  struct Case {
    const char* what;
    json payload;
    const char* current;
    bool has_update;
    std::string latest;
    std::string url;
    std::string message;
    std::string detail;
    bool forced = false;
    bool auto_download = false;
  };
  const std::string forced_detail = "发现新版本: V4.3.0";
  // The rows show which source wins. The first dotted number is taken even when it is a date:
  // 2024.05.01 becomes V2024.5.1, which is above 4.2.6. Code 404 and flag 0 overrule a higher
  // version, though latest_version still shows V9.9 or V5.0, while the flag "maybe" leaves 9.9 to
  // be compared with 4.2.6. Code 1 without a version reports an update and repeats the current
  // one. A closing mark such as 】 or 。 is cut from a link, and words without a link are kept.
  const Case cases[] = {
      {"no answer", nullptr, "v4.2.6", false, "V4.2.6", "", "当前版本 V4.2.6 已是最新版本", ""},
      {"empty text", "", "v4.2.6", false, "V4.2.6", "", "已是最新版本", ""},
      {"padded old version text", " v04.002.6 ", "v4.2.6", false, "V4.2.6", "", "v04.002.6", "v04.002.6"},
      {"a lone number is no version", "4", "v4.2.6", false, "V4.2.6", "", "4", "4"},
      {"first dotted number wins", "发布于 2024.05.01，版本 4.3.0，下载 https://d.example/k.exe】", "v4.2.6", true,
       "V2024.5.1", "https://d.example/k.exe", "发布于 2024.05.01，版本 4.3.0，下载 https://d.example/k.exe】",
       "发布于 2024.05.01，版本 4.3.0，下载 https://d.example/k.exe】"},
      {"nested latest_update with words for a link",
       json{{"data", {{"latest_update", {{"version", "4.3.0"}, {"is_forced", "yes"}, {"download_url", "请到官网下载"}}}}}},
       "v4.2.6", true, "V4.3.0", "请到官网下载", forced_detail, forced_detail, true},
      {"code 1 alone", json{{"code", 1}}, "v4.2.6", true, "V4.2.6", "", "发现新版本: V4.2.6", "发现新版本: V4.2.6"},
      {"code 404 beats the version", json{{"code", "404"}, {"version", 9.9}}, "v4.2.6", false, "V9.9", "",
       "当前版本 V4.2.6 已是最新版本", "当前版本 V4.2.6 已是最新版本"},
      {"undecided flag falls to comparison", json{{"has_update", "maybe"}, {"version", "9.9"}}, "v4.2.6", true, "V9.9",
       "", "发现新版本: V9.9", "发现新版本: V9.9"},
      {"flag 0 with a message holding version and link",
       json{{"has_update", 0}, {"msg", "发现新版本 V5.0 https://d.example/k.exe）"}}, "v4.2.6", false, "V5.0",
       "https://d.example/k.exe", "发现新版本 V5.0 https://d.example/k.exe）", "发现新版本 V5.0 https://d.example/k.exe）"},
      {"title, content and carried fields",
       json{{"latest_update",
             {{"version", "4.2.6.0"}, {"update_title", "标题"}, {"content", "内容"}, {"auto_download", "on"},
              {"delivery_mode", "full"}, {"url", "见 https://d.example/a.zip。"}}}},
       "v4.2.6", false, "V4.2.6.0", "https://d.example/a.zip", "当前版本 V4.2.6 已是最新版本", "标题\n内容", false, true},
      {"empty current version", json{{"version", "1.0"}}, "", true, "V1.0", "", "发现新版本: V1.0", "发现新版本: V1.0"},
      {"a list is shown as text", json::array({1, 2}), "v4.2.6", false, "V4.2.6", "", "[1,2]", "[1,2]"},
  };
  const std::vector<std::string> keys = {"has_update",    "current_version", "latest_version", "download_url",
                                         "message",       "detail",          "update_title",   "update_content",
                                         "is_forced",     "delivery_mode",   "apply_mode",     "auto_download"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const VersionInfo r = normalize_version_response(c.payload, c.current);
    std::vector<std::string> order;
    // The record keeps insertion order, so the comparison below fails when a key is missing, added
    // or moved.
    for (auto it = r.begin(); it != r.end(); ++it) order.push_back(it.key());
    EXPECT_EQ(order, keys);
    EXPECT_EQ(r["has_update"], c.has_update);
    EXPECT_EQ(r["latest_version"], c.latest);
    EXPECT_EQ(r["download_url"], c.url);
    EXPECT_EQ(r["message"], c.message);
    EXPECT_EQ(r["detail"], c.detail);
    EXPECT_EQ(r["is_forced"], c.forced);
    EXPECT_EQ(r["auto_download"], c.auto_download);
  }
}

TEST(VersionService, TheEnvironmentCheckReportsEveryOutcome) {
  kelvora::testing::TempDir dir;
  const auto cert = kelvora::testing::make_test_certificate(dir.path());
  LoopbackServer https(cert);
  // No certificate is passed, so this server speaks plain HTTP; the packaged row points at it.
  LoopbackServer plain;
  https.serve("/missing", Reply::status_only(404));
  https.serve("/broken", Reply::status_only(500));
  // A newer version with a link of another scheme: the update is still reported, but the link is
  // blanked and the detail says so.
  https.serve("/ftp", Reply::bytes(R"({"version":"4.3.0","download_url":"ftp://d.example/k.exe"})"));
  https.serve("/text", Reply::bytes("  最新版本 4.3.0 https://d.example/k.exe  "));
  plain.serve("/version", Reply::bytes("4.3.0"));

  struct Case {
    const char* what;
    std::string url;  // "" leaves the variable unset
    bool packaged;
    bool ok;
    std::string message;
    std::string detail;
    std::string download_url;
  };
  const Case cases[] = {
      {"unset", "", false, true, "未配置版本检查服务", "", ""},
      {"http when packaged", plain.url("/version"), true, false, "版本检查地址不安全，已拒绝连接",
       "打包环境仅允许 HTTPS 版本服务", ""},
      {"404 is up to date", https.url("/missing"), false, true, "当前版本 V4.2.6 已是最新版本", "", ""},
      {"500", https.url("/broken"), false, false, "版本检查失败：HTTP 500", "", ""},
      {"ftp link dropped", https.url("/ftp"), false, true, "发现新版本: V4.3.0",
       "发现新版本: V4.3.0\n下载地址因协议不安全已被拦截", ""},
      {"text answer", https.url("/text"), true, true, "最新版本 4.3.0 https://d.example/k.exe",
       "最新版本 4.3.0 https://d.example/k.exe", "https://d.example/k.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VersionCheckDependencies deps;
    std::map<std::string, std::string> env;
    // The spaces around the address check that the variable is trimmed before use. With an empty
    // url the map stays empty, which is the unset case.
    if (!c.url.empty()) env["KLVR_VERSION_URL"] = "  " + c.url + " ";
    deps.environment = fixed_environment(env);
    deps.client.ca_file = cert.ca_file;
    deps.client.packaged = c.packaged;
    deps.ssl_verify = [] { return true; };
    const auto [ok, info] = check_version_update("kelvora-Por", "v4.2.6", deps);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(info["message"], c.message);
    EXPECT_EQ(info["detail"], c.detail);
    EXPECT_EQ(info["download_url"], c.download_url);
    // Refused, failed and unconfigured checks return a short record of six keys instead of the
    // twelve checked in the test above.
    if (!c.ok || c.url.empty()) {
      EXPECT_EQ(info.size(), 6u);
      EXPECT_EQ(info["current_version"], "v4.2.6");  // as passed in
    }
  }
  // Zero requests show that the http address was turned down before a request was sent, not after
  // an answer came.
  EXPECT_EQ(plain.request_count(), 0u);
  // One request for each of the four https rows, so neither the 404 nor the 500 is tried again.
  EXPECT_EQ(https.request_count(), 4u);
}

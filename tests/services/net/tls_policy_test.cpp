// Certificate verification from the environment, the service settings and
// the server's answer envelope.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "services/settings/data_paths.hpp"
#include "services/settings/service_settings.hpp"
#include "services/net/url_policy.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
using kelvora::testing::TempDir;

// Tables of inputs are run through the verification switch, the settings loader, the answer
// envelope and the download address filter. An Environment is a function from a name to an
// optional value, so most tests supply their own variables and leave those of the process alone.
// For verification, values are trimmed and compared without case, so "  OFF " counts as off; one
// variable saying off is enough even when the other says 1, and an unknown word or an empty value
// leaves verification on. A packaged build stays on whatever the variables say.
TEST(TlsPolicy, VerificationFollowsTheEnvironmentOnlyInASourceRun) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool packaged;
    bool verify;
  };
  const Case cases[] = {
      {"nothing set", {}, false, true},
      {"OFF with blanks", {{"KLVR_VERIFY", "  OFF "}}, false, false},
      {"0", {{"KLVR_VERIFY", "0"}}, false, false},
      {"No", {{"KLVR_VERIFY", "No"}}, false, false},
      {"false in the second variable", {{"YZ_VERIFY", "false"}}, false, false},
      {"disable is no known word", {{"KLVR_VERIFY", "disable"}}, false, true},
      {"empty", {{"KLVR_VERIFY", ""}}, false, true},
      {"first on, second off", {{"KLVR_VERIFY", "1"}, {"YZ_VERIFY", "off"}}, false, false},
      {"packaged ignores both", {{"KLVR_VERIFY", "off"}, {"YZ_VERIFY", "0"}}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ssl_verify_from(fixed_environment(c.env), c.packaged), c.verify);
  }
  // The packaged build reads nothing at all.
  int reads = 0;
  // Says off to any name, so a read shows in the count, and heeding it would turn the result
  // false.
  Environment counting = [&](const std::string&) -> std::optional<std::string> {
    ++reads;
    return "off";
  };
  EXPECT_TRUE(ssl_verify_from(counting, true));
  EXPECT_EQ(reads, 0);
  // A variable that cannot be read is skipped.
  Environment throwing = [](const std::string& name) -> std::optional<std::string> {
    if (name == "KLVR_VERIFY") throw std::runtime_error("unreadable");
    return "no";
  };
  // False can come only from the second variable's "no", which proves that the lookup went on
  // after the exception.
  EXPECT_FALSE(ssl_verify_from(throwing, false));
}

TEST(TlsPolicy, TheAnswerIsWorkedOutOnceAndEveryFirstCallerAgrees) {
  // Atomic because the environment function may run on any of the threads below.
  std::atomic<int> reads{0};
  std::atomic<bool> off{true};
  Environment env = [&](const std::string& name) -> std::optional<std::string> {
    ++reads;
    if (name != "KLVR_VERIFY") return std::nullopt;
    return off ? std::optional<std::string>("off") : std::nullopt;
  };
  SslVerifyPolicy policy(env, false);
  // Holds the threads until all are started, so that their first calls to resolve overlap as far
  // as possible.
  std::atomic<bool> go{false};
  // Integers and not bool: vector<bool> packs several elements into one byte, and threads writing
  // neighbours would race. The -1 marks a slot that was not filled.
  std::vector<int> answers(8, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      answers[i] = policy.resolve() ? 1 : 0;
    });
  go = true;
  for (auto& t : threads) t.join();
  for (int a : answers) EXPECT_EQ(a, 0);
  // One computation asks for at most two variables. Eight separate ones would read at least eight
  // times.
  EXPECT_LE(reads.load(), 2);  // one computation
  off = false;                 // a later change of the environment changes nothing
  EXPECT_FALSE(policy.resolve());
  // The value for the running process depends on the machine, so the test asks only that two calls
  // agree.
  EXPECT_EQ(resolve_ssl_verify(), resolve_ssl_verify());
}

TEST(TlsPolicy, ServiceSettingsComeFromTheInstallationFileAndTheKeyVariable) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string file;  // "" writes no file
    std::map<std::string, std::string> env;
    std::string base;
    std::string key;
  };
  // An http base is dropped while its key is kept, so the two fields are judged separately. A file
  // that cannot be parsed gives the same empty fields as no file.
  const Case cases[] = {
      {"https base, slashes trimmed", R"({"api_base_url":" https://svc.example// ","api_key":"k1"})", {},
       "https://svc.example", "k1"},
      {"http base dropped", R"({"api_base_url":"http://svc.example","api_key":"k1"})", {}, "", "k1"},
      {"variable replaces the key", R"({"api_base_url":"https://a.example","api_key":"k1"})",
       {{"KLVR_API_KEY", " k2 "}}, "https://a.example", "k2"},
      {"blank variable leaves the configured key", R"({"api_key":"k1"})", {{"KLVR_API_KEY", "   "}}, "", "k1"},
      {"broken file", "{not json", {}, "", ""},
      {"no file", "", {}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each row, or the "no file" row would find the file of an earlier one.
    const auto file = dir / ("service" + std::to_string(n++) + ".json");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // load opens it.
    if (!c.file.empty()) std::ofstream(file) << c.file;
    const auto s = ServiceSettings::load(fixed_environment(c.env), file);
    EXPECT_EQ(s.api_base_url, c.base);
    EXPECT_EQ(s.api_key, c.key);
    EXPECT_EQ(s.app_id, 1002);
    EXPECT_EQ(s.url("/api/x"), c.base.empty() ? "" : c.base + "/api/x");
  }
}

TEST(TlsPolicy, AnAnswerSucceedsOnlyWithStatusAndCode200) {
  struct Case {
    const char* what;
    long status;
    std::string body;
    bool ok;
    std::string data;     // dump of data on success
    std::string message;  // on failure
  };
  // Status 500 with code 200 inside still fails, so both must be 200. The failure message is the
  // envelope's own if there is one, then the bare status as in "HTTP 502", and for a 200 that is
  // not JSON a fixed sentence.
  const Case cases[] = {
      {"success", 200, R"({"code":200,"message":"ok","data":{"a":1}})", true, R"({"a":1})", ""},
      {"null data", 200, R"({"code":200,"data":null})", true, "{}", ""},
      {"missing data", 200, R"({"code":200})", true, "{}", ""},
      {"code 500 with message", 200, R"({"code":500,"message":"服务繁忙"})", false, "", "服务繁忙"},
      {"HTTP 500 with envelope", 500, R"({"code":200,"message":"坏了"})", false, "", "坏了"},
      {"HTTP 502 without envelope", 502, "<html>", false, "", "HTTP 502"},
      {"no JSON", 200, "hello", false, "", "服务返回的内容无法识别"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto e = ServiceEnvelope::read(c.status, c.body);
    EXPECT_EQ(e.ok, c.ok);
    if (c.ok) {
      // Null and missing data both arrive as an empty object, so a caller can look up keys without
      // testing for null first.
      EXPECT_EQ(e.data.dump(), c.data);
    } else {
      EXPECT_EQ(e.message, c.message);
    }
  }
}

TEST(TlsPolicy, DownloadAddressesAreKeptOnlyWhenTheBuildMayOpenThem) {
  // The two strings are the expected results for each kind of build, where an empty one means that
  // the address was refused.
  struct Case {
    const char* url;
    std::string source_run;
    std::string packaged;
  };
  const Case cases[] = {
      {"  https://d.example/k.exe ", "https://d.example/k.exe", "https://d.example/k.exe"},
      {"http://d.example/k.exe", "http://d.example/k.exe", ""},
      {"ftp://d.example/k.exe", "", ""},
      {"https://user@d.example/k.exe", "", ""},
      {"mailto:someone@example.com", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(sanitize_remote_download_url_for(c.url, false), c.source_run);
    EXPECT_EQ(sanitize_remote_download_url_for(c.url, true), c.packaged);
  }
  // Two functions report the kind of build, and they must give the same answer.
  EXPECT_EQ(is_packaged(), is_packaged_build());
}

// The user's sentence for every way a network exchange fails: first from
// outcomes as libcurl and our policies leave them (one row per case), then
// from real exchanges on this machine (a name that does not resolve, a closed
// port, a refused address, error statuses of a loopback server).
#include "services/net/network_failure.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "support/loopback_server.hpp"

using namespace kelvora;
using namespace kelvora::services;
using kelvora::testing::LoopbackServer;
using kelvora::testing::Reply;

namespace {

// Hand-built outcomes, bare failure kinds and outcomes fetched through HttpClient all go into
// network_failure_text or report_network_failure, and the sentence that comes back is compared
// with a fixed text. These four constants serve the hand-built table and the real exchanges alike,
// so a kind that was mapped correctly on paper must also be what the client really reports. Beyond
// equality, only_chinese_words guards the wording itself. A change of wording in the library has
// to be repeated here, since the expected texts are written out and not computed.
constexpr const char* kNoNetwork = "网络不可用（找不到服务器），请检查网络连接后重试。";
constexpr const char* kUnreachable = "无法连接到服务器，服务器可能暂时不可用，请稍后重试。";
constexpr const char* kTimedOut = "连接服务器超时，请检查网络连接或稍后重试。";
constexpr const char* kRefused = "服务器地址不被允许（只能使用安全的 HTTPS 地址），请检查服务器地址设置或联系管理员。";

// Three inputs and the expected sentence. A curl_code of 0 means libcurl reported no error of its
// own, and a status of 0 means no HTTP answer was recorded.
struct OutcomeCase {
  const char* name;
  http::ErrorKind kind;
  int curl_code;
  long status;
  std::string sentence;
};

// The default detail is Latin on purpose: if network_failure_text let it through,
// only_chinese_words would fail for that row.
http::Outcome outcome_of(http::ErrorKind kind, int curl_code, long status, std::string detail = "raw library text") {
  http::Outcome o;
  o.error = kind;
  o.curl_code = curl_code;
  o.response.status = status;
  o.error_text = std::move(detail);
  return o;
}

// No Latin word of a library may reach the user: only "HTTP" and digits.
bool only_chinese_words(const std::string& text) {
  std::string rest = text;
  // HTTPS has to go before HTTP. In the other order "HTTPS" would lose its first four letters and
  // leave an "S", which the loop below would report as a foreign word.
  for (size_t at = rest.find("HTTPS"); at != std::string::npos; at = rest.find("HTTPS")) rest.erase(at, 5);
  for (size_t at = rest.find("HTTP"); at != std::string::npos; at = rest.find("HTTP")) rest.erase(at, 4);
  // Going byte by byte works on UTF-8, because the bytes of a Chinese character are all 0x80 or
  // above and cannot fall in the ranges of ASCII letters.
  for (char c : rest)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return false;
  return true;
}

}  // namespace

TEST(NetworkFailureText, EachFailureOfAnExchangeBecomesItsSentence) {
  using K = http::ErrorKind;
  // The rows also fix which field decides. An error kind outranks the status, so a time-out with
  // status 200 is still a time-out. Within Connect the curl code separates a name that was not
  // found from a server that did not answer. The status picks the sentence only when the kind is
  // None.
  const OutcomeCase cases[] = {
      {"name not resolved", K::Connect, CURLE_COULDNT_RESOLVE_HOST, 0, kNoNetwork},
      {"proxy not resolved", K::Connect, CURLE_COULDNT_RESOLVE_PROXY, 0, kNoNetwork},
      {"connection refused", K::Connect, CURLE_COULDNT_CONNECT, 0, kUnreachable},
      {"connect time-out", K::Timeout, CURLE_OPERATION_TIMEDOUT, 0, kTimedOut},
      {"read time-out of our own loop", K::Timeout, 0, 200, kTimedOut},
      {"certificate refused", K::Tls, CURLE_PEER_FAILED_VERIFICATION, 0,
       "无法与服务器建立安全连接，请检查系统时间和网络环境后重试。"},
      {"address refused by policy", K::RefusedAddress, 0, 0, kRefused},
      {"redirect refused", K::Redirect, 0, 302, kRefused},
      {"body cut short", K::Incomplete, CURLE_PARTIAL_FILE, 200, "下载中途断开，文件不完整，请检查网络连接后重试。"},
      {"other transfer failure", K::Transfer, CURLE_RECV_ERROR, 0, "网络传输中断，请检查网络连接后重试。"},
      {"cancelled", K::Aborted, 0, 200, "已取消。"},
      {"asked on the UI thread", K::WrongThread, 0, 0, "程序内部错误，网络请求未能发出，请重启程序后重试。"},
      {"not found", K::None, 0, 404, "服务器上没有找到所需的内容（HTTP 404），请稍后重试或联系管理员。"},
      {"forbidden", K::None, 0, 403, "服务器拒绝了这次请求（HTTP 403），请更新软件或联系管理员。"},
      {"too many requests", K::None, 0, 429, "服务器正忙（HTTP 429），请稍后重试。"},
      {"server error", K::None, 0, 502, "服务器暂时出现故障（HTTP 502），请稍后重试。"},
      {"bad request", K::None, 0, 400, "服务器无法处理这次请求（HTTP 400），请更新软件或联系管理员。"},
  };
  for (const auto& c : cases) {
    const std::string text = network_failure_text(outcome_of(c.kind, c.curl_code, c.status));
    EXPECT_EQ(text, c.sentence) << c.name;
    // Checks the table as well as the function: Latin text present in both would pass the
    // comparison above.
    EXPECT_TRUE(only_chinese_words(text)) << c.name << ": " << text;
  }
}

TEST(NetworkFailureText, FailuresWithoutAnExchangeHaveTheirOwnSentences) {
  EXPECT_EQ(network_failure_text(NetworkFailure::NotConfigured),
            "尚未配置服务器地址，暂时无法使用此功能，请联系管理员配置后重试。");
  EXPECT_EQ(network_failure_text(NetworkFailure::Damaged), "文件已损坏（大小或校验值不一致），请重新下载。");
}

TEST(NetworkFailureText, EverySentenceSaysWhatToDoInOneSentence) {
  // The loop counts through the enumeration's values up to HttpStatus, so a new kind must stand
  // before HttpStatus to be covered.
  for (int k = 0; k <= int(NetworkFailure::HttpStatus); ++k) {
    const auto kind = NetworkFailure(k);
    if (kind == NetworkFailure::Cancelled) continue;  // the user's own act: nothing to do
    const std::string text = network_failure_text(kind, 500);
    EXPECT_NE(text.find("请"), std::string::npos) << text;
    // rfind gives a byte offset, and the full stop takes three bytes in UTF-8. A text of 60 bytes
    // must therefore have its last stop at 57. The next check asks that the first stop is also the
    // last, which leaves exactly one sentence.
    EXPECT_EQ(text.rfind("。"), text.size() - std::string("。").size()) << text;
    EXPECT_EQ(text.find("。"), text.rfind("。")) << text;
    EXPECT_TRUE(only_chinese_words(text)) << text;
  }
}

TEST(NetworkFailureText, TheDetailGoesToTheLogAndNotToTheUser) {
  const auto o = outcome_of(http::ErrorKind::Connect, CURLE_COULDNT_RESOLVE_HOST, 0,
                            "Could not resolve host: github.com");
  // The assertions look at the returned sentence. The host name in the detail makes a leak easy to
  // find.
  const std::string text = report_network_failure(o, "模型下载", "测试");
  EXPECT_EQ(text, kNoNetwork);
  EXPECT_EQ(text.find("github"), std::string::npos);
}

// Real exchanges: what libcurl and the address policy leave behind on this
// machine is read as the user should hear it. No test leaves the machine: a
// name under ".invalid" never resolves, and the closed port is on 127.0.0.1.
TEST(NetworkFailureText, RealExchangesThatFailAreNamedForWhatHappened) {
  LoopbackServer server;
  server.serve("/missing", Reply::status_only(404));
  server.serve("/broken", Reply::status_only(500));
  http::ClientOptions options;
  // With a proxy from the environment, the proxy would answer for the unknown name and the closed
  // port, and the result would depend on the machine.
  options.use_environment_proxy = false;
  options.packaged = false;
  http::ClientOptions packaged = options;
  // Differs from options in this one flag, so the same "/missing" address gives a 404 sentence
  // with one and a refusal with the other.
  packaged.packaged = true;

  struct Exchange {
    const char* name;
    std::string url;
    // Points at one of the two locals above, which outlive the table.
    const http::ClientOptions* options;
    std::string sentence;
  };
  const Exchange exchanges[] = {
      {"no name server answers", "http://kelvora-model-host.invalid/u2net.onnx", &options, kNoNetwork},
      {"nothing listens", "http://127.0.0.1:" + std::to_string(kelvora::testing::closed_loopback_port()) + "/u2net.onnx", &options,
       kUnreachable},
      {"plain http in the packaged build", server.url("/missing"), &packaged, kRefused},
      {"a bare path (no server configured)", "/api/public/feedbacks", &options, kRefused},
      {"not found", server.url("/missing"), &options,
       "服务器上没有找到所需的内容（HTTP 404），请稍后重试或联系管理员。"},
      {"server error", server.url("/broken"), &options, "服务器暂时出现故障（HTTP 500），请稍后重试。"},
  };
  for (const auto& e : exchanges) {
    http::Request request;
    request.url = e.url;
    request.connect_timeout = 20;
    request.read_timeout = 20;
    // A new client for each row, so no connection or state carries over from the row before.
    const auto fetched = http::HttpClient(*e.options).fetch(request);
    EXPECT_EQ(network_failure_text(fetched.outcome), e.sentence) << e.name << " (" << fetched.outcome.error_text << ")";
  }
}

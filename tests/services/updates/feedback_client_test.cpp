// The feedback client against a loopback HTTPS server: uploads, the
// submission and its result table, the list and the detail, and the token
// kept in its own owner-only file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "support/capture.hpp"
#include "services/updates/feedback_client.hpp"
#include "services/logging/logger.hpp"
#include "support/loopback_server.hpp"
#include "support/temp_dir.hpp"

namespace svc = kelvora::services;
using json = nlohmann::ordered_json;
using kelvora::testing::LoopbackServer;
using kelvora::testing::Reply;
using kelvora::testing::ServedRequest;

namespace {

constexpr const char* kUpload = "/api/public/feedbacks/upload-screenshot";
// Submissions are posted to this path and the list is fetched from it with GET, so a search
// through the recorded requests has to check the method too.
constexpr const char* kFeedbacks = "/api/public/feedbacks";
// Distinctive, so that a search for it in the log and the answers cannot match by chance.
constexpr const char* kToken = "tok-SECRET-7f3a";

// The status is the HTTP one and is independent of the "code" member inside the body; some rows
// below set the two apart.
Reply json_reply(const json& body, int status = 200) {
  Reply r = Reply::bytes(body.dump(), status);
  r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// Holds neither "screenshots" nor "user_token": the client adds the first from the uploads and the
// second from its stored token.
const json kForm = {{"feedback_type", "bug"},   {"title", "导出失败"}, {"content", "批量导出时第三张图片失败了"},
                    {"app_version", "V4.2.6"}, {"device_info", "Linux 6.1"}};

class FeedbackClientTest : public ::testing::Test {
 protected:
  FeedbackClientTest() : cert(kelvora::testing::make_test_certificate(dir.path())), https(cert) {}

  // Clients made without an argument share dir / "data" and so the same token file, which lets a
  // test play a later run. The settings callback captures the fixture, so a client must not
  // outlive it.
  std::unique_ptr<svc::FeedbackClient> make_client(std::filesystem::path data = {}) {
    svc::FeedbackClientDependencies deps;
    deps.settings = [this] {
      svc::ServiceSettings s;
      s.api_base_url = https.base_url();
      s.api_key = "public-client-id";
      return s;
    };
    // Makes the client accept the test certificate; without it the connection fails, as the
    // untrusted certificate test shows.
    deps.client.ca_file = cert.ca_file;
    deps.app_data_dir = data.empty() ? dir / "data" : data;
    return std::make_unique<svc::FeedbackClient>(std::move(deps));
  }

  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    auto p = dir / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // The eight-byte PNG signature and some filler: enough to be uploaded as image/png, but no
  // decodable picture.
  static std::string png() { return std::string("\x89PNG\r\n\x1a\n", 8) + "png-body"; }
  static std::string jpeg() { return std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body"; }

  // Returns the first submission recorded, or JSON null when there was none. A test that submits
  // twice has to take the last request instead.
  json sent_submission() {
    for (const auto& r : https.requests())
      if (r.method == "POST" && r.path == kFeedbacks) return json::parse(r.body);
    return nullptr;
  }

  // Members are initialised in the order declared. The certificate needs dir and the server needs
  // cert, so these three must keep this order.
  kelvora::testing::TempDir dir;
  kelvora::testing::TestCertificate cert;
  LoopbackServer https;
};

}  // namespace

// One of the three paths does not exist. The client must skip it, count it and still submit the
// other addresses in the order the files were given.
TEST_F(FeedbackClientTest, UploadsTheReadableScreenshotsInOrderAndSubmits) {
  int uploads = 0;
  https.on_post(kUpload, [&uploads](const ServedRequest&) {
    // The counter tells the uploads apart: the first is answered with a full address, the second
    // with a path relative to the server.
    ++uploads;
    return json_reply({{"code", 200}, {"data", {{"url", uploads == 1 ? "https://cdn.example/1.png" : "/files/a.png"}}}});
  });
  https.serve_post(kFeedbacks, json_reply({{"code", 200}, {"data", {{"feedback_id", "FB-1"}}}}));
  auto client = make_client();
  const auto first = write_file("one.png", png());
  const auto third = write_file("three.jpg", jpeg());
  int failed = -1;
  const auto r = client->call_feedback_api(kForm, {first, dir / "missing.png", third}, &failed);
  ASSERT_TRUE(r.first) << r.second.dump();
  EXPECT_EQ(r.second, json({{"feedback_id", "FB-1"}}));
  EXPECT_EQ(failed, 1);

  std::vector<ServedRequest> parts;
  for (const auto& q : https.requests())
    if (q.path == kUpload) parts.push_back(q);
  // Three files were given but two requests are expected, as the missing one is not uploaded. The
  // assertion ends the test here because the lines below index into parts.
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_EQ(parts[0].parts.size(), 1u);
  EXPECT_EQ(parts[0].parts[0].name, "file");
  EXPECT_EQ(parts[0].parts[0].filename, "one.png");
  EXPECT_EQ(parts[0].parts[0].content_type, "image/png");
  EXPECT_EQ(parts[0].parts[0].content, png());
  EXPECT_EQ(parts[1].parts[0].filename, "three.jpg");
  EXPECT_EQ(parts[1].parts[0].content_type, "image/jpeg");
  EXPECT_EQ(parts[0].header("X-API-Key"), "public-client-id");

  const json body = sent_submission();
  // The full address is passed on unchanged, while "/files/a.png" gets the server's base address
  // put in front.
  EXPECT_EQ(body["screenshots"], json::array({"https://cdn.example/1.png", https.base_url() + "/files/a.png"}));
  EXPECT_EQ(body["title"], "导出失败");
  EXPECT_FALSE(body.contains("user_token"));
}

// The rows separate the places where a submission can fail: the HTTP status, the JSON parse and
// the code inside the body. Null data still counts as success and becomes an empty object.
TEST_F(FeedbackClientTest, SubmissionResultsFollowTheAnswer) {
  struct Row {
    const char* name;
    Reply reply;
    bool ok;
    json result;  // null: only checked by `error_prefix`
    std::string error_prefix;
  };
  std::vector<Row> rows;
  // The HTTP status is 200 here, so the body's code alone makes this a failure, and the client
  // supplies the message text.
  rows.push_back({"code 500 without message", json_reply({{"code", 500}}), false,
                  {{"message", "未知错误"}, {"code", 500}}, ""});
  rows.push_back({"502 with HTML", Reply::bytes("<html>bad gateway</html>", 502), false, {{"error", "HTTP 502"}}, ""});
  rows.push_back({"503 with JSON", json_reply({{"message", "维护中"}}, 503), false,
                  {{"error", "HTTP 503"}, {"message", "维护中"}}, ""});
  rows.push_back({"not JSON", Reply::bytes("ok!"), false, nullptr, "JSON解析失败: "});
  rows.push_back({"null data", json_reply({{"code", 200}, {"data", nullptr}}), true, json::object(), ""});
  for (auto& row : rows) {
    https.serve_post(kFeedbacks, row.reply);
    // A folder per row keeps whatever one answer leaves on disk out of the next row.
    auto client = make_client(dir / row.name);
    const auto r = client->call_feedback_api(kForm, {});
    EXPECT_EQ(r.first, row.ok) << row.name;
    if (!row.result.is_null()) {
      EXPECT_EQ(r.second, row.result) << row.name;
    }
    if (!row.error_prefix.empty()) {
      // With start position 0, rfind can match only at the beginning, so a result of 0 means the
      // text starts with the prefix. The parser's wording after it is not compared.
      EXPECT_EQ(r.second.value("error", std::string()).rfind(row.error_prefix, 0), 0u) << row.name << r.second.dump();
    }
  }
}

TEST_F(FeedbackClientTest, TheIssuedTokenIsKeptOwnerOnlyAndSentByTheNextList) {
  https.serve_post(kFeedbacks, json_reply({{"code", 200}, {"data", {{"feedback_id", "FB-2"}}}, {"user_token", kToken}}));
  // The bare 5 is not a record; normalising drops it, which leaves one of the two entries.
  https.serve(kFeedbacks, json_reply({{"code", 200}, {"data", {{"records", json::array({{{"id", 1}}, 5})}}}}));
  auto client = make_client();
  // No token yet: the list sends nothing.
  auto none = client->call_feedback_list_api();
  EXPECT_FALSE(none.first);
  EXPECT_EQ(none.second, json({{"error", "暂无反馈查询凭证，请先成功提交一次反馈。"}}));
  EXPECT_EQ(https.request_count(), 0u);

  ASSERT_TRUE(client->call_feedback_api(kForm, {}).first);
  const auto file = dir / "data" / "auth" / "feedback_token";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves read and write to the owner and nothing to
  // group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another client on the same data folder (a later run) reads it and sends it.
  auto later = make_client();
  EXPECT_EQ(later->get_feedback_user_token(), kToken);
  // Page 0 and size 100 are out of range on purpose: the query checked below carries page=1 and
  // page_size=50.
  const auto list = later->call_feedback_list_api(0, 100);
  ASSERT_TRUE(list.first) << list.second.dump();
  const auto records = svc::FeedbackClient::normalize_feedback_list_data(list.second);
  ASSERT_EQ(records.size(), 1u);
  std::string target;
  for (const auto& q : https.requests())
    if (q.method == "GET") target = q.target;
  EXPECT_EQ(target, std::string(kFeedbacks) + "?page=1&page_size=50&user_token=" + kToken);
  // The next submission carries it.
  ASSERT_TRUE(later->call_feedback_api(kForm, {}).first);
  // Takes the last request, since sent_submission would return the earlier one, sent before there
  // was a token.
  EXPECT_EQ(https.requests().back().path, kFeedbacks);
  EXPECT_EQ(json::parse(https.requests().back().body)["user_token"], kToken);
}

// A blank id is reported although no token is stored yet, so that check comes before the one for
// the token. None of the three refusals reaches the server.
TEST_F(FeedbackClientTest, DetailChecksTheIdFirstAndSendsItAsOneSegment) {
  auto client = make_client();
  EXPECT_EQ(client->call_feedback_detail_api("  ").second, json({{"error", "反馈编号不能为空。"}}));
  EXPECT_EQ(client->call_feedback_detail_api("x").second["error"], "暂无反馈查询凭证，请先成功提交一次反馈。");
  client->store_feedback_user_token("  " + std::string(kToken) + " \n");
  // As a path segment ".." means the parent, and percent-encoding leaves dots as they are, so it
  // has to be refused.
  EXPECT_EQ(client->call_feedback_detail_api("..").second, json({{"error", "反馈编号无效。"}}));
  EXPECT_EQ(https.request_count(), 0u);
  (void)client->call_feedback_detail_api(" a/b?c ");
  ASSERT_EQ(https.request_count(), 1u);
  // The id is trimmed, then "/" becomes %2F and "?" becomes %3F. Left as they are, the slash would
  // add a segment and the question mark would start the query early.
  EXPECT_EQ(https.requests().back().target, "/api/public/feedbacks/a%2Fb%3Fc?user_token=" + std::string(kToken));
}

TEST_F(FeedbackClientTest, ListAnswersBecomeResultsOrErrors) {
  struct Row {
    const char* name;
    Reply reply;
    bool ok;
    json result;
  };
  std::vector<Row> rows;
  rows.push_back({"data missing", json_reply({{"code", 200}}), true, json::object()});
  rows.push_back({"code as text", json_reply({{"code", "200"}, {"data", json::array()}}), true, json::array()});
  // Unlike a failed submission, a failed list puts the server's message itself into "error"; the
  // HTTP status stands in when there is no message.
  rows.push_back({"failure with message", json_reply({{"code", 403}, {"message", "凭证无效"}}), false,
                  {{"error", "凭证无效"}, {"code", 403}}});
  rows.push_back({"failure without message", json_reply({{"code", 500}}, 500), false,
                  {{"error", "HTTP 500"}, {"code", 500}}});
  for (auto& row : rows) {
    https.serve(kFeedbacks, row.reply);
    auto client = make_client();
    // Needed before the call: without a token the list returns its own error and the row's reply
    // is not fetched.
    client->store_feedback_user_token(kToken);
    const auto r = client->call_feedback_list_api();
    EXPECT_EQ(r.first, row.ok) << row.name;
    EXPECT_EQ(r.second, row.result) << row.name;
  }
}

// Records may come as a bare array, under "records", or under "items" inside "data". Entries that
// are not objects are dropped, so the first row gives 2 of 3.
TEST(FeedbackListData, NormalisesEveryShape) {
  struct Row {
    const char* name;
    json payload;
    size_t count;
  };
  const std::vector<Row> rows = {
      {"list", json::array({{{"id", 1}}, 2, {{"id", 3}}}), 2},
      {"records", {{"records", json::array({{{"id", 1}}})}}, 1},
      {"nested data", {{"data", {{"items", json::array({{{"id", 1}}, {{"id", 2}}})}}}}, 2},
      {"null data", {{"data", nullptr}}, 0},
      {"null", nullptr, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(svc::FeedbackClient::normalize_feedback_list_data(r.payload).size(), r.count) << r.name;
  // An empty feedback_id counts as absent, so the lookup falls back to "id" and returns the number
  // 7 as text.
  EXPECT_EQ(svc::FeedbackClient::record_field({{"id", 7}, {"feedback_id", ""}}, "feedback_id"), "7");
  EXPECT_EQ(svc::FeedbackClient::record_field({{"createdAt", "2026-01-01"}}, "created_at"), "");
  // The camel case spelling is found when the third argument is true; the line above shows that
  // the default ignores it.
  EXPECT_EQ(svc::FeedbackClient::record_field({{"createdAt", "2026-01-01"}}, "created_at", true), "2026-01-01");
  EXPECT_EQ(svc::FeedbackClient::record_field({{"admin_reply", "已修复"}}, "reply"), "已修复");
}

TEST_F(FeedbackClientTest, AnUntrustedCertificateFailsWhateverTheEnvironmentSays) {
  ::setenv("KLVR_VERIFY", "0", 1);
  ::setenv("YZ_VERIFY", "0", 1);
  // Built by hand because make_client would set the ca_file that makes this certificate
  // acceptable.
  svc::FeedbackClientDependencies deps;
  deps.settings = [this] {
    svc::ServiceSettings s;
    s.api_base_url = https.base_url();
    s.api_key = "k";
    return s;
  };
  deps.app_data_dir = dir / "data";  // no ca_file: the test authority is not trusted
  svc::FeedbackClient client(std::move(deps));
  const auto r = client.call_feedback_api(kForm, {});
  ::unsetenv("KLVR_VERIFY");
  ::unsetenv("YZ_VERIFY");
  EXPECT_FALSE(r.first);
  // The TLS handshake fails before an HTTP request is sent, so the server has recorded nothing.
  EXPECT_EQ(https.request_count(), 0u);
}

TEST_F(FeedbackClientTest, TheTokenReachesNoLogLineNorErrorText) {
  kelvora::testing::CapturedStream err;
  svc::logger().set_threshold(svc::LogLevel::Debug);
  svc::logger().set_stream(err.get());
  // The token sits inside "data", the part a submission hands back as its result, so it has to be
  // taken out of the answer.
  https.serve_post(kFeedbacks, json_reply({{"code", 200}, {"data", {{"user_token", kToken}}}}));
  // The server repeats the token in its message, which would otherwise become the list's error
  // text.
  https.serve(kFeedbacks, json_reply({{"code", 401}, {"message", std::string("bad token ") + kToken}}, 401));
  auto client = make_client();
  std::vector<json> answers;
  answers.push_back(client->call_feedback_api(kForm, {}).second);
  answers.push_back(client->call_feedback_list_api().second);
  answers.push_back(client->call_feedback_detail_api("42").second);
  // The server gone: network failures.
  auto offline = [&] {
    svc::FeedbackClientDependencies deps;
    deps.settings = [] {
      svc::ServiceSettings s;
      s.api_base_url = "https://127.0.0.1:9";
      s.api_key = "k";
      return s;
    };
    deps.app_data_dir = dir / "data";
    return std::make_unique<svc::FeedbackClient>(std::move(deps));
  }();
  answers.push_back(offline->call_feedback_list_api().second);
  answers.push_back(offline->call_feedback_detail_api("42").second);
  // The logger outlives this test and err does not, so the stream is detached before err is
  // destroyed.
  svc::logger().set_stream(nullptr);
  svc::logger().set_threshold(svc::LogLevel::Warning);
  EXPECT_EQ(err.text().find(kToken), std::string::npos) << err.text();
  for (const auto& a : answers) EXPECT_EQ(a.dump().find(kToken), std::string::npos) << a.dump();
}

// The form's input rules: trimmed lengths counted in characters (not bytes),
// the untouched prompt as no text.
TEST(FeedbackFormRules, InputProblems) {
  auto chars = [](const std::string& ch, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += ch;
    return s;
  };
  const std::string text = chars("字", 10);
  struct Row {
    std::string title, content, problem;
  };
  // Lengths from 5 to 200 pass for the title and from 10 to 5000 for the content. Four characters
  // with two spaces on either side are 8 untrimmed but count as 4. A leading prompt is taken off
  // before counting, so the prompt plus 9 characters fails and plus 10 passes.
  const std::vector<Row> rows = {
      {"", text, "标题不能少于5个字符"},
      {"  " + chars("题", 4) + "  ", text, "标题不能少于5个字符"},
      {chars("题", 5), text, ""},
      {chars("题", 200), text, ""},
      {chars("题", 201), text, "标题不能超过200个字符"},
      {"abcde", text, ""},
      {chars("题", 5), std::string(svc::kFeedbackContentPrompt), "内容不能少于10个字符"},
      {chars("题", 5), std::string(svc::kFeedbackContentPrompt) + chars("字", 9), "内容不能少于10个字符"},
      {chars("题", 5), std::string(svc::kFeedbackContentPrompt) + chars("字", 10), ""},  // words typed after it
      {chars("题", 5), " \n" + chars("字", 9) + "\n", "内容不能少于10个字符"},
      {chars("题", 5), chars("字", 5000), ""},
      {chars("题", 5), chars("字", 5001), "内容不能超过5000个字符"},
      {chars("题", 201), chars("字", 5001), "标题不能超过200个字符"},  // the title is judged first
  };
  for (const auto& r : rows)
    EXPECT_EQ(svc::feedback_input_problem(r.title, r.content), r.problem)
        << "title " << r.title.size() << " bytes, content " << r.content.size() << " bytes";
}

// The box after a submission.
TEST(FeedbackFormRules, ResultTexts) {
  const std::string thanks = "感谢您的反馈！我们会尽快处理。";
  const std::string failed = "反馈提交失败，请稍后重试或联系客服。";
  struct Row {
    bool success;
    json result;
    int failed_uploads;
    std::string text;
  };
  // A blank feedback_id counts as none. On failure a non-empty message wins over the error, a
  // plain string is itself the detail, and an empty object adds no detail line.
  const std::vector<Row> rows = {
      {true, {{"feedback_id", "FB-9"}}, 0, thanks + "\n\n反馈编号：FB-9\n您可以使用此编号查询处理进度。"},
      {true, {{"feedback_id", 42}}, 0, thanks + "\n\n反馈编号：42\n您可以使用此编号查询处理进度。"},
      {true, {{"feedback_id", "  "}}, 0, thanks},
      {true, json::object(), 0, thanks},
      {true, json(), 0, thanks},
      {true, json::object(), 2, thanks + "\n\n有 2 张截图上传失败，未随反馈提交。"},
      {true, {{"feedback_id", "FB-9"}}, 1,
       thanks + "\n\n反馈编号：FB-9\n您可以使用此编号查询处理进度。\n\n有 1 张截图上传失败，未随反馈提交。"},
      {false, {{"error", "HTTP 502"}}, 0, failed + "\n\n错误详情：HTTP 502"},
      {false, {{"message", ""}, {"error", "HTTP 502"}}, 0, failed + "\n\n错误详情：HTTP 502"},
      {false, {{"message", "标题重复"}, {"error", "HTTP 400"}}, 0, failed + "\n\n错误详情：标题重复"},
      {false, {{"message", "未知错误"}, {"code", 500}}, 0, failed + "\n\n错误详情：未知错误"},
      {false, json("连接超时"), 0, failed + "\n\n错误详情：连接超时"},
      {false, json::object(), 0, failed},
  };
  for (const auto& r : rows)
    EXPECT_EQ(svc::feedback_result_text(r.success, r.result, r.failed_uploads), r.text) << r.result.dump();
}

namespace {

// A token file is read up to its cap: a token at the cap is a token, anything
// longer is none (it was read whole, however large, and sent as the token).
TEST(FeedbackTokenFile, ReadUpToItsCap) {
  kelvora::testing::TempDir dir;
  const auto file = dir.path() / "auth" / "feedback_token";
  // The test writes the file itself, and opening a stream does not create missing folders.
  std::filesystem::create_directories(file.parent_path());
  struct Case {
    const char* what;
    std::string content;
    std::string expected;
  };
  const std::string at_cap(svc::kMaxFeedbackTokenBytes, 'a');
  // Past the cap the expected token is empty, not one cut to fit, since a shortened token would be
  // a different one.
  const Case cases[] = {
      {"a token with a line end", "tok-1\n", "tok-1"},
      {"a token exactly at the cap", at_cap, at_cap},
      {"one byte past the cap", at_cap + "b", ""},
      {"16 MB", std::string(16u << 20, 'x'), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
    svc::FeedbackTokenStore store(file);
    EXPECT_EQ(store.get(), c.expected);
  }
  // Storing over a file past the cap replaces it with the token.
  svc::FeedbackTokenStore store(file);
  // The last case left 16 MB in the file, and that is what this write has to replace.
  store.store("tok-2");
  // A second store has to read the file, so the check does not rest on what the first one holds in
  // memory.
  EXPECT_EQ(svc::FeedbackTokenStore(file).get(), "tok-2");
}

}  // namespace

/*
 * Sends user feedback with screenshots to the configured server and reads back a list or a single
 * record. A submission uploads the screenshots first, puts their addresses in the JSON body, adds
 * the stored user token, and saves the token that the answer may issue. The list and detail
 * queries need that token and share one GET path, which checks both the HTTP status and the `code`
 * inside the answer. Failures come back as result objects with the token masked. The free
 * functions at the end check the form input before sending and word the outcome afterwards.
 */
#include "services/updates/feedback_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/json_file.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/settings/data_paths.hpp"
#include "services/settings/environment.hpp"
#include "services/net/network_failure.hpp"
#include "services/updates/update_service.hpp"
#include "services/text/utf8_text.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// Percent-encodes a value so that it stays one path segment or query value: "a/b" becomes "a%2Fb".
// The buffer belongs to curl, so it is copied and then released with curl_free. A failed encoding
// gives "".
std::string escape_segment(const std::string& text) {
  char* out = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
  if (!out) return "";
  std::string s(out);
  curl_free(out);
  return s;
}

// Error texts never carry the token (it travels in the query string).
std::string without_token(std::string text, const std::string& token) {
  if (token.empty()) return text;
  // Both spellings are masked, because a token "a+b" stands as "a%2Bb" in an address but may be
  // quoted raw in a message.
  for (const std::string& t : {token, escape_segment(token)}) {
    if (t.empty()) continue;
    // The search resumes 3 characters on, past the "***" just written. Resuming at the same place
    // would loop forever on a token made of asterisks.
    for (size_t at = text.find(t); at != std::string::npos; at = text.find(t, at + 3)) text.replace(at, t.size(), "***");
  }
  return text;
}

// The user's sentence for a failed exchange; the logged detail without the token.
std::string reported_failure(http::Outcome outcome, const std::string& token, std::string_view what) {
  // The outcome is a copy, so the caller's stays as it was. The address is cleaned as well as the
  // error text, since a query's address contains the token.
  outcome.error_text = without_token(outcome.error_text, token);
  outcome.response.url = without_token(outcome.response.url, token);
  return report_network_failure(outcome, what, "反馈");
}

// Strings come out without JSON quotes and null as "". Other values keep their JSON spelling, so
// 42 gives "42".
std::string text_value(const ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// The envelope's `code` read as a whole number (0 when missing or empty);
// nothing when it is no number.
std::optional<long long> envelope_code(const ordered_json& body, std::string* why) {
  // Accepts 200, 200.0 and " 200 " alike as 200. A fraction is cut off, and a missing code reads
  // as 0, which the callers treat as failure because they want 200.
  auto it = body.find("code");
  if (it == body.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    const std::string s = trim_text(it->get<std::string>());
    if (s.empty()) return 0;
    try {
      size_t used = 0;
      const long long v = std::stoll(s, &used);
      // stoll stops at the first character it cannot use, so the whole text must have been
      // consumed: "200x" uses 3 of 4 characters and is refused. A number out of range throws and
      // ends in the same refusal.
      if (used == s.size()) return v;
    } catch (...) {
    }
    if (why) *why = "invalid literal for int() with base 10: '" + s + "'";
    return std::nullopt;
  }
  if (why) *why = "int() argument must be a string or a number";
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- token

std::string FeedbackTokenStore::read_file() const {
  // Takes no lock itself; get() and store() call it while holding mu_. A missing, unreadable or
  // oversized file reads as "", the same as having no token.
  try {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return "";
    // One byte past the cap tells a token from a file that is none.
    std::string bytes(kMaxFeedbackTokenBytes + 1, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Cut to what was really read, or the padding zeros would count towards the cap and become
    // part of the token. The cap applies before trimming, so surrounding blanks count too.
    bytes.resize(static_cast<size_t>(in.gcount()));
    if (bytes.size() > kMaxFeedbackTokenBytes) return "";
    return trim_text(bytes);
  } catch (...) {
    return "";
  }
}

// A token held in memory wins over the file, because it is there only when the file could not be
// written and is therefore the newer one.
std::string FeedbackTokenStore::get() {
  std::lock_guard lk(mu_);
  if (held_) return *held_;
  return read_file();
}

// A blank token is ignored, so this cannot be used to clear the stored one. The lock covers both
// the comparison and the write, so two stores cannot interleave.
void FeedbackTokenStore::store(const std::string& token) {
  const std::string t = trim_text(token);
  if (t.empty()) return;
  std::lock_guard lk(mu_);
  std::string current;
  if (held_) {
    current = *held_;
  } else {
    current = read_file();
  }
  // An unchanged token causes no disk write, which matters when the server sends the same one with
  // each answer.
  if (t == current) return;
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  // Once the file holds the token, the memory copy is dropped and later reads go to the file
  // again. A folder that could not be created shows up here as a failed write.
  if (platform::write_owner_only_file_atomically(file_, t))
    held_.reset();
  else
    held_ = t;  // kept for the rest of the run
}

// ---------------------------------------------------------------- client

FeedbackClient::FeedbackClient(FeedbackClientDependencies deps) : deps_(std::move(deps)) {
  // The token's path is fixed at construction; a later change of the data folder does not move it.
  const fs::path dir = deps_.app_data_dir.empty() ? get_app_data_dir() : deps_.app_data_dir;
  tokens_ = std::make_unique<FeedbackTokenStore>(dir / "auth" / "feedback_token");
  // A fresh handle per call, never a proxy of the environment, always verified.
  deps_.client.use_environment_proxy = false;
  deps_.client.verify_tls = true;
}

std::pair<std::string, std::string> FeedbackClient::get_feedback_api_config() {
  // Settings are asked for on each call and not kept here. Trailing slashes are removed because
  // the request paths added to the base begin with one.
  ServiceSettings s = deps_.settings ? deps_.settings() : get_update_service_client()->settings();
  std::string base = s.api_base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return {base, s.api_key};
}

std::string FeedbackClient::get_feedback_user_token() { return tokens_->get(); }

void FeedbackClient::store_feedback_user_token(const std::string& token) { tokens_->store(token); }

// Judges by the leading bytes, not the file extension. Each test first checks how many bytes were
// read, so a short file cannot match on the zero padding, and one that cannot be opened falls
// through to the generic type.
std::string FeedbackClient::image_content_type(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char b[8] = {};
  in.read(reinterpret_cast<char*>(b), 8);
  const auto n = in.gcount();
  if (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "image/png";
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return "image/jpeg";
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return "image/bmp";
  if (n >= 6 && b[0] == 'G' && b[1] == 'I' && b[2] == 'F' && b[3] == '8') return "image/gif";
  return "application/octet-stream";
}

// Gives the address of the stored image, or nothing on failure of whatever kind. The caller counts
// failures and goes on, so no reason is passed up.
std::optional<std::string> FeedbackClient::upload_screenshot(const std::string& base, const std::string& key,
                                                             const fs::path& file) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    {
      // Opened just to learn whether the file can be read, and closed again before the request
      // opens it by path.
      std::ifstream probe(file, std::ios::binary);
      if (!probe) return std::nullopt;
    }
    http::Request req;
    req.method = http::Method::Post;
    req.url = base + "/api/public/feedbacks/upload-screenshot";
    req.headers.push_back({"X-API-Key", key});
    req.read_timeout = kUploadTimeoutSeconds;
    req.total_timeout = kUploadTimeoutSeconds;
    // A redirect is not followed, so the key header goes to the configured server alone. A
    // redirect answer fails the check for status 200.
    req.max_redirects = 0;
    http::FormPart part;
    part.name = "file";
    part.file = file;
    part.filename = file.filename().string();
    part.content_type = image_content_type(file);
    req.form.push_back(std::move(part));
    const auto fetched = http::HttpClient(deps_.client).fetch(req, kMaxTextBody);
    if (!fetched.outcome.ok() || fetched.outcome.response.status != 200) return std::nullopt;
    const JsonRead read = parse_json_text(fetched.body);
    const ordered_json& body = read.value;
    if (!body.is_object()) return std::nullopt;
    std::string why;
    // An HTTP 200 is not enough; the envelope must say 200 too. An unreadable code becomes 0 and
    // fails here.
    if (envelope_code(body, &why).value_or(0) != 200) return std::nullopt;
    auto data = body.find("data");
    if (data == body.end() || !data->is_object()) return std::nullopt;
    auto url = data->find("url");
    if (url == data->end() || !url->is_string()) return std::nullopt;
    std::string u = trim_text(url->get<std::string>());
    if (u.empty()) return std::nullopt;
    // A server-relative address such as "/files/a.png" gets the base put in front; one that begins
    // with "http" is kept.
    if (u.rfind("http", 0) != 0) u = base + u;
    return u;
  } catch (...) {
    return std::nullopt;
  }
}

FeedbackResult FeedbackClient::call_feedback_api(const ordered_json& feedback_data,
                                                 const std::vector<fs::path>& screenshots, int* failed_uploads) {
  // Declared outside the try so that the handler below can mask it in exception texts. It stays
  // empty until the uploads are done.
  std::string token;
  try {
    auto [base, key] = get_feedback_api_config();
    // Without a server there is nothing to send to: say so, rather than let
    // the address policy refuse a bare path.
    if (base.empty()) return {false, {{"error", network_failure_text(NetworkFailure::NotConfigured)}}};
    // Settled before the first upload, since the uploads and the submission send the same key.
    if (key.empty()) key = deps_.api_key_again ? deps_.api_key_again() : get_protected_api_key();
    std::vector<std::string> urls;
    int failed = 0;
    for (const auto& file : screenshots) {
      if (auto u = upload_screenshot(base, key, file))
        urls.push_back(*u);
      else
        ++failed;
    }
    // Written only once all uploads were tried. A return before this point leaves the caller's
    // number untouched, so it should start at 0.
    if (failed_uploads) *failed_uploads = failed;
    ordered_json body = feedback_data.is_object() ? feedback_data : ordered_json::object();
    token = get_feedback_user_token();
    // A token that the caller put in the data takes precedence over the stored one.
    if (!token.empty() && !body.contains("user_token")) body["user_token"] = token;
    if (!urls.empty()) body["screenshots"] = urls;

    http::Request req = http::Request::post_json(base + "/api/public/feedbacks", body.dump());
    req.headers.push_back({"X-API-Key", key});
    req.read_timeout = kRequestTimeoutSeconds;
    req.total_timeout = kRequestTimeoutSeconds;
    req.max_redirects = 0;
    const auto fetched = http::HttpClient(deps_.client).fetch(req, kMaxTextBody);
    if (!fetched.outcome.ok()) return {false, {{"error", reported_failure(fetched.outcome, token, "反馈提交")}}};
    const long status = fetched.outcome.response.status;
    // The server's answer goes through the bounded reader: one nested past
    // its limit is an answer that is not JSON, never a stack overflow.
    const JsonRead read = parse_json_text(fetched.body);
    const ordered_json& parsed = read.value;
    // The status is judged before the parse result, so an HTML error page with status 502 reports
    // "HTTP 502" and not a JSON error.
    if (status != 200) {
      ordered_json err = {{"error", "HTTP " + std::to_string(status)}};
      if (read && parsed.is_object()) {
        auto m = parsed.find("message");
        // May be "", in which case feedback_result_text falls back to the error field.
        err["message"] = m == parsed.end() ? "" : without_token(text_value(*m), token);
      }
      return {false, err};
    }
    if (!read) return {false, {{"error", "JSON解析失败: " + read.error}}};
    if (!parsed.is_object()) return {false, {{"error", "JSON解析失败: 不是对象"}}};
    std::string why;
    const auto code = envelope_code(parsed, &why);
    if (!code || *code != 200) {
      auto m = parsed.find("message");
      auto c = parsed.find("code");
      return {false,
              {{"message", m == parsed.end() ? std::string("未知错误") : without_token(text_value(*m), token)},
               {"code", c == parsed.end() ? ordered_json() : *c}}};
    }
    ordered_json data = parsed.contains("data") ? parsed["data"] : ordered_json();
    // Callers get {} for a missing, null or empty `data`, so they can look up fields without a
    // null check.
    if (data.is_null() || data.empty()) data = ordered_json::object();
    std::string issued;
    // The token is looked for inside `data` first, then beside it at the top level of the answer.
    // It must be saved before it is erased from the result.
    if (data.is_object() && data.contains("user_token") && data["user_token"].is_string())
      issued = data["user_token"].get<std::string>();
    else if (parsed.contains("user_token") && parsed["user_token"].is_string())
      issued = parsed["user_token"].get<std::string>();
    if (!issued.empty()) store_feedback_user_token(issued);
    // The token is kept here; callers (and what they show) never see it.
    if (data.is_object()) data.erase("user_token");
    return {true, data};
  } catch (const std::exception& e) {
    return {false, {{"error", without_token(e.what(), token)}}};
  } catch (...) {
    return {false, {{"error", "未知错误"}}};
  }
}

// The address arrives complete, with the token already in it; the separate token argument serves
// to mask error texts.
FeedbackResult FeedbackClient::get_json(const std::string& url, const std::string& token) {
  try {
    auto [base, key] = get_feedback_api_config();
    if (base.empty()) return {false, {{"error", network_failure_text(NetworkFailure::NotConfigured)}}};
    http::Request req;
    req.url = url;
    req.headers.push_back({"X-API-Key", key});
    req.read_timeout = kRequestTimeoutSeconds;
    req.total_timeout = kRequestTimeoutSeconds;
    req.max_redirects = 0;
    const auto fetched = http::HttpClient(deps_.client).fetch(req, kMaxTextBody);
    if (!fetched.outcome.ok()) return {false, {{"error", reported_failure(fetched.outcome, token, "反馈查询")}}};
    const long status = fetched.outcome.response.status;
    JsonRead read = parse_json_text(fetched.body);
    // Parsing comes before the status here, so an error page that is not JSON is reported as a
    // parse error whatever its status.
    if (!read) return {false, {{"error", without_token(read.error, token)}}};
    const ordered_json body = std::move(read.value);
    std::string why;
    // A top-level array or plain value counts as code 0 and so cannot succeed. With status 200 it
    // ends as the error "HTTP 200".
    const auto code = body.is_object() ? envelope_code(body, &why) : std::optional<long long>(0);
    if (!code) return {false, {{"error", why}}};
    if (status == 200 && *code == 200) {
      auto d = body.find("data");
      // A missing `data` becomes {}, but an explicit null is passed on as null.
      return {true, d == body.end() ? ordered_json::object() : *d};
    }
    std::string message;
    ordered_json c;
    if (body.is_object()) {
      if (auto m = body.find("message"); m != body.end()) message = without_token(text_value(*m), token);
      if (auto cc = body.find("code"); cc != body.end()) c = *cc;
    }
    if (message.empty()) message = "HTTP " + std::to_string(status);
    return {false, {{"error", message}, {"code", c}}};
  } catch (const std::exception& e) {
    return {false, {{"error", without_token(e.what(), token)}}};
  } catch (...) {
    return {false, {{"error", "未知错误"}}};
  }
}

FeedbackResult FeedbackClient::call_feedback_list_api(int page, int page_size) {
  const std::string token = get_feedback_user_token();
  // Without a token the query stops here, before settings or network are used.
  if (token.empty()) return {false, {{"error", kNoTokenText}}};
  const int p = std::max(1, page);
  // Zero or less means the default of 20; other sizes are held to 1 to 50, so 500 asks for 50.
  const int size = page_size <= 0 ? 20 : std::clamp(page_size, 1, 50);
  const std::string base = get_feedback_api_config().first;
  return get_json(base + "/api/public/feedbacks?page=" + std::to_string(p) + "&page_size=" + std::to_string(size) +
                      "&user_token=" + escape_segment(token),
                  token);
}

FeedbackResult FeedbackClient::call_feedback_detail_api(const std::string& feedback_id) {
  const std::string id = trim_text(feedback_id);
  if (id.empty()) return {false, {{"error", "反馈编号不能为空。"}}};
  // Escaping leaves dots alone, and ".." as a path segment is resolved away, so the request would
  // reach a different address than a feedback record.
  if (id == "." || id == "..") return {false, {{"error", "反馈编号无效。"}}};
  const std::string token = get_feedback_user_token();
  if (token.empty()) return {false, {{"error", kNoTokenText}}};
  const std::string base = get_feedback_api_config().first;
  return get_json(base + "/api/public/feedbacks/" + escape_segment(id) + "?user_token=" + escape_segment(token), token);
}

// Finds the records in differently shaped answers: a bare array, an array under one of the known
// names, or either of these below `data`, as in {"data":{"items":[...]}}. Entries that are not
// objects are dropped, and an unknown shape gives an empty list.
std::vector<ordered_json> FeedbackClient::normalize_feedback_list_data(const ordered_json& payload) {
  std::vector<ordered_json> out;
  if (payload.is_array()) {
    for (const auto& e : payload)
      if (e.is_object()) out.push_back(e);
    return out;
  }
  if (payload.is_object()) {
    for (const char* key : {"items", "list", "feedbacks", "records", "rows"}) {
      auto it = payload.find(key);
      // The first name that holds an array decides, even if that array is empty; later names and
      // `data` are then not looked at.
      if (it != payload.end() && it->is_array()) return normalize_feedback_list_data(*it);
    }
    auto d = payload.find("data");
    if (d != payload.end()) return normalize_feedback_list_data(*d);
  }
  return out;
}

// Reads a field under its alternative names in the order listed, and the first non-blank value
// wins: a blank `feedback_id` beside `id` 7 gives "7". A field without aliases is looked up under
// its own name.
std::string FeedbackClient::record_field(const ordered_json& record, const std::string& field, bool in_list) {
  static const std::map<std::string, std::vector<std::string>> aliases = {
      {"feedback_id", {"feedback_id", "id"}},
      {"feedback_type", {"feedback_type", "type"}},
      {"status_text", {"status_text", "status"}},
      {"created_at", {"created_at", "create_time", "submitted_at"}},
      {"content", {"content", "description"}},
      {"reply", {"reply", "response", "admin_reply"}},
  };
  if (!record.is_object()) return "";
  std::vector<std::string> names = {field};
  if (auto it = aliases.find(field); it != aliases.end()) names = it->second;
  if (field == "created_at" && in_list) names.push_back("createdAt");
  for (const auto& n : names) {
    auto it = record.find(n);
    if (it == record.end() || it->is_null()) continue;
    const std::string v = trim_text(text_value(*it));
    if (!v.empty()) return v;
  }
  return "";
}

std::string feedback_content_text(std::string_view content) {
  std::string c = trim_text(content);
  // Trimmed before the test, so leading blanks cannot hide the prompt, and again after it is cut.
  // The prompt is removed only at the very start.
  if (c.rfind(kFeedbackContentPrompt, 0) == 0) c = trim_text(std::string_view(c).substr(kFeedbackContentPrompt.size()));
  return c;
}

// Returns the first problem found, title before content, or "" when the input is acceptable.
// Lengths are counted after decoding, so five Chinese characters count as 5 and not as 15 bytes.
// The limits themselves pass: 5 and 200 for the title, 10 and 5000 for the content.
std::string feedback_input_problem(std::string_view title, std::string_view content) {
  const size_t t = decode_utf8(trim_text(title)).size();
  if (t < 5) return "标题不能少于5个字符";
  if (t > 200) return "标题不能超过200个字符";
  // Measured without the prompt, so a form left with just the prompt counts as 0 characters.
  const std::string c = feedback_content_text(content);
  const size_t n = decode_utf8(c).size();
  if (n < 10) return "内容不能少于10个字符";
  if (n > 5000) return "内容不能超过5000个字符";
  return "";
}

// Takes the result that call_feedback_api returned. Failed uploads are mentioned only on success,
// where the feedback did arrive without those images.
std::string feedback_result_text(bool success, const ordered_json& result, int failed_uploads) {
  if (success) {
    std::string text = "感谢您的反馈！我们会尽快处理。";
    const std::string id =
        result.is_object() && result.contains("feedback_id") ? trim_text(text_value(result["feedback_id"])) : "";
    if (!id.empty()) text += "\n\n反馈编号：" + id + "\n您可以使用此编号查询处理进度。";
    if (failed_uploads > 0)
      text += "\n\n有 " + std::to_string(failed_uploads) + " 张截图上传失败，未随反馈提交。";
    return text;
  }
  std::string detail;
  if (result.is_string()) {
    detail = result.get<std::string>();
  } else if (result.is_object()) {
    detail = result.contains("message") ? text_value(result["message"]) : "";
    // The server's message is preferred, and a blank one gives way to the error field, so an
    // answer with an empty message still shows "HTTP 500".
    if (trim_text(detail).empty()) detail = result.contains("error") ? text_value(result["error"]) : "";
  }
  std::string text = "反馈提交失败，请稍后重试或联系客服。";
  if (!trim_text(detail).empty()) text += "\n\n错误详情：" + detail;
  return text;
}

FeedbackClient& feedback_client() {
  // Built on first use with default dependencies and shared from then on; C++ makes this first
  // construction thread-safe.
  static FeedbackClient client;
  return client;
}

}  // namespace kelvora::services

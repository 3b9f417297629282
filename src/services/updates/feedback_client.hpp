#pragma once
// The client of the feedback API on the service server: screenshot uploads,
// the submission, the user's feedback list and one record. A user token the
// server issues with the first successful submission ties later calls to this
// user; it is kept in <app data>/auth/feedback_token, readable by its owner
// only, and never reaches a log line or a text shown to the user.
//
// Threads: every call blocks on the network (30 s per screenshot, 15 s per
// request) and belongs on a worker; any number may run at once. The token is
// guarded by one lock; a list running beside a submission reads the old or
// the new token.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/net/http_client.hpp"
#include "services/settings/service_settings.hpp"

namespace kelvora::services {

// (true, payload) or (false, error map with some of `error`, `message`, `code`).
using FeedbackResult = std::pair<bool, nlohmann::ordered_json>;

// The token file: owner-only, replaced in one step, read trimmed.
// A token is a few hundred bytes; a token file beyond this is no token and is
// not read whole (a 16 MB file once cost seconds and a quarter of a gigabyte).
inline constexpr size_t kMaxFeedbackTokenBytes = 4096;

class FeedbackTokenStore {
 public:
  explicit FeedbackTokenStore(std::filesystem::path file) : file_(std::move(file)) {}
  const std::filesystem::path& file() const { return file_; }
  // The stored token, trimmed; "" when none is stored, the file cannot be read
  // or it is larger than kMaxFeedbackTokenBytes.
  std::string get();
  // Stores a new, non-empty token (trimmed). A failed save keeps the token
  // for the rest of the run.
  void store(const std::string& token);

 private:
  std::string read_file() const;
  std::filesystem::path file_;
  std::mutex mu_;
  std::optional<std::string> held_;  // the token in force when it differs from the file
};

struct FeedbackClientDependencies {
  // The service server; empty: the settings of the update service client.
  std::function<ServiceSettings()> settings;
  // Trust store for tests (verification itself is always on).
  http::ClientOptions client;
  // The application data folder; empty: get_app_data_dir().
  std::filesystem::path app_data_dir;
  // Asked once more when the API key is empty; empty: get_protected_api_key().
  std::function<std::string()> api_key_again;
};

class FeedbackClient {
 public:
  static constexpr double kUploadTimeoutSeconds = 30.0;
  static constexpr double kRequestTimeoutSeconds = 15.0;
  static constexpr const char* kNoTokenText = "暂无反馈查询凭证，请先成功提交一次反馈。";

  explicit FeedbackClient(FeedbackClientDependencies deps = {});

  // (base URL without a trailing "/", API key).
  std::pair<std::string, std::string> get_feedback_api_config();
  std::string get_feedback_user_token();
  void store_feedback_user_token(const std::string& token);

  // `feedback_data`: the form's fields without token and screenshots.
  // `failed_uploads` (optional) counts the screenshots that did not go up.
  FeedbackResult call_feedback_api(const nlohmann::ordered_json& feedback_data,
                                   const std::vector<std::filesystem::path>& screenshots,
                                   int* failed_uploads = nullptr);
  FeedbackResult call_feedback_list_api(int page = 1, int page_size = 20);
  FeedbackResult call_feedback_detail_api(const std::string& feedback_id);

  static std::vector<nlohmann::ordered_json> normalize_feedback_list_data(const nlohmann::ordered_json& payload);
  // A record's field by its name and aliases: the first present, non-empty
  // one as text ("" when none). `in_list` also reads `createdAt`.
  static std::string record_field(const nlohmann::ordered_json& record, const std::string& field,
                                  bool in_list = false);
  // A screenshot's content type from its first bytes (PNG, JPEG, BMP, GIF);
  // "application/octet-stream" for anything else.
  static std::string image_content_type(const std::filesystem::path& file);

  FeedbackTokenStore& token_store() { return *tokens_; }

 private:
  std::optional<std::string> upload_screenshot(const std::string& base, const std::string& key,
                                               const std::filesystem::path& file);
  FeedbackResult get_json(const std::string& url, const std::string& key);

  FeedbackClientDependencies deps_;
  std::unique_ptr<FeedbackTokenStore> tokens_;
};

// What is wrong with a form's title and text (both trimmed, counted in
// characters), or "" when they may be sent. The text is judged without the
// form's prompt (see feedback_content_text): the untouched prompt is empty.
std::string feedback_input_problem(std::string_view title, std::string_view content);
inline constexpr std::string_view kFeedbackContentPrompt = "请详细描述您的反馈内容（10-5000字）...";
// The user's own words of the form's text box, trimmed: the prompt the box
// opens with is not part of them, also where words were typed after it.
std::string feedback_content_text(std::string_view content);

// The text of the box after a submission. `failed_uploads` screenshots that
// did not go up are named on success.
std::string feedback_result_text(bool success, const nlohmann::ordered_json& result, int failed_uploads = 0);

// The process-wide client.
FeedbackClient& feedback_client();

}  // namespace kelvora::services

/*
 * Turns the outcome of a network request into a sentence for the user and a log entry for the
 * maintainer. An outcome is first reduced to a NetworkFailure, which then selects the sentence;
 * for a completed exchange the HTTP status decides the wording. report_network_failure does both
 * steps, logs the technical details and returns the sentence.
 */
#include "services/net/network_failure.hpp"

#include <curl/curl.h>

#include "services/logging/logger.hpp"

namespace kelvora::services {

NetworkFailure classify_network_failure(const http::Outcome& outcome) {
  using http::ErrorKind;
  switch (outcome.error) {
    case ErrorKind::None:
      // The exchange itself succeeded, so the only thing left to explain is the status the server
      // sent.
      return NetworkFailure::HttpStatus;
    case ErrorKind::RefusedAddress:
    case ErrorKind::Redirect:
      return NetworkFailure::RefusedAddress;
    case ErrorKind::Connect:
      // A name that cannot be resolved is, for a fixed server, almost always
      // a machine without a network (or without a name server).
      if (outcome.curl_code == CURLE_COULDNT_RESOLVE_HOST || outcome.curl_code == CURLE_COULDNT_RESOLVE_PROXY)
        return NetworkFailure::NoNetwork;
      return NetworkFailure::Unreachable;
    case ErrorKind::Timeout:
      return NetworkFailure::TimedOut;
    case ErrorKind::Tls:
      return NetworkFailure::SecureConnection;
    case ErrorKind::Aborted:
      return NetworkFailure::Cancelled;
    case ErrorKind::Incomplete:
      return NetworkFailure::Incomplete;
    case ErrorKind::WrongThread:
      return NetworkFailure::Internal;
    case ErrorKind::Transfer:
      break;
  }
  // Reached by Transfer, and by a value outside the enumeration.
  return NetworkFailure::Interrupted;
}

// The specific codes are tested before the general ones. 429 gives the "busy" sentence, 503 the
// "server fault" one, and whatever matches no test, such as 400, gets the last.
std::string http_status_failure_text(long status) {
  const std::string code = "（HTTP " + std::to_string(status) + "）";
  if (status == 404 || status == 410) return "服务器上没有找到所需的内容" + code + "，请稍后重试或联系管理员。";
  if (status == 401 || status == 403) return "服务器拒绝了这次请求" + code + "，请更新软件或联系管理员。";
  if (status == 408 || status == 429) return "服务器正忙" + code + "，请稍后重试。";
  if (status >= 500) return "服务器暂时出现故障" + code + "，请稍后重试。";
  return "服务器无法处理这次请求" + code + "，请更新软件或联系管理员。";
}

// http_status matters only for HttpStatus. classify_network_failure never yields NotConfigured or
// Damaged, so those sentences are reached only by passing the kind directly.
std::string network_failure_text(NetworkFailure kind, long http_status) {
  switch (kind) {
    case NetworkFailure::NoNetwork:
      return "网络不可用（找不到服务器），请检查网络连接后重试。";
    case NetworkFailure::Unreachable:
      return "无法连接到服务器，服务器可能暂时不可用，请稍后重试。";
    case NetworkFailure::TimedOut:
      return "连接服务器超时，请检查网络连接或稍后重试。";
    case NetworkFailure::SecureConnection:
      return "无法与服务器建立安全连接，请检查系统时间和网络环境后重试。";
    case NetworkFailure::RefusedAddress:
      return "服务器地址不被允许（只能使用安全的 HTTPS 地址），请检查服务器地址设置或联系管理员。";
    case NetworkFailure::NotConfigured:
      return "尚未配置服务器地址，暂时无法使用此功能，请联系管理员配置后重试。";
    case NetworkFailure::Damaged:
      return "文件已损坏（大小或校验值不一致），请重新下载。";
    case NetworkFailure::Incomplete:
      return "下载中途断开，文件不完整，请检查网络连接后重试。";
    case NetworkFailure::Interrupted:
      return "网络传输中断，请检查网络连接后重试。";
    case NetworkFailure::Cancelled:
      return "已取消。";
    case NetworkFailure::Internal:
      return "程序内部错误，网络请求未能发出，请重启程序后重试。";
    case NetworkFailure::HttpStatus:
      return http_status_failure_text(http_status);
  }
  // Needed for a value that matches no case; it repeats the Interrupted sentence.
  return "网络传输中断，请检查网络连接后重试。";
}

std::string network_failure_text(const http::Outcome& outcome) {
  return network_failure_text(classify_network_failure(outcome), outcome.response.status);
}

std::string report_network_failure(const http::Outcome& outcome, std::string_view what, std::string_view module) {
  std::string sentence = network_failure_text(outcome);
  LogFields fields{{"detail", outcome.error_text}};
  // Optional fields are added only when they hold something. The code is 0 when a handler or a
  // time limit ended the request, and status is 0 when no response arrived.
  if (outcome.curl_code != 0) fields.push_back({"curl_code", std::to_string(outcome.curl_code)});
  if (outcome.response.status != 0) fields.push_back({"status", std::to_string(outcome.response.status)});
  // on_header fills the address only once a final response's headers are complete, so a failed
  // connection logs none.
  if (!outcome.response.url.empty()) fields.push_back({"url", outcome.response.url});
  warning(std::string(what) + "失败: " + sentence, module, fields);
  return sentence;
}

}  // namespace kelvora::services

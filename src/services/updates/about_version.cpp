/*
 * Turns a loosely typed JSON version record into display texts, badge state and button state, and
 * classifies links. The field readers at the top absorb missing, null or oddly typed values, so
 * the builders work with plain strings and flags. A successful check for an optional update is
 * remembered by the badge function, and the text builder falls back on that record when a later
 * check fails. The link functions share one scheme parser but are otherwise independent of the
 * record.
 */
#include "services/updates/about_version.hpp"

#include <algorithm>
#include <cctype>

#include "services/settings/environment.hpp"
#include "services/net/url_policy.hpp"

namespace kelvora::services {

namespace {

std::string text_field(const VersionInfo& info, const char* key) {
  if (!info.is_object()) return "";
  auto it = info.find(key);
  if (it == info.end() || it->is_null()) return "";
  // Values that are not strings appear as their JSON text, so the number 12 reads "12".
  return trim_text(it->is_string() ? it->get<std::string>() : it->dump());
}

bool flag(const VersionInfo& info, const char* key) {
  if (!info.is_object()) return false;
  auto it = info.find(key);
  if (it == info.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0.0;
  // Any non-empty string counts as true whatever it says, even "false"; below, an empty array or
  // object counts as false.
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return !it->is_null() && !it->empty();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A line added after a newline, or alone when the text is empty.
std::string with_line(const std::string& text, const std::string& line) {
  return text.empty() ? line : text + "\n" + line;
}

// Title and content are joined on separate lines. Only when both are empty does "detail" serve,
// and after that the raw message.
std::string base_detail(const VersionInfo& info, const std::string& raw) {
  std::string joined;
  for (const char* key : {"update_title", "update_content"}) {
    const std::string part = text_field(info, key);
    if (!part.empty()) joined = with_line(joined, part);
  }
  if (joined.empty()) joined = text_field(info, "detail");
  if (joined.empty()) joined = raw;
  return trim_text(joined);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

// The scheme before ':' when it is a well-formed one, else "".
std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  // A scheme starts with a letter and has at least one character before the colon: "HTTPS:" yields
  // "https", while ":x" and "1a:x" yield nothing.
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
  for (size_t i = 0; i < colon; ++i) {
    const unsigned char c = url[i];
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return lower(std::string(url.substr(0, colon)));
}

}  // namespace

AboutVersionInfo initial_about_version_info() {
  AboutVersionInfo info;
  info.title = "版本状态";
  info.status = "info";
  info.message = "点击右下角'检查更新'获取最新版本信息";
  return info;
}

AboutVersionInfo build_about_version_info(const VersionInfo& version_info, std::string_view current_version,
                                          bool success, const std::optional<VersionInfo>& remembered_update) {
  const VersionInfo& info = version_info;
  const std::string raw = text_field(info, "message");
  AboutVersionInfo out;
  if (!success && remembered_update) {
    // The remembered record is rendered as a successful check. Passing success and no further
    // record means this call cannot recurse again. Only its detail and link are used; title,
    // status and message are replaced below.
    const AboutVersionInfo block = build_about_version_info(*remembered_update, current_version, true, std::nullopt);
    std::string note = "当前无法连接版本服务器，以下显示的是上次检测到的更新信息。";
    if (!raw.empty()) note += "\n失败原因：" + raw;
    if (!block.detail.empty()) note += "\n\n" + block.detail;
    out = {"更新检查暂不可用", "info", "已保留上次检测到的更新信息", trim_text(note), block.download_url};
    return out;
  }
  if (!success) {
    out = {"检查失败", "error", raw.empty() ? "版本检查失败，请稍后重试" : raw, "请检查网络连接，或稍后重试。", ""};
    return out;
  }

  const std::string link = text_field(info, "download_url");
  std::string current = text_field(info, "current_version");
  // The record's own version wins over the caller's, and a missing latest version repeats the
  // current one so that no text has a gap.
  if (current.empty()) current = trim_text(current_version);
  if (current.empty()) current = "未知版本";
  std::string latest = text_field(info, "latest_version");
  if (latest.empty()) latest = current;
  const std::string base = base_detail(info, raw);

  // Tested before the update flag, so this message decides the block even if the record also
  // claims an update.
  if (contains(raw, "未配置版本检查服务")) {
    out = {"未启用在线更新", "info", "当前未启用在线版本检查",
           base.empty() ? "当前不影响软件使用，如需新版安装包，请联系管理员或通过官网获取。" : base, link};
    return out;
  }
  if (flag(info, "has_update")) {
    const bool forced = flag(info, "is_forced");
    std::string detail = base;
    if (forced) {
      const std::string sentence = "这是强制更新，升级后才能继续使用。";
      // The forced notice comes first, with a blank line before the record's text.
      detail = base.empty() ? sentence : sentence + "\n\n" + base;
    }
    // A link already quoted in the text is not added twice. Without a link, the hint is added only
    // if the text mentions neither a download address nor the official site.
    if (!link.empty() && !contains(detail, link))
      detail = with_line(detail, "下载地址：" + link);
    else if (link.empty() && !contains(detail, "下载地址") && !contains(detail, "官网"))
      detail = with_line(detail, "请前往官网或联系管理员获取更新包。");
    out = {forced ? "发现强制更新" : "发现新版本", "new", "最新版本：" + latest + "（当前：" + current + "）", detail,
           link};
    return out;
  }
  out = {"已是最新版本", "success", "当前版本 " + current + " 已是最新版本", base.empty() ? "感谢使用。" : base, link};
  return out;
}

bool should_show_optional_update_badge(const VersionInfo& version_info, bool success) {
  return success && version_info.is_object() && flag(version_info, "has_update") && !flag(version_info, "is_forced");
}

UpdateBadgeState apply_optional_update_badge(UpdateBadgeState state, const VersionInfo& version_info, bool success,
                                             bool preserve_on_failure) {
  if (!success) {
    // A failed check never touches remembered_update; the flag only decides whether the dot stays
    // lit. The record therefore remains available to build_about_version_info().
    if (!preserve_on_failure) state.visible = false;
    return state;
  }
  const bool wanted = should_show_optional_update_badge(version_info, true);
  // A successful check replaces the memory completely: a forced update or no update clears it
  // along with the dot.
  state.remembered_update = wanted ? std::optional<VersionInfo>(version_info) : std::nullopt;
  state.visible = wanted;
  return state;
}

DownloadButtonState download_button_state(std::string_view link, std::string_view status) {
  // A link enables the button under any status. The status only picks the label of a disabled
  // button, so "new" without a link reaches the last line.
  if (!trim_text(link).empty()) return {true, "下载新版"};
  if (status == "success") return {false, "已是最新"};
  if (status == "error" || status == "info") return {false, "暂无下载"};
  return {false, "下载新版"};
}

bool is_safe_external_url(std::string_view url, bool packaged) {
  try {
    const std::string text = trim_text(url);
    // Outer blanks were trimmed, so this refuses empty text and blanks inside the link.
    if (text.empty() || text.find_first_of(" \t\r\n") != std::string::npos) return false;
    const std::string scheme = scheme_of(text);
    // Mail links have no network host and skip the address policy, which http and https links must
    // still pass.
    if (scheme == "mailto") return true;
    if (scheme != "http" && scheme != "https") return false;
    return is_allowed_network_url_for(text, false, packaged);
  } catch (...) {
    // An exception during the check counts as a refusal.
    return false;
  }
}

std::string external_url_scheme_text(std::string_view url) {
  const std::string text = trim_text(url);
  const std::string scheme = scheme_of(text);
  if (scheme.empty()) return "(空)";
  // An address whose host brackets do not close cannot be parsed at all.
  const auto authority_start = text.find("//");
  if (authority_start != std::string::npos) {
    // When no '/', '?' or '#' follows, the search returns npos; the count is then still huge and
    // substr stops at the end of the text.
    const std::string authority = text.substr(authority_start + 2, text.find_first_of("/?#", authority_start + 2) -
                                                                       (authority_start + 2));
    // True when just one kind of bracket is present: "[::1" is reported as unparsable, while
    // "[::1]" goes on to return the scheme.
    if ((authority.find('[') == std::string::npos) != (authority.find(']') == std::string::npos)) return "(无法解析)";
  }
  return scheme;
}

}  // namespace kelvora::services

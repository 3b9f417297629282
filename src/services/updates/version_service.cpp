/*
 * Reduces differently shaped version answers to one flat record and compares dotted version
 * numbers of any length. check_version_update fetches an answer from the configured address and
 * hands it to normalize_version_response, which branches on null, text, object or another JSON
 * value. For objects, the nested places a field may stand in are listed once, most specific first,
 * and each field is then looked up along that list. The helpers pass around pointers and
 * references into the payload, so the payload must outlive them. Versions are kept as digit
 * strings throughout, which rules out overflow.
 */
#include "services/settings/environment.hpp"
#include "services/updates/version_service.hpp"

#include <algorithm>
#include <array>

#include "core/json_file.hpp"
#include "services/net/network_failure.hpp"
#include "services/text/pcre_regex.hpp"
#include "services/settings/service_settings.hpp"
#include "services/net/url_policy.hpp"

namespace kelvora::services {

namespace {

using json = nlohmann::ordered_json;

// Empty strings, lists and objects are false as well as null, false and zero. The text "0" is true
// because it is not empty, so text_of keeps it while it drops the number 0.
bool truthy(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return false;
    case json::value_t::boolean:
      return v.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return v.get<double>() != 0.0;
    case json::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    default:
      return !v.empty();
  }
}

// A value as trimmed text; nothing, false, zero and "" are all empty.
std::string text_of(const json& v) {
  if (!truthy(v)) return "";
  if (v.is_string()) return trim_text(v.get_ref<const std::string&>());
  if (v.is_boolean()) return "true";
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_number_unsigned()) return std::to_string(v.get<unsigned long long>());
  return trim_text(v.dump());
}

const json& member(const json& object, const char* key) {
  // A shared null stands in for a missing key or a non-object, so callers get a valid reference
  // and lookups can be chained without checks. Nothing is inserted into the object.
  static const json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The first truthy value of the keys, else the last key's value ("a or b or c").
const json& either(const json& object, std::initializer_list<const char*> keys) {
  // The key list must not be empty, since the last pointer is dereferenced after the loop.
  // Returning the last value even when it is falsy keeps an explicit false distinguishable from a
  // missing key, which first_present depends on.
  const json* last = nullptr;
  for (const char* k : keys) {
    last = &member(object, k);
    if (truthy(*last)) return *last;
  }
  return *last;
}

// Values are compared by their trimmed text, so a field of blanks is passed over and the next
// source is tried.
std::string first_non_empty(const std::vector<const json*>& values) {
  for (const json* v : values) {
    std::string t = text_of(*v);
    if (!t.empty()) return t;
  }
  return "";
}

// Unlike first_non_empty, this accepts false, 0 and "". An inner is_forced of false therefore
// overrides a true further out.
const json* first_present(const std::vector<const json*>& values) {
  for (const json* v : values)
    if (!v->is_null() && !v->is_discarded()) return v;
  return nullptr;
}

const Regex& version_pattern() {
  // At least one dot is required, so a bare "3" is no version. The group leaves out the leading v,
  // and the pattern is compiled once, on first use.
  static const auto re = Regex::compile(R"([vV]?([0-9]+(?:\.[0-9]+)+))", false, nullptr);
  return *re;
}

const Regex& url_pattern() {
  // The match ends at white space, closing brackets, quotes and Chinese punctuation, so an address
  // embedded in a sentence is cut out. An ASCII comma is not excluded here; extract_url_text
  // strips it from the end.
  static const auto re = Regex::compile(R"(https?://[^\s\]\)】）>"'，。]+)", false, nullptr);
  return *re;
}

std::string without_leading_zeros(std::string_view digits) {
  // "007" becomes "7", "000" becomes "0", and an empty part becomes "0" too. compare_numbers
  // relies on this form.
  const auto first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

std::vector<std::string> split_dots(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    // When no dot is left, npos is passed as the length and takes the rest of the text. "1.02.0"
    // gives "1", "2", "0", and a text without dots gives a single part.
    parts.push_back(without_leading_zeros(text.substr(start, dot == std::string_view::npos ? dot : dot - start)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Compares two runs of digits without leading zeros, of any length.
int compare_numbers(const std::string& a, const std::string& b) {
  // Without leading zeros the longer number is the larger one, so "10" beats "9" although it sorts
  // before it as text. Equal lengths compare digit by digit.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && std::string_view(s).substr(s.size() - tail.size()) == tail;
}

std::string extract_version_text(std::string_view raw) {
  const std::string text = trim_text(raw);
  if (text.empty()) return "";
  // The first dotted number in the text wins, wherever it stands. "build v1.02.3 beta" yields
  // "V1.2.3": the prefix becomes a capital V and leading zeros go.
  const auto m = version_pattern().find_first(text);
  if (!m || m->groups.empty()) return "";
  std::string out = "V";
  const auto parts = split_dots(m->groups[0]);
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

std::string extract_url_text(std::string_view raw) {
  const std::string text = trim_text(raw);
  if (text.empty()) return "";
  const auto m = url_pattern().find_first(text);
  if (!m) return "";
  std::string url = text.substr(m->begin, m->end - m->begin);
  static constexpr std::array<std::string_view, 11> closing = {"】", "）", ")", ">", "]", "。", ",", "，", "\"", "'", " "};
  // Repeats until a full pass removes nothing, because closing marks can be stacked. For an
  // address ending in "x.zip,,", the first pass removes one comma, the second the other, and the
  // third ends the loop. The Chinese marks are several bytes long and are removed whole.
  for (bool stripped = true; stripped && !url.empty();) {
    stripped = false;
    for (auto tail : closing) {
      if (ends_with(url, tail)) {
        url.resize(url.size() - tail.size());
        stripped = true;
      }
    }
  }
  return url;
}

// Starts from "no update" with the latest version equal to the current one, so a caller that fills
// in only some fields still returns a consistent record with every key present.
VersionInfo record_with_defaults(const std::string& current) {
  VersionInfo r = VersionInfo::object();
  r["has_update"] = false;
  r["current_version"] = current;
  r["latest_version"] = current;
  r["download_url"] = "";
  r["message"] = "";
  r["detail"] = "";
  r["update_title"] = "";
  r["update_content"] = "";
  r["is_forced"] = false;
  r["delivery_mode"] = "";
  r["apply_mode"] = "";
  r["auto_download"] = false;
  return r;
}

// The objects searched for each key, most specific first.
std::vector<const json*> collect_sources(const json& payload) {
  // For a fully nested payload the order is latest_update.latest_update, latest_update,
  // data.latest_update, data, then the payload itself. The payload is always added, so the list is
  // never empty.
  std::vector<const json*> sources;
  for (const char* outer : {"latest_update", "data"}) {
    const json& o = member(payload, outer);
    if (!o.is_object()) continue;
    const json& inner = member(o, "latest_update");
    if (inner.is_object()) sources.push_back(&inner);
    sources.push_back(&o);
  }
  sources.push_back(&payload);
  return sources;
}

std::vector<const json*> each(const std::vector<const json*>& sources, std::initializer_list<const char*> keys) {
  std::vector<const json*> out;
  // Yields one value per source, in source order. The aliases are tried within a source before
  // moving outwards, so an inner "title" beats an outer "update_title".
  for (const json* s : sources) out.push_back(&either(*s, keys));
  return out;
}

VersionInfo normalize_object(const json& payload, const std::string& current) {
  const auto sources = collect_sources(payload);

  std::string latest;
  // Sources form the outer loop, so either key in an inner object beats both keys further out. A
  // value without a dotted number is skipped. The message texts are searched only after that, and
  // the current version is the last resort.
  for (const json* s : sources) {
    for (const char* key : {"version", "latest_version"}) {
      latest = extract_version(member(*s, key));
      if (!latest.empty()) break;
    }
    if (!latest.empty()) break;
  }
  if (latest.empty()) latest = extract_version(member(payload, "msg"));
  if (latest.empty()) latest = extract_version(member(payload, "message"));
  if (latest.empty()) latest = current;

  std::string download;
  for (const json* s : sources) {
    for (const char* key : {"download_url", "url", "link"}) {
      const std::string text = text_of(member(*s, key));
      download = extract_url_text(text);
      // A value in which no address is recognised is kept as it is, for example a relative path,
      // and still ends the search.
      if (download.empty()) download = text;
      if (!download.empty()) break;
    }
    if (!download.empty()) break;
  }
  if (download.empty()) download = extract_url(member(payload, "msg"));
  if (download.empty()) download = extract_url(member(payload, "message"));

  const std::string title = first_non_empty(each(sources, {"update_title", "title"}));
  const std::string content = first_non_empty(each(sources, {"update_content", "content", "detail", "description"}));
  const json* forced = first_present(each(sources, {"is_forced"}));
  // A value coerce_bool cannot read counts as not forced, so an unclear answer never triggers the
  // forced dialog.
  const bool is_forced = forced && coerce_bool(*forced).value_or(false);
  const std::string delivery_mode = first_non_empty(each(sources, {"delivery_mode"}));
  const std::string apply_mode = first_non_empty(each(sources, {"apply_mode"}));
  const json* auto_value = first_present(each(sources, {"auto_download"}));
  // Comparing the optional with true makes both an unreadable value and false come out as false.
  const bool auto_download = auto_value && coerce_bool(*auto_value) == true;
  std::string message = first_non_empty(each(sources, {"message", "msg"}));

  const json* flag = first_present(each(sources, {"has_update"}));
  std::optional<bool> has_update = flag ? coerce_bool(*flag) : std::nullopt;
  // An explicit has_update decides on its own, even against the version numbers. Only when it is
  // absent or unreadable does the code count, and after that the comparison.
  if (!has_update) {
    // text_of turns the number 1 into "1", so numeric and text codes are treated alike. A numeric
    // 0 becomes empty and is passed over, which leaves the decision to another source's code or to
    // the comparison.
    const std::string code = first_non_empty(each(sources, {"code"}));
    if (code == "1" && !latest.empty())
      has_update = true;
    else if (code == "404")
      has_update = false;
    else
      has_update = is_newer_version(latest, current);
  }

  // Has to follow the decision above, because the fallback wording depends on has_update.
  if (message.empty()) {
    if (*has_update && !latest.empty())
      message = "发现新版本: " + latest;
    else if (!current.empty())
      message = "当前版本 " + current + " 已是最新版本";
    else
      message = "已是最新版本";
  }

  // After the message's fallback, so a record without title and content
  // still explains itself in its detail.
  std::string detail;
  for (const std::string* part : {&title, &content})
    if (!part->empty()) detail += (detail.empty() ? "" : "\n") + *part;
  detail = trim_text(detail);
  if (detail.empty()) detail = message;

  VersionInfo r = record_with_defaults(current);
  r["has_update"] = *has_update;
  r["latest_version"] = latest.empty() ? current : latest;
  r["download_url"] = download;
  r["message"] = message;
  r["detail"] = detail;
  r["update_title"] = title;
  r["update_content"] = content;
  r["is_forced"] = is_forced;
  r["delivery_mode"] = delivery_mode;
  r["apply_mode"] = apply_mode;
  r["auto_download"] = auto_download;
  return r;
}

// The short record for a check that gave no usable answer. It lacks the title, content, forced and
// mode keys, so readers of those need a default. The current version is copied as given, not
// brought into the "V1.2" form.
VersionInfo six_key_record(std::string_view current, std::string message, std::string detail) {
  VersionInfo r = VersionInfo::object();
  r["has_update"] = false;
  r["current_version"] = std::string(current);
  r["latest_version"] = std::string(current);
  r["download_url"] = "";
  r["message"] = std::move(message);
  r["detail"] = std::move(detail);
  return r;
}

}  // namespace

std::string extract_version(const json& value) { return extract_version_text(text_of(value)); }

std::string extract_url(const json& value) { return extract_url_text(text_of(value)); }

std::optional<std::vector<std::string>> version_key(std::string_view version) {
  const std::string v = extract_version_text(version);
  if (v.empty()) return std::nullopt;
  // Drops the "V" that extract_version_text puts in front, leaving only digits for split_dots.
  return split_dots(std::string_view(v).substr(1));
}

// Nothing means "cannot tell", which callers treat differently from false. Null, lists, objects,
// empty text and unknown words all give nothing. The number 2 is true, but the text "2" is not
// recognised.
std::optional<bool> coerce_bool(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (!value.is_string()) return std::nullopt;
  std::string t = trim_text(value.get_ref<const std::string&>());
  // The cast to unsigned char is required: tolower is undefined for negative char values, which
  // bytes of non-ASCII text can be.
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (t == "1" || t == "y" || t == "on" || t == "yes" || t == "true") return true;
  if (t == "0" || t == "n" || t == "no" || t == "off" || t == "false") return false;
  return std::nullopt;
}

bool is_newer_version(std::string_view latest_version, std::string_view current_version) {
  auto latest = version_key(latest_version);
  // An unreadable latest version never announces an update, while a readable one against an
  // unreadable current version does.
  if (!latest) return false;
  auto current = version_key(current_version);
  if (!current) return true;
  const size_t n = std::max(latest->size(), current->size());
  // Padding with "0" makes "1.2" and "1.2.0" equal.
  latest->resize(n, "0");
  current->resize(n, "0");
  for (size_t i = 0; i < n; ++i) {
    // The first differing part decides. For 1.10 against 1.9 the first parts are equal, then "10"
    // is longer than "9", so 1.10 is newer.
    const int c = compare_numbers((*latest)[i], (*current)[i]);
    if (c != 0) return c > 0;
  }
  return false;
}

VersionInfo normalize_version_response(const json& payload, std::string_view current_version) {
  std::string current = extract_version_text(current_version);
  // A current version without a dotted number, such as "dev", is kept trimmed so that it can still
  // be shown.
  if (current.empty()) current = trim_text(current_version);

  // Null is how check_version_update passes on a 404: no update, and the current version named as
  // up to date if it is known.
  if (payload.is_null() || payload.is_discarded()) {
    VersionInfo r = record_with_defaults(current);
    if (!current.empty()) r["message"] = "当前版本 " + current + " 已是最新版本";
    return r;
  }
  if (payload.is_string()) {
    const std::string text = trim_text(payload.get_ref<const std::string&>());
    std::string latest = extract_version_text(text);
    // A text without a version falls back to the current one, so the comparison below gives false
    // and the text is shown as a plain message.
    if (latest.empty()) latest = current;
    const bool has_update = is_newer_version(latest, current);
    VersionInfo r = record_with_defaults(current);
    r["has_update"] = has_update;
    r["latest_version"] = latest;
    r["download_url"] = extract_url_text(text);
    r["detail"] = text;
    r["message"] = !text.empty() ? text : (has_update ? "发现新版本: " + latest : std::string("已是最新版本"));
    return r;
  }
  if (!payload.is_object()) {
    // A list, number or boolean: shown as its JSON text.
    VersionInfo r = record_with_defaults(current);
    r["message"] = payload.dump();
    r["detail"] = payload.dump();
    return r;
  }
  return normalize_object(payload, current);
}

std::pair<bool, VersionInfo> check_version_update(std::string_view software, std::string_view current_version,
                                                  const VersionCheckDependencies& deps) {
  (void)software;  // one address serves every product id
  try {
    const std::string url = env_override(deps.environment, {"KLVR_VERSION_URL"});
    // An unset address is not a failure: the result is true with no update, and nothing is sent.
    if (url.empty()) return {true, six_key_record(current_version, "未配置版本检查服务", "")};
    bool allowed = false;
    // A failure while judging the address gets its own message and refuses the connection.
    try {
      allowed = is_allowed_network_url_for(url, false, deps.client.packaged);
    } catch (...) {
      return {false, six_key_record(current_version, "版本检查地址校验失败", "")};
    }
    if (!allowed)
      return {false, six_key_record(current_version, "版本检查地址不安全，已拒绝连接", "打包环境仅允许 HTTPS 版本服务")};

    double timeout = env_number(deps.environment, "KLVR_VERSION_TIMEOUT").value_or(5.0);
    // Zero or a negative setting falls back to the same 5 seconds as an unset one.
    if (timeout <= 0) timeout = 5.0;
    const auto fetched =
        fetch_environment_address(url, timeout, deps.client, verification_from(deps.ssl_verify));
    auto failed = [&](const std::string& e) {
      return std::pair{false, six_key_record(current_version, "版本检查失败：" + e, "")};
    };
    // The transport outcome is examined first, since the status only means something once an
    // answer has arrived.
    if (!fetched.outcome.ok()) return failed(report_network_failure(fetched.outcome, "版本检查", "版本检查"));
    const long status = fetched.outcome.response.status;
    // Has to stand before the general test for 400 and above, because a 404 means "no newer
    // version" here and not an error.
    if (status == 404) return {true, normalize_version_response(nullptr, current_version)};
    if (status >= 400) return failed("HTTP " + std::to_string(status));

    // An answer the bounded reader refuses (not JSON, too large, nested too
    // deep) is read as the plain text a version address may also give.
    JsonRead read = parse_json_text(fetched.body);
    // Wrapped as a JSON string, the text reaches the string branch of normalize_version_response,
    // which searches it for a version and an address.
    json payload = read ? std::move(read.value) : json(trim_text(fetched.body));
    VersionInfo info = normalize_version_response(payload, current_version);
    const std::string link = info["download_url"].get<std::string>();
    if (!link.empty()) {
      try {
        // The link is replaced by the policy's result before the record leaves. An empty result
        // also adds a note to the detail, so the user learns why there is no link. If the policy
        // throws, the link is cleared without a note and the rest of the record is kept.
        const std::string safe = sanitize_remote_download_url_for(link, deps.client.packaged);
        info["download_url"] = safe;
        if (safe.empty())
          info["detail"] = trim_text(info["detail"].get<std::string>() + "\n下载地址因协议不安全已被拦截");
      } catch (...) {
        info["download_url"] = "";
      }
    }
    return {true, info};
  } catch (const std::exception& e) {
    return {false, six_key_record(current_version, std::string("版本检查失败：") + e.what(), "")};
  } catch (...) {
    return {false, six_key_record(current_version, "版本检查失败：未知错误", "")};
  }
}

}  // namespace kelvora::services

// The about page's version block, the update dot and the link policy, as
// pure tables.
#include <gtest/gtest.h>

#include "services/updates/about_version.hpp"

using namespace kelvora::services;
using json = nlohmann::ordered_json;

namespace {

// Builds a version record as the service would report it. The latest version differs from the
// current one only if has_update is set, and message fills both the message and the detail field.
json record(bool has_update, bool forced, std::string link = "", std::string message = "", std::string title = "",
            std::string content = "") {
  return {{"has_update", has_update}, {"current_version", "V4.2.6"}, {"latest_version", has_update ? "V4.3.0" : "V4.2.6"},
          {"download_url", link},     {"message", message},          {"detail", message},
          {"update_title", title},    {"update_content", content},   {"is_forced", forced}};
}

}  // namespace

TEST(AboutVersion, TheBlockTellsEachOutcome) {
  const json optional_update = record(true, false, "https://d.example/k.exe", "发现新版本: V4.3.0", "4.3", "修复");
  // `info` and `success` are the result of the present check; `remembered` is the update an
  // earlier check had found, if any.
  struct Case {
    const char* what;
    json info;
    bool success;
    std::optional<json> remembered;
    AboutVersionInfo expected;
  };
  // A failed check falls back on the remembered update and then counts as "info"; with nothing
  // remembered it is an "error". The reason for the failure is shown only if there is one. The
  // link gets its own line in the detail unless the message already contains it, as in the forced
  // case.
  const Case cases[] = {
      {"failure with a remembered update", json{{"message", "HTTP 500"}}, false, optional_update,
       {"更新检查暂不可用", "info", "已保留上次检测到的更新信息",
        "当前无法连接版本服务器，以下显示的是上次检测到的更新信息。\n失败原因：HTTP 500\n\n4.3\n修复\n下载地址：https://d.example/k.exe",
        "https://d.example/k.exe"}},
      {"failure, nothing remembered", json{{"message", ""}}, false, std::nullopt,
       {"检查失败", "error", "版本检查失败，请稍后重试", "请检查网络连接，或稍后重试。", ""}},
      {"no version service", json{{"message", "未配置版本检查服务"}}, true, std::nullopt,
       {"未启用在线更新", "info", "当前未启用在线版本检查", "未配置版本检查服务", ""}},
      {"forced: the sentence first, the link once", record(true, true, "https://d.example/k.exe",
                                                            "见 https://d.example/k.exe", "", ""),
       true, std::nullopt,
       {"发现强制更新", "new", "最新版本：V4.3.0（当前：V4.2.6）",
        "这是强制更新，升级后才能继续使用。\n\n见 https://d.example/k.exe", "https://d.example/k.exe"}},
      {"optional without a link", record(true, false, "", "发现新版本: V4.3.0"), true, std::nullopt,
       {"发现新版本", "new", "最新版本：V4.3.0（当前：V4.2.6）", "发现新版本: V4.3.0\n请前往官网或联系管理员获取更新包。",
        ""}},
      {"up to date, nothing said", json::object(), true, std::nullopt,
       {"已是最新版本", "success", "当前版本 V4.2.6 已是最新版本", "感谢使用。", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The version passed in fills the gap when the record has none: the last case hands over an
    // empty object and still expects V4.2.6 in the message.
    const auto got = build_about_version_info(c.info, "V4.2.6", c.success, c.remembered);
    EXPECT_EQ(got.title, c.expected.title);
    EXPECT_EQ(got.status, c.expected.status);
    EXPECT_EQ(got.message, c.expected.message);
    EXPECT_EQ(got.detail, c.expected.detail);
    EXPECT_EQ(got.download_url, c.expected.download_url);
  }
}

// The dot and the remembered update are two separate things. A failed check never loses the
// update, but it keeps the dot only if asked to preserve it. A successful check decides both anew.
TEST(AboutVersion, TheDotFollowsOptionalUpdatesOnly) {
  const json optional_update = record(true, false);
  const json forced = record(true, true);
  const json current = record(false, false);
  struct Case {
    const char* what;
    UpdateBadgeState before;
    json info;
    bool success;
    bool preserve;
    bool visible;
    bool remembered;
  };
  // Most cases start with the dot lit and an update remembered, so that a case which clears them
  // really has something to clear.
  const UpdateBadgeState lit{true, optional_update};
  const Case cases[] = {
      {"failure preserved", lit, json::object(), false, true, true, true},
      {"failure not preserved: dot out, update kept", lit, json::object(), false, false, false, true},
      {"optional update lights it", {}, optional_update, true, true, true, true},
      {"a forced update is no optional one", lit, forced, true, true, false, false},
      {"up to date puts it out", lit, current, true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto after = apply_optional_update_badge(c.before, c.info, c.success, c.preserve);
    EXPECT_EQ(after.visible, c.visible);
    // Only the presence of the remembered update is checked, since the cases differ in whether it
    // is kept and not in what it says.
    EXPECT_EQ(after.remembered_update.has_value(), c.remembered);
  }
}

TEST(AboutVersion, DownloadButtonAndLinks) {
  struct ButtonCase {
    const char* link;
    const char* status;
    bool enabled;
    const char* text;
  };
  // The link alone decides whether the button is enabled, and spaces around it do no harm. Without
  // a link the status picks the caption; with one, even "success" reads as a download. The status
  // "new" without a link keeps the download caption on a disabled button.
  for (const auto& c : {ButtonCase{" https://d.example ", "success", true, "下载新版"},
                        ButtonCase{"", "success", false, "已是最新"}, ButtonCase{"", "error", false, "暂无下载"},
                        ButtonCase{"", "info", false, "暂无下载"}, ButtonCase{"", "new", false, "下载新版"},
                        ButtonCase{"", "", false, "下载新版"}}) {
    SCOPED_TRACE(std::string(c.link) + "/" + c.status);
    const auto state = download_button_state(c.link, c.status);
    EXPECT_EQ(state.enabled, c.enabled);
    EXPECT_EQ(state.text, c.text);
  }

  // source_run and packaged are the expected answers for the two ways the program can run; scheme
  // is the text shown for the link.
  struct LinkCase {
    const char* url;
    bool source_run;
    bool packaged;
    const char* scheme;
  };
  const LinkCase links[] = {
      {"https://d.example/k.exe", true, true, "https"},
      {"http://d.example/k.zip", true, false, "http"},
      {"file:///etc/passwd", false, false, "file"},
      {"https://d.example/a b", false, false, "https"},
      {"", false, false, "(空)"},
      {"mailto:someone@example.com", true, true, "mailto"},
      {"HTTPS://D.example", true, true, "https"},
      {"https://[::1/x", false, false, "(无法解析)"},
  };
  for (const auto& c : links) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(is_safe_external_url(c.url, false), c.source_run);
    EXPECT_EQ(is_safe_external_url(c.url, true), c.packaged);
    // The scheme text is also given for refused links, with a placeholder in brackets when the
    // address is empty or cannot be parsed.
    EXPECT_EQ(external_url_scheme_text(c.url), c.scheme);
  }
}

#pragma once
// What the about page's version block and the update dot show, worked out
// without a window: the block's texts from a version record, the dot's rule
// and its state after a check, the download button's state, and which links
// may be handed to the web browser. Pure functions, callable from any thread;
// the window applies their results on the UI thread.
#include <optional>
#include <string>
#include <string_view>

#include "services/updates/version_service.hpp"

namespace kelvora::services {

struct AboutVersionInfo {
  std::string title = "版本状态";
  std::string status = "info";  // "new", "success", "error" or "info"
  std::string message;
  std::string detail;
  std::string download_url;
};

// The block shown before any check of this page.
AboutVersionInfo initial_about_version_info();

// `remembered_update`: the optional update that last lit the dot, if any.
AboutVersionInfo build_about_version_info(const VersionInfo& version_info, std::string_view current_version,
                                          bool success, const std::optional<VersionInfo>& remembered_update);

// The dot is wanted for a successful check of a newer version that is not forced.
bool should_show_optional_update_badge(const VersionInfo& version_info, bool success = true);

struct UpdateBadgeState {
  bool visible = false;
  std::optional<VersionInfo> remembered_update;
};
// The dot and the remembered update after a check.
UpdateBadgeState apply_optional_update_badge(UpdateBadgeState state, const VersionInfo& version_info, bool success,
                                             bool preserve_on_failure);

struct DownloadButtonState {
  bool enabled = false;
  std::string text;
};
DownloadButtonState download_button_state(std::string_view link, std::string_view status);

// Mail links, and http(s) links the address policy of the build accepts.
bool is_safe_external_url(std::string_view url, bool packaged);
// The link's scheme in lower case for the refusal message: "(空)" without
// one, "(无法解析)" when the link cannot be parsed.
std::string external_url_scheme_text(std::string_view url);

}  // namespace kelvora::services

#pragma once
// The one place that names the application and its version: window titles,
// the single-instance guard's window search and the about page read it.
#include <string>
#include <string_view>

namespace kelvora {

inline constexpr std::string_view APP_NAME = "Kelvora";
inline constexpr std::string_view APP_VERSION = "v4.2.6";
// APP_VERSION with its first "v" made "V": the about page, the update
// comparison and feedback show this form.
inline constexpr std::string_view DISPLAY_VERSION = "V4.2.6";

namespace version_detail {
constexpr bool is_display_form(std::string_view app, std::string_view display) {
  if (app.size() != display.size()) return false;
  bool replaced = false;
  for (size_t i = 0; i < app.size(); ++i) {
    if (!replaced && app[i] == 'v') {
      if (display[i] != 'V') return false;
      replaced = true;
    } else if (app[i] != display[i]) {
      return false;
    }
  }
  return true;
}
}  // namespace version_detail
static_assert(version_detail::is_display_form(APP_VERSION, DISPLAY_VERSION),
              "DISPLAY_VERSION must follow APP_VERSION");

// APP_NAME, a blank and APP_VERSION, then " - " and the suffix when it is not empty.
std::string get_window_title(std::string_view suffix = {});

}  // namespace kelvora

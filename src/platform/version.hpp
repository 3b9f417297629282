#pragma once
// The one place that names the application and its version: window titles,
// the single-instance guard's window search and the about page read it.
#include <string>
#include <string_view>

namespace kelvora {

inline constexpr std::string_view APP_NAME = "Kelvora";
inline constexpr std::string_view APP_VERSION = "v4.2.6";

// APP_NAME, a blank and APP_VERSION, then " - " and the suffix when it is not empty.
std::string get_window_title(std::string_view suffix = {});

}  // namespace kelvora

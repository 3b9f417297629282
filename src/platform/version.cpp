/*
 * Joins APP_NAME and APP_VERSION into the window title; an empty suffix adds no dash.
 */
#include "platform/version.hpp"

namespace kelvora {

std::string get_window_title(std::string_view suffix) {
  std::string title;
  title.append(APP_NAME).append(" ").append(APP_VERSION);
  if (!suffix.empty()) title.append(" - ").append(suffix);
  return title;
}

}  // namespace kelvora

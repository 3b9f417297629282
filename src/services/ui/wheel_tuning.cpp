/*
 * Changes the scroll unit that later scrollable frames start with, at most once until reset.
 * g_applied records success only, so a call that was switched off or threw can be repeated later.
 */
#include "services/ui/wheel_tuning.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "ui/themed/scrollable.hpp"

namespace kelvora::services {

namespace {
bool g_applied = false;
}

bool wheel_tuning_switched_off() {
  const char* v = std::getenv("YZ_DISABLE_WHEEL_TUNING");
  if (!v) return false;
  std::string s(v);
  const size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  // A blank value counts as unset, while " TRUE " is trimmed and lowered to "true" and switches
  // the tuning off.
  if (b == std::string::npos) return false;
  s = s.substr(b, e - b + 1);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "1" || s == "true" || s == "yes";
}

bool apply_scroll_wheel_tuning(int unit_pixels) {
  if (g_applied || wheel_tuning_switched_off()) return false;
  try {
    ui::themed::ScrollableFrame::set_default_wheel_unit_pixels(std::max(1, unit_pixels));
  } catch (...) {
    return false;
  }
  // Set only after the setter returned, because a true flag makes every later call stop early.
  g_applied = true;
  return true;
}

bool tuning_applied() { return g_applied; }

int live_scrollable_count() {
  try {
    return ui::themed::ScrollableFrame::live_count();
  } catch (...) {
    return 0;
  }
}

void reset_scroll_wheel_tuning_for_tests() {
  g_applied = false;
  ui::themed::ScrollableFrame::set_default_wheel_unit_pixels(1);
}

}  // namespace kelvora::services

/*
 * Selects the themed widgets' colour theme and appearance mode, turning exceptions from those
 * toolkit calls into fallback values. The overloads without a base folder or preference supply the
 * application's own and forward to the full versions.
 */
#include "services/ui/theme_apply.hpp"

#include "services/settings/data_paths.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::services::ui_theme {

namespace fs = std::filesystem;

std::string apply_toolkit_theme(const fs::path& resource_base) {
  try {
    const std::string path = toolkit_theme_path(resource_base);
    if (path.empty()) return ui::themed::set_default_color_theme("green") ? "green" : "";
    return ui::themed::set_default_color_theme(path) ? path : "";
  } catch (...) {
    return "";
  }
}

std::string apply_toolkit_theme() { return apply_toolkit_theme(resource_base_dir()); }

std::string apply_appearance(const AppearancePreference& preference, std::optional<std::string_view> mode) {
  const std::string target = preference.resolve(mode);
  try {
    ui::themed::set_appearance_mode(target);
  } catch (...) {
  }
  // Returned even when the toolkit call threw, so this is the resolved mode; current_appearance()
  // asks what the widgets really use.
  return target;
}

std::string apply_appearance(std::optional<std::string_view> mode) {
  return apply_appearance(application_preference(), mode);
}

std::string current_appearance() {
  try {
    std::string a = ui::themed::get_appearance_mode();
    // Any other answer falls through to "Dark", so canvas_bg() passes pick() one of these two
    // names.
    if (a == "Light" || a == "Dark") return a;
  } catch (...) {
  }
  return "Dark";
}

std::string canvas_bg() { return std::string(pick(CANVAS_BG, current_appearance())); }

}  // namespace kelvora::services::ui_theme

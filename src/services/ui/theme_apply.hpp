#pragma once
// The toolkit side of the theme: the application's colour theme and the
// appearance mode of the themed widgets. UI thread only.
//
// Start-up order: apply_toolkit_theme() before the first widget, then
// apply_appearance() with no mode (the saved preference). The appearance menu
// applies the user's choice with apply_appearance(mode) and then saves it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "services/appearance/ui_theme.hpp"

namespace kelvora::services::ui_theme {

// Makes ziyuan_wenjian/<theme file> under `resource_base` the themed widgets'
// default colour theme and returns its path; with the file missing selects the
// built-in green theme and returns "green"; "" on a failure.
std::string apply_toolkit_theme(const std::filesystem::path& resource_base);
std::string apply_toolkit_theme();

// Applies the normalised mode or, when it is missing or invalid, the saved
// preference; returns the mode applied.
std::string apply_appearance(const AppearancePreference& preference, std::optional<std::string_view> mode = std::nullopt);
std::string apply_appearance(std::optional<std::string_view> mode = std::nullopt);

// "Light" or "Dark" as the themed widgets show it; "Dark" when unknown.
std::string current_appearance();

// The single background colour of preview canvases for the current appearance.
std::string canvas_bg();

}  // namespace kelvora::services::ui_theme

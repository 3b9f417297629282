#pragma once
// The shared look: colour tokens as (light, dark) pairs, radii, gaps and column
// widths, and the light/dark/system appearance preference kept across runs in
// <app data>/ui_preferences.json. The tokens are constants and may be read
// from any thread; the preference functions run on the UI thread.
//
// The toolkit side (loading the colour theme into the themed widgets, setting
// the appearance mode) is services/ui/theme_apply.hpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::services::ui_theme {

struct ColorPair {
  std::string_view light;
  std::string_view dark;
};

// The dark member when the appearance name, lower-cased, starts with "dark";
// the light one otherwise.
std::string_view pick(const ColorPair& pair, std::string_view appearance = "dark");

inline constexpr ColorPair PRIMARY{"#10B981", "#059669"};
inline constexpr ColorPair PRIMARY_HOVER{"#059669", "#047857"};
inline constexpr ColorPair PRIMARY_ACTIVE{"#047857", "#065F46"};
inline constexpr ColorPair PRIMARY_SOFT{"#ECFDF5", "#0F3A2E"};
inline constexpr ColorPair PRIMARY_TEXT{"#047857", "#34D399"};
// The dark grey stays clear of the grey of a disabled button (#3A3D42), at
// rest and under the pointer.
inline constexpr ColorPair NEUTRAL{"#5A626C", "#5A6069"};
inline constexpr ColorPair NEUTRAL_HOVER{"#464D56", "#4A4E55"};
inline constexpr ColorPair DANGER{"#A8453C", "#C0574D"};
inline constexpr ColorPair DANGER_HOVER{"#8C3830", "#A4453C"};
inline constexpr ColorPair SURFACE{"#FFFFFF", "#232427"};
inline constexpr ColorPair SURFACE_SUNKEN{"#F5F7F9", "#1C1D1F"};
inline constexpr ColorPair SURFACE_RAISED{"#ECEFF3", "#2F3135"};
inline constexpr ColorPair WINDOW_BG{"#E3E7EC", "#141516"};
inline constexpr ColorPair BORDER{"#D5DAE0", "#3E4147"};
inline constexpr ColorPair BORDER_STRONG{"#B9C0C8", "#52565D"};
inline constexpr ColorPair DIVIDER{"#DFE3E8", "#34373B"};
inline constexpr ColorPair TEXT{"#14171A", "#F2F4F6"};
inline constexpr ColorPair TEXT_MUTED{"#5A626C", "#A2A9B2"};
inline constexpr ColorPair TEXT_FAINT{"#949BA5", "#727880"};
inline constexpr ColorPair CANVAS_BG{"#FFFFFF", "#0F1011"};
inline constexpr ColorPair CANVAS_BG_LIGHT{"#ECEFF3", "#17181A"};
// One green accent for the whole interface; warnings and errors share one muted red.
inline constexpr ColorPair INFO = PRIMARY;
inline constexpr ColorPair ACCENT = PRIMARY;
inline constexpr ColorPair SUCCESS = PRIMARY;
inline constexpr ColorPair INFO_HOVER = PRIMARY_HOVER;
inline constexpr ColorPair ACCENT_HOVER = PRIMARY_HOVER;
inline constexpr ColorPair WARNING = DANGER;
inline constexpr ColorPair ERROR = DANGER;

inline constexpr int RADIUS_CARD = 6;
inline constexpr int RADIUS_CONTROL = 6;
inline constexpr int RADIUS_PILL = 6;
inline constexpr int GAP_WINDOW = 8;
inline constexpr int GAP_COLUMN = 8;
inline constexpr int GAP_CARD = 10;
inline constexpr int GAP_PREVIEW = 6;
inline constexpr int SIDEBAR_WIDTH = 176;
inline constexpr int FUNCTION_WIDTH = 300;
inline constexpr int FUNCTION_WIDTH_MIN = 268;
inline constexpr int FUNCTION_WIDTH_MAX = 320;
inline constexpr int WINDOW_BASE_WIDTH = 1440;
inline constexpr int WINDOW_BASE_HEIGHT = 860;

inline constexpr std::string_view DEFAULT_APPEARANCE = "dark";
// Menu label -> mode, in menu order ("浅色", "深色", "系统").
const std::vector<std::pair<std::string, std::string>>& APPEARANCE_LABELS();
// Mode -> menu label; "" when the mode has none.
std::string APPEARANCE_LABEL_OF(std::string_view mode);
// A menu label's mode; "dark" for a label not in the table.
std::string mode_of_label(std::string_view label);

// Trimmed and lower-cased; "light", "dark" or "system", else "".
std::string normalize_appearance(std::string_view mode);

// The colour theme file shipped in ziyuan_wenjian.
inline constexpr std::string_view TOOLKIT_THEME_FILE = "kelvora_green_theme.json";
// Its full path when it exists as a file under `resource_base`/ziyuan_wenjian, else "".
std::string toolkit_theme_path(const std::filesystem::path& resource_base);
std::string toolkit_theme_path();

// The appearance preference of one data folder. Tests build their own; the
// application uses the module-level functions below.
class AppearancePreference {
 public:
  // `data_dir` empty: the file is <working_dir>/config/ui_preferences.json.
  AppearancePreference(std::filesystem::path data_dir, std::filesystem::path working_dir);

  std::filesystem::path file() const;
  // The file's value, else the working folder's config/user_config.json
  // "theme", else "dark".
  std::string load() const;
  // False for a mode outside the three or on any failure (the old file stays).
  bool save(std::string_view mode) const;
  // The label of the normalised mode, else of the loaded preference; "深色" when none.
  std::string label(std::optional<std::string_view> mode = std::nullopt) const;
  // The normalised mode, or the loaded preference when the mode is missing or invalid.
  std::string resolve(std::optional<std::string_view> mode = std::nullopt) const;

 private:
  std::filesystem::path data_dir_;
  std::filesystem::path working_dir_;
};

// The preference of the application data folder (the working folder's
// config/ when that folder cannot be had) and the working folder.
AppearancePreference application_preference();

// Module-level forms on application_preference().
std::string load_appearance_preference();
bool save_appearance_preference(std::string_view mode);
std::string appearance_label(std::optional<std::string_view> mode = std::nullopt);

}  // namespace kelvora::services::ui_theme

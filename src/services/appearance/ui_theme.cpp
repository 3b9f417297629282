/*
 * Stores and resolves the appearance mode (light, dark or system), translates it to and from its
 * Chinese labels, and locates the toolkit theme file. Text from files and callers passes through
 * normalize_appearance, whose empty result means "not a mode" and sends the caller to its next
 * source. AppearancePreference holds only two folders and no cached mode, so loading reads the
 * disk each time. Loading can also write, when it replaces a damaged preference file.
 */
#include "services/appearance/ui_theme.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json_file.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/files/damaged_file.hpp"
#include "services/settings/data_paths.hpp"
#include "services/settings/setting_notices.hpp"

namespace kelvora::services::ui_theme {

namespace fs = std::filesystem;

namespace {
constexpr const char* kAppearanceWhat = "外观设置";
std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// The normalised value of `key` in a JSON file, "" when anything is wrong.
std::string mode_from_file(const fs::path& path, const char* key) {
  try {
    JsonRead read = read_json_file(path);
    if (!read) return "";
    const auto& doc = read.value;
    if (!doc.is_object()) return "";
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return "";
    // A string that names no known mode also ends as "", so the caller sees it like a missing
    // file.
    return normalize_appearance(it->get<std::string>());
  } catch (...) {
    return "";
  }
}
}  // namespace

std::string_view pick(const ColorPair& pair, std::string_view appearance) {
  // Only the start of the text is tested, in any letter case: "Dark" and "dark-blue" pick the dark
  // colour, while "system" picks the light one.
  return lower(appearance).rfind("dark", 0) == 0 ? pair.dark : pair.light;
}

const std::vector<std::pair<std::string, std::string>>& APPEARANCE_LABELS() {
  static const std::vector<std::pair<std::string, std::string>> labels{
      {"浅色", "light"}, {"深色", "dark"}, {"系统", "system"}};
  return labels;
}

// Compares exactly, so the mode must already be normalised: "Dark" finds no label and gives "".
std::string APPEARANCE_LABEL_OF(std::string_view mode) {
  for (const auto& [label, m] : APPEARANCE_LABELS())
    if (m == mode) return label;
  return "";
}

std::string mode_of_label(std::string_view label) {
  for (const auto& [l, m] : APPEARANCE_LABELS())
    if (l == label) return m;
  // An unknown label falls back to dark, so the result is a valid mode for every input.
  return "dark";
}

// " Dark " becomes "dark". Anything outside the three modes becomes "", which save refuses and
// resolve treats as not given.
std::string normalize_appearance(std::string_view mode) {
  size_t b = 0, e = mode.size();
  while (b < e && std::isspace(static_cast<unsigned char>(mode[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(mode[e - 1]))) --e;
  std::string m = lower(mode.substr(b, e - b));
  if (m == "light" || m == "dark" || m == "system") return m;
  return "";
}

std::string toolkit_theme_path(const fs::path& resource_base) {
  try {
    fs::path p = resource_base / "ziyuan_wenjian" / std::string(TOOLKIT_THEME_FILE);
    std::error_code ec;
    // The error_code overload reports a missing or unreadable path as false instead of throwing,
    // and the result is then "".
    if (fs::is_regular_file(p, ec)) return fs::absolute(p, ec).string();
  } catch (...) {
  }
  return "";
}

std::string toolkit_theme_path() { return toolkit_theme_path(resource_base_dir()); }

AppearancePreference::AppearancePreference(fs::path data_dir, fs::path working_dir)
    : data_dir_(std::move(data_dir)), working_dir_(std::move(working_dir)) {}

fs::path AppearancePreference::file() const {
  // Without a data folder the preference lives under the working folder's config directory.
  if (data_dir_.empty()) return working_dir_ / "config" / "ui_preferences.json";
  return data_dir_ / "ui_preferences.json";
}

// The preference file wins, then the theme entry of user_config.json, then the built-in default.
std::string AppearancePreference::load() const {
  const fs::path f = file();
  if (auto m = mode_from_file(f, "appearance"); !m.empty()) return m;
  std::string fallback = mode_from_file(working_dir_ / "config" / "user_config.json", "theme");
  // The fallback must be settled before the damage check, which may save it. The file is read a
  // second time there because mode_from_file turns every failure into "" and cannot tell damage
  // from absence. Saving waits until the damaged file has been set aside, so its content is not
  // overwritten if that step fails.
  if (fallback.empty()) fallback = std::string(DEFAULT_APPEARANCE);
  // A damaged preference file is set aside and the appearance now in use
  // takes its place at once, so that no run leaves the file missing.
  if (const JsonRead read = read_json_file(f); has_damaged_content(read))
    if (set_damaged_setting_aside(kAppearanceWhat, f, read.error)) (void)save(fallback);
  return fallback;
}

bool AppearancePreference::save(std::string_view mode) const {
  const std::string m = normalize_appearance(mode);
  // An unknown mode is refused before the disk is touched, and no notice is raised.
  if (m.empty()) return false;
  try {
    const fs::path f = file();
    std::error_code ec;
    // The error code is not examined: the write that follows decides between success and a
    // reported failure.
    fs::create_directories(f.parent_path(), ec);
    // Compact, with the blank after the colon: {"appearance": "light"}.
    const std::string text = "{\"appearance\": " + nlohmann::json(m).dump() + "}";
    const Status written = platform::write_file_atomically(f, text);
    if (written) return true;
    report_setting_not_kept(kAppearanceWhat, f, written.error_number, written.message);
    return false;
  } catch (const std::exception& e) {
    // An exception carries no system error number, so 0 is passed with its text.
    report_setting_not_kept(kAppearanceWhat, file(), 0, e.what());
    return false;
  }
}

std::string AppearancePreference::resolve(std::optional<std::string_view> mode) const {
  if (mode) {
    // A valid mode is returned without reading any file. An unknown one is treated like an absent
    // one and the stored preference decides.
    if (auto m = normalize_appearance(*mode); !m.empty()) return m;
  }
  return load();
}

std::string AppearancePreference::label(std::optional<std::string_view> mode) const {
  std::string l = APPEARANCE_LABEL_OF(resolve(mode));
  return l.empty() ? "深色" : l;
}

AppearancePreference application_preference() {
  fs::path data;
  try {
    data = get_app_data_dir();
  } catch (...) {
    // An empty folder makes file() choose the working folder instead.
    data.clear();
  }
  std::error_code ec;
  // With an error code, current_path returns an empty path on failure instead of throwing, and the
  // config paths then become relative.
  return AppearancePreference(data, fs::current_path(ec));
}

// Each of these calls builds a fresh preference object, so a change of data folder or working
// folder takes effect on the next call.
std::string load_appearance_preference() { return application_preference().load(); }
bool save_appearance_preference(std::string_view mode) { return application_preference().save(mode); }
std::string appearance_label(std::optional<std::string_view> mode) { return application_preference().label(mode); }

}  // namespace kelvora::services::ui_theme

#pragma once
// What the user is told about the settings files (the user settings file,
// the appearance preference, remembered pattern settings, the font choice),
// at most once per run for each kind of news:
//   - a setting that could not be saved: what was not kept, the folder and
//     the reason; the setting still holds on screen for this run;
//   - a damaged file that was set aside (renamed "<name>.damaged", or
//     "<name>.damaged-<n>" beside earlier copies, which are all kept) so that
//     the next save writes a good file; the notice names where it went.
// Writers report from whatever thread they run on; the sink (installed by the
// main window) is called on that thread and must not block or call Tk: it
// posts the notice to the UI thread. Notices reported before a sink is
// installed wait for it. The log always gets a line, every time.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvora::services {

struct SettingNotice {
  enum class Kind { not_kept, set_aside };
  Kind kind = Kind::not_kept;
  std::string title;
  std::string text;
};

// `what` names the setting ("用户设置", "外观设置", ...), `file` the file that
// was not written, `error_number` the errno of the failure (0 when unknown)
// and `detail` the technical text for the log.
void report_setting_not_kept(std::string_view what, const std::filesystem::path& file, int error_number,
                             std::string_view detail);
void report_damaged_setting_set_aside(std::string_view what, const std::filesystem::path& file,
                                      const std::filesystem::path& aside);

// Sets a settings file with damaged content aside (services/files/damaged_file.hpp)
// and reports it; the path it now has, or nullopt when it could not be moved
// (then it stays where it is, untouched).
std::optional<std::filesystem::path> set_damaged_setting_aside(std::string_view what,
                                                               const std::filesystem::path& file,
                                                               std::string_view why);

// Where notices go; an empty function takes the sink away.
void set_setting_notice_sink(std::function<void(const SettingNotice&)> sink);
// Forgets what was said (a new run for tests).
void reset_setting_notices();

}  // namespace kelvora::services

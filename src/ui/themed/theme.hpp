#pragma once
// Theme state of the themed layer (UI thread only): appearance, colour theme
// and scaling.
//
// Appearance: "Light", "Dark" or "System". In System mode on Linux the
// layer shows Dark when the desktop settings ask for a dark theme, checked in
// this order:
//   1. the GTK_THEME environment variable: dark when it ends in ":dark" or its
//      name contains "dark" (any case);
//   2. the GTK 3 settings file ($XDG_CONFIG_HOME, else ~/.config,
//      /gtk-3.0/settings.ini): dark when gtk-application-prefer-dark-theme is
//      1/true, or gtk-theme-name contains "dark" (any case);
//   3. otherwise Light.
// (GNOME's "color-scheme" lives in the binary dconf database and is not read.)
//
// Colour theme: a JSON object in the layer's own format, one section per
// widget kind ("Window", "Frame", "Label", "Button", "Slider", "Switch",
// "CheckBox", "RadioButton", "OptionMenu", "ComboBox", "DropdownMenu",
// "Entry", "TextBox", "ProgressBar", "ScrollableFrame", "Font"); in each
// section option names map to a colour ("#RRGGBB", or ["light", "dark"]) or a
// number. Keys a file leaves out keep the built-in green values. Load it
// before the first widget exists; widgets take their defaults from it.
//
// Scaling: widget sizes and font sizes are multiplied by widget_scaling().
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "ui/themed/color.hpp"

namespace kelvora::ui::tk {
class Tk;
}

namespace kelvora::ui::themed {

enum class AppearanceMode { Light, Dark, System };

// "light", "dark" or "system" in any case, blanks allowed around it; false
// (and no change) for anything else. Live widgets and registered plain Tk
// widgets switch at once.
bool set_appearance_mode(const std::string& mode);
AppearanceMode appearance_mode();
// What is shown: "Light" or "Dark" (in System mode, what the desktop asks for).
std::string get_appearance_mode();
Appearance appearance();

// The System rule on its inputs (see above), for tests and diagnostics.
struct DesktopSettings {
  std::string gtk_theme_env;      // value of GTK_THEME
  std::string gtk3_settings_ini;  // contents of gtk-3.0/settings.ini
};
bool desktop_prefers_dark(const DesktopSettings& s);
DesktopSettings read_desktop_settings();
// Re-reads the desktop settings (System mode) and switches when they changed.
void refresh_system_appearance();

// The built-in green theme (the default until a file is loaded).
const nlohmann::json& builtin_green_theme();
// Makes the file the default colour theme (merged over the built-in one).
Status load_color_theme_file(const std::filesystem::path& file);
// "green" selects the built-in theme; anything else is taken as a file path.
Status set_default_color_theme(const std::string& name_or_path);
// Name of the theme in use: "green" or the file's path.
const std::string& color_theme_name();

// Lookups in the current theme (built-in values when missing).
Color theme_color(const std::string& kind, const std::string& option);
double theme_number(const std::string& kind, const std::string& option, double fallback);
std::string theme_text(const std::string& kind, const std::string& option, const std::string& fallback);

// Scaling of widget sizes and fonts (1.0 at start).
void set_widget_scaling(double factor);
double widget_scaling();
int scaled(double size);

// Resolves a colour for the current appearance to "#rrggbb"-or-name text
// ("" when transparent).
std::string resolve(const Color& c);

// A plain Tk widget that takes one colour per option: it is configured now and
// again at every appearance switch until it is destroyed.
void register_plain_color(tk::Tk& tk, const std::string& path, const std::string& option, const Color& c);

// Tk's own dialogs (the file and folder choosers, the warnings they give,
// tk_messageBox) in the current appearance's colours: the ttk style they are
// drawn with and the option database for their classic parts (menus). Tk
// reads both when a dialog is built, so this runs right before one opens.
// A file or folder chooser, which Tk keeps and shows again, is coloured
// each time it is mapped, its file list (a fixed white field in Tk) too.
void style_toolkit_dialogs(tk::Tk& tk);

// Observers of the appearance (every themed widget registers itself).
using AppearanceListener = std::function<void()>;
int add_appearance_listener(AppearanceListener fn);
void remove_appearance_listener(int id);
// Observers registered now on this thread: every live themed widget and a few
// views. A switch of the appearance calls each, so one left behind by a
// widget that is gone costs every later switch.
size_t appearance_listener_count();

}  // namespace kelvora::ui::themed

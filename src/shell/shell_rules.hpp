#pragma once
// The main window's small rules, kept apart from the widgets so that each is
// checked on its own: status text, button colours, column and dialog sizes,
// centring arithmetic.
#include <optional>
#include <string>
#include <utility>

namespace kelvora::shell {

// Trimmed; split at "|", pieces trimmed, empty ones dropped, joined with
// " | "; "已就绪" when nothing is left.
std::string normalize_status_text(const std::string& text);

// Each channel of "#RRGGBB" times `factor` (truncated, at most 255), written
// back in lower case; any other text comes back unchanged.
std::string scale_color(const std::string& color, double factor);
inline std::string darken_color(const std::string& c) { return scale_color(c, 0.7); }
inline std::string create_hover_color(const std::string& c) { return scale_color(c, 1.1); }

// Width of the function column for a window of that width (1 or less: not laid out).
int function_column_width_for(int window_width);

// Size of a unified dialog asked for as (width, height) on a main window of that size.
std::pair<int, int> unified_dialog_size(int main_w, int main_h, int width, int height);

// Message box: the icon text for an icon name, and the size class of a base size.
std::string message_box_icon(const std::string& icon);
std::string message_box_size_class(int base_w, int base_h);

// The version text at the right of the status bar ("" hides it).
std::string version_label_text(const std::string& version);

// Top-left corner of a child of (cw, ch) centred on the main window at
// (mx, my) of (mw, mh) and kept inside it.
std::pair<int, int> centre_on_window(int mx, int my, int mw, int mh, int cw, int ch);
// ... and on a screen of (sw, sh).
std::pair<int, int> centre_on_screen(int sw, int sh, int cw, int ch);

// Where the recorder window goes: centred, 24 px higher for its title bar.
std::pair<int, int> recorder_position(int mx, int my, int mw, int mh, int rw, int rh);

// Appearance label of the sidebar menu to the mode saved ("dark" for others).
std::string appearance_mode_for_label(const std::string& label);

}  // namespace kelvora::shell

#pragma once
// What the recorder window decides without Tk: its option tables, the status
// line from the engine's status, the buttons of each state, the colours and
// title of each indicator, the size text of a saved file and the window's
// fitted height. The window (gif_recorder_window.hpp) applies them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/gif_recorder/core/gif_recorder.hpp"

namespace kelvora::gif_recorder {

// Duration labels in menu order with their seconds; an unknown label is 0.
const std::vector<std::pair<std::string, int>>& duration_options();
int duration_seconds(const std::string& label);
// Position labels in menu order with their anchor keys; unknown: bottom_right.
const std::vector<std::pair<std::string, std::string>>& position_options();
std::string position_key(const std::string& label);

// "20px" for the text size; "80%" for the fraction sliders (whole parts).
std::string pixels_label(double value);
std::string percent_label(double value);

// "1.50 MB" from 1024 KB up, else "12 KB"; empty when the size is unknown.
std::string size_text(std::optional<uintmax_t> bytes);

struct StatusLine {
  std::string text;
  std::string indicator;
  bool operator==(const StatusLine&) const = default;
};
// The status line a poll writes: the first rule that applies wins.
StatusLine status_from(const gif_recorder::GifRecorderStatus& status);

struct ButtonStates {
  bool start_enabled;
  std::string start_text;
  bool stop_enabled;
  bool save_enabled;
  bool operator==(const ButtonStates&) const = default;
};
// "idle", "recording" or "stopped".
ButtonStates buttons_for(const std::string& recording_status);

struct IndicatorLook {
  std::string light, dark;  // status text colour
  std::string title;        // window title
  bool operator==(const IndicatorLook&) const = default;
};
IndicatorLook look_for(const std::string& indicator);

struct WindowFit {
  int width = 0, height = 0;        // logical
  int min_width = 0, min_height = 0;
  bool operator==(const WindowFit&) const = default;
};
// scale: the widget scaling (non-positive reads as 1); work_area_height and
// screen_height in physical pixels (nothing when unknown); requested sizes of
// the main frame in physical pixels; current_width logical.
WindowFit fit_window(double scale, std::optional<int> work_area_height, std::optional<int> screen_height,
                     int requested_width, int requested_height, int current_width);

}  // namespace kelvora::gif_recorder

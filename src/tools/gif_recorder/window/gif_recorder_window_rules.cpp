/*
 * Pure rules that turn recorder state and control values into what the window displays: option
 * tables, value labels, status lines, button states, indicator colours and window size. The pieces
 * chain through plain strings: status_from picks an indicator emoji, and look_for matches that
 * same emoji to choose colours and a title, so both must change together. Apart from the two
 * constant option tables, nothing is kept between calls.
 */
#include "tools/gif_recorder/window/gif_recorder_window_rules.hpp"

#include <algorithm>
#include <cstdio>

#include "core/numeric.hpp"

namespace kelvora::gif_recorder {

const std::vector<std::pair<std::string, int>>& duration_options() {
  static const std::vector<std::pair<std::string, int>> options{
      {"不限", 0}, {"5 秒", 5}, {"10 秒", 10}, {"30 秒", 30}, {"60 秒", 60}, {"120 秒", 120}};
  return options;
}

int duration_seconds(const std::string& label) {
  for (const auto& [l, s] : duration_options())
    if (l == label) return s;
  // An unknown label yields 0, the same value as the "不限" entry.
  return 0;
}

const std::vector<std::pair<std::string, std::string>>& position_options() {
  static const std::vector<std::pair<std::string, std::string>> options{
      {"左上角", "top_left"},       {"顶部居中", "top_center"}, {"右上角", "top_right"},
      {"左侧居中", "center_left"},  {"正中央", "center"},       {"右侧居中", "center_right"},
      {"左下角", "bottom_left"},    {"底部居中", "bottom_center"}, {"右下角", "bottom_right"}};
  return options;
}

std::string position_key(const std::string& label) {
  for (const auto& [l, k] : position_options())
    if (l == label) return k;
  return "bottom_right";
}

std::string pixels_label(double value) { return std::to_string(int(value)) + "px"; }
// The tiny addend offsets binary rounding before truncation: 0.29 * 100 is 28.999999999999996,
// which would otherwise show as 28%.
std::string percent_label(double value) { return std::to_string(int(value * 100 + 1e-9)) + "%"; }

std::string size_text(std::optional<uintmax_t> bytes) {
  if (!bytes) return "";
  const double kb = double(*bytes) / 1024.0;
  char buf[48];
  // The unit changes at 1024 KB: 1572864 bytes gives "1.50 MB", while 2048 gives "2 KB".
  if (kb >= 1024.0) std::snprintf(buf, sizeof buf, "%.2f MB", kb / 1024.0);
  else std::snprintf(buf, sizeof buf, "%.0f KB", kb);
  return buf;
}

// The first match wins, so recording is tested before the frame count; otherwise a running capture
// with frames would read as finished.
StatusLine status_from(const gif_recorder::GifRecorderStatus& s) {
  if (!s.dependencies_ok) return {"依赖库未安装", "❌"};
  if (!s.record_area) return {"请选择录制区域", "⚪"};
  if (s.recording) return {"正在录制...", "🔴"};
  if (s.frame_count > 0) return {"录制完成，共 " + std::to_string(s.frame_count) + " 帧", "✅"};
  return {"就绪", "✅"};
}

ButtonStates buttons_for(const std::string& recording_status) {
  if (recording_status == "recording") return {false, "🎬 开始", true, false};
  if (recording_status == "stopped") return {true, "🎬 重新录制", false, true};
  return {true, "🎬 开始", false, false};
}

IndicatorLook look_for(const std::string& indicator) {
  if (indicator == "🔴") return {"#DC2626", "#F87171", "🔴 正在录制 - GIF录制"};
  if (indicator == "💾") return {"#7C3AED", "#A78BFA", "💾 正在保存 - GIF录制"};
  if (indicator == "✅") return {"#16A34A", "#4ADE80", "🎬 GIF录制"};
  if (indicator == "🎯") return {"#059669", "#34D399", "🎬 GIF录制"};
  if (indicator == "👁️") return {"#0D9488", "#2DD4BF", "🎬 GIF录制"};
  if (indicator == "❌") return {"#DC2626", "#F87171", "🎬 GIF录制"};
  // Also covers "⚪", which status_from returns while no area is chosen.
  return {"#64748b", "#94a3b8", "🎬 GIF录制"};
}

WindowFit fit_window(double scale, std::optional<int> work_area_height, std::optional<int> screen_height,
                     int requested_width, int requested_height, int current_width) {
  const double s = scale > 0 ? scale : 1.0;
  int max_visible = 900;
  // At scale 1.5, a 1040-pixel work area allows int(693.3) - 24 = 669 units; a requested height of
  // 1200 wants 800 + 36 = 836 and is cut to 669.
  if (work_area_height && *work_area_height > 0) max_visible = std::max(340, int(*work_area_height / s) - 24);
  else if (screen_height && *screen_height > 0) max_visible = std::max(340, *screen_height - 60);
  const int wanted = std::max(300, int(numeric::round_half_even_int(requested_height / s)) + 36);
  WindowFit fit;
  fit.height = std::min(wanted, max_visible);
  fit.width = std::max({current_width, int(numeric::round_half_even_int(requested_width / s)) + 24, 320});
  // The cap comes last, so it overrides even a wider current width.
  fit.width = std::min(fit.width, 480);
  fit.min_width = 320;
  fit.min_height = std::min(fit.height, max_visible);
  return fit;
}

}  // namespace kelvora::gif_recorder
